/*
 * Turns requests and replies into single lines of JSON and back. For reading, a SAX handler
 * gathers the record's own members or elements. A request then has its `op` taken out, and the
 * rest is matched against the field rules of that variant before the typed value is built. Replies
 * use the same handler with checks of their own. Writing goes through insertion-ordered JSON, so
 * the member order follows the order of the assignments.
 */
#include "qv/helper_protocol.h"

#include <array>
#include <exception>

#include <fmt/format.h>

namespace qv::helper {

namespace {

// Indexed by the value of Op, which Request::op() takes from the variant's index. The names, the
// enum and the variant's alternatives must therefore stay in the same order.
constexpr std::array<std::string_view, 4> kOpNames = {"ping", "kill", "write_hosts",
                                                      "install_update"};

// Containers nested this deep (the record itself counting as the first) are refused.
constexpr int kMaxDepth = 128;

// A JSON record read with nlohmann's SAX interface, so that what the DOM reader would hide stays
// visible: every member of the record itself in order, repeats included, and the kind of number
// token each value was written as (an unsigned integer, a negative integer or -0, or a number
// with a fraction or exponent). Values below the record are built as ordinary JSON values.
class RecordReader final : public nlohmann::json_sax<Json> {
 public:
  enum class Kind { None, Object, Array };

  Kind kind = Kind::None;
  std::vector<RequestBody::Member> members;  // object form, in order, repeats kept
  std::vector<Json> elements;                // array form

  bool null() override { return value(Json(nullptr)); }
  bool boolean(bool v) override { return value(Json(v)); }
  bool number_integer(number_integer_t v) override { return value(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return value(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return value(Json(v)); }
  bool string(string_t& v) override { return value(Json(std::move(v))); }
  // JSON text has no binary values. A callback that returns false stops the parse and makes the
  // whole record fail.
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(Json::object(), Kind::Object); }
  bool start_array(std::size_t) override { return open(Json::array(), Kind::Array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  // The key is kept until its value is complete. Each open container has its own slot, so reading
  // a nested object does not overwrite the key its parent is waiting to fill.
  bool key(string_t& k) override {
    if (open_.empty())
      top_key_ = std::move(k);
    else
      open_.back().key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // A container below the record that is still being filled, with the key its next value goes
  // under when it is an object.
  struct Frame {
    Json value;
    std::string key;
  };

  bool open(Json container, Kind container_kind) {
    // The 127th level is the deepest accepted. Counting while parsing refuses deep input before it
    // is built up.
    if (++depth_ >= kMaxDepth) return false;
    // The record itself gets no frame, so an empty open_ means that a value belongs directly to
    // the record.
    if (depth_ == 1) {
      kind = container_kind;
      return true;
    }
    open_.push_back({std::move(container), {}});
    return true;
  }

  // Hands a finished container on as if it were a scalar. For {"a":[1]}, the array's frame
  // collects 1, is popped here, and value() then stores it as member "a". The pop has to come
  // first, or the container would be added to itself.
  bool close() {
    --depth_;
    if (open_.empty()) return true;  // the record itself
    Json done = std::move(open_.back().value);
    open_.pop_back();
    return value(std::move(done));
  }

  bool value(Json v) {
    if (depth_ == 0) return false;  // a bare scalar is no record
    if (open_.empty()) {
      if (kind == Kind::Object)
        members.push_back({std::move(top_key_), std::move(v)});
      else
        elements.push_back(std::move(v));
      return true;
    }
    Frame& f = open_.back();
    // Within nested objects a repeated key replaces the earlier value. Repeats are kept only for
    // the record's own members, where the callers check them.
    if (f.value.is_object())
      f.value[f.key] = std::move(v);
    else
      f.value.push_back(std::move(v));
    return true;
  }

  int depth_ = 0;
  std::string top_key_;
  std::vector<Frame> open_;
};

// Reads the whole text as one record; nothing but JSON white space may follow it.
Result<RecordReader> read_record(std::string_view text) {
  RecordReader reader;
  bool ok = false;
  // An exception during the parse ends as the same refusal as malformed text, so callers have one
  // failure to handle.
  try {
    ok = Json::sax_parse(text, &reader, nlohmann::detail::input_format_t::json, /*strict=*/true,
                         /*ignore_comments=*/false);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || reader.kind == RecordReader::Kind::None) return err("not a JSON object or array");
  return reader;
}

enum class FieldType { U64, TextList, Text };
struct FieldRule {
  std::string_view name;
  FieldType type;
};

// The fields of each variant, in declaration order (the order of the array form).
std::vector<FieldRule> fields_of(Op op) {
  switch (op) {
    case Op::Kill:
      return {{"pid", FieldType::U64}};
    case Op::WriteHosts:
      return {{"domains", FieldType::TextList}};
    case Op::InstallUpdate:
      return {{"path", FieldType::Text}, {"signature", FieldType::Text}};
    case Op::Ping:
      break;
  }
  return {};
}

// Whether a value has the form its field takes. Only an unsigned integer token is a `pid`:
// a negative integer and -0 arrive as signed integers, 5.0 / 5e0 / 2^64 as floating point.
bool fits(FieldType type, const Json& v) {
  switch (type) {
    case FieldType::U64:
      return v.is_number_unsigned();
    case FieldType::Text:
      return v.is_string();
    case FieldType::TextList:
      if (!v.is_array()) return false;
      for (const Json& e : v)
        if (!e.is_string()) return false;
      return true;
  }
  return false;
}

// Expects the values in the order of fields_of, each already accepted by fits. The typed access
// below relies on that, as get_ref throws on another type. Strings are moved out, so `values` is
// spent afterwards.
Request build(Op op, std::vector<Json>& values) {
  switch (op) {
    case Op::Kill:
      return {Request::Kill{values[0].get<std::uint64_t>()}};
    case Op::WriteHosts: {
      Request::WriteHosts w;
      w.domains.reserve(values[0].size());
      for (Json& e : values[0]) w.domains.push_back(std::move(e.get_ref<std::string&>()));
      return {std::move(w)};
    }
    case Op::InstallUpdate:
      return {Request::InstallUpdate{std::move(values[0].get_ref<std::string&>()),
                                     std::move(values[1].get_ref<std::string&>())}};
    case Op::Ping:
      break;
  }
  return {Request::Ping{}};
}

// Gives the caller's fallback text when serialising throws, so that the encoders still have a line
// to return.
template <class J>
std::string dump_or(const J& j, std::string_view fallback) {
  try {
    return dump_json(j);
  } catch (const std::exception&) {
    return std::string(fallback);
  }
}

}  // namespace

std::string_view op_name(Op op) { return kOpNames[static_cast<std::size_t>(op)]; }

std::optional<Op> op_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kOpNames.size(); ++i)
    if (kOpNames[i] == name) return static_cast<Op>(i);
  return std::nullopt;
}

Result<Request> decode_request_fields(Op op, RequestBody body) {
  // Ping has no fields, so its body is not looked at in either form.
  if (op == Op::Ping) return Request{Request::Ping{}};
  const std::vector<FieldRule> fields = fields_of(op);
  std::vector<Json> values(fields.size());

  if (body.form == RequestBody::Form::Members) {
    // Records which fields were given, which tells a missing field from a filled one and catches a
    // repeat before it can replace the first value.
    std::vector<bool> set(fields.size(), false);
    for (RequestBody::Member& m : body.members) {
      std::size_t i = 0;
      while (i < fields.size() && fields[i].name != m.key) ++i;
      if (i == fields.size()) continue;  // not a field of this variant
      if (set[i]) return err(fmt::format("repeated field {}", m.key));
      if (!fits(fields[i].type, m.value)) return err(fmt::format("wrong type for {}", m.key));
      values[i] = std::move(m.value);
      set[i] = true;
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!set[i]) return err(fmt::format("missing field {}", fields[i].name));
  } else {
    // The array form goes by position: ["kill", 7] arrives here with the single element 7, which
    // becomes the pid. Unlike extra members in the object form, extra elements are an error.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= body.elements.size()) return err("too few elements");
      if (!fits(fields[i].type, body.elements[i]))
        return err(fmt::format("wrong type for {}", fields[i].name));
      values[i] = std::move(body.elements[i]);
    }
    if (body.elements.size() > fields.size()) return err("too many elements");
  }
  return build(op, values);
}

Result<Request> parse_request(std::string_view line) {
  auto record = read_record(line);
  if (!record) return err(record.error());
  RecordReader& r = *record;

  std::optional<Op> op;
  RequestBody body;
  if (r.kind == RecordReader::Kind::Object) {
    body.form = RequestBody::Form::Members;
    bool seen = false;
    // The other members are set aside until the loop ends, so `op` may stand anywhere:
    // {"pid":7,"op":"kill"} reads the same as with `op` first.
    for (RequestBody::Member& m : r.members) {
      if (m.key != "op") {
        body.members.push_back(std::move(m));
        continue;
      }
      if (seen) return err("repeated op");
      seen = true;
      // `op` stays empty both for a value that is not a string and for an unknown name, so one
      // check covers both.
      if (m.value.is_string()) op = op_from_name(m.value.get_ref<const std::string&>());
      if (!op) return err("unknown op");
    }
    if (!seen) return err("missing op");
  } else {
    body.form = RequestBody::Form::Elements;
    if (r.elements.empty()) return err("missing op");
    if (r.elements[0].is_string()) op = op_from_name(r.elements[0].get_ref<const std::string&>());
    if (!op) return err("unknown op");
    // Skipping the first element is valid because an empty array was refused above.
    body.elements.assign(std::make_move_iterator(r.elements.begin() + 1),
                         std::make_move_iterator(r.elements.end()));
  }
  if (*op == Op::Ping) return Request{Request::Ping{}};
  return decode_request_fields(*op, std::move(body));
}

std::string encode_request(const Request& request) {
  OrderedJson j;
  j["op"] = op_name(request.op());
  if (const auto* k = request.get<Request::Kill>()) {
    j["pid"] = k->pid;
  } else if (const auto* w = request.get<Request::WriteHosts>()) {
    // Set before the loop so that an empty list is still written as [], since the reader refuses a
    // request without `domains`.
    j["domains"] = OrderedJson::array();
    for (const std::string& d : w->domains) j["domains"].push_back(d);
  } else if (const auto* u = request.get<Request::InstallUpdate>()) {
    j["path"] = u->path;
    j["signature"] = u->signature;
  }
  return dump_or(j, "{}");
}

std::string encode_response(const Response& response) {
  OrderedJson j;
  j["ok"] = response.ok;
  if (response.error) j["error"] = *response.error;
  // The fallback is itself a valid reply, which parse_response reads as a failure without a text.
  return dump_or(j, R"({"ok":false})");
}

Result<Response> parse_response(std::string_view line) {
  auto record = read_record(line);
  if (!record) return err(record.error());
  RecordReader& r = *record;

  // Keeps two outcomes apart: null is a valid reply without an error text, while a value of
  // another type makes the whole reply invalid.
  auto error_of = [](const Json& v) -> Result<std::optional<std::string>> {
    if (v.is_null()) return std::optional<std::string>{};
    if (v.is_string()) return std::optional<std::string>{v.get<std::string>()};
    return err("error is not a string");
  };

  Response out;
  if (r.kind == RecordReader::Kind::Array) {
    // Both places must be filled in the array form, so a success without a text is [true,null].
    if (r.elements.size() != 2) return err("wrong number of elements");
    if (!r.elements[0].is_boolean()) return err("ok is not a boolean");
    auto e = error_of(r.elements[1]);
    if (!e) return err(e.error());
    out.ok = r.elements[0].get<bool>();
    out.error = std::move(*e);
    return out;
  }
  // `ok` has to be given and `error` may be left out. The two are not compared, so a reply with ok
  // true and an error text keeps both.
  bool seen_ok = false, seen_error = false;
  for (const RequestBody::Member& m : r.members) {
    if (m.key == "ok") {
      if (seen_ok) return err("repeated ok");
      if (!m.value.is_boolean()) return err("ok is not a boolean");
      seen_ok = true;
      out.ok = m.value.get<bool>();
    } else if (m.key == "error") {
      if (seen_error) return err("repeated error");
      seen_error = true;
      auto e = error_of(m.value);
      if (!e) return err(e.error());
      out.error = std::move(*e);
    }
  }
  if (!seen_ok) return err("missing ok");
  return out;
}

// The result is a view into `text`, which must outlive it. "a\r\nb" gives "a", and "\n" gives an
// empty line rather than nothing. Without a line feed, a carriage return at the end stays.
std::optional<std::string_view> first_line(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t lf = text.find('\n');
  if (lf == std::string_view::npos) return text;
  std::string_view line = text.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace qv::helper
