/*
 * Carries calls from the page's scripts to native code and answers and events back. An injected
 * script posts a command with its arguments; the JSON text is parsed under a depth limit, and
 * Router checks the page's origin before handing the call to a facility or to the command table.
 * The outcome travels through a Reply and is written out by reply_json() or webview2_reply_json(),
 * depending on the channel. Events take the other direction through emit_script(), which relies on
 * the bridge object already being in the page.
 */
#include "bridge.h"

#include <gcrypt.h>

#include <array>

#include <fmt/format.h>

#include "qv/base64.h"
#include "qv/random.h"

namespace qv::shell {

namespace {

std::string too_deep_text() {
  return fmt::format("invoke: the arguments are nested deeper than {} levels", kMaxArgumentDepth);
}

struct LimitedParse {
  Json value;  // discarded when the text is no JSON
  bool too_deep = false;
};

// Parses `text`, building no array or object nested deeper than `max_depth` (the outermost counts
// as one). nlohmann's reader keeps its own stack rather than recursing, so a text of any depth is
// read safely; only the values it builds are walked recursively later.
LimitedParse parse_limited(std::string_view text, int max_depth) {
  bool too_deep = false;
  // Returning false drops the container, but the reader goes on to the end of the text, so a
  // message can still yield its id. With max_depth 64, depths 0 to 63 are kept and the 65th level
  // is refused.
  Json::parser_callback_t keep = [&](int depth, Json::parse_event_t event, Json&) {
    // `depth` counts the containers around the one starting.
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= max_depth) {
      too_deep = true;
      return false;
    }
    return true;
  };
  Json value = Json::parse(text.begin(), text.end(), keep, /*allow_exceptions=*/false);
  return {std::move(value), too_deep};
}

}  // namespace

Result<Json> read_call_arguments(std::string_view json) {
  auto parsed = parse_limited(json, kMaxArgumentDepth);
  if (parsed.too_deep) return err(too_deep_text());
  if (parsed.value.is_discarded()) return err("invoke: the arguments are not JSON");
  return std::move(parsed.value);
}

// Keeps a reference to `config`, which must outlive the router.
Router::Router(const config::AppConfig& config, CommandFn commands)
    : config_(config), commands_(std::move(commands)) {}

void Router::add(std::string name, FacilityFn fn) { facilities_[std::move(name)] = std::move(fn); }

void Router::route(std::string_view page_origin, std::string name, desktop::CommandArgs args,
                   Reply reply) const {
  if (page_origin != config_.page_origin()) {
    reply(err(fmt::format("{} not allowed: the page at {} has no permissions", name, page_origin)));
    return;
  }
  if (std::string_view(name).substr(0, kFacilityPrefix.size()) == kFacilityPrefix) {
    std::string_view facility = std::string_view(name).substr(kFacilityPrefix.size());
    // The list is asked before the table, so a facility it doesn't allow gets the same answer
    // whether or not it was added.
    if (!config::acl_allows(config_, facility)) {
      reply(err(fmt::format("{} not allowed by the access-control list", name)));
      return;
    }
    auto it = facilities_.find(facility);
    if (it == facilities_.end()) {
      reply(err(fmt::format("{} not found", name)));
      return;
    }
    // A facility takes only the JSON form of the arguments; null is passed on as an empty object,
    // so facilities see nothing but objects.
    const Json* json = std::get_if<Json>(&args);
    if (!json || !(json->is_object() || json->is_null())) {
      reply(err(fmt::format("{}: the arguments must be a JSON object", name)));
      return;
    }
    it->second(json->is_null() ? Json::object() : *json, std::move(reply));
    return;
  }
  // `name` and `reply` are copied here, not moved, because both are still needed when the table
  // returns false for an unknown command.
  desktop::Invocation inv{name, std::move(args), reply};
  if (!commands_(std::move(inv))) reply(err(desktop::command_not_found_text(name)));
}

void Router::route_webview2_message(std::string_view page_origin, std::string_view json,
                                    const std::function<Reply(std::uint64_t id)>& reply_to) const {
  // The message itself is one level above its arguments.
  auto parsed = parse_limited(json, kMaxArgumentDepth + 1);
  Json& message = parsed.value;
  // Text that is no JSON ends here as well, since its discarded value is no object.
  if (!message.is_object()) return;
  auto id = json_u64(message, "id");
  if (!id) return;
  Reply reply = reply_to(*id);
  if (parsed.too_deep) return reply(err(too_deep_text()));
  auto name = json_string(message, "cmd");
  if (!name || name->empty()) return reply(err("invoke: the command name must be a string"));
  Json args = nullptr;
  if (auto it = message.find("args"); it != message.end()) args = std::move(*it);
  route(page_origin, std::move(*name), std::move(args), std::move(reply));
}

std::string new_program_run() {
  std::array<unsigned char, 16> bytes{};
  if (!secure_random(bytes.data(), bytes.size())) return {};
  std::string run;
  for (unsigned char b : bytes) run += fmt::format("{:02x}", b);
  return run;
}

const std::string& program_run() {
  // Made once, on first use; a local static's initialisation is thread-safe, and both bridge
  // scripts take the same value.
  static const std::string run = new_program_run();
  return run;
}

namespace {

// The bridge object's `run` member, as a script's text.
std::string run_member() { return "run: " + dump_json(OrderedJson(program_run())) + ",\n"; }

}  // namespace

const std::string& bridge_script() {
  // The window property can't be replaced or deleted, but the object isn't frozen: `emit` starts
  // empty and the page can assign its own. Missing or null args go out as {}, and an answer
  // without `ok` rejects the promise.
  static const std::string s = R"JS((() => {
  if (window.__QORVA__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.qorva;
  if (!handler) return;
  const bridge = {
    )JS" + run_member() + R"JS(    invoke(cmd, args) {
      const message = { cmd: String(cmd), args: args === undefined || args === null ? {} : args };
      return handler.postMessage(message).then((r) =>
        r && r.ok ? r.value : Promise.reject(r ? r.error : 'no answer from the shell'));
    },
    emit() {},
  };
  Object.defineProperty(window, '__QORVA__', { value: bridge, enumerable: false, configurable: false, writable: false });
})();
)JS";
  return s;
}

const std::string& webview2_bridge_script() {
  // Posting returns no answer here, so `pending` maps each id to its promise's resolve and reject.
  // The entry is deleted before the promise settles, so a second reply with that id is ignored; if
  // posting throws, the entry goes and the promise is rejected at once.
  static const std::string s = R"JS((() => {
  if (window.__QORVA__) return;
  const channel = window.chrome && window.chrome.webview;
  if (!channel) return;
  const pending = new Map();
  let next = 1;
  channel.addEventListener('message', (e) => {
    const m = e.data;
    if (!m || m.qorva !== 'reply' || !pending.has(m.id)) return;
    const { resolve, reject } = pending.get(m.id);
    pending.delete(m.id);
    if (m.ok) resolve(m.value); else reject(m.error);
  });
  const bridge = {
    )JS" + run_member() + R"JS(    invoke(cmd, args) {
      const id = next++;
      const message = { id, cmd: String(cmd), args: args === undefined || args === null ? {} : args };
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        try { channel.postMessage(message); } catch (err) { pending.delete(id); reject(String(err)); }
      });
    },
    emit() {},
  };
  Object.defineProperty(window, '__QORVA__', { value: bridge, enumerable: false, configurable: false, writable: false });
})();
)JS";
  return s;
}

std::string webview2_reply_json(std::uint64_t id, const Result<OrderedJson>& result) {
  OrderedJson m{{"qorva", "reply"}, {"id", id}, {"ok", result.ok()}};
  if (result)
    m["value"] = *result;
  else
    m["error"] = result.error();
  return dump_json(m);
}

const std::string& link_interception_script() {
  // Takes over only left clicks that ask for a new window and lead to one of the four schemes;
  // other clicks keep the engine's own handling. The bridge script must have run by the time of a
  // click, since the handler calls window.__QORVA__.
  static const std::string s = R"JS((() => {
  const schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const anchor = e.composedPath().find((el) => el && el.tagName && el.tagName.toUpperCase() === 'A');
    if (!anchor || !anchor.href) return;
    if (!(anchor.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    let url;
    try { url = new URL(anchor.href, location.href); } catch (_) { return; }
    if (!schemes.includes(url.protocol)) return;
    e.preventDefault();
    window.__QORVA__.invoke('shell|opener_open_url', { url: url.href }).catch(() => {});
  });
})();
)JS";
  return s;
}

std::string script_hash(std::string_view script) {
  // libgcrypt initialises itself in this call, which has to come before its other functions.
  gcry_check_version(nullptr);
  std::array<unsigned char, 32> digest{};
  // The digest covers the script's exact bytes, so the page must be given the same text, byte for
  // byte.
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest.data(), script.data(), script.size());
  return "'sha256-" +
         base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) +
         "'";
}

std::string emit_script(std::string_view event, const OrderedJson& payload) {
  // Doubled braces are fmt's escape for single ones. Both values go in as JSON text, so a quote in
  // an event name stays escaped: event tick with payload 5 gives b.emit("tick", 5).
  return fmt::format(
      "(() => {{ const b = window.__QORVA__; if (b && typeof b.emit === 'function') b.emit({}, {}); }})();",
      dump_json(OrderedJson(std::string(event))), dump_json(payload));
}

std::string reply_json(const Result<OrderedJson>& result) {
  OrderedJson out;
  if (result.ok()) {
    out["ok"] = true;
    out["value"] = result.value();
  } else {
    out["ok"] = false;
    out["error"] = result.error();
  }
  return dump_json(out);
}

}  // namespace qv::shell
