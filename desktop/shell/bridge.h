// The page ⇄ native bridge (desktop/shell/BRIDGE.md): the scripts injected at document start,
// the routing of each page `invoke` to the shell's facilities or the command table, and the
// script that delivers a native event to the page.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_config.h"
#include "invocation.h"
#include "qv/json.h"

namespace qv::shell {

using Reply = desktop::CommandReply;
// One facility of the shell: its JSON arguments and the reply channel (answered once, maybe
// later and from the main thread).
using FacilityFn = std::function<void(const Json& args, Reply reply)>;
// The command table (dispatch_command with the application handle bound).
using CommandFn = std::function<bool(desktop::Invocation)>;

inline constexpr std::string_view kFacilityPrefix = "shell|";
// The script message handler's name: window.webkit.messageHandlers.qorva.
inline constexpr std::string_view kMessageHandler = "qorva";

// The deepest nesting of arrays and objects a call's arguments may have, the arguments themselves
// being the first level: far more than any call needs, far less than a thread's stack survives
// when a value is copied or written out, which walks it recursively.
inline constexpr int kMaxArgumentDepth = 64;

// A call's arguments from their JSON text (WebKit's script message, written out by the engine).
// Arguments nested deeper than kMaxArgumentDepth are refused before any value of theirs is built.
Result<Json> read_call_arguments(std::string_view json);

class Router {
 public:
  Router(const config::AppConfig& config, CommandFn commands);

  void add(std::string name, FacilityFn fn);

  // One call from a page of `page_origin`. Only the program's own pages get any permission;
  // a shell facility must pass the access-control list; a command goes to the command table.
  void route(std::string_view page_origin, std::string name, desktop::CommandArgs args,
             Reply reply) const;
  // One message of WebView2's channel, {id, cmd, args}, routed as above with the answer made by
  // `reply_to(id)`. Its arguments are held to kMaxArgumentDepth before anything is built of them;
  // a message naming no call id is dropped, since nothing could be answered.
  void route_webview2_message(std::string_view page_origin, std::string_view json,
                              const std::function<Reply(std::uint64_t id)>& reply_to) const;

 private:
  const config::AppConfig& config_;
  CommandFn commands_;
  std::map<std::string, FacilityFn, std::less<>> facilities_;
};

// The name of this run of the program that the bridge gives its pages: 32 lower-case hexadecimal
// digits from the system's secure random source, made once per process. A page loaded again in
// the same run (after its web process ended) finds the run its session was kept under; a later
// launch never does. Empty when the system's source fails: the pages then go without it.
const std::string& program_run();
// A value of that form, new at each call (program_run() is the process's first).
std::string new_program_run();

// `window.__QORVA__` with `run`, `invoke` and `emit`, over WebKit's script message handler (which
// answers each message with a value).
const std::string& bridge_script();
// The same over WebView2's message channel (window.chrome.webview): each call posts
// {id, cmd, args}; the answer comes back as a message {qorva: "reply", id, ok, value | error}.
const std::string& webview2_bridge_script();
// The answer to call `id` as that message.
std::string webview2_reply_json(std::uint64_t id, const Result<OrderedJson>& result);
// The opener's interception of link clicks (target "_blank", or Ctrl/Shift held).
const std::string& link_interception_script();
// "'sha256-…'" of a script, as the content security policy names it.
std::string script_hash(std::string_view script);

// The script that calls window.__QORVA__.emit(event, payload) in the page.
std::string emit_script(std::string_view event, const OrderedJson& payload);
// The handler's answer to the page script: {"ok":true,"value":…} or {"ok":false,"error":"…"}.
std::string reply_json(const Result<OrderedJson>& result);

}  // namespace qv::shell
