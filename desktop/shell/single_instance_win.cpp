// The single-instance guard on Win32. A later launch finds the mutex taken, hands its arguments
// and working directory to the running instance's hidden window (WM_COPYDATA, the hand-over
// record) and ends. A launch that finds the mutex taken never runs beside its holder: when the
// holder refuses the record or does not answer, the launch ends and says why.
//
// Whoever can see the mutex can see the window: a launch makes its window before it asks for the
// mutex, and a release closes the mutex before the window goes. Every launch thus has a window
// of that name for a moment; only the holder's takes a record, so a later launch asks each
// window of the name in turn until one takes it.
//
// A process that is going (a restart waiting for its web view's browser process, a release
// under way) answers that it is going: the later launch then tries again, until it takes the
// mutex itself or the next holder takes its record. A record taken by a process whose loop will
// not run again would be lost.
//
// The hidden window has a thread of its own that does nothing but receive these records. The
// main thread waits by design in an elevation prompt or for taskkill, for as long as the user
// takes, and a send to a window of that thread would wait for it too; the guard's thread answers
// at once, keeps the record (the message's data lives only until the answer) and hands it to the
// main thread's loop, which runs it when it is free.
#include "single_instance_win.h"

#include <chrono>
#include <future>

#include "qv/os_error.h"
#include "qv/utf.h"
#include "restart_order.h"

namespace qv::shell::win {
namespace {

using Clock = std::chrono::steady_clock;

// Marks the hand-over record among WM_COPYDATA messages ("QVH1").
constexpr ULONG_PTR kHandoverTag = 0x51564831;
// What a guard's window answers to a record. Beside the holder's HandoverAnswer (taken, refused
// as too long or unreadable, or going while it restarts or ends):
constexpr LRESULT kNotHolder = FALSE;  // the window of a launch that does not hold the mutex
// The guard's thread answers at once; the bound only keeps a launch from waiting on an instance
// that hangs.
constexpr UINT kSendTimeoutMs = 1000;
// A record that reaches a window whose launch has not yet learnt whether it holds the mutex
// waits this long for the answer (it comes right after the mutex is asked for).
constexpr auto kDecisionWait = std::chrono::milliseconds(500);
// How long a later launch keeps trying while the holder is going or no window of it answers:
// past a restart's wait for the old browser process, after which the mutex comes free.
constexpr auto kReachWait = kBrowserExitLimit + std::chrono::seconds(3);
constexpr auto kReachRetry = std::chrono::milliseconds(50);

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

void SingleInstance::set_role(Role role) {
  {
    std::lock_guard lock(role_mutex_);
    if (role_ != Role::Going) role_ = role;
  }
  role_decided_.notify_all();
}

bool SingleInstance::take_mutex(const std::wstring& name) {
  set_role(Role::Undecided);
  SetLastError(ERROR_SUCCESS);
  HANDLE mutex = CreateMutexW(nullptr, TRUE, name.c_str());
  bool first = mutex && GetLastError() != ERROR_ALREADY_EXISTS;
  if (first)
    mutex_ = mutex;
  else if (mutex)
    CloseHandle(mutex);
  set_role(first ? Role::Holder : Role::Other);
  return first;
}

SingleInstance::Outcome SingleInstance::acquire(const Handover& handover) {
  std::wstring name = to_wide(identifier_);
  window_ = make_window(name);
  step(Step::Starting);
  if (take_mutex(name)) return Outcome::First;
  // This launch's window stays while it tries again, so that it is there should it take the
  // mutex after all.
  const std::string record = encode_handover(handover);
  const auto deadline = Clock::now() + kReachWait;
  Reach reach;
  for (;;) {
    step(Step::Sending);
    reach = send_to_running(name, record);
    if (reach == Reach::Taken || reach == Reach::Refused || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(kReachRetry);
    if (take_mutex(name)) return Outcome::First;
  }
  destroy_window();
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(kReachWait).count();
  switch (reach) {
    case Reach::Taken:
      handover_error_.clear();
      return Outcome::HandedOver;
    case Reach::Refused:
      break;
    case Reach::Going:
      handover_error_ = "the running instance is ending and still held the guard after " + std::to_string(waited) + " s";
      break;
    case Reach::Nobody:
      handover_error_ = "another instance holds the guard, but no window of it took the record within " +
                        std::to_string(waited) + " s";
      break;
  }
  return Outcome::Unreached;
}

// Asks each window of the name but this launch's own. Refused: the holder refused the record or
// does not answer (handover_error_ says which); Going: the holder is going; Nobody: no window
// took it.
SingleInstance::Reach SingleInstance::send_to_running(const std::wstring& name, const std::string& record) {
  bool going = false, hung = false;
  for (HWND w = FindWindowExW(nullptr, nullptr, name.c_str(), name.c_str()); w;
       w = FindWindowExW(nullptr, w, name.c_str(), name.c_str())) {
    if (w == window_) continue;
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    AllowSetForegroundWindow(pid);  // so that the running instance may come to the front
    COPYDATASTRUCT data{kHandoverTag, static_cast<DWORD>(record.size()), const_cast<char*>(record.data())};
    DWORD_PTR answer = 0;
    SetLastError(0);
    if (!SendMessageTimeoutW(w, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG, kSendTimeoutMs,
                             &answer)) {
      DWORD code = GetLastError();
      if (!IsWindow(w)) continue;  // gone meanwhile: its process let go
      // No answer from a window that is there: the instance hangs. Starting a second agent
      // beside it is never the answer.
      hung = true;
      handover_error_ = "the running instance did not answer (" +
                        (code ? os_error_text(static_cast<int>(code)) : std::string("timed out")) + ")";
      continue;
    }
    if (answer == static_cast<DWORD_PTR>(HandoverAnswer::Taken)) return Reach::Taken;
    if (answer == static_cast<DWORD_PTR>(HandoverAnswer::TooLong) ||
        answer == static_cast<DWORD_PTR>(HandoverAnswer::Unreadable)) {
      handover_error_ = handover_refusal(static_cast<HandoverAnswer>(answer), record.size());
      return Reach::Refused;
    }
    if (answer == static_cast<DWORD_PTR>(HandoverAnswer::Going)) going = true;
    // Otherwise the window of another launch that does not hold the mutex.
  }
  if (going) return Reach::Going;
  return hung ? Reach::Refused : Reach::Nobody;
}

LRESULT SingleInstance::take(const COPYDATASTRUCT& data) {
  std::unique_lock lock(role_mutex_);
  role_decided_.wait_for(lock, kDecisionWait, [this] { return role_ != Role::Undecided; });
  if (role_ == Role::Going) return static_cast<LRESULT>(HandoverAnswer::Going);
  if (role_ != Role::Holder) return kNotHolder;
  auto taken = take_handover(std::string_view(static_cast<const char*>(data.lpData), data.cbData));
  if (taken.answer == HandoverAnswer::Taken) inbox_.deliver(std::move(taken.handover));
  return static_cast<LRESULT>(taken.answer);
}

LRESULT CALLBACK SingleInstance::proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_COPYDATA) {
    auto* self = reinterpret_cast<SingleInstance*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lp);
    if (!self || !data || data->dwData != kHandoverTag) return kNotHolder;
    return self->take(*data);
  }
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);  // ends the guard's thread
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

void SingleInstance::stop_taking() { set_role(Role::Going); }

void SingleInstance::release() {
  stop_taking();
  if (mutex_) {
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
  }
  mutex_ = nullptr;
  if (window_) step(Step::Releasing);
  destroy_window();
}

}  // namespace qv::shell::win
