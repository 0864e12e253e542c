#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/config.h"
#include "base/thread_safety.h"

namespace halvik {

// What can be wrong with a station that still runs: it can no longer hear,
// or it hears what it should not.
enum class HealthCondition {
  stuck_audio,       // the input stays loud without a break (open squelch, stuck carrier)
  clipping,          // too many samples at full scale over a minute
  input_lost,        // the sound input is gone for longer than allowed
  no_pages,          // no page recognised for days
  test_page_missed,  // a weekly test page did not come in its window
};

// "stuck_audio", ...: the `condition` of the health event's JSON and the
// metric's label.
std::string_view condition_id(HealthCondition condition);
// "stuck audio", "clipping", "input lost", "no pages", "test page missed":
// the condition in words, for the notices.
std::string_view condition_words(HealthCondition condition);

// A weekly window in which a test page of a tone set is expected.
struct TestPageWindow {
  std::string tone_set;  // section name
  int weekday = 0;       // 0 = Sunday
  int hour = 0, minute = 0;
  double minutes = 0;  // the window's length

  friend bool operator==(const TestPageWindow&, const TestPageWindow&) = default;
};

// Reads `test_pages`: windows "<tone set> <weekday> <HH:MM> <minutes>"
// separated by ';' ("Tone3 Wed 19:00 15; Tone4 Sat 12:00 30"), weekdays as
// their English three-letter names in any case. Empty gives none. A window
// that cannot be read makes the whole value refused: the text says which
// and why.
struct TestPagesRead {
  std::vector<TestPageWindow> windows;
  std::string problem;  // "" when every window was read
};
TestPagesRead parse_test_pages(std::string_view text);

// The health settings of config.cfg; a value of 0 turns its condition off.
struct HealthSettings {
  double stuck_audio_minutes = 5;
  double clipping_percent = 1;
  double input_lost_seconds = 30;
  double quiet_days = 0;
  std::vector<TestPageWindow> test_pages;
};

// The health settings of `config`; `test_pages` that cannot be read watch
// no window, and `problem` says why ("" when nothing is wrong).
HealthSettings health_settings(const Config& config, std::string* problem = nullptr);

// How many samples of `block` are at full scale (either end of 16 bits);
// `level` is the block's (its largest magnitude), so most blocks, which
// never reach full scale, cost nothing.
size_t full_scale_samples(std::span<const int16_t> block, long long level);

// One condition that began or cleared.
struct HealthChange {
  HealthCondition condition = HealthCondition::stuck_audio;
  bool begins = true;    // false: it cleared
  std::string tone_set;  // the test page's tone set; "" for the others
  double time = 0;       // epoch seconds
  std::string text;      // one line naming the condition in words, for notices
  std::string receiver;  // the receiver whose input it is; "" for the station's
};

// Watches the detection input and the pages for the health conditions and
// tells each one once when it begins and once when it clears (never a
// stream): the changes wait in the monitor until take_changes() hands them
// to whoever tells the operator. Thread-safe: blocks and the input's state
// come from the main loop, pages from the alert workers. Time is the station
// clock's, handed in, so tests drive it.
class HealthMonitor {
 public:
  // `start`: when the station started listening (no_pages counts from there
  // until the first page).
  // `receiver`: the receiver of receivers.cfg whose input it watches, named
  // in its changes; empty for the station's.
  explicit HealthMonitor(double start, std::string receiver = "");
  const std::string& receiver() const { return receiver_; }

  // One block of the detection input read at `now`: `loud` when its level is
  // above the threshold; `full_scale` of its `samples` were at full scale.
  // `settings.test_pages` is not looked at (see tick).
  void on_block(const HealthSettings& settings, double now, bool loud, size_t full_scale,
                size_t samples) EXCLUDES(mutex_);
  // The sound input was lost (false) or came back (true) at `now`.
  void on_input(const HealthSettings& settings, double now, bool present) EXCLUDES(mutex_);
  // A page of `tone_set` was recognised at `epoch`.
  void on_page(const std::string& tone_set, double epoch) EXCLUDES(mutex_);
  // The conditions that depend on time alone (input lost long enough, no
  // pages for days, a test page window that ended without its page); called
  // by the main loop every few seconds.
  void tick(const HealthSettings& settings, double now) EXCLUDES(mutex_);

  // The changes since the last call, oldest first.
  std::vector<HealthChange> take_changes() EXCLUDES(mutex_);

  // The conditions in force, with the test pages' tone sets.
  std::vector<std::pair<HealthCondition, std::string>> active() const EXCLUDES(mutex_);
  // The last page recognised (epoch), if any.
  std::optional<double> last_page() const EXCLUDES(mutex_);

 private:
  using Key = std::pair<HealthCondition, std::string>;
  // Records the change when it is one (begins while not active, clears
  // while active); returns it, so the caller can add to its text.
  HealthChange* set(HealthCondition condition, bool on, double now,
                    const std::string& tone_set = "") REQUIRES(mutex_);
  // Clears every condition whose setting is now 0 (the test pages' in tick,
  // the only call that is handed the windows).
  void drop_disabled(const HealthSettings& settings, double now) REQUIRES(mutex_);

  mutable Mutex mutex_;
  const double start_;
  const std::string receiver_;
  std::set<Key> active_ GUARDED_BY(mutex_);
  std::vector<HealthChange> changes_ GUARDED_BY(mutex_);

  // Stuck audio: when the current run of loud blocks began.
  std::optional<double> loud_since_ GUARDED_BY(mutex_);
  // Clipping: the current minute's counts.
  double clip_window_start_ GUARDED_BY(mutex_) = 0;
  size_t clip_full_scale_ GUARDED_BY(mutex_) = 0;
  size_t clip_samples_ GUARDED_BY(mutex_) = 0;
  // Input lost: since when.
  std::optional<double> lost_since_ GUARDED_BY(mutex_);
  // Pages: the last one, and each tone set's pages of the last eight days
  // (the test page windows look back a week).
  std::optional<double> last_page_ GUARDED_BY(mutex_);
  std::map<std::string, std::vector<double>, std::less<>> recent_pages_ GUARDED_BY(mutex_);
  // Test page windows already judged, by tone set and start.
  std::set<std::pair<std::string, double>> judged_ GUARDED_BY(mutex_);
};

}  // namespace halvik
