/*
 * Puts one web view in one window and links it with the App in both directions. A page call
 * arrives in onCall on the main thread, runs through Dispatch on a task, and returns to the main
 * thread to settle the page's promise; Emit pushes events the other way. Build must run first, on
 * the main thread: until then window_ and view_ are null, and Emit, ShowWindow and HideWindow do
 * nothing. Callbacks and queued work hold a plain pointer to the shell or the App, so both must
 * outlive them.
 */
#include "desktop/gtk/gtk_shell.h"

#include <gio/gio.h>

#include "desktop/core/bridge.h"
#include "desktop/core/device.h"
#include "desktop/gtk/main_thread.h"
#include "desktop/gtk/page_scheme.h"

namespace norvan::desktop::gtk {

namespace {

// These names are repeated in the signal details that buildContentManager connects to; change both
// together, or the calls reach no callback.
constexpr const char* kHandlerName = "norvan";
constexpr const char* kPaintHandlerName = "norvanPaint";
constexpr const char* kBridgeScriptResource = "/com/norvan/desktop/bridge.js";
constexpr const char* kIconResource = "/com/norvan/desktop/icons/norvan-desktop.png";

// The page's background, also the window's while the page loads.
constexpr GdkRGBA kBackground{248 / 255.0, 249 / 255.0, 250 / 255.0, 1.0};

// The bridge script with the names of the bound methods filled in.
std::string bridgeScript() {
  // Without the resource the script is empty and the page loads without its bridge. The bytes are
  // copied by size, as they need not end in a NUL.
  GBytes* bytes = g_resources_lookup_data(kBridgeScriptResource, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes == nullptr) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string script(data, size);
  g_bytes_unref(bytes);
  Json names = Json::array();
  for (const auto& m : BoundMethods()) names.push_back(m.name);
  constexpr std::string_view kPlaceholder = "__NORVAN_METHODS__";
  if (auto at = script.find(kPlaceholder); at != std::string::npos) {
    // A JSON array of strings is also a valid JavaScript literal, so it can stand in the script as
    // it is. Only the first placeholder is replaced.
    script.replace(at, kPlaceholder.size(), websocket::DumpJson(names));
  }
  return script;
}

// The only schemes handed to the desktop; file: links and other programs' schemes are not.
bool isWebLink(std::string_view uri) {
  return uri.starts_with("http://") || uri.starts_with("https://") || uri.starts_with("mailto:");
}

// Holds a page call's reply object and the JavaScript context its value is made in until the
// App's answer is back on the main thread.
struct PendingReply {
  // Both are references taken in the constructor and released in the destructor. Share it through
  // a shared_ptr, as onCall does: a plain copy would release them twice.
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  void Resolve(const std::string& json) {
    // The answer travels as a JavaScript string holding JSON, not as an object.
    JSCValue* value = jsc_value_new_string(context, json.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
  void Reject(const std::string& message) {
    // Daemon replies quoted in errors may hold any bytes; the page gets valid text.
    char* text = g_utf8_make_valid(message.data(), static_cast<gssize>(message.size()));
    webkit_script_message_reply_return_error_message(reply, text);
    g_free(text);
  }
};

}  // namespace

GtkShell::GtkShell(GtkApplication* application, App& app, ShellOptions options)
    : application_(application), app_(app), options_(options) {}

GtkShell::~GtkShell() = default;

// The caller owns the returned manager. The script goes into the top frame only, and at document
// start, so the bridge exists before the page's own scripts run.
WebKitUserContentManager* GtkShell::buildContentManager() {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  std::string script = bridgeScript();
  WebKitUserScript* user = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, user);
  webkit_user_script_unref(user);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName, nullptr);
  g_signal_connect(manager, "script-message-with-reply-received::norvan", G_CALLBACK(onCall), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kPaintHandlerName, nullptr);
  g_signal_connect(manager, "script-message-with-reply-received::norvanPaint", G_CALLBACK(onFirstPaint), nullptr);
  return manager;
}

void GtkShell::Build() {
  // Order matters here: the page scheme has to be registered on the context before the view loads
  // kPageURL, and automation allowed before a session can start.
  WebKitWebContext* context = webkit_web_context_get_default();
  // One document, shown for hours: no memory caches sized for browsing.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  RegisterPageScheme(context);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(onAutomationStarted), this);
  }

  WebKitSettings* settings = webkit_settings_new();
  // NORVAN_DESKTOP_DEBUG=1: the web inspector and the page's console on standard output.
  const char* debug = g_getenv("NORVAN_DESKTOP_DEBUG");
  bool debugging = debug != nullptr && std::string_view(debug) == "1";
  webkit_settings_set_enable_developer_extras(settings, debugging);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, debugging);
  // This is the cache for going back and forward between pages, of no use with a single page.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  // A page of forms and lists needs no GPU: software rendering draws it on every display.
  // WebKit's default switches to compositing on demand, and that left the window blank where
  // GL is software only (Xvfb here); memory and idle CPU are the same either way.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  WebKitUserContentManager* manager = buildContentManager();
  // The context, the content manager and the automation mark can be set only while the view is
  // constructed, hence g_object_new with properties. The view takes its own references, so the
  // local ones are released right after.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                       "user-content-manager", manager, "is-controlled-by-automation",
                                       options_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(manager);
  webkit_web_view_set_background_color(view_, &kBackground);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(view_, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer) -> gboolean {
                     g_warning("cannot load %s: %s", uri, error->message);
                     // FALSE lets WebKit go on to show its own error page.
                     return FALSE;
                   }),
                   nullptr);

  window_ = gtk_application_window_new(application_);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, kWindowTitle);
  gtk_window_set_default_size(window, kDefaultWidth, kDefaultHeight);
  GdkGeometry limits{};
  limits.min_width = kMinWidth;
  limits.min_height = kMinHeight;
  limits.max_width = kMaxWidth;
  limits.max_height = kMaxHeight;
  // Only the fields named by the flags are read; the zeros in the rest of `limits` have no effect.
  // The default size, 800 by 540, must stay within 760 to 960 by 500 to 660.
  gtk_window_set_geometry_hints(window, nullptr, &limits, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  // The icon is optional: if it cannot be loaded, the window goes without.
  if (GdkPixbuf* icon = gdk_pixbuf_new_from_resource(kIconResource, nullptr)) {
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }
  GtkCssProvider* css = gtk_css_provider_new();
  // The same colour as kBackground, written out again for CSS; keep the two equal to avoid a flash
  // while loading.
  gtk_css_provider_load_from_data(css, "window { background-color: rgb(248, 249, 250); }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Loaded only now, with the script, the message handlers and the policy callback all in place.
  webkit_web_view_load_uri(view_, std::string(kPageURL).c_str());
  gtk_widget_show_all(window_);
}

gboolean GtkShell::onCall(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                          gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  // Checked on every call against the address the view has now, since the handler stays registered
  // whatever the view shows. Each path returns TRUE, which tells WebKit that the reply is taken
  // care of, at once or later.
  const char* uri = webkit_web_view_get_uri(shell->view_);
  if (uri == nullptr || !IsPageURI(uri)) {
    webkit_script_message_reply_return_error_message(reply, "calls are accepted only from the program's own page");
    return TRUE;
  }
  if (!jsc_value_is_string(message)) {
    webkit_script_message_reply_return_error_message(reply, "malformed call: not text");
    return TRUE;
  }
  char* raw = jsc_value_to_string(message);
  std::string call(raw ? raw : "");
  g_free(raw);

  // WebKit keeps the reply open past this callback only if a reference is held, so it is taken
  // before the task starts.
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
  App& app = shell->app_;
  bool accepted = app.RunTask([&app, call = std::move(call), pending] {
    auto result = Dispatch(app, call);
    // Result and error both become plain text here, so that only strings and a flag cross to the
    // main thread.
    std::string text = result ? websocket::DumpJson(*result) : result.error().message();
    bool ok = result.has_value();
    // WebKit and JavaScriptCore objects may be used only on the main thread, so the reply is
    // settled there.
    RunOnMain([pending, text = std::move(text), ok] {
      if (ok) {
        pending->Resolve(text);
      } else {
        pending->Reject(text);
      }
    });
  });
  // A refused task never runs, so the page is answered here; its promise would otherwise stay
  // pending.
  if (!accepted) pending->Reject("too many calls in flight");
  return TRUE;
}

gboolean GtkShell::onFirstPaint(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                gpointer) {
  // Only a number is taken; whatever else a page sends here is ignored.
  if (jsc_value_is_number(message)) g_debug("first contentful paint at %.3f s (Unix time)", jsc_value_to_double(message) / 1000);
  // A null answer settles the page's promise whatever it sent.
  JSCValue* none = jsc_value_new_null(jsc_value_get_context(message));
  webkit_script_message_reply_return_value(reply, none);
  g_object_unref(none);
  return TRUE;
}

gboolean GtkShell::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer self) {
  // Response decisions get WebKit's default handling. They are also of another type, which the
  // cast below does not fit; navigations and new windows share the one it expects.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* shell = static_cast<GtkShell*>(self);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = raw ? raw : "";
  // Navigation only: a new window is refused even for the program's own page.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (IsPageURI(uri) || uri == "about:blank")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Nothing else is shown inside the program (any page shown here could call the bridge);
  // a link the user follows opens in the browser.
  if (isWebLink(uri) && webkit_navigation_action_is_user_gesture(action)) {
    App& app = shell->app_;
    app.RunTask([&app, uri] { app.OpenExternal(uri); });
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean GtkShell::onDelete(GtkWidget* widget, GdkEvent*, gpointer self) {
  // Closing only hides the window; the program goes on in the tray until it is quit.
  static_cast<GtkShell*>(self)->app_.SetWindowVisible(false);
  gtk_widget_hide(widget);
  // TRUE stops GTK's default handler, which would destroy the window and leave window_ and view_
  // dangling for a later ShowWindow or Emit.
  return TRUE;
}

void GtkShell::onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "norvan-desktop");
  webkit_application_info_set_version(info, 1, 5, 2);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(onCreateAutomationView), self);
}

WebKitWebView* GtkShell::onCreateAutomationView(WebKitAutomationSession*, gpointer self) {
  // A session gets the existing view, not a new one, so it drives the real window. WebKit accepts
  // it because Build marked it as controlled by automation.
  return static_cast<GtkShell*>(self)->view_;
}

void GtkShell::Emit(std::string_view event, const std::optional<Json>& payload) {
  // Copied, because the caller's view may be gone by the time the main thread runs this. A missing
  // payload becomes empty text, which differs from a JSON null, sent as "null".
  std::string name(event);
  std::string text = payload ? websocket::DumpJson(*payload) : std::string();
  RunOnMain([this, name = std::move(name), text = std::move(text)] {
    if (view_ == nullptr) return;
    // The values travel as arguments, never spliced into script text.
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(name.c_str()));
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(text.c_str()));
    // The dictionary's keys become the function's parameters, name and payload. An event that
    // comes before the page has defined its receiver is dropped, not queued, and no callback
    // reports the outcome.
    webkit_web_view_call_async_javascript_function(view_, "if (window.__norvanEmit) window.__norvanEmit(name, payload);",
                                                   -1, g_variant_builder_end(&args), nullptr, nullptr, nullptr,
                                                   nullptr, nullptr);
  });
}

void GtkShell::ShowWindow() {
  RunOnMain([this] {
    if (window_ == nullptr) return;
    // Each call covers another state: minimised, hidden by onDelete or HideWindow, or behind other
    // windows.
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
  });
}

void GtkShell::HideWindow() {
  RunOnMain([this] {
    if (window_ != nullptr) gtk_widget_hide(window_);
  });
}

void GtkShell::Quit() {
  // Ends the application's main loop directly, without going through onDelete, which would only
  // hide the window.
  RunOnMain([this] { g_application_quit(G_APPLICATION(application_)); });
}

}  // namespace norvan::desktop::gtk
