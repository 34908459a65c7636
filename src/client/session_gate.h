// The door through which the control channel's handlers and callbacks of one tunnel session
// reach the client. Closing it refuses later entries and waits for the ones inside, so that
// the session's teardown never races a handler that is still building what it tears down.
//
// Threads: any. CloseAndWait called from inside the gate waits for the others only.
#pragma once

#include <condition_variable>
#include <mutex>

namespace norvan::client {

class SessionGate {
 public:
  // False once the gate is closed; otherwise the caller is inside until Leave.
  bool Enter();
  void Leave();
  void CloseAndWait();

  // Enters for the lifetime of the object.
  class Pass {
   public:
    explicit Pass(SessionGate& gate) : gate_(gate), entered_(gate.Enter()) {}
    ~Pass() {
      if (entered_) gate_.Leave();
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    explicit operator bool() const { return entered_; }

   private:
    SessionGate& gate_;
    bool entered_;
  };

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int inside_ = 0;
};

}  // namespace norvan::client
