// libFuzzer target of the helper pipe's readers: arbitrary bytes as the server receives them
// (decoded once, first line taken) and as a raw request or reply line. Besides crashes and
// sanitizer reports it checks that whatever is read encodes to a line that reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "qv/helper_protocol.h"
#include "qv/utf.h"

namespace {

void check_request(std::string_view line) {
  auto request = qv::helper::parse_request(line);
  if (!request) return;
  auto again = qv::helper::parse_request(qv::helper::encode_request(*request));
  if (!again || !(*again == *request)) __builtin_trap();
}

void check_response(std::string_view line) {
  auto response = qv::helper::parse_response(line);
  if (!response) return;
  auto again = qv::helper::parse_response(qv::helper::encode_response(*response));
  if (!again || !(*again == *response)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string text = qv::utf32_to_utf8(qv::utf8_to_utf32(raw));
  if (auto line = qv::helper::first_line(text)) check_request(*line);
  check_request(raw);
  check_response(raw);
  return 0;
}
