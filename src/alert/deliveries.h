#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"

namespace halvik {

// What the running alerts still owe their recipients: the recording and the
// e-mails of a group, a text e-mail, the Kelo audio alert, an upload. The
// orderly exit waits for them, bounded, and names what it had to cut short,
// so that a stop never drops a page's message without a word.
class Deliveries {
 public:
  // Says what is still owed, such as "tone set Tone1 (Engine 1): the MP3
  // e-mail to crew@example.org"; called when the exit reports, so it may
  // tell the state of that moment, from another thread than the worker's.
  using Describe = std::function<std::string()>;
  // The delivery is owed while the returned handle (or a copy) lives; a
  // worker keeps it in the job that delivers, so it ends with the job even
  // when the job fails or never starts.
  std::shared_ptr<void> owe(Describe describe);
  std::shared_ptr<void> owe(std::string what);

  // Waits until nothing is owed any more or `clock` reached `deadline`
  // (seconds since the epoch); true when nothing is owed. Wakes at once when
  // a delivery ends and looks at the clock at least every 100 ms of real time.
  bool wait_until(Clock& clock, double deadline) const;
  // What is owed now, in the order it was taken on.
  std::vector<std::string> owed() const;

 private:
  struct State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    uint64_t next = 0;
    std::map<uint64_t, Describe> owed;
  };
  // Handles hold the state, so a handle may outlive this object.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace halvik
