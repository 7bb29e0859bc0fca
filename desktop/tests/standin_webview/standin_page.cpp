// What the stand-in's page does by itself, as a page listening to the program would: it writes
// the events the program emits to it and the answers it posts back, one JSON object a line, to
// the file named by QV_STANDIN_RECORD (a record that outlives the process, for a test that ends
// it), and, with QV_STANDIN_ENDING=answer, answers system://program-ending as the page's way out
// does once it has run: with the call shell|program_ending_done.
#include <fstream>
#include <mutex>

#include "standin.h"

namespace standin {

namespace {

constexpr std::wstring_view kEmitCall = L"b.emit(";
constexpr std::wstring_view kEmitEnd = L"); })();";
constexpr wchar_t kOwnPage[] = L"qorva://localhost/index.html";

void record(const json& line) {
  static std::mutex mutex;
  std::wstring path = env_var(L"QV_STANDIN_RECORD");
  if (path.empty()) return;
  std::lock_guard lock(mutex);
  std::ofstream out(std::filesystem::path(path), std::ios::app | std::ios::binary);
  out << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

// [name, payload] of the shell's emit script, or null for any other script.
json emitted(const std::wstring& script) {
  size_t at = script.find(kEmitCall);
  size_t end = script.rfind(kEmitEnd);
  if (at == std::wstring::npos || end == std::wstring::npos || end < at) return nullptr;
  at += kEmitCall.size();
  json call = json::parse("[" + utf8(script.substr(at, end - at)) + "]", nullptr, false);
  return call.is_array() && call.size() == 2 && call[0].is_string() ? call : json(nullptr);
}

}  // namespace

void page_runs_script(WebView* webview, const std::wstring& script) {
  json call = emitted(script);
  if (call.is_null()) return;
  record({{"event", call[0]}, {"payload", call[1]}});
  if (call[0] != "system://program-ending" || env_var(L"QV_STANDIN_ENDING") != L"answer") return;
  // Later, from the loop, as the page's answer comes.
  std::wstring source = webview->source.empty() ? kOwnPage : webview->source;
  ComPtr<WebView> held(webview);
  UiThread::current()->post([held, source] {
    json message = {{"id", 900001}, {"cmd", "shell|program_ending_done"}, {"args", json::object()}};
    record({{"call", message["cmd"]}});
    raise_web_message(held.Get(), source, wide(message.dump()));
  });
}

void page_receives_message(const std::wstring& json_text) {
  json message = json::parse(utf8(json_text), nullptr, false);
  if (!message.is_discarded()) record({{"posted", message}});
}

}  // namespace standin
