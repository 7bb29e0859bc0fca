// qv-taskkill: stands in for the system's `taskkill` where Wine's lacks /T. Serves the one call
// the helper makes, `/F /T /PID N`: terminates the process and every process below it, and
// exits with 128 when no process has that id, as the real program does.
#include <windows.h>

#include <tlhelp32.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::vector<DWORD> tree_below(DWORD root) {
  std::vector<std::pair<DWORD, DWORD>> links;  // (parent, child)
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e))
    links.emplace_back(e.th32ParentProcessID, e.th32ProcessID);
  CloseHandle(snap);
  std::vector<DWORD> out, todo = {root};
  while (!todo.empty()) {
    DWORD p = todo.back();
    todo.pop_back();
    for (auto [parent, child] : links)
      if (parent == p && child != p) {
        out.push_back(child);
        todo.push_back(child);
      }
  }
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  DWORD pid = 0;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::wstring(argv[i]) == L"/PID") pid = static_cast<DWORD>(std::wcstoul(argv[i + 1], nullptr, 10));
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  if (!h) {
    std::printf("ERROR: The process \"%lu\" not found.\r\n", static_cast<unsigned long>(pid));
    return 128;
  }
  for (DWORD child : tree_below(pid)) {
    if (HANDLE c = OpenProcess(PROCESS_TERMINATE, FALSE, child)) {
      TerminateProcess(c, 1);
      CloseHandle(c);
    }
  }
  BOOL ok = TerminateProcess(h, 1);
  CloseHandle(h);
  return ok ? 0 : 1;
}
