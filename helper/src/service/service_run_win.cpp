#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pipe/pipe_server.h"
#include "qv/utf.h"
#include "service.h"
#include "service_control.h"
#include "service_run.h"
#include "system/helper_log.h"
#include "system/process_lookup.h"
#include "update/staged.h"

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
  s.dwCheckPoint = r.check_point;
  s.dwWaitHint = r.wait_hint_ms;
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

// Whether the service control manager (services.exe) started this process. Only then is the
// dispatcher called: elsewhere it fails at once on Windows, but under Wine it can wait for ever
// on another service's control pipe, so a console run would never reach the pipe server.
bool started_by_service_manager() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return true;  // cannot tell: let the dispatcher decide
  std::vector<PROCESSENTRY32W> all;
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  for (BOOL more = Process32FirstW(snap, &pe); more; more = Process32NextW(snap, &pe)) all.push_back(pe);
  CloseHandle(snap);
  DWORD parent = 0;
  for (const auto& e : all)
    if (e.th32ProcessID == GetCurrentProcessId()) parent = e.th32ParentProcessID;
  for (const auto& e : all)
    if (e.th32ProcessID == parent) return same_path(qv::from_wide(e.szExeFile), "services.exe");
  return false;
}

}  // namespace

int run_service_mode() {
  std::wstring name = qv::to_wide(kServiceName);
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), service_main}, {nullptr, nullptr}};
  if (started_by_service_manager() && StartServiceCtrlDispatcherW(table)) {
    for (int i = 0; i < 500 && service_main_state.load() == 1; ++i) Sleep(10);
    return 0;
  }
  helper_log("service dispatcher failed (" + std::string(kWinapiCallFailed) + "); running foreground");
  serve_pipe();
}

}  // namespace qv::helper
