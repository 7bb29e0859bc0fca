// A stand-in powershell.exe for the end-to-end suite: an elevation prompt that the user leaves
// open. Put beside a copy of qorva-desktop.exe (which finds programs in its own folder first),
// this window-less program writes the file `held` beside itself, waits until a file `release`
// appears there (at most 20 s) and exits 1, as PowerShell does when the prompt is declined.
#include <windows.h>

#include <filesystem>
#include <fstream>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 2;
  const std::filesystem::path dir = std::filesystem::path(self).parent_path();
  std::ofstream(dir / "held") << GetCurrentProcessId() << "\n";
  std::error_code ec;
  for (int i = 0; i < 200 && !std::filesystem::exists(dir / "release", ec); ++i) Sleep(100);
  return 1;
}
