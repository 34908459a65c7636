// The Linux shell of norvan-desktop: a GTK window with a WebKit view that shows the page from
// the program's resources, carries the page's calls to the App (each on a task of its own)
// and pushes the App's events to the page.
//
// Threads: widgets and the view are touched on the main thread only; Shell's methods may be
// called from any thread and hand their work to it.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "desktop/core/app.h"

namespace norvan::desktop::gtk {

inline constexpr const char* kWindowTitle = "Norvan 零信任客户端";
inline constexpr int kDefaultWidth = 800, kDefaultHeight = 540;
inline constexpr int kMinWidth = 760, kMinHeight = 500;
inline constexpr int kMaxWidth = 960, kMaxHeight = 660;

struct ShellOptions {
  // A WebDriver session drives the view: WebKit's automation is allowed and the view is
  // marked as controlled by it.
  bool automation = false;
};

class GtkShell final : public Shell {
 public:
  GtkShell(GtkApplication* application, App& app, ShellOptions options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Creates the window and the view and loads the page (main thread).
  void Build();

  void Emit(std::string_view event, const std::optional<Json>& payload) override;
  void ShowWindow() override;
  void HideWindow() override;
  void Quit() override;

 private:
  static gboolean onCall(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer self);
  static gboolean onFirstPaint(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                               gpointer);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
  static void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* onCreateAutomationView(WebKitAutomationSession*, gpointer self);
  WebKitUserContentManager* buildContentManager();

  GtkApplication* application_;
  App& app_;
  ShellOptions options_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

}  // namespace norvan::desktop::gtk
