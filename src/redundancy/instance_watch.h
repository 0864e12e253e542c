#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "notify/mail.h"
#include "redundancy/redundancy_state.h"

namespace halvik {

// One run of the instance watch: reads the instance tracking file from the
// redundancy server (FTP or SFTP), renews this station's heartbeat line,
// reports every other station silent for more than redundant_down_alert_time
// once by e-mail to redundant_admin_email (and marks its line), reports this
// station back up when its own line carries the mark, and writes the file
// back; the e-mails go out with the mail settings of `context`. A line whose time is no number is
// dropped with a log line naming it. Every failure is logged and ends the run with the file as it
// was. Never throws.
void redundant_HVK_check(const MailContext& context, const RedundancyState& state);

// Starts runs in detached workers, never two at once: a start while the
// previous run still works is skipped with a log line.
class InstanceWatch {
 public:
  explicit InstanceWatch(std::function<void()> run);
  // Starts a run unless one is working; true when it started one.
  bool start();
  bool running() const { return shared_->running.load(); }

 private:
  struct Shared {
    std::atomic<bool> running{false};
  };
  std::function<void()> run_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace halvik
