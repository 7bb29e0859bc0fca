// The objects of the events a test raises: the resource request and the response the shell puts
// (with their headers), a web message, a permission request, a new window request and a
// navigation, and the raising of each on the web view's handlers.
#include "qv/base64.h"
#include "standin.h"

namespace standin {

namespace {

// Compares without regard to case, as HTTP header names require, and independently of the user's
// locale. The lengths are passed because a view need not end in a null character.
bool same_name(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), int(a.size()), b.data(), int(b.size()), TRUE) == CSTR_EQUAL;
}

// Finds the first header of that name. A null name matches nothing and gives end(). The iterator
// points into the list and is valid only until the list changes.
HeaderList::const_iterator find_header(const HeaderList& list, LPCWSTR name) {
  return std::find_if(list.begin(), list.end(),
                      [&](const auto& h) { return name && same_name(h.first, name); });
}

// A header that occurs more than once yields only its first value here; the iterator shows them
// all. A missing one gives ERROR_NOT_FOUND with *value left null.
HRESULT header_value(const HeaderList& list, LPCWSTR name, LPWSTR* value) {
  if (!name || !value) return E_POINTER;
  *value = nullptr;
  auto it = find_header(list, name);
  return it == list.end() ? HRESULT_FROM_WIN32(ERROR_NOT_FOUND) : out_string(it->second, value);
}

HRESULT contains_header(const HeaderList& list, LPCWSTR name, BOOL* value) {
  if (!name) return E_POINTER;
  return out_value(find_header(list, name) != list.end(), value);
}

// Walks a copy of a header list.
class HeaderIterator
    : public Com<ICoreWebView2HttpHeadersCollectionIterator, IID_ICoreWebView2HttpHeadersCollectionIterator> {
 public:
  // The list is taken by value, so headers added or removed during a walk neither disturb it nor
  // show up in it.
  explicit HeaderIterator(HeaderList list) : list_(std::move(list)) {}
  HRESULT STDMETHODCALLTYPE GetCurrentHeader(LPWSTR* name, LPWSTR* value) override {
    if (!name || !value) return E_POINTER;
    if (at_ >= list_.size()) return HRESULT_FROM_WIN32(ERROR_INVALID_INDEX);
    *name = co_string(list_[at_].first);
    *value = co_string(list_[at_].second);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_HasCurrentHeader(BOOL* has) override {
    return out_value(at_ < list_.size(), has);
  }
  // Moving past the end is no error. With two headers, at_ goes from 0 to 1 and reports TRUE, then
  // to 2 and reports FALSE; further calls leave it at 2.
  HRESULT STDMETHODCALLTYPE MoveNext(BOOL* has_next) override {
    if (!has_next) return E_POINTER;
    if (at_ < list_.size()) ++at_;
    *has_next = at_ < list_.size();
    return S_OK;
  }

 private:
  HeaderList list_;
  // Index of the current header, at most list_.size(), which means that the walk is over.
  size_t at_ = 0;
};

// The new iterator's reference is detached from its ComPtr and passes to the caller.
HRESULT iterate(const HeaderList& list, ICoreWebView2HttpHeadersCollectionIterator** out) {
  return out_value(make<HeaderIterator>(list).Detach(), out);
}

// What request and response headers share: lookup by name and the walk over them.
template <class I, const IID& Iid>
class Headers : public Com<I, Iid> {
 public:
  explicit Headers(HeaderList list) : list_(std::move(list)) {}
  HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* value) override {
    return contains_header(list_, name, value);
  }
  HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override {
    return header_value(list_, name, value);
  }
  HRESULT STDMETHODCALLTYPE GetHeaders(LPCWSTR, ICoreWebView2HttpHeadersCollectionIterator**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIterator(ICoreWebView2HttpHeadersCollectionIterator** out) override {
    return iterate(list_, out);
  }

 protected:
  // Kept in order of arrival with duplicates, because a header name may legally occur several
  // times.
  HeaderList list_;
};

class ResponseHeaders : public Headers<ICoreWebView2HttpResponseHeaders, IID_ICoreWebView2HttpResponseHeaders> {
 public:
  using Headers::Headers;
  // Adds a further entry even if the name is already there, unlike SetHeader on a request, which
  // replaces.
  HRESULT STDMETHODCALLTYPE AppendHeader(LPCWSTR name, LPCWSTR value) override {
    if (!name || !value) return E_INVALIDARG;
    list_.emplace_back(name, value);
    return S_OK;
  }
};

class RequestHeaders : public Headers<ICoreWebView2HttpRequestHeaders, IID_ICoreWebView2HttpRequestHeaders> {
 public:
  using Headers::Headers;
  HRESULT STDMETHODCALLTYPE SetHeader(LPCWSTR name, LPCWSTR value) override {
    if (!name || !value) return E_INVALIDARG;
    // All entries of that name go, whatever their case, and the new one is added at the end. From
    // Accept, Range, Accept, setting "accept" leaves Range, accept.
    RemoveHeader(name);
    list_.emplace_back(name, value);
    return S_OK;
  }
  // Removing a name that is not in the list succeeds as well.
  HRESULT STDMETHODCALLTYPE RemoveHeader(LPCWSTR name) override {
    if (!name) return E_INVALIDARG;
    std::erase_if(list_, [&](const auto& h) { return same_name(h.first, name); });
    return S_OK;
  }
};

// The answer the shell builds. The header text is parsed once, at construction; after that the
// headers change through the object get_Headers passes out, which is the response's own and not a
// copy.
class Response : public Com<ICoreWebView2WebResourceResponse, IID_ICoreWebView2WebResourceResponse> {
 public:
  Response(IStream* content, int status, std::wstring reason, std::wstring_view headers)
      : content_(content),
        status_(status),
        reason_(std::move(reason)),
        headers_(make<ResponseHeaders>(parse_header_lines(headers))) {}
  HRESULT STDMETHODCALLTYPE get_Content(IStream** out) override { return out_object(content_.Get(), out); }
  // Replaces the stream by reference, without reading or rewinding it. describe_response later
  // reads from wherever the stream then stands.
  HRESULT STDMETHODCALLTYPE put_Content(IStream* content) override {
    content_ = content;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders** out) override {
    return out_object(headers_.Get(), out);
  }
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* out) override { return out_value(status_, out); }
  HRESULT STDMETHODCALLTYPE put_StatusCode(int status) override {
    status_ = status;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* out) override { return out_string(reason_, out); }
  HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR reason) override {
    reason_ = text_of(reason);
    return S_OK;
  }

 private:
  // Null for a response without a body, which describe_response reports as an empty one.
  ComPtr<IStream> content_;
  int status_;
  std::wstring reason_;
  ComPtr<ResponseHeaders> headers_;
};

// What the handlers see of the page's request. They may change the address, the method and the
// headers; a null address or method is refused and the old value stays.
class Request : public Com<ICoreWebView2WebResourceRequest, IID_ICoreWebView2WebResourceRequest> {
 public:
  Request(std::wstring uri, std::wstring method, HeaderList headers)
      : uri_(std::move(uri)),
        method_(std::move(method)),
        headers_(make<RequestHeaders>(std::move(headers))) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return out_string(uri_, out); }
  HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR uri) override {
    if (!uri) return E_INVALIDARG;
    uri_ = uri;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* out) override { return out_string(method_, out); }
  HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR method) override {
    if (!method) return E_INVALIDARG;
    method_ = method;
    return S_OK;
  }
  // The page's requests carry no body here.
  HRESULT STDMETHODCALLTYPE get_Content(IStream** out) override { return out_value(nullptr, out); }
  HRESULT STDMETHODCALLTYPE put_Content(IStream*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** out) override {
    return out_object(headers_.Get(), out);
  }

 private:
  std::wstring uri_, method_;
  ComPtr<RequestHeaders> headers_;
};

// Runs its callback when Complete is first called, on whichever thread calls it. The callback must
// therefore move to the UI thread itself if it touches state that belongs there.
class Deferral : public Com<ICoreWebView2Deferral, IID_ICoreWebView2Deferral> {
 public:
  explicit Deferral(std::function<void()> on_complete) : on_complete_(std::move(on_complete)) {}
  HRESULT STDMETHODCALLTYPE Complete() override {
    // The exchange lets exactly one caller through, even if two threads complete at the same
    // moment; later ones get ERROR_INVALID_STATE.
    if (completed_.exchange(true)) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    // Empty for a permission request's deferral, where nothing waits for the completion.
    if (on_complete_) on_complete_();
    return S_OK;
  }

 private:
  std::function<void()> on_complete_;
  std::atomic<bool> completed_{false};
};

// Carries the request to the handlers and their response back. It has to be built on the UI
// thread, since ui_ is the queue of the thread that constructs it, and a deferral's completion is
// sent to that queue.
class ResourceRequestedArgs
    : public Com<ICoreWebView2WebResourceRequestedEventArgs, IID_ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  ResourceRequestedArgs(ComPtr<ICoreWebView2WebResourceRequest> request,
                        COREWEBVIEW2_WEB_RESOURCE_CONTEXT context)
      : request_(std::move(request)), context_(context), ui_(UiThread::current()) {}
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
    return out_object(request_.Get(), out);
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** out) override {
    return out_object(response.Get(), out);
  }
  // The last response put counts, and null takes an earlier one away. In the deferred case it has
  // to be put before the completion has been handled on the UI thread, because the answer reads it
  // then.
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* value) override {
    response = value;
    return S_OK;
  }
  // The answer waits for the deferral's completion, which may come from any thread.
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override {
    if (!out) return E_POINTER;
    deferred = true;
    // The deferral holds a reference to these arguments, so they outlive the handler's call for as
    // long as the shell keeps the deferral.
    ComPtr<ResourceRequestedArgs> self(this);
    *out = make<Deferral>([self] {
             // Complete may be called on a worker thread. Posting to the UI thread keeps completed
             // and waiting in the hands of that one thread, so they need no lock.
             self->ui_->post([self] {
               self->completed = true;
               // The waiting closure itself holds a reference to these arguments. Moving it out
               // ends that circle, so both can be freed once the answer has run. It is empty if
               // the completion is handled before raise_resource_request has stored it.
               if (auto answer = std::move(self->waiting)) answer();
             });
           }).Detach();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) override {
    return out_value(context_, out);
  }

  ComPtr<ICoreWebView2WebResourceResponse> response;
  // deferred is set as soon as a handler asks for a deferral; completed is set only when the
  // posted task runs on the UI thread, not yet inside Complete.
  bool deferred = false, completed = false;
  std::function<void()> waiting;  // the answer, once the deferral is completed

 private:
  ComPtr<ICoreWebView2WebResourceRequest> request_;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context_;
  UiThread* ui_;
};

// {status, reason, headers, bodyBase64} of a response.
json describe_response(ICoreWebView2WebResourceResponse* response) {
  // The response must not be null. It is read through its COM interface alone, and reading uses up
  // the content stream, so a second description of the same response would find the body already
  // consumed.
  json out = json::object();
  int status = 0;
  response->get_StatusCode(&status);
  out["status"] = status;
  LPWSTR reason = nullptr;
  response->get_ReasonPhrase(&reason);
  out["reason"] = take_utf8(reason);

  json headers = json::array();
  ComPtr<ICoreWebView2HttpResponseHeaders> list;
  ComPtr<ICoreWebView2HttpHeadersCollectionIterator> it;
  // If any step fails, the headers stay an empty array and the rest of the response is still
  // described.
  if (SUCCEEDED(response->get_Headers(&list)) && list && SUCCEEDED(list->GetIterator(&it)) && it) {
    BOOL has = FALSE;
    for (it->get_HasCurrentHeader(&has); has; it->MoveNext(&has)) {
      LPWSTR name = nullptr, value = nullptr;
      if (FAILED(it->GetCurrentHeader(&name, &value))) break;
      // Each header becomes a pair, as in ["Content-Type", "text/html"], so order and repeated
      // names survive, which a JSON object keyed by name would not allow.
      headers.push_back({take_utf8(name), take_utf8(value)});
    }
  }
  out["headers"] = headers;

  std::string body;
  ComPtr<IStream> content;
  if (SUCCEEDED(response->get_Content(&content)) && content) {
    char buffer[65536];
    for (;;) {
      ULONG n = 0;
      // A stream may return fewer bytes than asked for before its end, so only a read of zero
      // bytes ends the loop. On an error, the bytes read so far are kept and the code is added as
      // readError.
      HRESULT hr = content->Read(buffer, sizeof buffer, &n);
      if (FAILED(hr)) {
        out["readError"] = long(hr);
        break;
      }
      body.append(buffer, n);
      if (n == 0) break;
    }
  }
  // A body can be any bytes, while JSON text must be valid UTF-8, so it travels as base64.
  out["bodyBase64"] = qv::base64_encode(body);
  return out;
}

// Holds the message as the JSON text the test sent. The text is passed on unparsed, except when
// the handler asks for a plain string.
class WebMessageArgs
    : public Com<ICoreWebView2WebMessageReceivedEventArgs, IID_ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  WebMessageArgs(std::wstring source, std::wstring json_text)
      : source_(std::move(source)), json_(std::move(json_text)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override { return out_string(source_, out); }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) override { return out_string(json_, out); }
  // The string itself when the page posted a string, else E_INVALIDARG.
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Parsing without exceptions turns malformed text into a discarded value, which is not a
    // string either. The JSON text "hi" in its quotes gives hi, while {"a":1} or broken text gives
    // E_INVALIDARG.
    json value = json::parse(utf8(json_), nullptr, false);
    if (!value.is_string()) return E_INVALIDARG;
    return out_string(wide(value.get<std::string>()), out);
  }

 private:
  std::wstring source_, json_;
};

// The handlers leave their decision in state, which raise_permission reads as soon as they have
// returned.
class PermissionArgs
    : public Com<ICoreWebView2PermissionRequestedEventArgs, IID_ICoreWebView2PermissionRequestedEventArgs> {
 public:
  PermissionArgs(std::wstring uri, COREWEBVIEW2_PERMISSION_KIND kind, bool user_initiated)
      : uri_(std::move(uri)), kind_(kind), user_initiated_(user_initiated) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return out_string(uri_, out); }
  HRESULT STDMETHODCALLTYPE get_PermissionKind(COREWEBVIEW2_PERMISSION_KIND* out) override {
    return out_value(kind_, out);
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override {
    return out_value(user_initiated_, out);
  }
  HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_PERMISSION_STATE* out) override {
    return out_value(state, out);
  }
  HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE value) override {
    state = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override {
    if (!out) return E_POINTER;
    // Only the fact is recorded. The answer to the test does not wait for Complete, so a state put
    // after the handlers have returned does not appear in it.
    deferral_taken = true;
    *out = make<Deferral>(nullptr).Detach();
    return S_OK;
  }

  // Remains DEFAULT if no handler decides, so the test can tell an untouched request from one
  // allowed or denied.
  COREWEBVIEW2_PERMISSION_STATE state = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
  bool deferral_taken = false;

 private:
  std::wstring uri_;
  COREWEBVIEW2_PERMISSION_KIND kind_;
  bool user_initiated_;
};

// The handlers say whether they dealt with the request and may supply a web view for it. As no
// deferral is offered, both must be settled before they return.
class NewWindowArgs
    : public Com<ICoreWebView2NewWindowRequestedEventArgs, IID_ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  NewWindowArgs(std::wstring uri, bool user_initiated)
      : uri_(std::move(uri)), user_initiated_(user_initiated) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return out_string(uri_, out); }
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* value) override {
    new_window = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** out) override {
    return out_object(new_window.Get(), out);
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) override { return out_value(handled, out); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override {
    return out_value(user_initiated_, out);
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_WindowFeatures(ICoreWebView2WindowFeatures**) override { return E_NOTIMPL; }

  BOOL handled = FALSE;
  // Holds a reference to the web view supplied; the answer reports only whether there is one.
  ComPtr<ICoreWebView2> new_window;

 private:
  std::wstring uri_;
  bool user_initiated_;
};

class NavigationStartingArgs
    : public Com<ICoreWebView2NavigationStartingEventArgs, IID_ICoreWebView2NavigationStartingEventArgs> {
 public:
  NavigationStartingArgs(std::wstring uri, bool user_initiated, bool redirected, UINT64 id)
      : uri_(std::move(uri)), user_initiated_(user_initiated), redirected_(redirected), id_(id) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return out_string(uri_, out); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override {
    return out_value(user_initiated_, out);
  }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* out) override { return out_value(redirected_, out); }
  HRESULT STDMETHODCALLTYPE get_RequestHeaders(ICoreWebView2HttpRequestHeaders** out) override {
    // A fresh, empty collection on each call: headers that a handler sets on it are not kept and
    // do not affect the navigation.
    return out_value(make<RequestHeaders>(HeaderList{}).Detach(), out);
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* out) override { return out_value(cancel, out); }
  // The handlers of one navigation share these arguments, so the last value put decides, and a
  // later handler can undo an earlier one's cancel.
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
    cancel = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override { return out_value(id_, out); }

  BOOL cancel = FALSE;

 private:
  std::wstring uri_;
  bool user_initiated_, redirected_;
  UINT64 id_;
};

class ProcessFailedArgs
    : public Com<ICoreWebView2ProcessFailedEventArgs, IID_ICoreWebView2ProcessFailedEventArgs> {
 public:
  explicit ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind) : kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* out) override {
    return out_value(kind_, out);
  }

 private:
  COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

class NavigationCompletedArgs
    : public Com<ICoreWebView2NavigationCompletedEventArgs, IID_ICoreWebView2NavigationCompletedEventArgs> {
 public:
  NavigationCompletedArgs(bool success, UINT64 id) : success_(success), id_(id) {}
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* out) override { return out_value(success_, out); }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* out) override {
    // On success the status is UNKNOWN, as there is no error to name. An unsuccessful navigation
    // is reported as cancelled, the only failure told apart here.
    return out_value(
        success_ ? COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN : COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED,
        out);
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override { return out_value(id_, out); }

 private:
  bool success_;
  UINT64 id_;
};

}  // namespace

// Splits "Name: value" lines into pairs. "A: 1\r\nB:\r\nbad\r\n" gives A with "1" and B with an
// empty value; the line without a colon is dropped, as is one that starts with a colon. Blanks
// before a value are removed, those after it stay.
HeaderList parse_header_lines(std::wstring_view text) {
  HeaderList out;
  while (!text.empty()) {
    size_t end = text.find(L'\n');
    std::wstring_view line = text.substr(0, end);
    // The text moves on before the line is looked at, so skipping a bad line below cannot repeat
    // it forever. Without a further line break, the rest was the last line.
    text = end == std::wstring_view::npos ? std::wstring_view() : text.substr(end + 1);
    // Accepts lines ended by CRLF as well as by a bare LF.
    if (!line.empty() && line.back() == L'\r') line.remove_suffix(1);
    size_t colon = line.find(L':');
    if (colon == std::wstring_view::npos || colon == 0) continue;
    std::wstring_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == L' ' || value.front() == L'\t')) value.remove_prefix(1);
    // Copied into strings of their own, since the views point into the caller's text.
    out.emplace_back(std::wstring(line.substr(0, colon)), std::wstring(value));
  }
  return out;
}

// Lets the environment create responses while the Response class stays private to this part of the
// code.
ComPtr<ICoreWebView2WebResourceResponse> make_response(IStream* content, int status, std::wstring reason,
                                                       std::wstring_view headers) {
  return make<Response>(content, status, std::move(reason), headers);
}

// Runs on the UI thread and raises the request on the handlers. The reply is made before this
// returns or, if a handler took a deferral, from the task that handles its completion; until then
// the test's connection waits.
void raise_resource_request(WebView* webview, std::wstring uri, std::wstring method, HeaderList headers,
                            COREWEBVIEW2_WEB_RESOURCE_CONTEXT context, Reply reply) {
  auto args = make<ResourceRequestedArgs>(
      make<Request>(std::move(uri), std::move(method), std::move(headers)), context);
  webview->web_resource.raise(static_cast<ICoreWebView2*>(webview), args.Get());
  auto answer = [args, reply] {
    // The response is looked up when the answer runs, not when the closure is made, so one put
    // during the deferral is included. Without a response the object holds just the three flags
    // below.
    json out = args->response ? describe_response(args->response.Get()) : json::object();
    out["filtered"] = true;
    out["handled"] = bool(args->response);
    out["deferral"] = args->deferred;
    reply(std::move(out));
  };
  // A handler that runs a message loop of its own can see its deferral completed before raise
  // returns. The posted task then found nothing waiting, so the answer has to be given here.
  // Otherwise the closure is stored for that task.
  if (args->deferred && !args->completed)
    args->waiting = answer;
  else
    answer();
}

// Does not check for a live page: the message command does that before calling. Nothing is
// reported back, since a web message has no result.
void raise_web_message(WebView* webview, std::wstring source, std::wstring json_text) {
  auto args = make<WebMessageArgs>(std::move(source), std::move(json_text));
  webview->web_message.raise(static_cast<ICoreWebView2*>(webview), args.Get());
}

json raise_permission(WebView* webview, std::wstring uri, COREWEBVIEW2_PERMISSION_KIND kind,
                      bool user_initiated) {
  auto args = make<PermissionArgs>(std::move(uri), kind, user_initiated);
  webview->permission.raise(static_cast<ICoreWebView2*>(webview), args.Get());
  // Read right after the handlers have run: state is the enum's number, and deferral tells whether
  // a handler asked for one.
  return {{"state", int(args->state)}, {"deferral", args->deferral_taken}};
}

// Only reports what the handlers chose; no window is opened here, whatever the answer.
json raise_new_window(WebView* webview, std::wstring uri, bool user_initiated) {
  auto args = make<NewWindowArgs>(std::move(uri), user_initiated);
  webview->new_window.raise(static_cast<ICoreWebView2*>(webview), args.Get());
  return {{"handled", args->handled != FALSE}, {"newWindow", bool(args->new_window)}};
}

// Returns true if the handlers left the navigation cancelled. It neither navigates nor raises the
// completion; both are up to the caller, who should pass the same id to raise_navigation_completed
// so that the program can match the two events.
bool raise_navigation_starting(WebView* webview, std::wstring uri, bool user_initiated, bool redirected,
                               UINT64 navigation_id) {
  auto args = make<NavigationStartingArgs>(std::move(uri), user_initiated, redirected, navigation_id);
  webview->navigation_starting.raise(static_cast<ICoreWebView2*>(webview), args.Get());
  return args->cancel != FALSE;
}

void raise_navigation_completed(WebView* webview, bool success, UINT64 navigation_id) {
  auto args = make<NavigationCompletedArgs>(success, navigation_id);
  webview->navigation_completed.raise(static_cast<ICoreWebView2*>(webview), args.Get());
}

void raise_process_failed(WebView* webview, COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  // The flags change before the handlers run, so a handler that loads a page again at once does
  // not have its fresh state overwritten afterwards. An unresponsive renderer changes neither
  // flag. After a browser exit, run_command still answers the state and window commands but
  // refuses the others until there is a new controller.
  if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) webview->page_alive = false;
  if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) webview->page_alive = false, webview->browser_exited = true;
  auto args = make<ProcessFailedArgs>(kind);
  webview->process_failed.raise(static_cast<ICoreWebView2*>(webview), args.Get());
}

}  // namespace standin
