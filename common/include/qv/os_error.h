// The operating system's error text, as "{message} (os error {code})".
#pragma once

#include <string>

namespace qv {

// `code` is errno on Linux and a GetLastError() value on Windows. Trailing blanks (and the line
// break Windows adds) are removed from the message.
std::string os_error_text(int code);
// The calling thread's last error (errno / GetLastError()).
std::string last_os_error();
int last_os_error_code();

}  // namespace qv
