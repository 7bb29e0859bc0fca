// COM plumbing the Windows shell and the native side share: an object of one interface (its
// IUnknown), a callback object whose Invoke runs a function, and a holder of one reference.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <type_traits>

namespace qv::shell::win {

// IUnknown for an object that offers one interface, created with one reference.
template <class Iface>
class ComObject : public Iface {
 public:
  explicit ComObject(const IID& iid) : iid_(iid) {}
  virtual ~ComObject() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      *out = static_cast<Iface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 private:
  IID iid_;
  std::atomic<ULONG> refs_{1};
};

// A COM object of one callback interface whose Invoke runs `fn`.
template <class Iface, class... Args>
class Callback final : public ComObject<Iface> {
 public:
  Callback(const IID& iid, std::function<HRESULT(Args...)> fn) : ComObject<Iface>(iid), fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

 private:
  std::function<HRESULT(Args...)> fn_;
};

// A new callback object (one reference, the caller's); release it once handed over.
template <class Iface, class... Args>
Iface* make_callback(const IID& iid, std::type_identity_t<std::function<HRESULT(Args...)>> fn) {
  return new Callback<Iface, Args...>(iid, std::move(fn));
}

// Holds one COM reference.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() { reset(); }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T** put() {
    reset();
    return &p_;
  }
  void attach(T* p) {
    reset();
    p_ = p;
  }
  void copy(T* p) {
    if (p) p->AddRef();
    reset();
    p_ = p;
  }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

// "HRESULT 0x80070002": a failing result as the logs show it.
std::string hresult_text(HRESULT hr);

}  // namespace qv::shell::win
