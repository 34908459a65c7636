// The connection state a tray icon shows, and the tray's actions. The status poll feeds one
// status word per second; "Connecting" and "Registering" run a three-frame animation (300 ms a
// frame) that restarts from the first frame on every such word. Showing the icon is the job of
// a TrayView (the toolkit's tray on Linux; none on Windows).
//
// Threads: UpdateStatus from the poll task, the actions from the tray's callbacks, animation
// steps from the scheduler; all state under mu_, which is held while a view hook runs (hooks
// must only hand their work to the toolkit's thread) and never while the App is called.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/timer.h"

namespace norvan::desktop {

class TrayManager;

inline constexpr Duration kTrayFrameInterval = std::chrono::milliseconds(300);
inline constexpr int kTrayFrames = 3;

// The platform's tray: icon, tooltip and menu. Every hook may be called from any thread.
class TrayView {
 public:
  virtual ~TrayView() = default;
  // Creates the icon and its menu, whose items call the tray's actions.
  virtual void Init(std::weak_ptr<TrayManager> tray) = 0;
  virtual void SetTooltip(std::string_view text) = 0;
  // One frame (0..2) of the connecting animation.
  virtual void ShowFrame(int frame) = 0;
  // The steady icon and menu for a status word (the animation's frames follow for the
  // connecting states).
  virtual void ShowStatus(std::string_view status) = 0;
};

// What the tray's actions do to the application.
class TrayActions {
 public:
  virtual ~TrayActions() = default;
  // False until the window has started: actions do nothing before.
  virtual bool HasWindow() const = 0;
  // Runs `fn` on a task of its own, so a tray callback returns at once.
  virtual void RunTask(std::function<void()> fn) = 0;
  virtual void ToggleWindow() = 0;
  virtual void ShowMainWindow() = 0;
  virtual void StopTunnel() = 0;
  virtual void TriggerQuickConnect() = 0;
  virtual void Quit() = 0;
};

class TrayManager : public std::enable_shared_from_this<TrayManager> {
 public:
  // `view` may be null (no tray on this platform).
  static std::shared_ptr<TrayManager> Create(TrayActions& app, TrayView* view, Scheduler& scheduler);
  ~TrayManager();

  // Sets up the view, then UpdateStatus("Disconnected").
  void Init();
  void UpdateStatus(const std::string& status);

  void OnLeftClick();
  void OnToggleConnect();
  void OnShowPreferences();
  void OnQuit();

  std::string CurrentStatus() const;
  bool IsConnected() const;
  bool IsAnimating() const;

 private:
  TrayManager(TrayActions& app, TrayView* view, Scheduler& scheduler) : app_(app), view_(view), scheduler_(scheduler) {}
  void startAnimationLocked();
  void stopAnimationLocked();
  void scheduleFrameLocked();
  void onFrame(uint64_t generation);
  void runAction(std::function<void()> fn);

  TrayActions& app_;
  TrayView* view_;
  Scheduler& scheduler_;

  mutable std::mutex mu_;
  std::string currentStatus_;
  bool isConnected_ = false;
  // The running animation: its pending timer (0 when none) and its generation, so that a
  // frame step scheduled by a stopped animation finds itself outdated.
  uint64_t animTimer_ = 0;
  uint64_t animGeneration_ = 0;
  bool animating_ = false;
  int animatingFrame_ = 0;
};

}  // namespace norvan::desktop
