// The updater's install step on each system: the package it has downloaded and verified is written
// into a new folder that only the user may open, handed to the system's own installer, and deleted
// with its folder afterwards, whatever came of it.
//   Linux:   `pkexec /usr/bin/apt-get install -y <file>.deb`: polkit asks for the administrator's
//            consent, apt installs the package with its dependencies in one transaction.
//   Windows: `msiexec /i "<file>.msi"`: Windows Installer shows its own progress and asks for
//            elevation itself; exit code 0, 3010 (a restart is needed) or 1641 (the installer
//            began the restart) is success.
// Blocking: the updater facility runs it on a thread of its own.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "facilities.h"
#include "qv/result.h"

namespace qv::shell {

// Runs a program (argv[0], looked up on PATH on Linux; a full path on Windows) with the others as
// its arguments, waits for it and answers its exit code; an error when it could not be started or
// did not end normally.
using RunInstaller = std::function<Result<int>(const std::vector<std::string>& argv)>;

struct PackageInstallOptions {
  RunInstaller run;  // empty: the system's own process start
};

InstallPackage system_package_installer(PackageInstallOptions options = {});

}  // namespace qv::shell
