// Console control events (Ctrl+C, Ctrl+Break, closing the console, log-off and shut-down)
// set an event that WaitFor waits on; returning TRUE from the handler keeps the process
// alive so that the command can end in order.
#include "daemon/stop_signals.h"

#include <windows.h>

#include <atomic>

namespace norvan::daemon {

namespace {
std::atomic<HANDLE> gStopEvent{nullptr};

BOOL WINAPI onConsoleControl(DWORD) {
  HANDLE ev = gStopEvent.load();
  if (ev == nullptr) return FALSE;
  SetEvent(ev);
  return TRUE;
}
}  // namespace

struct StopSignals::Impl {
  HANDLE event = nullptr;
};

StopSignals::StopSignals() : impl_(std::make_unique<Impl>()) {
  impl_->event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  gStopEvent.store(impl_->event);
  SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

StopSignals::~StopSignals() {
  SetConsoleCtrlHandler(onConsoleControl, FALSE);
  gStopEvent.store(nullptr);
  if (impl_->event != nullptr) CloseHandle(impl_->event);
}

bool StopSignals::WaitFor(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (impl_->event == nullptr) {
    Sleep(static_cast<DWORD>(ms));
    return false;
  }
  return WaitForSingleObject(impl_->event, static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
}

}  // namespace norvan::daemon
