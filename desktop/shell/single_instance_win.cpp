// The single-instance guard on Win32: a named mutex and a hidden window, both named after the
// application identifier. A later launch finds the mutex taken, hands its arguments and working
// directory to that window (WM_COPYDATA, the hand-over record) and ends; when the window is not
// there it runs as an ordinary instance, without guard objects of its own.
#include "qv/log.h"
#include "qv/utf.h"
#include "shell_win.h"

namespace qv::shell::win {
namespace {

// Marks the hand-over record among WM_COPYDATA messages ("QVH1").
constexpr ULONG_PTR kHandoverTag = 0x51564831;
constexpr UINT kSendTimeoutMs = 5000;

}  // namespace

SingleInstance::Outcome SingleInstance::acquire(const Handover& handover) {
  std::wstring name = to_wide(identifier_);
  mutex_ = CreateMutexW(nullptr, TRUE, name.c_str());
  bool exists = GetLastError() == ERROR_ALREADY_EXISTS;
  if (mutex_ && !exists) {
    WNDCLASSEXW wc{sizeof wc};
    wc.lpfnWndProc = &SingleInstance::proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = name.c_str();
    RegisterClassExW(&wc);
    window_ = CreateWindowExW(WS_EX_TOOLWINDOW, name.c_str(), name.c_str(), WS_POPUP, 0, 0, 0, 0, nullptr,
                              nullptr, wc.hInstance, nullptr);
    if (window_) SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    return Outcome::First;
  }
  if (mutex_) CloseHandle(mutex_);
  mutex_ = nullptr;
  HWND running = FindWindowW(name.c_str(), name.c_str());
  if (!running) return Outcome::Unguarded;
  DWORD pid = 0;
  GetWindowThreadProcessId(running, &pid);
  AllowSetForegroundWindow(pid);  // so that the running instance may come to the front
  std::string record = encode_handover(handover);
  COPYDATASTRUCT data{kHandoverTag, static_cast<DWORD>(record.size()), record.data()};
  DWORD_PTR answer = 0;
  if (!SendMessageTimeoutW(running, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG,
                           kSendTimeoutMs, &answer) ||
      answer != TRUE)
    return Outcome::Unguarded;
  return Outcome::HandedOver;
}

LRESULT CALLBACK SingleInstance::proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_COPYDATA) {
    auto* self = reinterpret_cast<SingleInstance*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lp);
    if (!self || !data || data->dwData != kHandoverTag || data->cbData > kMaxHandover) return FALSE;
    auto handover = decode_handover(std::string_view(static_cast<const char*>(data->lpData), data->cbData));
    // Answered first: the later launch waits for this reply before it ends.
    ReplyMessage(TRUE);
    if (self->handler_) self->handler_(handover.value_or(Handover{}));
    return TRUE;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

void SingleInstance::release() {
  if (window_) DestroyWindow(window_);
  window_ = nullptr;
  if (mutex_) {
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
  }
  mutex_ = nullptr;
}

}  // namespace qv::shell::win
