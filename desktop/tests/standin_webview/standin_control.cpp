// The control port through which a test plays the page: a loopback TCP server on QV_STANDIN_PORT
// that takes one JSON object per line ({"op": ..., ...}) and answers each with one JSON object per
// line. Every command runs on the UI thread, from its message loop; its answer is written once it
// ran (for a deferred resource request, once the shell completed the deferral). Connections are
// served each on its own thread, one command after another. Nothing is written to the host's
// standard output.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "standin.h"

namespace standin {

namespace {

json wide_list(const std::vector<std::wstring>& list) {
  json out = json::array();
  for (const auto& s : list) out.push_back(utf8(s));
  return out;
}

// A text field of a command; one without a fallback is required.
std::wstring wide_field(const json& command, const char* name, const char* fallback = nullptr) {
  auto it = command.find(name);
  if (it != command.end() && it->is_string()) return wide(it->get<std::string>());
  if (!fallback) throw std::invalid_argument(std::string("'") + name + "' (a string) is required");
  return wide(fallback);
}

bool bool_field(const json& command, const char* name, bool fallback) {
  auto it = command.find(name);
  return it != command.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

json rect_json(const RECT& r) {
  return {{"x", r.left}, {"y", r.top}, {"width", r.right - r.left}, {"height", r.bottom - r.top}};
}

json state() {
  auto& e = engine();
  json schemes = json::array();
  for (const auto& s : e.schemes)
    schemes.push_back({{"name", utf8(s.name)},
                       {"treatAsSecure", s.treat_as_secure},
                       {"hasAuthority", s.has_authority},
                       {"allowedOrigins", wide_list(s.allowed_origins)}});
  json out = {{"pid", GetCurrentProcessId()},
              {"environment", e.environment_created},
              {"browserFolder", utf8(e.browser_folder)},
              {"userDataFolder", utf8(e.user_data_folder)},
              {"browserArguments", utf8(e.browser_arguments)},
              {"language", utf8(e.language)},
              {"schemes", schemes},
              {"environments", e.environments},
              {"controllers", e.controllers},
              {"controller", e.controller != nullptr}};
  {
    std::lock_guard lock(e.mutex);
    out["wrongThread"] = e.wrong_thread_calls;
  }
  Controller* c = e.controller;
  if (!c) return out;
  WebView* w = c->webview();
  json filters = json::array();
  for (const auto& f : w->filters) filters.push_back({{"uri", utf8(f.uri)}, {"context", int(f.context)}});
  out.update({{"bounds", rect_json(c->bounds)},
              {"visible", c->visible != FALSE},
              {"closed", c->closed},
              {"parentPositionChanged", c->position_notices},
              {"focus", c->focus_reasons},
              {"navigated", wide_list(w->navigated)},
              {"cancelledNavigations", wide_list(w->cancelled_navigations)},
              {"source", utf8(w->source)},
              {"scripts", wide_list(w->scripts)},
              {"executed", wide_list(w->executed)},
              {"posted", wide_list(w->posted)},
              {"filters", filters},
              {"settings", settings_put(w->settings.Get())},
              {"reloads", w->reloads},
              {"stops", w->stops},
              {"pages", w->pages},
              {"pageAlive", w->page_alive},
              {"browserExited", w->browser_exited},
              {"handlers",
               {{"webMessage", w->web_message.size()},
                {"webResource", w->web_resource.size()},
                {"permission", w->permission.size()},
                {"newWindow", w->new_window.size()},
                {"navigationStarting", w->navigation_starting.size()},
                {"navigationCompleted", w->navigation_completed.size()},
                {"processFailed", w->process_failed.size()},
                {"documentTitleChanged", w->title_changed.size()}}}});
  return out;
}

// The web view's top-level window: the one that holds the controller's parent.
HWND top_window() {
  Controller* c = engine().controller;
  return c ? GetAncestor(c->parent(), GA_ROOT) : nullptr;
}

json window_facts(HWND top) {
  wchar_t title[512] = L"";
  GetWindowTextW(top, title, int(std::size(title)));
  RECT client{}, rect{};
  GetClientRect(top, &client);
  GetWindowRect(top, &rect);
  LONG_PTR style = GetWindowLongPtrW(top, GWL_STYLE), ex_style = GetWindowLongPtrW(top, GWL_EXSTYLE);
  return {{"title", utf8(title)},
          {"client", {{"width", client.right - client.left}, {"height", client.bottom - client.top}}},
          {"rect", rect_json(rect)},
          {"topmost", (ex_style & WS_EX_TOPMOST) != 0},
          {"iconic", IsIconic(top) != FALSE},
          {"visible", IsWindowVisible(top) != FALSE},
          {"foreground", GetForegroundWindow() == top},
          {"dpi", GetDpiForWindow(top)},
          {"style", static_cast<unsigned long>(style)},
          {"exStyle", static_cast<unsigned long>(ex_style)}};
}

// Resizes the window to an outer size as dragging its bottom-right corner would: the window
// sees WM_SIZING with the proposed rectangle and may change it; the rectangle it leaves is applied.
json resize(HWND top, const json& command) {
  RECT r{};
  GetWindowRect(top, &r);
  r.right = r.left + command.value("width", 0);
  r.bottom = r.top + command.value("height", 0);
  SendMessageW(top, WM_ENTERSIZEMOVE, 0, 0);
  SendMessageW(top, WM_SIZING, WMSZ_BOTTOMRIGHT, reinterpret_cast<LPARAM>(&r));
  SetWindowPos(top, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
               SWP_NOZORDER | SWP_NOACTIVATE);
  SendMessageW(top, WM_EXITSIZEMOVE, 0, 0);
  return window_facts(top);
}

json window_do(HWND top, const json& command) {
  std::string action = command.value("action", "");
  if (action == "minimize") {
    ShowWindow(top, SW_MINIMIZE);
  } else if (action == "restore") {
    ShowWindow(top, SW_RESTORE);
  } else if (action == "close") {
    PostMessageW(top, WM_CLOSE, 0, 0);
    return json::object();
  } else if (action == "resize") {
    return resize(top, command);
  } else {
    return {{"error", "unknown window action '" + action + "'"}};
  }
  return window_facts(top);
}

// The session's end as Windows delivers it: sent to the program's top-level window from another
// thread (here the connection's, not the UI thread), the sender waiting for the window's answer.
// {"op": "query_end_session" | "end_session", "logoff"?: bool, "ending"?: bool (end_session's
// wParam, true unless given)} → {"sent": bool, "result": the window's answer}.
json send_session_end(const json& command, UiThread* ui) {
  auto top = std::make_shared<std::promise<HWND>>();
  auto found = top->get_future();
  ui->post([top] { top->set_value(top_window()); });
  HWND window = found.get();
  if (!window) return {{"error", "no window yet"}};
  bool query = command.value("op", "") == "query_end_session";
  LPARAM flags = command.value("logoff", false) ? ENDSESSION_LOGOFF : 0;
  WPARAM wparam = query ? 0 : WPARAM(command.value("ending", true));
  DWORD_PTR result = 0;
  LRESULT sent = SendMessageTimeoutW(window, query ? WM_QUERYENDSESSION : WM_ENDSESSION, wparam, flags,
                                     SMTO_NORMAL, 30000, &result);
  return {{"sent", sent != 0}, {"result", static_cast<long long>(result)}};
}

// One connection: commands in, answers out, until the peer closes it.
void serve_connection(SOCKET s) {
  std::string pending;
  char buffer[65536];
  for (;;) {
    int n = recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    pending.append(buffer, size_t(n));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      json answer;
      json command = json::parse(line, nullptr, false);
      std::string op = command.is_object() ? command.value("op", "") : "";
      if (!command.is_object()) {
        answer = {{"error", "a command is one JSON object per line"}};
      } else if (UiThread* ui = engine().ui(); ui && (op == "query_end_session" || op == "end_session")) {
        answer = send_session_end(command, ui);
      } else if (UiThread* ui = engine().ui()) {
        auto promise = std::make_shared<std::promise<json>>();
        auto once = std::make_shared<std::atomic<bool>>(false);
        ui->post([command, promise, once] {
          auto reply = [promise, once](json out) {
            if (!once->exchange(true)) promise->set_value(std::move(out));
          };
          try {
            run_command(command, reply);
          } catch (const std::exception& error) {  // a field missing or of the wrong type
            reply({{"error", error.what()}});
          }
        });
        answer = promise->get_future().get();
      } else {
        answer = {{"error", "no environment"}};
      }
      std::string text = answer.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
      for (size_t sent = 0; sent < text.size();) {
        int k = send(s, text.data() + sent, int(text.size() - sent), 0);
        if (k <= 0) {
          closesocket(s);
          return;
        }
        sent += size_t(k);
      }
    }
  }
  closesocket(s);
}

// Listens on 127.0.0.1:port. A port still held (the program before a restart has not ended yet)
// is tried again until it is free.
void serve(unsigned short port) {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return;
  SOCKET listener = INVALID_SOCKET;
  for (;;) {
    listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(listener, 8) == 0)
      break;
    closesocket(listener);
    Sleep(200);
  }
  for (;;) {
    SOCKET s = accept(listener, nullptr, nullptr);
    if (s == INVALID_SOCKET) {
      Sleep(100);
      continue;
    }
    std::thread(serve_connection, s).detach();
  }
}

}  // namespace

void start_control_server() {
  static std::once_flag started;
  std::wstring port = env_var(L"QV_STANDIN_PORT");
  if (port.empty()) return;
  unsigned long number = std::wcstoul(port.c_str(), nullptr, 10);
  if (number == 0 || number > 65535) return;
  std::call_once(started, [number] { std::thread(serve, static_cast<unsigned short>(number)).detach(); });
}

void run_command(const json& command, std::function<void(json)> reply) {
  std::string op = command.value("op", "");
  auto& e = engine();
  if (op == "state") return reply(state());

  Controller* c = e.controller;
  if (!c) return reply({{"error", "no controller yet"}});
  WebView* w = c->webview();
  // Until the program has made a new one, nothing happens in a web view its browser process left.
  if (w->browser_exited && op != "window" && op != "window_do" && op != "resize")
    return reply({{"error", "the web view is closed: its browser process exited"}});

  if (op == "request") {
    std::wstring uri = wide_field(command, "uri");
    auto context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT(
        command.value("context", int(COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT)));
    if (!w->filtered(uri, context)) return reply({{"filtered", false}});
    HeaderList headers;
    if (auto it = command.find("headers"); it != command.end() && it->is_array())
      for (const auto& h : *it)
        if (h.is_array() && h.size() == 2 && h[0].is_string() && h[1].is_string())
          headers.emplace_back(wide(h[0].get<std::string>()), wide(h[1].get<std::string>()));
    return raise_resource_request(w, uri, wide_field(command, "method", "GET"), std::move(headers), context,
                                  std::move(reply));
  }
  if (op == "message") {
    // A page whose renderer exited sends nothing until the program has loaded one again.
    if (!w->page_alive) return reply({{"error", "no page: its renderer exited"}});
    raise_web_message(w, wide_field(command, "source"), wide_field(command, "json"));
    return reply(json::object());
  }
  if (op == "permission") {
    return reply(raise_permission(w, wide_field(command, "uri"),
                                  COREWEBVIEW2_PERMISSION_KIND(command.value("kind", 0)),
                                  bool_field(command, "userInitiated", true)));
  }
  if (op == "new_window") {
    return reply(raise_new_window(w, wide_field(command, "uri"), bool_field(command, "userInitiated", true)));
  }
  // {"op": "process_failed", "kind": "render" | "browser" | "unresponsive"}: the page's renderer
  // exited (no page until the program loads one), the browser process exited (the web view is
  // closed; the program may make a new environment and controller, which the port then plays),
  // or the renderer stopped answering (the page stays).
  if (op == "process_failed") {
    std::wstring kind = wide_field(command, "kind");
    raise_process_failed(w, kind == L"browser"        ? COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED
                            : kind == L"unresponsive" ? COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE
                                                      : COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
    return reply(json::object());
  }
  if (op == "navigate_starting") {
    bool cancel =
        raise_navigation_starting(w, wide_field(command, "uri"), bool_field(command, "userInitiated", true),
                                  bool_field(command, "redirected", false), w->next_navigation_id++);
    return reply({{"cancel", cancel}});
  }

  HWND top = top_window();
  if (op == "window" || op == "window_do" || op == "resize") {
    if (!top || !IsWindow(top)) return reply({{"error", "the web view's window is gone"}});
    if (op == "window") return reply(window_facts(top));
    if (op == "resize") return reply(resize(top, command));
    return reply(window_do(top, command));
  }
  reply({{"error", "unknown op '" + op + "'"}});
}

}  // namespace standin
