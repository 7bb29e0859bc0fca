// The single-instance guard on Win32. A later launch finds the mutex taken, hands its arguments
// and working directory to the running instance's hidden window (WM_COPYDATA, the hand-over
// record) and ends; when no window is there it runs as an ordinary instance, without guard
// objects of its own.
//
// Whoever can see the mutex can see the window: a launch makes its window before it asks for the
// mutex, and a release closes the mutex before the window goes. Every launch thus has a window
// of that name for a moment; only the holder's answers a record, so a later launch asks each
// window of the name in turn until one takes it.
//
// The hidden window has a thread of its own that does nothing but receive these records. The
// main thread waits by design in an elevation prompt or for taskkill, for as long as the user
// takes, and a send to a window of that thread would wait for it too; the guard's thread answers
// at once, keeps the record (the message's data lives only until the answer) and hands it to the
// main thread's loop, which runs it when it is free.
#include "single_instance_win.h"

#include <chrono>

#include "qv/os_error.h"
#include "qv/utf.h"

namespace qv::shell::win {
namespace {

// Marks the hand-over record among WM_COPYDATA messages ("QVH1").
constexpr ULONG_PTR kHandoverTag = 0x51564831;
// The guard's thread answers at once; the bound only keeps a launch from waiting on an instance
// that is ending.
constexpr UINT kSendTimeoutMs = 1000;
// A record that reaches a window whose launch has not yet learnt whether it holds the mutex
// waits this long for the answer (it comes right after the mutex is asked for).
constexpr auto kDecisionWait = std::chrono::milliseconds(500);

}  // namespace

HWND SingleInstance::make_window(const std::wstring& name) {
  std::promise<HWND> made;
  auto window = made.get_future();
  window_thread_ = std::thread([this, name, made = std::move(made)]() mutable {
    WNDCLASSEXW wc{sizeof wc};
    wc.lpfnWndProc = &SingleInstance::proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = name.c_str();
    RegisterClassExW(&wc);
    HWND hwnd = CreateWindowExW(WS_EX_TOOLWINDOW, name.c_str(), name.c_str(), WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                wc.hInstance, nullptr);
    if (hwnd) SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    made.set_value(hwnd);
    if (!hwnd) return;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  });
  return window.get();
}

void SingleInstance::destroy_window() {
  // A window is destroyed by its own thread: asked to close, and waited for.
  if (window_) PostMessageW(window_, WM_CLOSE, 0, 0);
  if (window_thread_.joinable()) window_thread_.join();
  window_ = nullptr;
}

SingleInstance::Outcome SingleInstance::acquire(const Handover& handover) {
  std::wstring name = to_wide(identifier_);
  window_ = make_window(name);
  step(Step::Starting);
  SetLastError(ERROR_SUCCESS);
  mutex_ = CreateMutexW(nullptr, TRUE, name.c_str());
  bool first = mutex_ && GetLastError() != ERROR_ALREADY_EXISTS;
  if (!decided_) {
    decided_ = true;
    owner_decided_.set_value(first);
  }
  if (first) return Outcome::First;
  if (mutex_) CloseHandle(mutex_);
  mutex_ = nullptr;
  destroy_window();
  return send_to_running(name, handover) ? Outcome::HandedOver : Outcome::Unguarded;
}

// True when a running instance's window was found: it took the record, or the send failed
// (handover_error_ says how). False when no window of the name takes records.
bool SingleInstance::send_to_running(const std::wstring& name, const Handover& handover) {
  std::string record = encode_handover(handover);
  bool found = false;
  for (HWND w = FindWindowExW(nullptr, nullptr, name.c_str(), name.c_str()); w;
       w = FindWindowExW(nullptr, w, name.c_str(), name.c_str())) {
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    AllowSetForegroundWindow(pid);  // so that the running instance may come to the front
    COPYDATASTRUCT data{kHandoverTag, static_cast<DWORD>(record.size()), record.data()};
    DWORD_PTR answer = 0;
    SetLastError(0);
    if (!SendMessageTimeoutW(w, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG, kSendTimeoutMs,
                             &answer)) {
      // No answer: the instance is ending (its window going away), or hangs. Starting a second
      // agent beside it is never the answer.
      DWORD code = GetLastError();
      found = true;
      handover_error_ = "the running instance did not answer (" +
                        (code ? os_error_text(static_cast<int>(code)) : std::string("timed out")) + ")";
      continue;
    }
    if (answer == TRUE) {
      handover_error_.clear();
      return true;
    }
    // Refused: the window of another launch that does not hold the mutex.
  }
  return found;
}

LRESULT CALLBACK SingleInstance::proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_COPYDATA) {
    auto* self = reinterpret_cast<SingleInstance*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lp);
    if (!self || !data || data->dwData != kHandoverTag || data->cbData > kMaxHandover) return FALSE;
    if (self->owner_.wait_for(kDecisionWait) != std::future_status::ready || !self->owner_.get()) return FALSE;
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
  if (mutex_) {
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
  }
  mutex_ = nullptr;
  if (window_) step(Step::Releasing);
  destroy_window();
}

}  // namespace qv::shell::win
