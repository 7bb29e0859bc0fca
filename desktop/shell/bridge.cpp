#include "bridge.h"

#include <gcrypt.h>

#include <array>

#include <fmt/format.h>

#include "qv/base64.h"

namespace qv::shell {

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
    if (!config::acl_allows(config_, facility)) {
      reply(err(fmt::format("{} not allowed by the access-control list", name)));
      return;
    }
    auto it = facilities_.find(facility);
    if (it == facilities_.end()) {
      reply(err(fmt::format("{} not found", name)));
      return;
    }
    const Json* json = std::get_if<Json>(&args);
    if (!json || !(json->is_object() || json->is_null())) {
      reply(err(fmt::format("{}: the arguments must be a JSON object", name)));
      return;
    }
    it->second(json->is_null() ? Json::object() : *json, std::move(reply));
    return;
  }
  desktop::Invocation inv{name, std::move(args), reply};
  if (!commands_(std::move(inv))) reply(err(desktop::command_not_found_text(name)));
}

const std::string& bridge_script() {
  static const std::string s = R"JS((() => {
  if (window.__QORVA__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.qorva;
  if (!handler) return;
  const bridge = {
    invoke(cmd, args) {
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
    invoke(cmd, args) {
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
  gcry_check_version(nullptr);
  std::array<unsigned char, 32> digest{};
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest.data(), script.data(), script.size());
  return "'sha256-" +
         base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) +
         "'";
}

std::string emit_script(std::string_view event, const OrderedJson& payload) {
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
