// The strings that cross the SDK's interfaces (see standin_com.h).
#include <cwchar>
#include <iterator>

#include "standin_com.h"

namespace standin {

// The buffer comes from CoTaskMemAlloc, so whoever receives it must free it with CoTaskMemFree, as
// take_utf8 does. One extra character is reserved for the terminator, because a string_view need
// not have one. Null means the allocation failed.
LPWSTR co_string(std::wstring_view text) {
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (!out) return nullptr;
  std::wmemcpy(out, text.data(), text.size());
  out[text.size()] = L'\0';
  return out;
}

// Empty text still gives S_OK with an allocated, empty string; null in *out goes only with
// E_OUTOFMEMORY.
HRESULT out_string(std::wstring_view text, LPWSTR* out) {
  if (!out) return E_POINTER;
  *out = co_string(text);
  return *out ? S_OK : E_OUTOFMEMORY;
}

std::wstring text_of(LPCWSTR text) { return text ? std::wstring(text) : std::wstring(); }

std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  // The first call only measures, the second fills: a lone "é" gives n = 2. A zero length is an
  // error to this function, hence the early return above.
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
  std::wstring out(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n);
  return out;
}

// Takes ownership of the string, which must be a CoTaskMemAlloc one; null gives an empty result.
std::string take_utf8(LPWSTR text) {
  std::string out = text ? utf8(text) : std::string();
  CoTaskMemFree(text);
  return out;
}

std::wstring env_var(const wchar_t* name) {
  wchar_t buffer[1024];
  DWORD n = GetEnvironmentVariableW(name, buffer, DWORD(std::size(buffer)));
  // When the buffer is too small, n is the size needed, so 1023 characters is the longest value
  // returned. Unset and longer ones both read as empty.
  return n > 0 && n < std::size(buffer) ? std::wstring(buffer, n) : std::wstring();
}

}  // namespace standin
