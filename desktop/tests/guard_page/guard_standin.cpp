// The native side of qorva-desktop without its window, for tests that drive it beside the real
// web client: the real command table, attendance state and REST client (libcurl), spoken to in
// JSON lines on standard input and output.
//
//   {"id": 1, "invoke": "set_auth_context", "args": {...}}   a native command of the page
//   {"id": 2, "guard": "keep_alive"}                           the watchdog's keep-alive
//   {"id": 3, "guard": "context"}                              the auth context held now
//
// Each line is answered by {"id", "ok": true, "value"} or {"id", "ok": false, "error"}, in the
// order the answers are ready: the guard's calls and the page's refresh run on threads of their
// own, as in the program.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "app/agent_id.h"
#include "app/commands.h"
#include "guard/api_client.h"
#include "guard/attendance_state.h"
#include "support/fake_app.h"

using namespace qv;
using namespace qv::desktop;

namespace {

std::mutex out_lock;

void answer(const Json& id, Result<OrderedJson> r) {
  OrderedJson line = {{"id", id}, {"ok", r.ok()}};
  if (r.ok())
    line["value"] = std::move(r).value();
  else
    line["error"] = r.error();
  std::lock_guard<std::mutex> hold(out_lock);
  std::cout << dump_json(line) << std::endl;
}

Result<OrderedJson> guard_call(const std::string& what) {
  if (what == "keep_alive") {
    auto r = http_client().keep_alive();
    if (!r.ok()) return err(r.error());
    OrderedJson v = OrderedJson::object();
    v["clockedIn"] = r->clockedIn ? OrderedJson(*r->clockedIn) : OrderedJson(nullptr);
    v["ownedElsewhere"] = r->ownedElsewhere ? OrderedJson(*r->ownedElsewhere) : OrderedJson(nullptr);
    return v;
  }
  if (what == "context") {
    auto& shared = auth_context();
    std::lock_guard<std::mutex> hold(shared.lock);
    const AuthContext& c = shared.value;
    return OrderedJson{{"apiBase", c.apiBase},       {"accessToken", c.accessToken},
                       {"refreshToken", c.refreshToken}, {"tenantId", c.tenantId},
                       {"taskId", c.taskId ? OrderedJson(*c.taskId) : OrderedJson(nullptr)}};
  }
  return err("unknown guard call " + what);
}

}  // namespace

int main(int argc, char** argv) {
  // The agent identity lives in the folder named on the command line.
  init_agent_id(argc > 1 ? std::optional<std::filesystem::path>(argv[1]) : std::nullopt);
  auto app = std::make_shared<testing::FakeApp>();
  AppHandlePtr handle = app;
  std::string text;
  while (std::getline(std::cin, text)) {
    auto line = parse_json(text);
    if (!line.ok() || !line->is_object()) continue;
    Json id = line->value("id", Json());
    if (line->contains("guard")) {
      // Off the command loop, as the watchdog's own thread: the page's commands go on meanwhile.
      std::thread([id, what = line->value("guard", std::string())] {
        answer(id, guard_call(what));
      }).detach();
      continue;
    }
    std::string name = line->value("invoke", std::string());
    Json args = line->value("args", Json::object());
    bool known = dispatch_command(handle, {name, args, [id](Result<OrderedJson> r) {
                                             answer(id, std::move(r));
                                           }});
    if (!known) answer(id, err(command_not_found_text(name)));
  }
  return 0;
}
