// The web view: embedded files served through the app scheme, navigation kept inside it, calls from the page handed
// to worker threads, events out to the page.
#include <libsoup/soup.h>

#include <cstring>
#include <thread>

#include "shell/state.h"

namespace calvimere::shell::detail {

namespace {

// The page posts calls under this name. CreateWebView joins it to the signal detail and registers
// a handler that can reply.
constexpr const char* handlerName = "calvimere";
// Messages under this name only signal that the pointer's content changed; their body is never
// read.
constexpr const char* tooltipHandlerName = "calvimereTooltip";
// Only the embedded files may load: no fetch, image, frame or font from anywhere else.
constexpr const char* contentPolicy = "default-src app: data: blob: 'unsafe-inline'; object-src 'none'";

// The trailing slash makes isOurs match the origin exactly, so a host that merely begins with the
// same text is not taken as ours.
std::string prefix() { return std::string(origin) + "/"; }

bool isOurs(const char* uri) {
  if (uri == nullptr) return false;
  std::string p = prefix();
  return std::strncmp(uri, p.c_str(), p.size()) == 0;
}

// Answers every request on the app scheme. URIs outside the origin and unknown paths fail with
// not-found; a known path is answered with the embedded bytes, their MIME type and the content
// policy header.
void serveFile(WebKitURISchemeRequest* request, gpointer data) {
  auto* s = static_cast<State*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!isOurs(uri)) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not served: %s", uri);
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  const char* rawPath = webkit_uri_scheme_request_get_path(request);
  // When the escapes cannot be undone, the path ends up empty and the start page is served.
  char* unescaped = g_uri_unescape_string(rawPath != nullptr ? rawPath : "/", nullptr);
  std::string path = unescaped != nullptr ? unescaped : "";
  g_free(unescaped);
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  // After the leading slashes are stripped, "/", "" and "//" all come here, and "/css/a.css" looks
  // up "css/a.css".
  if (path.empty()) path = s->opt.startPage;
  auto it = s->assets.find(path);
  if (it == s->assets.end()) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  std::string_view bytes = it->second;
  // The bytes live in the program image: no copy, nothing to free.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
  std::string mime(MimeType(path));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  // The policy travels as a header on every served file, so even a page that sets no policy of its
  // own cannot load from elsewhere.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", contentPolicy);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request holds what it needs once it is finished, so our references are released here.
  g_object_unref(response);
  g_object_unref(stream);
}

// Navigations stay on the app origin; others are ignored and the current page stays as it is.
// New-window requests are always ignored. Every other decision, such as a response, returns FALSE
// so WebKit applies its default.
gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      WebKitURIRequest* req = webkit_navigation_action_get_request(action);
      if (isOurs(webkit_uri_request_get_uri(req))) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

// Keeps the State alive and holds references to the reply and its JS context while the call runs
// on a worker. The answer lambda in onMessage releases all three and deletes it.
struct CallReply {
  std::shared_ptr<State> state;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

// Checks the message and hands the bound call to a worker. The worker's envelope comes back
// through OnMain and is returned to the page on the main thread; every refusal is an error
// envelope returned at once.
gboolean onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* s = static_cast<State*>(data);
  auto refuse = [&](const std::string& text) {
    std::string env = Envelope(base::Error::New(text));
    JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), env.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    return TRUE;
  };
  // The handler is visible to whatever the view shows; only our own pages may call.
  if (s->view == nullptr || !isOurs(webkit_web_view_get_uri(s->view))) return refuse("calls are only taken from app pages");
  if (!jsc_value_is_string(value)) return refuse("a call must be a JSON text");
  char* raw = jsc_value_to_string(value);
  auto msg = base::json::Parse(raw != nullptr ? raw : "");
  g_free(raw);
  base::json::Value* call = msg ? &msg->value() : nullptr;
  // For example {"method":"Add","args":[2,3]} passes, while {"method":"Add"} or a bare array is
  // refused.
  if (call == nullptr || !call->is_object() || !(*call)["method"].is_string() || !(*call)["args"].is_array()) {
    return refuse("a call must be {\"method\": name, \"args\": [...]}");
  }
  if (!s->bound) return refuse("no object is bound");
  // Made only after every check has passed, so the early refusals take no references that would
  // need releasing.
  auto* pending = new CallReply{s->shared_from_this(), webkit_script_message_reply_ref(reply),
                                JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  std::string method = (*call)["method"].get<std::string>();
  base::json::Value args = std::move((*call)["args"]);
  // Runs once, on the main thread. After the window is gone, nothing is returned to the page, but
  // the references are still released.
  auto answer = [pending](State& st, const std::string& env) {
    if (!st.Gone()) {
      JSCValue* v = jsc_value_new_string(pending->context, env.c_str());
      webkit_script_message_reply_return_value(pending->reply, v);
      g_object_unref(v);
    }
    webkit_script_message_reply_unref(pending->reply);
    g_object_unref(pending->context);
    delete pending;
  };
  // The call runs off the main thread so a slow or blocking method (Ask waits for a dialog) never
  // stalls the window.
  const bool started = s->StartThread([pending, answer, bound = s->bound, method = std::move(method), args = std::move(args)] {
    std::string env = Envelope(bound->Call(method, args));
    pending->state->OnMain([answer, env = std::move(env)](State& st) { answer(st, env); });
  });
  // No thread for the call: it is refused, as any failed call.
  if (!started) answer(*s, Envelope(base::Error::New("the call could not start: the system has no thread to spare")));
  // TRUE tells WebKit the message is handled and its reply is given, now or later.
  return TRUE;
}

// The page covered what was under the pointer. Without a tooltip the toolkit takes the shown one down at once;
// the view sets its own again with the next text it has for the pointer.
void onHideTooltip(WebKitUserContentManager*, gpointer, gpointer data) {
  // Only a page in the view sends it, so the view exists.
  GtkWidget* view = GTK_WIDGET(static_cast<State*>(data)->view);
  gtk_widget_set_has_tooltip(view, FALSE);
  gtk_widget_trigger_tooltip_query(view);
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* s = static_cast<State*>(data);
  // Clearing pageReady when a load starts makes Emit queue events during a reload; the finished
  // load then sends them, including any emitted before the first page loaded.
  if (event == WEBKIT_LOAD_STARTED) s->pageReady = false;
  if (event == WEBKIT_LOAD_FINISHED) {
    s->pageReady = true;
    s->FlushEvents();
  }
}

// A crashed or killed web process would leave the window blank: load the page again.
void onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
  webkit_web_view_reload(view);
}

}  // namespace

base::Result<void> CreateWebView(State& s) {
  // Map values point into the option data without copying; for duplicate paths, emplace keeps the
  // first.
  for (const auto& f : s.opt.assets) s.assets.emplace(std::string(f.path), f.data);

  // Ephemeral: the screens keep nothing on disk.
  s.webContext = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(s.webContext, std::string(scheme).c_str(), serveFile, &s, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.webContext);
  // Marked secure and CORS-enabled so the app scheme's pages count as secure and can fetch their
  // own embedded files.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(scheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(scheme).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Only pages on the app scheme get the runtime injected; any other URI loads without it.
  std::string allow = std::string(scheme) + "://*/*";
  const char* allowList[] = {allow.c_str(), nullptr};
  std::string runtime = RuntimeScript(s.bound.get());
  WebKitUserScript* script =
      webkit_user_script_new(runtime.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowList, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + handlerName).c_str(),
                   G_CALLBACK(onMessage), &s);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handlerName, nullptr);
  g_signal_connect(content, (std::string("script-message-received::") + tooltipHandlerName).c_str(),
                   G_CALLBACK(onHideTooltip), &s);
  webkit_user_content_manager_register_script_message_handler(content, tooltipHandlerName);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_default_charset(settings, "utf-8");
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  GtkWidget* widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.webContext,
                                              "user-content-manager", content, "settings", settings, nullptr));
  // The view keeps its own references to the content manager and the settings.
  g_object_unref(content);
  g_object_unref(settings);
  s.view = WEBKIT_WEB_VIEW(widget);
  // The colour channels go from 0–255 to 0–1: {247,248,250,255} becomes about 0.969, 0.973, 0.980,
  // 1.0.
  GdkRGBA bg{s.opt.background.r / 255.0, s.opt.background.g / 255.0, s.opt.background.b / 255.0,
             s.opt.background.a / 255.0};
  webkit_web_view_set_background_color(s.view, &bg);
  g_signal_connect(widget, "decide-policy", G_CALLBACK(decidePolicy), &s);
  g_signal_connect(widget, "load-changed", G_CALLBACK(onLoadChanged), &s);
  g_signal_connect(widget, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), &s);
  gtk_container_add(GTK_CONTAINER(s.window), widget);
  // For a start page "index.html", this loads the origin followed by "/index.html".
  webkit_web_view_load_uri(s.view, (prefix() + s.opt.startPage).c_str());
  return base::Ok();
}

// Takes the queue under the lock and calls into the page outside it. Each event becomes one call
// to window.__calvimereEmit, with the name and the JSON text passed as string arguments, in the
// order they were emitted.
void State::FlushEvents() {
  std::deque<std::pair<std::string, std::string>> out;
  {
    std::lock_guard lock(mu);
    // This is cleared before the early return, so the next Emit schedules a new flush even while
    // events are held back for the page to load.
    flushScheduled = false;
    if (gone || !pageReady || view == nullptr) return;  // kept until the page has loaded
    out.swap(events);
  }
  for (auto& [name, text] : out) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "name", g_variant_new_string(name.c_str()));
    g_variant_builder_add(&b, "{sv}", "data", g_variant_new_string(text.c_str()));
    webkit_web_view_call_async_javascript_function(view, "window.__calvimereEmit(name, data);", -1,
                                                   g_variant_builder_end(&b), nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
  }
}

}  // namespace calvimere::shell::detail

namespace calvimere::shell {

using detail::State;

// Queues one event and, when no flush is pending, schedules one. Names that are not valid UTF-8 or
// that contain NUL are dropped silently, as is everything after the window is gone.
void Window::Emit(std::string_view name, const base::json::Value& value) const {
  if (!state_) return;
  std::string n(name);
  // GVariant strings must be UTF-8; the writer's output always is.
  if (!g_utf8_validate(n.data(), static_cast<gssize>(n.size()), nullptr) || n.find('\0') != std::string::npos) return;
  // HTML-safe output, so text such as "</script>" arrives escaped.
  std::string text = base::json::Write(value, {.htmlSafe = true});
  bool schedule = false;
  {
    std::lock_guard lock(state_->mu);
    if (state_->gone) return;
    state_->events.emplace_back(std::move(n), std::move(text));
    // Only the first Emit since the last flush schedules one: three quick Emits make one
    // main-thread task that sends all three.
    schedule = !std::exchange(state_->flushScheduled, true);
  }
  if (schedule) state_->OnMain([](State& s) { s.FlushEvents(); });
}

}  // namespace calvimere::shell
