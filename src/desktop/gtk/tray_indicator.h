// The tray icon on Linux: a StatusNotifierItem through libayatana-appindicator, with a menu
// whose items call the tray's actions. Without a tray host on the session bus the library
// keeps a hidden fallback and nothing shows; the program works the same.
//
// Threads: the hooks may be called from any thread (the poll task, the animation timer); they
// hand their work to the main thread.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "desktop/core/tray.h"

typedef struct _AppIndicator AppIndicator;

namespace norvan::desktop::gtk {

class TrayIndicator final : public TrayView {
 public:
  TrayIndicator() = default;
  ~TrayIndicator() override;

  void Init(std::weak_ptr<TrayManager> tray) override;
  void SetTooltip(std::string_view text) override;
  void ShowFrame(int frame) override;
  void ShowStatus(std::string_view status) override;

 private:
  void build();
  void setIcon(const std::string& name, const std::string& description);
  void setTitle(const std::string& title);

  std::weak_ptr<TrayManager> tray_;  // main thread only, like the widgets
  AppIndicator* indicator_ = nullptr;
  // What the indicator shows now: the poll reports every second, and an unchanged icon or
  // label must not cost a D-Bus signal to every tray host.
  std::string shownStatus_, shownIcon_, shownTitle_;
  GtkWidget* statusItem_ = nullptr;
  GtkWidget* connectItem_ = nullptr;
};

// The tray's icons written out as files (a StatusNotifierItem names its icons by file), in the
// user's runtime directory; the directory, or empty text when it cannot be written.
std::string WriteTrayIcons();

}  // namespace norvan::desktop::gtk
