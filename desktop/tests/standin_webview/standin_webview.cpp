// The web view, its settings and its controller: they record what the shell asks of them and
// raise completions later on the UI thread. Navigation (and a reload) raises NavigationStarting
// and then NavigationCompleted from the loop, as a real engine does for a page that loads. Once
// the browser process has exited, the web view is closed and what the program asks of it fails.
#include "standin.h"

namespace standin {

// ---- settings: every property of ICoreWebView2Settings..Settings9, at the engine's defaults; a
// put_ call is recorded by name.

class Settings
    : public Com<ICoreWebView2Settings9, IID_ICoreWebView2Settings, IID_ICoreWebView2Settings2,
                 IID_ICoreWebView2Settings3, IID_ICoreWebView2Settings4, IID_ICoreWebView2Settings5,
                 IID_ICoreWebView2Settings6, IID_ICoreWebView2Settings7, IID_ICoreWebView2Settings8,
                 IID_ICoreWebView2Settings9> {
 public:
  explicit Settings(DWORD ui_thread) : ui_thread_(ui_thread) {}

// Expands to a getter, a setter and the field behind them. The field keeps the BOOL exactly as
// given while the record is reduced to true or false: after a put of 2 the getter returns 2 and
// the record says true.
#define STANDIN_BOOL_SETTING(Name, initial)                    \
  HRESULT STDMETHODCALLTYPE get_##Name(BOOL* value) override { \
    STANDIN_UI_ONLY("ICoreWebView2Settings");                  \
    if (!value) return E_POINTER;                              \
    *value = Name##_;                                          \
    return S_OK;                                               \
  }                                                            \
  HRESULT STDMETHODCALLTYPE put_##Name(BOOL value) override {  \
    STANDIN_UI_ONLY("ICoreWebView2Settings");                  \
    Name##_ = value;                                           \
    put[#Name] = value != FALSE;                               \
    return S_OK;                                               \
  }                                                            \
  BOOL Name##_ = initial;

  // The second argument only initialises the field and is not recorded, so a property that reads
  // TRUE may still have no entry in put.
  STANDIN_BOOL_SETTING(IsScriptEnabled, TRUE)
  STANDIN_BOOL_SETTING(IsWebMessageEnabled, TRUE)
  STANDIN_BOOL_SETTING(AreDefaultScriptDialogsEnabled, TRUE)
  STANDIN_BOOL_SETTING(IsStatusBarEnabled, TRUE)
  STANDIN_BOOL_SETTING(AreDevToolsEnabled, TRUE)
  STANDIN_BOOL_SETTING(AreDefaultContextMenusEnabled, TRUE)
  STANDIN_BOOL_SETTING(AreHostObjectsAllowed, TRUE)
  STANDIN_BOOL_SETTING(IsZoomControlEnabled, TRUE)
  STANDIN_BOOL_SETTING(IsBuiltInErrorPageEnabled, TRUE)
  STANDIN_BOOL_SETTING(AreBrowserAcceleratorKeysEnabled, TRUE)
  STANDIN_BOOL_SETTING(IsPasswordAutosaveEnabled, FALSE)
  STANDIN_BOOL_SETTING(IsGeneralAutofillEnabled, TRUE)
  STANDIN_BOOL_SETTING(IsPinchZoomEnabled, TRUE)
  STANDIN_BOOL_SETTING(IsSwipeNavigationEnabled, TRUE)
  STANDIN_BOOL_SETTING(IsReputationCheckingRequired, TRUE)
  STANDIN_BOOL_SETTING(IsNonClientRegionSupportEnabled, FALSE)
#undef STANDIN_BOOL_SETTING

  HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR* value) override {
    STANDIN_UI_ONLY("ICoreWebView2Settings");
    // The caller gets its own copy and must free it with CoTaskMemFree.
    return out_string(user_agent_, value);
  }
  HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR value) override {
    STANDIN_UI_ONLY("ICoreWebView2Settings");
    // Null becomes an empty string here, so a later get returns empty text and not the initial
    // user agent.
    user_agent_ = text_of(value);
    put["UserAgent"] = utf8(user_agent_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_HiddenPdfToolbarItems(COREWEBVIEW2_PDF_TOOLBAR_ITEMS* value) override {
    STANDIN_UI_ONLY("ICoreWebView2Settings");
    if (!value) return E_POINTER;
    *value = hidden_pdf_items_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_HiddenPdfToolbarItems(COREWEBVIEW2_PDF_TOOLBAR_ITEMS value) override {
    STANDIN_UI_ONLY("ICoreWebView2Settings");
    hidden_pdf_items_ = value;
    // Stored as a number, unlike the switches above, which are stored as true or false.
    put["HiddenPdfToolbarItems"] = int(value);
    return S_OK;
  }

  // Holds the last value per property name, so a second put_ of the same property replaces the
  // first. It starts as an object so that it reads as {} and not as null when nothing was set.
  json put = json::object();

 private:
  DWORD ui_thread_;
  std::wstring user_agent_ = L"Mozilla/5.0 (Windows NT 10.0; Win64; x64) stand-in";
  COREWEBVIEW2_PDF_TOOLBAR_ITEMS hidden_pdf_items_ = COREWEBVIEW2_PDF_TOOLBAR_ITEMS_NONE;
};

// Returns a copy: put_ calls made afterwards do not show in it.
json settings_put(Settings* settings) { return settings->put; }

// ---- the web view

namespace {

// A web resource filter's URI: '*' stands for any run of characters, the rest for itself.
bool wildcard_match(std::wstring_view pattern, std::wstring_view text) {
  // Greedy match with one point of return: star is the last '*' seen and resume is where the text
  // after its run begins. For "a*c" against "abcc", the '*' first takes nothing, then "b"; 'c'
  // matches but text is left over, so it takes "bc" and the last 'c' ends both.
  size_t p = 0, t = 0, star = std::wstring_view::npos, resume = 0;
  while (t < text.size()) {
    // Tested before the literal comparison, so a '*' in the pattern is a wildcard even where the
    // text also has a '*'.
    if (p < pattern.size() && pattern[p] == L'*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::wstring_view::npos) {
      // Let the last '*' take one more character and retry what follows it. Earlier stars need no
      // retry, since the last one can absorb anything they could have.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  // The text is used up, so what is left of the pattern may only be stars: "a*" matches "a", but
  // "a*b" does not. An empty pattern matches only empty text.
  return p == pattern.size();
}

}  // namespace

WebView::WebView(DWORD ui_thread) : settings(make<Settings>(ui_thread)), ui_thread_(ui_thread) {}
// Defined here, after Settings, because releasing the settings pointer needs the complete type.
WebView::~WebView() = default;

// One filter has to match in both context and URI; a context from one and a URI from another do
// not add up. With no filters the answer is false.
bool WebView::filtered(std::wstring_view uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) const {
  for (const auto& f : filters)
    if ((f.context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || f.context == context) &&
        wildcard_match(f.uri, uri))
      return true;
  return false;
}

HRESULT WebView::get_Settings(ICoreWebView2Settings** out) {
  STANDIN_UI_ONLY("ICoreWebView2");
  return out_object(settings.Get(), out);
}

// Gives the address last passed to Navigate, which is set before NavigationStarting is raised and
// stays set if a handler cancels.
HRESULT WebView::get_Source(LPWSTR* uri) {
  STANDIN_UI_ONLY("ICoreWebView2");
  return out_string(source, uri);
}

// What a closed web view answers (its browser process has exited).
#define STANDIN_OPEN()                                                    \
  do {                                                                    \
    if (browser_exited) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE); \
  } while (0)

// Shared by Navigate and Reload. The events are raised from a posted task, so the caller has its
// return value before any handler runs.
void WebView::start_navigation(std::wstring target) {
  // The id is taken now and not in the task, so ids follow the order of the calls. Both events of
  // one navigation carry the same id.
  UINT64 id = next_navigation_id++;
  // The task holds this reference, which keeps the web view alive until the loop gets to it.
  ComPtr<WebView> self(this);
  UiThread::current()->post([self, target, id] {
    bool cancelled = raise_navigation_starting(self.Get(), target, false, false, id);
    if (cancelled) {
      // A cancelled navigation leaves the page count and page_alive as they were: the earlier
      // page, if there was one, stays.
      self->cancelled_navigations.push_back(target);
    } else {
      ++self->pages;
      self->page_alive = true;
    }
    // Raised after a cancel too, then with success false, so each NavigationStarting here is
    // followed by its completion.
    raise_navigation_completed(self.Get(), !cancelled, id);
  });
}

HRESULT WebView::Navigate(LPCWSTR uri) {
  STANDIN_UI_ONLY("ICoreWebView2");
  // Tested before the argument, so after the browser process has exited even a null URI gets the
  // invalid state error.
  STANDIN_OPEN();
  if (!uri) return E_INVALIDARG;
  navigated.push_back(uri);
  // Set before the task is posted, so get_Source already gives the new address when Navigate
  // returns.
  source = uri;
  start_navigation(uri);
  return S_OK;
}

// Defines the add_ and remove_ pair for one event over its own handler list. The list issues the
// token and its result is returned unchanged, so a token belongs to the event it was added to.
#define STANDIN_EVENT(Event, list, HandlerType)                             \
  HRESULT WebView::add_##Event(HandlerType* h, EventRegistrationToken* t) { \
    STANDIN_UI_ONLY("ICoreWebView2");                                       \
    return list.add(h, t);                                                  \
  }                                                                         \
  HRESULT WebView::remove_##Event(EventRegistrationToken t) {               \
    STANDIN_UI_ONLY("ICoreWebView2");                                       \
    return list.remove(t);                                                  \
  }
STANDIN_EVENT(NavigationStarting, navigation_starting, ICoreWebView2NavigationStartingEventHandler)
STANDIN_EVENT(NavigationCompleted, navigation_completed, ICoreWebView2NavigationCompletedEventHandler)
STANDIN_EVENT(ProcessFailed, process_failed, ICoreWebView2ProcessFailedEventHandler)
STANDIN_EVENT(PermissionRequested, permission, ICoreWebView2PermissionRequestedEventHandler)
STANDIN_EVENT(WebMessageReceived, web_message, ICoreWebView2WebMessageReceivedEventHandler)
STANDIN_EVENT(NewWindowRequested, new_window, ICoreWebView2NewWindowRequestedEventHandler)
STANDIN_EVENT(DocumentTitleChanged, title_changed, ICoreWebView2DocumentTitleChangedEventHandler)
STANDIN_EVENT(WebResourceRequested, web_resource, ICoreWebView2WebResourceRequestedEventHandler)
#undef STANDIN_EVENT

HRESULT WebView::AddScriptToExecuteOnDocumentCreated(
    LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) {
  STANDIN_UI_ONLY("ICoreWebView2");
  if (!script) return E_INVALIDARG;
  // The script is only kept here; this call does not run it.
  scripts.push_back(script);
  if (handler) {
    ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> done(handler);
    // An id is used up only when there is a handler to receive it. The task captures the string
    // itself, since c_str() has to stay valid until Invoke.
    std::wstring id = L"standin-script-" + std::to_wstring(next_script_id_++);
    UiThread::current()->post([done, id] { done->Invoke(S_OK, id.c_str()); });
  }
  return S_OK;
}

HRESULT WebView::ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) {
  STANDIN_UI_ONLY("ICoreWebView2");
  STANDIN_OPEN();
  if (!script) return E_INVALIDARG;
  executed.push_back(script);
  // The page gets the script during this call, so its effects come before the completion posted
  // below.
  page_runs_script(this, script);
  if (handler) {
    ComPtr<ICoreWebView2ExecuteScriptCompletedHandler> done(handler);
    // Every script completes with the JSON text null, whatever it would have evaluated to.
    UiThread::current()->post([done] { done->Invoke(S_OK, L"null"); });
  }
  return S_OK;
}

HRESULT WebView::Reload() {
  STANDIN_UI_ONLY("ICoreWebView2");
  STANDIN_OPEN();
  // Counted even when nothing has been navigated to yet; in that case the call succeeds and raises
  // no events.
  ++reloads;
  // Goes past Navigate, so a reload adds nothing to navigated, but it does get a new navigation
  // id.
  if (!source.empty()) start_navigation(source);
  return S_OK;
}

HRESULT WebView::Stop() {
  STANDIN_UI_ONLY("ICoreWebView2");
  // Only counted: a navigation already posted still runs and raises both its events.
  ++stops;
  return S_OK;
}

HRESULT WebView::PostWebMessageAsJson(LPCWSTR json_text) {
  STANDIN_UI_ONLY("ICoreWebView2");
  STANDIN_OPEN();
  if (!json_text) return E_INVALIDARG;
  posted.push_back(json_text);
  // Delivered before this call returns, with the text as given; it is not parsed here first.
  page_receives_message(json_text);
  return S_OK;
}

// Recorded as the JSON text of the string: what the page receives is the same either way.
HRESULT WebView::PostWebMessageAsString(LPCWSTR text) {
  STANDIN_UI_ONLY("ICoreWebView2");
  STANDIN_OPEN();
  if (!text) return E_INVALIDARG;
  // dump() adds the quotes and escapes, so say "hi" is recorded as "say \"hi\"". The trip through
  // UTF-8 is needed because json holds its strings in that encoding.
  posted.push_back(wide(json(utf8(text)).dump()));
  return S_OK;
}

HRESULT WebView::get_DocumentTitle(LPWSTR* title) {
  STANDIN_UI_ONLY("ICoreWebView2");
  // Succeeds with an empty string, which is still an allocation the caller has to free.
  return out_string(L"", title);
}

HRESULT WebView::AddWebResourceRequestedFilter(const LPCWSTR uri,
                                               const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
  STANDIN_UI_ONLY("ICoreWebView2");
  if (!uri) return E_INVALIDARG;
  // Duplicates are kept: the same URI and context added twice make two entries.
  filters.push_back({uri, context});
  return S_OK;
}

HRESULT WebView::RemoveWebResourceRequestedFilter(const LPCWSTR uri,
                                                  const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
  STANDIN_UI_ONLY("ICoreWebView2");
  if (!uri) return E_INVALIDARG;
  auto removed =
      std::erase_if(filters, [&](const Filter& f) { return f.uri == uri && f.context == context; });
  return removed ? S_OK : HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
}

// ---- the controller

Controller::Controller(HWND parent, DWORD ui_thread)
    : parent_(parent), ui_thread_(ui_thread), webview_(make<WebView>(ui_thread)) {}

HRESULT Controller::get_IsVisible(BOOL* out) {
  STANDIN_UI_ONLY("ICoreWebView2Controller");
  return out_value(visible, out);
}

HRESULT Controller::put_IsVisible(BOOL value) {
  STANDIN_UI_ONLY("ICoreWebView2Controller");
  // Only remembered for get_IsVisible; no window is shown or hidden here.
  visible = value;
  return S_OK;
}

HRESULT Controller::get_Bounds(RECT* out) {
  STANDIN_UI_ONLY("ICoreWebView2Controller");
  return out_value(bounds, out);
}

HRESULT Controller::put_Bounds(RECT value) {
  STANDIN_UI_ONLY("ICoreWebView2Controller");
  // Kept as given, without a check for an empty or inverted rectangle, and no window is moved.
  bounds = value;
  return S_OK;
}

HRESULT Controller::MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) {
  STANDIN_UI_ONLY("ICoreWebView2Controller");
  // Appended on each call, so both the order and the repeats of focus moves can be read back.
  focus_reasons.push_back(int(reason));
  return S_OK;
}

HRESULT Controller::get_ParentWindow(HWND* out) {
  STANDIN_UI_ONLY("ICoreWebView2Controller");
  return out_value(parent_, out);
}

HRESULT Controller::NotifyParentWindowPositionChanged() {
  STANDIN_UI_ONLY("ICoreWebView2Controller");
  ++position_notices;
  return S_OK;
}

HRESULT Controller::Close() {
  STANDIN_UI_ONLY("ICoreWebView2Controller");
  // Only sets the flag, so a second call changes nothing. The controller keeps its reference to
  // the web view.
  closed = true;
  return S_OK;
}

HRESULT Controller::get_CoreWebView2(ICoreWebView2** out) {
  STANDIN_UI_ONLY("ICoreWebView2Controller");
  // Hands out the web view made in the constructor, so repeated calls reach the same object and
  // its records.
  return out_object(webview_.Get(), out);
}

}  // namespace standin
