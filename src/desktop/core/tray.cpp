/*
 * Turns status words into tray updates and tray clicks into App tasks. UpdateStatus first ends any
 * running animation, then shows the steady icon and, for the two connecting words, starts a chain
 * of timers in which each frame schedules the next. Clicks take the other way, through runAction,
 * and lock only to read the state. Init must follow Create, because weak_from_this is empty until
 * a shared_ptr owns the object.
 */
#include "desktop/core/tray.h"

namespace norvan::desktop {

std::shared_ptr<TrayManager> TrayManager::Create(TrayActions& app, TrayView* view, Scheduler& scheduler) {
  return std::shared_ptr<TrayManager>(new TrayManager(app, view, scheduler));
}

TrayManager::~TrayManager() {
  std::lock_guard lock(mu_);
  stopAnimationLocked();
}

void TrayManager::Init() {
  if (view_) view_->Init(weak_from_this());
  UpdateStatus("Disconnected");
}

void TrayManager::UpdateStatus(const std::string& status) {
  std::lock_guard lock(mu_);
  currentStatus_ = status;
  stopAnimationLocked();
  isConnected_ = status == "Connected";
  if (view_) view_->ShowStatus(status);
  if (status == "Connecting" || status == "Registering") {
    if (view_) view_->SetTooltip("Norvan ZTNA Client - " + status + "...");
    startAnimationLocked();
  }
}

void TrayManager::startAnimationLocked() {
  animatingFrame_ = 0;
  animating_ = true;
  ++animGeneration_;
  scheduleFrameLocked();
}

void TrayManager::stopAnimationLocked() {
  if (animTimer_ != 0) scheduler_.Cancel(animTimer_);
  animTimer_ = 0;
  animating_ = false;
  // Cancel may come too late for a step already waiting for mu_; the new generation makes onFrame
  // drop it. If a step carries 3, a repeated "Connecting" moves the counter to 4 here and 5 on
  // restart.
  ++animGeneration_;
}

void TrayManager::scheduleFrameLocked() {
  uint64_t generation = animGeneration_;
  // A weak pointer, so that a pending timer does not keep the tray alive.
  std::weak_ptr<TrayManager> self = weak_from_this();
  animTimer_ = scheduler_.After(kTrayFrameInterval, [self, generation] {
    if (auto tray = self.lock()) tray->onFrame(generation);
  });
}

void TrayManager::onFrame(uint64_t generation) {
  std::lock_guard lock(mu_);
  if (!animating_ || generation != animGeneration_) return;
  if (view_) view_->ShowFrame(animatingFrame_ % kTrayFrames);
  ++animatingFrame_;
  scheduleFrameLocked();
}

void TrayManager::runAction(std::function<void()> fn) {
  if (!app_.HasWindow()) return;
  app_.RunTask(std::move(fn));
}

void TrayManager::OnLeftClick() {
  runAction([this, self = shared_from_this()] { app_.ToggleWindow(); });
}

void TrayManager::OnToggleConnect() {
  runAction([this, self = shared_from_this()] {
    // Read when the task runs, not at the click. While connecting this is still false, so the
    // toggle asks for a connect again.
    if (IsConnected()) {
      app_.StopTunnel();
    } else {
      app_.TriggerQuickConnect();
    }
  });
}

void TrayManager::OnShowPreferences() {
  runAction([this, self = shared_from_this()] { app_.ShowMainWindow(); });
}

void TrayManager::OnQuit() {
  runAction([this, self = shared_from_this()] { app_.Quit(); });
}

std::string TrayManager::CurrentStatus() const {
  std::lock_guard lock(mu_);
  return currentStatus_;
}

bool TrayManager::IsConnected() const {
  std::lock_guard lock(mu_);
  return isConnected_;
}

bool TrayManager::IsAnimating() const {
  std::lock_guard lock(mu_);
  return animating_;
}

}  // namespace norvan::desktop
