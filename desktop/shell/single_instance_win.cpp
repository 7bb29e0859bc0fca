// The single-instance guard on Win32. A later launch finds the mutex taken, hands its arguments
// and working directory to the running instance's hidden window (WM_COPYDATA, the hand-over
// record) and ends; when the window is not there it runs as an ordinary instance, without guard
// objects of its own.
//
// The hidden window has a thread of its own that does nothing but receive these records. The
// main thread waits by design in an elevation prompt or for taskkill, for as long as the user
// takes, and a send to a window of that thread would wait for it too; the guard's thread answers
// at once, keeps the record (the message's data lives only until the answer) and hands it to the
// main thread's loop, which runs it when it is free.
#include "single_instance_win.h"

#include <future>

#include "qv/utf.h"

namespace qv::shell::win {
namespace {

// Marks the hand-over record among WM_COPYDATA messages ("QVH1").
constexpr ULONG_PTR kHandoverTag = 0x51564831;
// The guard's thread answers at once; the bound only keeps a launch from waiting on an instance
// that is ending.
constexpr UINT kSendTimeoutMs = 1000;

}  // namespace

SingleInstance::Outcome SingleInstance::acquire(const Handover& handover) {
  std::wstring name = to_wide(identifier_);
  mutex_ = CreateMutexW(nullptr, TRUE, name.c_str());
  bool exists = GetLastError() == ERROR_ALREADY_EXISTS;
  if (mutex_ && !exists) {
    // The window exists before this returns: a launch that finds the mutex also finds the window.
    std::promise<HWND> made;
    auto window = made.get_future();
    window_thread_ = std::thread([this, name, made = std::move(made)]() mutable {
      WNDCLASSEXW wc{sizeof wc};
      wc.lpfnWndProc = &SingleInstance::proc;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = name.c_str();
      RegisterClassExW(&wc);
      HWND hwnd = CreateWindowExW(WS_EX_TOOLWINDOW, name.c_str(), name.c_str(), WS_POPUP, 0, 0, 0, 0, nullptr,
                                  nullptr, wc.hInstance, nullptr);
      if (hwnd) SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
      made.set_value(hwnd);
      if (!hwnd) return;
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    });
    window_ = window.get();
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
  // The window was found: this launch ends whatever the answer. Without one the instance is
  // ending (its window going away); starting a second agent beside it is never the answer.
  SendMessageTimeoutW(running, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG, kSendTimeoutMs,
                      &answer);
  return Outcome::HandedOver;
}

LRESULT CALLBACK SingleInstance::proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_COPYDATA) {
    auto* self = reinterpret_cast<SingleInstance*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lp);
    if (!self || !data || data->dwData != kHandoverTag || data->cbData > kMaxHandover) return FALSE;
    auto handover = decode_handover(std::string_view(static_cast<const char*>(data->lpData), data->cbData));
    self->inbox_.deliver(handover.value_or(Handover{}));
    return TRUE;
  }
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);  // ends the guard's thread
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

void SingleInstance::release() {
  // A window is destroyed by its own thread: asked to close, and waited for.
  if (window_) PostMessageW(window_, WM_CLOSE, 0, 0);
  if (window_thread_.joinable()) window_thread_.join();
  window_ = nullptr;
  if (mutex_) {
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
  }
  mutex_ = nullptr;
}

}  // namespace qv::shell::win
