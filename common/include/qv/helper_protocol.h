// The helper pipe's records and wire form, for both ends: qorva-helper reads a Request and writes
// a Response; qorva-desktop's pipe client writes a Request and reads a Response.
//
// Framing: one request line in, one reply line out, one request per connection. Each record is
// compact UTF-8 JSON followed by exactly one line feed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qv/json.h"
#include "qv/result.h"

namespace qv::helper {

// Where the helper listens: the named pipe on Windows, an AF_UNIX stream socket on Linux (its
// folder root-owned 0755, the socket itself 0666).
inline constexpr std::string_view kPipeName = "\\\\.\\pipe\\qorva_helper";
inline constexpr std::string_view kSocketDir = "/run/qorva";
inline constexpr std::string_view kSocketPath = "/run/qorva/qorva_helper";

// Limits of one exchange.
inline constexpr std::size_t kReadChunk = 1024;            // one read of the request
inline constexpr std::size_t kMaxRequestText = 262144;     // reading stops past this many bytes
inline constexpr std::uint64_t kMaxPackageBytes = 536870912;  // 512 MiB: largest update package

// The request's `op`, in the order of the variants.
enum class Op { Ping, Kill, WriteHosts, InstallUpdate };

std::string_view op_name(Op op);
// Exact, case-sensitive: "ping", "kill", "write_hosts", "install_update".
std::optional<Op> op_from_name(std::string_view name);

// The request record, tagged by `op`.
struct Request {
  struct Ping {
    bool operator==(const Ping&) const = default;
  };
  struct Kill {
    std::uint64_t pid = 0;
    bool operator==(const Kill&) const = default;
  };
  struct WriteHosts {
    std::vector<std::string> domains;
    bool operator==(const WriteHosts&) const = default;
  };
  struct InstallUpdate {
    std::string path;
    std::string signature;
    bool operator==(const InstallUpdate&) const = default;
  };

  std::variant<Ping, Kill, WriteHosts, InstallUpdate> body;

  Op op() const { return static_cast<Op>(body.index()); }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&body);
  }
  bool operator==(const Request&) const = default;
};

// The reply record: `ok`, and `error` only when the request failed.
struct Response {
  bool ok = false;
  std::optional<std::string> error;

  static Response success() { return {true, std::nullopt}; }
  static Response failure(std::string message) { return {false, std::move(message)}; }
  bool operator==(const Response&) const = default;
};

// What follows the tag of a request, as the reader hands it to the field decoding.
struct RequestBody {
  enum class Form { Members, Elements };
  struct Member {
    std::string key;
    Json value;
  };
  Form form = Form::Members;
  std::vector<Member> members;  // object form: every member but `op`, in their order
  std::vector<Json> elements;   // array form: the elements after the `op`, in their order
};

// Builds the variant of `op` (Kill, WriteHosts or InstallUpdate) from its body: every field
// required, typed and given once; other members ignored. Numbers keep the kind the reader saw
// (a `pid` must be an unsigned integer token). The error text is for tests only: it never leaves
// the helper.
Result<Request> decode_request_fields(Op op, RequestBody body);

// Reads one request line: one JSON object (or array whose first element is the `op`), nothing
// after it but JSON white space, nesting under 128 levels, `op` exactly once. The error text is
// for tests only.
Result<Request> parse_request(std::string_view line);

// Wire forms, without the line feed. Members in record order (`op` first, `ok` first); strings
// escape only the quotation mark, the reverse solidus and control characters.
std::string encode_request(const Request& request);
std::string encode_response(const Response& response);

// Reads one reply line: an object with `ok` (boolean, exactly once) and `error` (string or
// null, at most once), other members ignored; or the two-element array [ok, error].
Result<Response> parse_response(std::string_view line);

// The first line of a gathered text: the text before the first line feed, less one carriage
// return just before it; the whole text when it has no line feed; nothing for an empty text.
std::optional<std::string_view> first_line(std::string_view text);

}  // namespace qv::helper
