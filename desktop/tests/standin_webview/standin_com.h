// What the stand-in web engine and its self-test share: IUnknown for the objects they implement,
// and the strings that cross the SDK's interfaces.
#pragma once

#include <objidl.h>
#include <windows.h>
#include <wrl/client.h>

#include <atomic>
#include <string>
#include <string_view>
#include <utility>

#include "WebView2.h"

namespace standin {

using Microsoft::WRL::ComPtr;

// IUnknown for an object that implements one interface chain: Primary and the IIDs of Primary and
// of each base it derives from (ICoreWebView2Settings3 answers for Settings, Settings2 and 3).
template <class Primary, const IID&... Iids>
class Com : public Primary {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid != IID_IUnknown && !((riid == Iids) || ...)) return E_NOINTERFACE;
    *out = static_cast<Primary*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  Com() = default;
  virtual ~Com() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

// A new object, held by the returned pointer only.
template <class T, class... A>
ComPtr<T> make(A&&... args) {
  ComPtr<T> p;
  p.Attach(new T(std::forward<A>(args)...));
  return p;
}

// Strings across the interfaces: what the engine hands out is CoTaskMemAlloc'd (the caller frees
// it with CoTaskMemFree); what it is handed is UTF-16, kept as std::wstring, reported as UTF-8.
LPWSTR co_string(std::wstring_view text);
HRESULT out_string(std::wstring_view text, LPWSTR* out);
// A property's value, and an object handed out with a reference of the caller's own.
template <class T, class V>
HRESULT out_value(V value, T* out) {
  if (!out) return E_POINTER;
  *out = T(value);
  return S_OK;
}
template <class I, class J>
HRESULT out_object(J* object, I** out) {
  if (!out) return E_POINTER;
  *out = object;
  if (object) object->AddRef();
  return S_OK;
}
std::wstring text_of(LPCWSTR text);  // "" for null
std::string utf8(std::wstring_view text);
std::wstring wide(std::string_view text);
// Takes a string the caller allocated for us and frees it.
std::string take_utf8(LPWSTR text);
// The value of an environment variable of the process, "" when unset.
std::wstring env_var(const wchar_t* name);

}  // namespace standin
