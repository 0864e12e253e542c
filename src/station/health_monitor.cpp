/*
 * Reads the health settings and judges the station's health conditions. HealthMonitor keeps the
 * set of active conditions, keyed by condition and tone set. on_block and on_input come from the
 * main loop and on_page from the alert workers; each turns its evidence into a begin or a clear
 * through set(). set() queues a HealthChange only when the state really flips, and take_changes
 * hands the queue out. tick handles the conditions that depend on time alone and forgets old pages
 * and judged windows. One mutex guards all of it.
 */
#include "station/health_monitor.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "base/local_time.h"
#include "base/text.h"

namespace halvik {

namespace {

constexpr double kMinute = 60;
constexpr double kDay = 86400;
// Pages and judged windows older than this are forgotten: a window looks
// back one week at most.
constexpr double kRemember = 8 * kDay;

// The index is the weekday number, 0 for Sunday; latest_window_start compares it directly with
// LocalTime::weekday.
constexpr std::array<std::string_view, 7> kWeekdays = {"sun", "mon", "tue", "wed",
                                                       "thu", "fri", "sat"};

// %g drops trailing zeros: 5 prints as 5 and 0.5 as 0.5.
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string two_digits(int value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d", value);
  return text;
}

// The start (epoch) of the latest occurrence of `window` that began at or
// before `now`, in local time.
double latest_window_start(const TestPageWindow& window, double now) {
  // Eight days (back 0 to 7) are needed because today's occurrence may still lie ahead. A
  // Wednesday 19:00 window checked on Wednesday at 18:00 is rejected at back = 0 and found at back
  // = 7.
  for (int back = 0; back <= 7; ++back) {
    LocalTime day = local_time(now - back * kDay);
    if (day.weekday != window.weekday) continue;
    day.hour = window.hour;
    day.minute = window.minute;
    day.second = 0;
    day.microsecond = 0;
    // The start is built from the local date with the window's hour and minute, then converted to
    // epoch seconds.
    const double start = epoch_from_local(day);
    if (start <= now) return start;
  }
  return now - 7 * kDay;  // not reached: one of eight days matches
}

std::string window_text(const TestPageWindow& window) {
  // Capitalises only the first letter: "wed" becomes "Wed", giving text such as "Wed 19:00 for 15
  // minutes".
  std::string weekday(kWeekdays[static_cast<size_t>(window.weekday)]);
  weekday[0] = static_cast<char>(weekday[0] - 'a' + 'A');
  return weekday + " " + two_digits(window.hour) + ":" + two_digits(window.minute) + " for " +
         number(window.minutes) + " minutes";
}

}  // namespace

std::string_view condition_id(HealthCondition condition) {
  switch (condition) {
    case HealthCondition::stuck_audio:
      return "stuck_audio";
    case HealthCondition::clipping:
      return "clipping";
    case HealthCondition::input_lost:
      return "input_lost";
    case HealthCondition::no_pages:
      return "no_pages";
    case HealthCondition::test_page_missed:
      return "test_page_missed";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

std::string_view condition_words(HealthCondition condition) {
  switch (condition) {
    case HealthCondition::stuck_audio:
      return "stuck audio";
    case HealthCondition::clipping:
      return "clipping";
    case HealthCondition::input_lost:
      return "input lost";
    case HealthCondition::no_pages:
      return "no pages";
    case HealthCondition::test_page_missed:
      return "test page missed";
  }
  return "unknown";
}

TestPagesRead parse_test_pages(std::string_view text) {
  TestPagesRead read;
  // Each ';'-separated item is split on white space by hand; a run of white space counts as one
  // separator.
  for (const std::string_view item : list_items(text, ';')) {
    std::vector<std::string_view> words;
    for (size_t at = 0; at < item.size();) {
      while (at < item.size() && is_white_space(item[at])) ++at;
      size_t end = at;
      while (end < item.size() && !is_white_space(item[end])) ++end;
      if (end > at) words.push_back(item.substr(at, end - at));
      at = end;
    }
    const std::string quoted = "\"" + std::string(item) + "\"";
    // The first bad item ends parsing: problem is set, windows are cleared, and no later item is
    // read.
    if (words.size() != 4) {
      read.problem = "test_pages: " + quoted + " is not \"<tone set> <weekday> <HH:MM> <minutes>\"";
      read.windows.clear();
      return read;
    }
    TestPageWindow window;
    window.tone_set = std::string(words[0]);
    const auto day = std::find(kWeekdays.begin(), kWeekdays.end(), lowercase(words[1]));
    int hour = -1, minute = -1;
    char end = 0;
    double minutes = 0;
    const std::string time(words[2]), length(words[3]);
    // The match must give exactly two numbers (a trailing character would make it three) and the
    // text must be five characters long. So "19:00" passes, while "9:00", "19:00x" and "24:00"
    // fail.
    const bool time_ok = std::sscanf(time.c_str(), "%2d:%2d%c", &hour, &minute, &end) == 2 &&
                         time.size() == 5 && hour >= 0 && hour < 24 && minute >= 0 && minute < 60;
    // The length must be a number with nothing after it, above 0 and at most one week (10080).
    // "15" passes; "15m" and "0" fail.
    const bool length_ok = std::sscanf(length.c_str(), "%lf%c", &minutes, &end) == 1 &&
                           minutes > 0 && minutes <= 7 * 24 * 60;
    // When several checks fail, the first in the order weekday, time, length names the problem.
    if (day == kWeekdays.end())
      read.problem = "test_pages: " + quoted + ": \"" + std::string(words[1]) +
                     "\" is not a weekday (Sun, Mon, Tue, Wed, Thu, Fri, Sat)";
    else if (!time_ok)
      read.problem = "test_pages: " + quoted + ": \"" + time + "\" is not a time HH:MM";
    else if (!length_ok)
      read.problem = "test_pages: " + quoted + ": \"" + length + "\" is not a number of minutes";
    if (!read.problem.empty()) {
      read.windows.clear();
      return read;
    }
    // The weekday is its index in kWeekdays, 0 for "sun".
    window.weekday = static_cast<int>(day - kWeekdays.begin());
    window.hour = hour;
    window.minute = minute;
    window.minutes = minutes;
    read.windows.push_back(std::move(window));
  }
  return read;
}

// An unreadable test_pages leaves settings.test_pages empty while the other values are copied as
// they are; problem is written only when a pointer is given.
HealthSettings health_settings(const Config& config, std::string* problem) {
  HealthSettings settings;
  settings.stuck_audio_minutes = config.stuck_audio_minutes;
  settings.clipping_percent = config.clipping_percent;
  settings.input_lost_seconds = config.input_lost_seconds;
  settings.quiet_days = config.quiet_days;
  TestPagesRead read = parse_test_pages(config.test_pages);
  settings.test_pages = std::move(read.windows);
  if (problem) *problem = std::move(read.problem);
  return settings;
}

// With level being the block's largest magnitude, any block holding 32767 or -32768 has a level of
// at least 32767, so skipping lower levels misses no full-scale sample.
size_t full_scale_samples(std::span<const int16_t> block, long long level) {
  if (level < INT16_MAX) return 0;
  return static_cast<size_t>(std::count_if(
      block.begin(), block.end(), [](int16_t s) { return s == INT16_MAX || s == INT16_MIN; }));
}

HealthMonitor::HealthMonitor(double start, std::string receiver)
    : start_(start), receiver_(std::move(receiver)) {}

// The returned pointer points into changes_ and stays valid only until the next push_back or
// take_changes; callers append to its text at once, under the same lock.
HealthChange* HealthMonitor::set(HealthCondition condition, bool on, double now,
                                 const std::string& tone_set) {
  // The usual case, every block of a healthy station: nothing to clear.
  if (!on && active_.empty()) return nullptr;
  const Key key{condition, tone_set};
  // A begin while already active, or a clear while inactive, returns null; this is what makes each
  // condition reported once when it starts and once when it ends.
  if (on == active_.contains(key)) return nullptr;
  if (on)
    active_.insert(key);
  else
    active_.erase(key);
  HealthChange change{condition, on, tone_set, now, std::string(condition_words(condition)),
                      receiver_};
  // Gives, for example, "clipping on receiver Scanner", or "clipping on receiver Scanner cleared"
  // for a clear.
  if (!receiver_.empty()) change.text += " on receiver " + receiver_;
  change.text += on ? "" : " cleared";
  changes_.push_back(std::move(change));
  return &changes_.back();
}

std::vector<HealthChange> HealthMonitor::take_changes() {
  // Swaps in an empty vector, so each change is handed out exactly once.
  MutexLock hold(mutex_);
  return std::exchange(changes_, {});
}

void HealthMonitor::drop_disabled(const HealthSettings& settings, double now) {
  // Skipping when nothing is active keeps the common healthy block cheap.
  if (active_.empty()) return;
  if (settings.stuck_audio_minutes <= 0) set(HealthCondition::stuck_audio, false, now);
  if (settings.clipping_percent <= 0) set(HealthCondition::clipping, false, now);
  if (settings.input_lost_seconds <= 0) set(HealthCondition::input_lost, false, now);
  if (settings.quiet_days <= 0) set(HealthCondition::no_pages, false, now);
}

void HealthMonitor::on_block(const HealthSettings& settings, double now, bool loud,
                             size_t full_scale, size_t samples) {
  MutexLock hold(mutex_);
  drop_disabled(settings, now);

  // Any quiet block ends the loud run. With the default 5 minutes, a run that started at 100 s
  // begins stuck_audio at the first loud block at or after 400 s.
  if (!loud) {
    loud_since_.reset();
    set(HealthCondition::stuck_audio, false, now);
  } else {
    if (!loud_since_) loud_since_ = now;
    if (settings.stuck_audio_minutes > 0 &&
        now - *loud_since_ >= settings.stuck_audio_minutes * kMinute) {
      if (HealthChange* change = set(HealthCondition::stuck_audio, true, now))
        change->text += ": the input has stayed above audio_threshold for " +
                        number(settings.stuck_audio_minutes) + " minutes";
    }
  }

  // Counts accumulate from the first block after a reset until at least a minute has passed. For
  // example, 1200 of 96000 samples gives 1.25 %, above the default 1 %, so clipping begins; a
  // minute at or below the threshold clears it.
  if (clip_samples_ == 0) clip_window_start_ = now;
  clip_full_scale_ += full_scale;
  clip_samples_ += samples;
  if (now - clip_window_start_ >= kMinute) {
    const double percent = 100.0 * static_cast<double>(clip_full_scale_) /
                           static_cast<double>(std::max<size_t>(clip_samples_, 1));
    if (settings.clipping_percent > 0) {
      HealthChange* change =
          set(HealthCondition::clipping, percent > settings.clipping_percent, now);
      if (change && change->begins)
        change->text +=
            ": " + number(percent) + " % of the samples were at full scale over the last minute";
    }
    // Counts reset after each judged minute even while clipping is turned off, so turning it on
    // starts from a fresh minute.
    clip_full_scale_ = clip_samples_ = 0;
  }
}

void HealthMonitor::on_input(const HealthSettings& settings, double now, bool present) {
  MutexLock hold(mutex_);
  drop_disabled(settings, now);
  if (present) {
    lost_since_.reset();
    set(HealthCondition::input_lost, false, now);
  } else if (!lost_since_) {
    lost_since_ = now;
    // A loss breaks a run of loud blocks and the minute of clipping counts.
    loud_since_.reset();
    clip_full_scale_ = clip_samples_ = 0;
  }
}

void HealthMonitor::on_page(const std::string& tone_set, double epoch) {
  MutexLock hold(mutex_);
  // Keeps the latest time even when pages are reported out of order; value_or(epoch) makes the
  // first page its own maximum.
  last_page_ = std::max(last_page_.value_or(epoch), epoch);
  recent_pages_[tone_set].push_back(epoch);
  set(HealthCondition::no_pages, false, epoch);
  set(HealthCondition::test_page_missed, false, epoch, tone_set);
}

void HealthMonitor::tick(const HealthSettings& settings, double now) {
  MutexLock hold(mutex_);
  drop_disabled(settings, now);
  // A tone set no window watches any more has no missed test page.
  for (const Key& key : std::set<Key>(active_)) {
    if (key.first != HealthCondition::test_page_missed) continue;
    const bool still_watched =
        std::any_of(settings.test_pages.begin(), settings.test_pages.end(),
                    [&](const TestPageWindow& w) { return w.tone_set == key.second; });
    if (!still_watched) set(key.first, false, now, key.second);
  }

  // Lost at 100 s with 30 s allowed: input_lost begins at the first tick at or after 130 s.
  if (lost_since_ && settings.input_lost_seconds > 0 &&
      now - *lost_since_ >= settings.input_lost_seconds) {
    if (HealthChange* change = set(HealthCondition::input_lost, true, now))
      change->text += ": no sound input for " + number(settings.input_lost_seconds) + " seconds";
  }

  if (settings.quiet_days > 0) {
    // Before the first page, the quiet period counts from start_.
    const double since = last_page_.value_or(start_);
    if (now - since >= settings.quiet_days * kDay) {
      if (HealthChange* change = set(HealthCondition::no_pages, true, now))
        change->text += ": none recognised for " + number(settings.quiet_days) + " days";
    }
  }

  for (const TestPageWindow& window : settings.test_pages) {
    // A Wed 19:00 window of 15 minutes is judged at the first tick after 19:15, provided the
    // station started by 19:00; pages from 19:00 to 19:15, both ends included, count.
    const double start = latest_window_start(window, now);
    const double end = start + window.minutes * kMinute;
    // A window is judged once it is over, and only when the station listened
    // through all of it.
    if (now < end || start < start_ || judged_.contains({window.tone_set, start})) continue;
    // Marked judged before the pages are checked, so each occurrence is judged once whether its
    // page came or not.
    judged_.insert({window.tone_set, start});
    const auto pages = recent_pages_.find(window.tone_set);
    const bool came = pages != recent_pages_.end() &&
                      std::any_of(pages->second.begin(), pages->second.end(),
                                  [&](double t) { return t >= start && t <= end; });
    if (came) continue;
    if (HealthChange* change = set(HealthCondition::test_page_missed, true, now, window.tone_set))
      change->text += ": no page of " + window.tone_set + " in its window " + window_text(window);
  }

  // Forget what no window looks at any more.
  for (auto& [tone_set, times] : recent_pages_)
    std::erase_if(times, [&](double t) { return now - t > kRemember; });
  std::erase_if(judged_, [&](const auto& judged) { return now - judged.second > kRemember; });
}

std::vector<std::pair<HealthCondition, std::string>> HealthMonitor::active() const {
  MutexLock hold(mutex_);
  // Copied in the set's order: by condition, then by tone set.
  return {active_.begin(), active_.end()};
}

std::optional<double> HealthMonitor::last_page() const {
  MutexLock hold(mutex_);
  return last_page_;
}

}  // namespace halvik
