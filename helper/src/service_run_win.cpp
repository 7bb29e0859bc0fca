#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

#include "helper_log.h"
#include "pipe_server.h"
#include "qv/utf.h"
#include "service.h"
#include "service_control.h"
#include "service_run.h"
#include "staged.h"

namespace qv::helper {

namespace {

StopSignal service_stop;  // the sending side stays valid for the life of the process
SERVICE_STATUS_HANDLE status_handle = nullptr;
// The dispatcher returns as soon as the stop is reported; the service main still logs its last
// line after that, so the main thread waits for it before the process ends.
std::atomic<int> service_main_state{0};  // 0 not entered, 1 running, 2 returned

DWORD WINAPI on_control(DWORD control, DWORD, LPVOID, LPVOID context) {
  return control_handler(control, *static_cast<StopSignal*>(context));
}

bool send_status(const ServiceStatusReport& r) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = r.current_state;
  s.dwControlsAccepted = r.controls_accepted;
  return SetServiceStatus(status_handle, &s) != FALSE;
}

void WINAPI service_main(DWORD, LPWSTR*) {
  service_main_state.store(1);
  ServiceMainPort port;
  port.register_handler = [](StopSignal& stop) {
    std::wstring name = qv::to_wide(kServiceName);
    SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandlerExW(name.c_str(), on_control, &stop);
    if (!h) return false;
    if (!status_handle) status_handle = h;
    set_status_reporter(send_status);
    return true;
  };
  port.report = send_status;
  port.start_threads = [] {
    std::thread([] { serve_pipe(); }).detach();
    std::thread(resume_interrupted_update).detach();
  };
  port.log = helper_log;
  run_service_main(port, service_stop);
  service_main_state.store(2);
}

}  // namespace

int run_service_mode() {
  std::wstring name = qv::to_wide(kServiceName);
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), service_main}, {nullptr, nullptr}};
  if (StartServiceCtrlDispatcherW(table)) {
    for (int i = 0; i < 500 && service_main_state.load() == 1; ++i) Sleep(10);
    return 0;
  }
  helper_log("service dispatcher failed (" + std::string(kWinapiCallFailed) + "); running foreground");
  serve_pipe();
}

}  // namespace qv::helper
