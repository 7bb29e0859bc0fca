// qv-tasklist: stands in for the system's `tasklist` where Wine has only a stub of it. Answers
// the one query the helper makes, `/FI "PID eq N" /FO CSV /NH`, from the process list, in the
// format the real program prints. A file qv-tasklist-delay.txt beside it, holding milliseconds,
// makes every query take that long first (a busy machine's tasklist).
#include <windows.h>

#include <tlhelp32.h>

#include <cstdio>
#include <string>

#include "qv/utf.h"

int wmain(int argc, wchar_t** argv) {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring delay_file(self, n);
  delay_file = delay_file.substr(0, delay_file.find_last_of(L"\\/") + 1) + L"qv-tasklist-delay.txt";
  unsigned long delay_ms = 0;
  if (FILE* f = _wfopen(delay_file.c_str(), L"r")) {
    if (std::fscanf(f, "%lu", &delay_ms) != 1) delay_ms = 0;
    std::fclose(f);
  }
  Sleep(delay_ms);
  DWORD pid = 0;
  bool have = false;
  for (int i = 1; i + 1 < argc; ++i) {
    std::wstring a = argv[i];
    if ((a == L"/FI" || a == L"/fi") && std::wstring(argv[i + 1]).rfind(L"PID eq ", 0) == 0) {
      pid = static_cast<DWORD>(std::wcstoul(argv[i + 1] + 7, nullptr, 10));
      have = true;
    }
  }
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap, &e); have && more; more = Process32NextW(snap, &e)) {
    if (e.th32ProcessID != pid) continue;
    std::printf("\"%s\",\"%lu\",\"Console\",\"1\",\"1,024 K\"\r\n", qv::from_wide(e.szExeFile).c_str(),
                static_cast<unsigned long>(pid));
    return 0;
  }
  std::printf("INFO: No tasks are running which match the specified criteria.\r\n");
  return 0;
}
