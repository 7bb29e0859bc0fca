// The helper pipe's wire form: reading requests (with the strict field decoding), writing
// records, reading replies, and the first-line framing.
#include <gtest/gtest.h>

#include <string>

#include "qv/helper_protocol.h"

namespace {

using qv::helper::Request;
using qv::helper::Response;

Request kill(std::uint64_t pid) { return {Request::Kill{pid}}; }
Request hosts(std::vector<std::string> d) { return {Request::WriteHosts{std::move(d)}}; }
// Path first, then signature: both are strings, so swapped arguments would still compile.
Request update(std::string p, std::string s) {
  return {Request::InstallUpdate{std::move(p), std::move(s)}};
}
const Request kPing{Request::Ping{}};

// The object counts as level one, so nested(3) gives {"op":"ping","x":[[]]}. Depth must be at
// least 2, since 1 would leave "x" without a value.
std::string nested(int depth) {
  std::string s = R"({"op":"ping","x":)";
  for (int i = 1; i < depth; ++i) s += '[';
  for (int i = 1; i < depth; ++i) s += ']';
  return s + "}";
}

// Pins down what the reader tolerates: members in another order, unknown members whatever their
// type, blanks around the line and extra elements after "ping". Field contents are not judged, so
// pid 0, empty strings and repeated domains come through as sent. The largest pid is 2^64 - 1,
// which a detour through double would not preserve.
TEST(HelperProtocol, ReadsWellFormedRequests) {
  struct Case {
    std::string line;
    Request want;
  } cases[] = {
      {R"({"op":"ping"})", kPing},
      {R"({"x":[1,{"a":null}],"op":"ping","op2":"kill"})", kPing},  // op after other members
      {" \t\r\n{\"op\":\"ping\"} \t\r\n", kPing},
      {R"({"op":"kill","pid":42})", kill(42)},
      {R"({"pid":42,"op":"kill"})", kill(42)},
      {R"({"op":"kill","pid":0})", kill(0)},
      {R"({"op":"kill","pid":18446744073709551615})", kill(18446744073709551615ull)},
      {R"({"op":"kill","p\u0069d":7})", kill(7)},  // escaped key decodes to pid
      {R"({"op":"kill","pid":7,"path":3,"domains":null,"PID":"x"})", kill(7)},
      {R"({"op":"write_hosts","domains":[]})", hosts({})},
      {R"({"op":"write_hosts","domains":["a.test","a.test",""]})",
       hosts({"a.test", "a.test", ""})},
      {R"({"op":"install_update","path":"C:\\Temp\\q.msi","signature":""})",
       update("C:\\Temp\\q.msi", "")},
      {"{\"op\":\"install_update\",\"signature\":\"s\",\"path\":\"\xef\xbf\xbd\"}",
       update("\xef\xbf\xbd", "s")},
      // The element form: the op, then the fields in declaration order.
      {R"(["kill",42])", kill(42)},
      {R"(["write_hosts",["x.test"]])", hosts({"x.test"})},
      {R"(["install_update","p","s"])", update("p", "s")},
      {R"(["ping",1,2])", kPing},
      {nested(127), kPing},
  };
  for (const auto& c : cases) {
    auto r = qv::helper::parse_request(c.line);
    // ASSERT ends the test here because reading *r needs a value; the EXPECT below lets the
    // remaining rows run.
    ASSERT_TRUE(r.ok()) << c.line << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.line;
  }
}

// Strictness goes by the token and not by its numeric value: -0, 5.0 and 5e0 are refused as pids
// although they equal whole numbers, and 18446744073709551616 is 2^64, one past the range. A
// repeated known member is refused even when both values agree. Member names and ops are
// case-sensitive, so "PID" does not stand in for "pid". Outside "ping", the element form must have
// its exact length.
TEST(HelperProtocol, RefusesMalformedRequests) {
  const char* cases[] = {
      // framing and the op
      "", " ", "null", "\"ping\"", "42", "[]", "{}",
      R"({"op":"ping"}x)", R"({"op":"ping"}{"op":"ping"})", R"({"op":"ping"},)",
      R"({"op":"Ping"})", R"({"op":" ping"})", R"({"op":1})", R"({"op":null})",
      R"({"op":"ping","op":"ping"})", R"({"op":"kill","op":"ping","pid":1})",
      R"({"op":"reboot"})", R"([1,"ping"])", R"({"op":"ping")", R"({op:"ping"})",
      "{\"op\":\"ping\"}\x01", "{\"op\":\"ping\",\"x\":\"\xff\"}",  // raw invalid UTF-8
      // pid
      R"({"op":"kill"})", R"({"op":"kill","PID":1})", R"({"op":"kill","pid":-1})",
      R"({"op":"kill","pid":-0})", R"({"op":"kill","pid":5.0})", R"({"op":"kill","pid":5e0})",
      R"({"op":"kill","pid":4.2e1})", R"({"op":"kill","pid":18446744073709551616})",
      R"({"op":"kill","pid":"42"})", R"({"op":"kill","pid":true})",
      R"({"op":"kill","pid":null})", R"({"op":"kill","pid":[42]})",
      R"({"op":"kill","pid":{}})", R"({"op":"kill","pid":42,"pid":42})",
      R"({"op":"kill","pid":042})",
      // domains
      R"({"op":"write_hosts"})", R"({"op":"write_hosts","domains":null})",
      R"({"op":"write_hosts","domains":"a.test"})", R"({"op":"write_hosts","domains":1})",
      R"({"op":"write_hosts","domains":{}})", R"({"op":"write_hosts","domains":["a",1]})",
      R"({"op":"write_hosts","domains":["a",null]})",
      R"({"op":"write_hosts","domains":[["a"]]})",
      R"({"op":"write_hosts","domains":[],"domains":[]})",
      // path and signature
      R"({"op":"install_update","path":"p"})", R"({"op":"install_update","signature":"s"})",
      R"({"op":"install_update","path":"p","signature":null})",
      R"({"op":"install_update","path":1,"signature":"s"})",
      R"({"op":"install_update","path":"p","signature":"s","path":"p"})",
      // element form lengths and types
      R"(["kill"])", R"(["kill",42,7])", R"(["kill","42"])", R"(["install_update","p"])",
      R"(["install_update","p","s","t"])", R"(["write_hosts",null])", R"(["write_hosts"])",
  };
  // The rows are C strings, so one containing a NUL byte would be cut short there; such a case
  // needs a std::string like the calls below.
  for (const char* line : cases) {
    auto r = qv::helper::parse_request(line);
    EXPECT_FALSE(r.ok()) << line;
  }
  // Nesting 128 deep, the request object counting as the first level.
  EXPECT_FALSE(qv::helper::parse_request(nested(128)).ok());
  // Unbounded recursion could exhaust the stack on this input; the reader has to return an error
  // instead.
  EXPECT_FALSE(qv::helper::parse_request(std::string(100000, '[')).ok());
}

// Calls the field decoder directly with hand-built bodies, without parsing text first. That allows
// number types to be chosen which a parsed line would not produce for the same digits.
TEST(HelperProtocol, DecodesFieldsOfEitherForm) {
  using qv::helper::Op;
  using qv::helper::RequestBody;
  // The form is left at its default, which has to be the member form for this body to decode.
  RequestBody members;
  members.members.push_back({"path", qv::Json("p")});
  // An unknown member between the two wanted ones must be skipped without disturbing them.
  members.members.push_back({"other", qv::Json::object()});
  members.members.push_back({"signature", qv::Json("s")});
  auto r = qv::helper::decode_request_fields(Op::InstallUpdate, members);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, update("p", "s"));

  RequestBody elements;
  elements.form = RequestBody::Form::Elements;
  // Parsing the text 3 yields an unsigned number, while this value is stored as signed. The
  // decoder must refuse it by type although it is positive.
  elements.elements.push_back(qv::Json(std::int64_t{3}));  // a signed integer token
  EXPECT_FALSE(qv::helper::decode_request_fields(Op::Kill, elements).ok());
  // The number's type is the one thing changed, so success here shows that the signedness caused
  // the refusal above.
  elements.elements[0] = qv::Json(std::uint64_t{3});
  r = qv::helper::decode_request_fields(Op::Kill, elements);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, kill(3));
}

// Compares whole strings, so added blanks or a changed member order fail. Control characters below
// 0x20 are escaped, with short forms where JSON has them, while DEL, the slash and UTF-8 bytes go
// out raw. For a response, a missing error leaves the member out, but an empty one is still
// written as "".
TEST(HelperProtocol, EncodesRecordsCompactlyInMemberOrder) {
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {qv::helper::encode_request(kPing), R"({"op":"ping"})"},
      {qv::helper::encode_request(kill(0)), R"({"op":"kill","pid":0})"},
      {qv::helper::encode_request(kill(18446744073709551615ull)),
       R"({"op":"kill","pid":18446744073709551615})"},
      {qv::helper::encode_request(hosts({})), R"({"op":"write_hosts","domains":[]})"},
      {qv::helper::encode_request(hosts({"b.test", "a.test"})),
       R"({"op":"write_hosts","domains":["b.test","a.test"]})"},
      {qv::helper::encode_request(update("C:\\Users\\a b\\q.msi", "sig/+=")),
       R"({"op":"install_update","path":"C:\\Users\\a b\\q.msi","signature":"sig/+="})"},
      {qv::helper::encode_request(hosts({std::string("\"\b\t\n\f\r\x01\x1f\x7f/\xc3\xa9", 12)})),
       "{\"op\":\"write_hosts\",\"domains\":[\"\\\"\\b\\t\\n\\f\\r\\u0001\\u001f\x7f/\xc3\xa9\"]}"},
      {qv::helper::encode_response(Response::success()), R"({"ok":true})"},
      {qv::helper::encode_response(Response::failure("bad request")),
       R"({"ok":false,"error":"bad request"})"},
      {qv::helper::encode_response(Response::failure("")), R"({"ok":false,"error":""})"},
      {qv::helper::encode_response({false, std::nullopt}), R"({"ok":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  // What the client writes, the helper reads back unchanged.
  for (const Request& r : {kPing, kill(9), hosts({"x.test", ""}), update("\\\\?\\C:\\a", "s")}) {
    // The inputs include an empty domain and a path full of backslashes, so escaping and
    // unescaping have to agree.
    auto back = qv::helper::parse_request(qv::helper::encode_request(r));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, r);
  }
}

// A null error reads the same as an absent one, and an error beside a true ok is kept, not
// dropped. The element form needs exactly two items: [true] is refused although {"ok":true} is
// accepted. Unknown members are skipped, but repeated known ones are refused as in requests.
TEST(HelperProtocol, ReadsReplies) {
  struct Case {
    std::string line;
    std::optional<Response> want;  // nullopt: not a reply
  } cases[] = {
      {R"({"ok":true})", Response::success()},
      {R"({"ok":true,"error":"ignored by the caller"})",
       Response{true, "ignored by the caller"}},
      {R"({"error":"x","ok":false})", Response::failure("x")},
      {R"({"ok":false,"error":null})", Response{false, std::nullopt}},
      {R"({"ok":false,"extra":{"a":[1]}})", Response{false, std::nullopt}},
      {R"([true,null])", Response::success()},
      {R"([false,"no"])", Response::failure("no")},
      {R"({"ok":"true"})", std::nullopt},
      {R"({"ok":1})", std::nullopt},
      {R"({"error":"x"})", std::nullopt},
      {R"({"ok":true,"ok":true})", std::nullopt},
      {R"({"ok":false,"error":"a","error":"b"})", std::nullopt},
      {R"({"ok":false,"error":5})", std::nullopt},
      {R"([true])", std::nullopt},
      {R"([true,null,1])", std::nullopt},
      {R"({"ok":true} x)", std::nullopt},
      {R"(true)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = qv::helper::parse_response(c.line);
    // Checks first that parsing succeeded exactly when a reply was expected; the guard below then
    // keeps a mismatch from dereferencing an empty value.
    EXPECT_EQ(r.ok(), c.want.has_value()) << c.line;
    if (r.ok() && c.want) EXPECT_EQ(*r, *c.want) << c.line;
  }
}

// Empty text gives nullopt while a lone line feed gives an empty line, so a caller can tell the
// two apart. One carriage return before the line feed is dropped, which is why "abc\r\r\n" keeps
// its first. Text after the first line feed is ignored.
TEST(HelperProtocol, FirstLine) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"", std::nullopt},
      {"\n", ""},
      {"abc", "abc"},
      {"abc\r", "abc\r"},  // no line feed: the text unchanged
      {"abc\r\n", "abc"},
      {"abc\r\r\n", "abc\r"},
      {"a\nb\n", "a"},
  };
  for (const auto& c : cases) {
    auto got = qv::helper::first_line(c.text);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got && c.want) EXPECT_EQ(std::string(*got), *c.want);
  }
}

}  // namespace
