/*
 * Parses JSON text into Result values, writes it back compactly, and reads typed members out of
 * objects. Both parse functions share one template that runs the parser with exceptions off and
 * turns a discarded value into an error. The getters return nullopt alike for a non-object, a
 * missing key and a value of another type.
 */
#include "qv/json.h"

namespace qv {

namespace {
template <class J>
Result<J> parse_as(std::string_view text) {
  J value = J::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return err("invalid JSON");
  return value;
}
}  // namespace

Result<Json> parse_json(std::string_view text) { return parse_as<Json>(text); }
Result<OrderedJson> parse_ordered_json(std::string_view text) { return parse_as<OrderedJson>(text); }

std::string dump_json(const Json& value) {
  // Invalid UTF-8 inside a string is written as U+FFFD; the default strict handler would throw
  // here.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
std::string dump_json(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::optional<std::string> json_string(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> json_bool(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<double> json_number(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<std::uint64_t> json_u64(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  // The test goes by the stored number type, so -1 and 5.0 both give nullopt.
  if (it == obj.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

}  // namespace qv
