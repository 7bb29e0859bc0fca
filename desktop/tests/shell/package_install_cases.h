// The cases both systems' install tests read the installer's outcome with: what the installer
// answered (an exit code, or that it could not be run) and the part of the error it must give.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "qv/result.h"

namespace qv::shell {

struct InstallCase {
  const char* name;
  Result<int> ran;
  const char* error_part;  // nullptr: success
};

inline void expect_install_outcome(const Status& done, const InstallCase& c) {
  if (!c.error_part) {
    EXPECT_TRUE(done) << done.error();
    return;
  }
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().find(c.error_part), std::string::npos) << done.error();
  EXPECT_EQ(done.error().rfind("updater_install: ", 0), 0u) << done.error();
}

}  // namespace qv::shell
