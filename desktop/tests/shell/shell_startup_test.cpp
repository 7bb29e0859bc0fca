// What a later launch and a raise do to the running instance's window.
#include <gtest/gtest.h>

#include "app/lib.h"
#include "support/fake_app.h"
#include "support/log_capture.h"

namespace {

using qv::desktop::testing::FakeApp;
using qv::desktop::testing::LogCapture;

// Drives on_second_instance against a fake app that records the window requests made of it and
// answers them with a preset status. Each row sets whether a main window exists and what its
// requests return, then compares the recorded list in exact order; without a main window that list
// is empty.
TEST(ShellStartup, SecondInstanceLogsAndRaisesTheWindow) {
  struct Case {
    bool has_main;
    qv::Status request_status;
    std::vector<std::string> requests;
  } cases[] = {
      {true, {}, {"unminimize main", "show main", "set_focus main", "attention_informational main"}},
      // A failing request does not stop the next.
      {true, qv::err("no"), {"unminimize main", "show main", "set_focus main", "attention_informational main"}},
      {false, {}, {}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    auto app = std::make_shared<FakeApp>();
    app->has_main = c.has_main;
    app->request_status = c.request_status;
    qv::desktop::on_second_instance(app, {"--ignored", "argument"}, "/somewhere");
    EXPECT_EQ(app->requests(), c.requests);
    auto lines = log.lines();
    // The same single line is expected in every row, window or not. ASSERT stops here before
    // lines[0] could index an empty list.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].target, "app_lib");
    EXPECT_EQ(lines[0].message, "[single-instance] duplicate launch blocked — focusing the running window");
  }
}

}  // namespace
