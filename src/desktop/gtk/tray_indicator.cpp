/*
 * Shows the connection state as a tray icon with a menu, and turns menu clicks into calls on the
 * TrayManager. Init stores the manager and builds the indicator; until that has run, updates are
 * dropped. Status words, animation frames and tooltips may arrive on other threads, so their text
 * is copied and the work goes through RunOnMain, which leaves the fields to the main thread. Each
 * update is compared with what was last shown before the indicator is touched.
 */
#include "desktop/gtk/tray_indicator.h"

#include <gio/gio.h>
#include <libayatana-appindicator/app-indicator.h>

#include <array>

#include "desktop/gtk/main_thread.h"

namespace norvan::desktop::gtk {

namespace {

constexpr const char* kIndicatorId = "norvan-desktop";
// Each name is both a resource and a file name without ".png". ShowFrame builds its names from a
// number, so a new animation frame needs an entry here as well.
constexpr std::array<const char*, 7> kIcons{"norvan-tray-connected",    "norvan-tray-disconnected",
                                            "norvan-tray-error",        "norvan-tray-connecting-0",
                                            "norvan-tray-connecting-1", "norvan-tray-connecting-2",
                                            "norvan-desktop"};

// The menu's words for the status words.
const char* statusLabel(std::string_view status) {
  if (status == "Connected") return "状态：已连接";
  if (status == "Connecting") return "状态：连接中...";
  if (status == "Registering") return "状态：注册中...";
  if (status == "Error") return "状态：连接异常";
  return "状态：未连接";
}

// An unknown word gets the disconnected icon, just as statusLabel gives it the disconnected label.
const char* steadyIcon(std::string_view status) {
  if (status == "Connected") return "norvan-tray-connected";
  if (status == "Error") return "norvan-tray-error";
  if (status == "Connecting" || status == "Registering") return "norvan-tray-connecting-0";
  return "norvan-tray-disconnected";
}

// The action is a template argument, so each menu item gets a plain function that GTK can call.
// The data pointer is the address of the view's tray_ field; the weak pointer is locked at the
// click, and a click after the manager is gone does nothing.
template <void (TrayManager::*Action)()>
void onItem(GtkMenuItem*, gpointer self) {
  auto* view = static_cast<std::weak_ptr<TrayManager>*>(self);
  if (auto tray = view->lock()) (tray.get()->*Action)();
}

}  // namespace

// Stops at the first icon that is missing or cannot be written; files already written stay on
// disk, but the caller gets the empty text.
std::string WriteTrayIcons() {
  std::string dir = std::string(g_get_user_runtime_dir()) + "/norvan-desktop/icons";
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return {};
  for (const char* name : kIcons) {
    std::string resource = std::string("/com/norvan/desktop/icons/") + name + ".png";
    GBytes* bytes = g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (bytes == nullptr) return {};
    gsize size = 0;
    const void* data = g_bytes_get_data(bytes, &size);
    std::string path = dir + "/" + name + ".png";
    gboolean ok = g_file_set_contents(path.c_str(), static_cast<const char*>(data), static_cast<gssize>(size), nullptr);
    // Released only after the write, because data points into these bytes.
    g_bytes_unref(bytes);
    if (!ok) return {};
  }
  return dir;
}

// The indicator is null when build has not run.
TrayIndicator::~TrayIndicator() {
  if (indicator_ != nullptr) g_object_unref(indicator_);
}

void TrayIndicator::Init(std::weak_ptr<TrayManager> tray) {
  RunOnMain([this, tray = std::move(tray)] {
    tray_ = tray;
    build();
  });
}

// The menu starts with the disconnected texts while shownStatus_ stays empty, so the first
// ShowStatus sets both labels whatever its word is.
void TrayIndicator::build() {
  std::string iconDir = WriteTrayIcons();
  indicator_ = app_indicator_new_with_path(kIndicatorId, "norvan-tray-disconnected",
                                           APP_INDICATOR_CATEGORY_COMMUNICATIONS, iconDir.c_str());
  app_indicator_set_title(indicator_, "Norvan");

  GtkWidget* menu = gtk_menu_new();
  statusItem_ = gtk_menu_item_new_with_label(statusLabel("Disconnected"));
  // This item only displays the state, so it cannot be clicked.
  gtk_widget_set_sensitive(statusItem_, FALSE);
  connectItem_ = gtk_menu_item_new_with_label("快速连接");
  GtkWidget* show = gtk_menu_item_new_with_label("显示主窗口");
  GtkWidget* quit = gtk_menu_item_new_with_label("退出");
  g_signal_connect(connectItem_, "activate", G_CALLBACK(onItem<&TrayManager::OnToggleConnect>), &tray_);
  g_signal_connect(show, "activate", G_CALLBACK(onItem<&TrayManager::OnShowPreferences>), &tray_);
  g_signal_connect(quit, "activate", G_CALLBACK(onItem<&TrayManager::OnQuit>), &tray_);
  for (GtkWidget* item : {statusItem_, gtk_separator_menu_item_new(), connectItem_, show,
                          gtk_separator_menu_item_new(), quit}) {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  // GTK widgets start hidden; without this the menu would have no visible items.
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  // A middle click on the icon (the StatusNotifierItem's secondary activation) shows the window.
  app_indicator_set_secondary_activate_target(indicator_, show);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

// Only the name is compared. That is enough for ShowStatus, where the description changes together
// with the icon name. The null check comes before shownIcon_ is stored, so a dropped update does
// not later count as already shown.
void TrayIndicator::setIcon(const std::string& name, const std::string& description) {
  if (indicator_ == nullptr || name == shownIcon_) return;
  shownIcon_ = name;
  app_indicator_set_icon_full(indicator_, name.c_str(), description.c_str());
}

void TrayIndicator::setTitle(const std::string& title) {
  if (indicator_ == nullptr || title == shownTitle_) return;
  shownTitle_ = title;
  app_indicator_set_title(indicator_, title.c_str());
}

// The text is copied because the view may no longer be valid when the main loop runs the work.
void TrayIndicator::SetTooltip(std::string_view text) {
  RunOnMain([this, text = std::string(text)] { setTitle(text); });
}

void TrayIndicator::ShowFrame(int frame) {
  RunOnMain([this, frame] { setIcon("norvan-tray-connecting-" + std::to_string(frame), "Norvan"); });
}

void TrayIndicator::ShowStatus(std::string_view status) {
  RunOnMain([this, status = std::string(status)] {
    if (indicator_ == nullptr) return;
    bool connecting = status == "Connecting" || status == "Registering";
    // A connecting word restarts the animation at its first frame; the frames set the icon.
    if (!connecting) setIcon(steadyIcon(status), statusLabel(status));
    // Icon and title are set before the unchanged-status check, since ShowFrame and SetTooltip may
    // have replaced them meanwhile. With "Connected" shown, a frame and then "Connected" again,
    // the status is unchanged but the icon still has to go back.
    if (!connecting) setTitle("Norvan ZTNA Client - " + status);
    if (status == shownStatus_) return;
    shownStatus_ = status;
    gtk_menu_item_set_label(GTK_MENU_ITEM(statusItem_), statusLabel(status));
    gtk_menu_item_set_label(GTK_MENU_ITEM(connectItem_), status == "Connected" ? "断开连接" : "快速连接");
  });
}

}  // namespace norvan::desktop::gtk
