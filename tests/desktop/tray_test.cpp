// The tray's state machine and animation on a fake clock.
#include <gtest/gtest.h>

#include "desktop/core/tray.h"
#include "desktop/fakes.h"

namespace norvan::desktop {
namespace {

using namespace std::chrono_literals;

// Keeps each call in order with its argument, repeats included, so a status or frame shown twice
// makes a comparison fail.
class RecordingView final : public TrayView {
 public:
  void Init(std::weak_ptr<TrayManager>) override { ++inits; }
  void SetTooltip(std::string_view text) override { tooltips.emplace_back(text); }
  void ShowFrame(int frame) override { frames.push_back(frame); }
  void ShowStatus(std::string_view status) override { statuses.emplace_back(status); }
  int inits = 0;
  std::vector<std::string> tooltips, statuses;
  std::vector<int> frames;
};

// Actions run inline, so their effects can be checked at once.
class RecordingActions final : public TrayActions {
 public:
  // Tests set window to false to put the tray in the state before a main window exists.
  bool HasWindow() const override { return window; }
  void RunTask(std::function<void()> fn) override { fn(); }
  void ToggleWindow() override { calls.push_back("toggle"); }
  void ShowMainWindow() override { calls.push_back("show"); }
  void StopTunnel() override { calls.push_back("stop"); }
  void TriggerQuickConnect() override { calls.push_back("quick-connect"); }
  void Quit() override { calls.push_back("quit"); }
  bool window = true;
  std::vector<std::string> calls;
};

// The tray is declared last because members are destroyed in reverse order: it goes before the
// scheduler, view and actions it was created with.
class TrayTest : public ::testing::Test {
 protected:
  FakeScheduler scheduler;
  RecordingView view;
  RecordingActions actions;
  std::shared_ptr<TrayManager> tray = TrayManager::Create(actions, &view, scheduler);
};

TEST_F(TrayTest, InitShowsDisconnected) {
  tray->Init();
  EXPECT_EQ(view.inits, 1);
  EXPECT_EQ(view.statuses, std::vector<std::string>{"Disconnected"});
  EXPECT_FALSE(tray->IsConnected());
  EXPECT_FALSE(tray->IsAnimating());
}

// A frame is due every 300 ms, the first one 300 ms after the status: nothing at 299 ms, then 0, 1
// and 2 at 300, 600 and 900 ms. The second "Registering" at 1000 ms starts over, giving 0, 1, 2
// and again 0 at 1300, 1600, 1900 and 2200 ms.
TEST_F(TrayTest, ConnectingStatesAnimateAndRestartFromTheFirstFrame) {
  tray->UpdateStatus("Registering");
  EXPECT_EQ(view.tooltips, std::vector<std::string>{"Norvan ZTNA Client - Registering..."});
  scheduler.Advance(299ms);
  EXPECT_TRUE(view.frames.empty());
  scheduler.Advance(1ms + 600ms);
  EXPECT_EQ(view.frames, (std::vector<int>{0, 1, 2}));
  scheduler.Advance(100ms);  // 1 s after the first word
  tray->UpdateStatus("Registering");
  scheduler.Advance(1200ms);
  EXPECT_EQ(view.frames, (std::vector<int>{0, 1, 2, 0, 1, 2, 0}));
  // One pending tick shows that the restart replaced the earlier timer; two timers would double
  // the frame rate.
  EXPECT_EQ(scheduler.Pending(), 1u);
}

TEST_F(TrayTest, ConnectedStopsTheAnimation) {
  tray->UpdateStatus("Connecting");
  scheduler.Advance(300ms);
  tray->UpdateStatus("Connected");
  EXPECT_TRUE(tray->IsConnected());
  EXPECT_FALSE(tray->IsAnimating());
  // The next tick has to be gone from the scheduler as well, so the 5 s that follow add no frame
  // to the one shown at 300 ms.
  EXPECT_EQ(scheduler.Pending(), 0u);
  scheduler.Advance(5s);
  EXPECT_EQ(view.frames, std::vector<int>{0});
  for (const char* word : {"Error", "Disconnected", "Registering"}) {
    tray->UpdateStatus(word);
    EXPECT_FALSE(tray->IsConnected()) << word;
  }
}

// The same menu entry starts a quick connect while the tray is not connected and stops the tunnel
// once it is.
TEST_F(TrayTest, ToggleConnectDependsOnTheState) {
  tray->UpdateStatus("Registering");
  tray->OnToggleConnect();
  tray->UpdateStatus("Connected");
  tray->OnToggleConnect();
  tray->OnLeftClick();
  tray->OnShowPreferences();
  tray->OnQuit();
  EXPECT_EQ(actions.calls, (std::vector<std::string>{"quick-connect", "stop", "toggle", "show", "quit"}));
}

TEST_F(TrayTest, ActionsBeforeTheWindowDoNothing) {
  actions.window = false;
  tray->OnToggleConnect();
  tray->OnLeftClick();
  tray->OnShowPreferences();
  tray->OnQuit();
  EXPECT_TRUE(actions.calls.empty());
}

// The tick set for 300 ms falls inside the 1 s advance, after the tray was released, so it must
// neither draw nor use the tray.
TEST_F(TrayTest, AFrameDueAfterTheTrayIsGoneIsDropped) {
  tray->UpdateStatus("Connecting");
  tray.reset();
  scheduler.Advance(1s);
  EXPECT_TRUE(view.frames.empty());
}

}  // namespace
}  // namespace norvan::desktop
