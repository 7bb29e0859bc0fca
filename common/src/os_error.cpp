/*
 * Turns an operating system error code into text such as "No such file or directory (os error 2)".
 * The message comes from FormatMessageW on Windows and strerror_r elsewhere. last_os_error reads
 * the calling thread's latest code, so call it before another system call can overwrite that
 * value.
 */
#include "qv/os_error.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#ifdef _WIN32
#include <windows.h>

#include "qv/utf.h"
#endif

namespace qv {

namespace {
std::string trim_end(std::string s) {
  // Windows system messages end in a line break, which would otherwise separate the text from its
  // "(os error N)" suffix.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.pop_back();
  return s;
}

std::string message_for(int code) {
#ifdef _WIN32
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf),
                           0, nullptr);
  std::string text;
  if (n > 0 && buf) text = from_wide(std::wstring_view(buf, n));
  if (buf) LocalFree(buf);
  if (text.empty()) text = "Unknown error";
  return text;
#else
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  const char* s = strerror_r(code, buf, sizeof buf);
  return s ? std::string(s) : std::string("Unknown error");
#endif
}
}  // namespace

std::string os_error_text(int code) {
  return trim_end(message_for(code)) + " (os error " + std::to_string(code) + ")";
}

int last_os_error_code() {
#ifdef _WIN32
  return static_cast<int>(GetLastError());
#else
  return errno;
#endif
}

std::string last_os_error() { return os_error_text(last_os_error_code()); }

}  // namespace qv
