#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/settings_file.h"
#include "base/thread_safety.h"
#include "detect/tone_set.h"

namespace halvik {

// The tone tables: the result of one reload, put in force as a whole.
//
// Everything in a unit is fixed when it is built except which of its two
// patterns each tone set has active: the full pattern or the suppressed one.
// Both are built with the unit and never change, and the choice is one atomic
// flag per tone set, so replacing an active pattern is a single store and a
// reader sees either the old or the new pattern whole, never a mixture.
class ToneTables {
 public:
  // `sets` in file order; every set's full pattern must already have passed
  // full_pattern() (at most kHistoryLength entries). Section names are unique.
  static std::shared_ptr<const ToneTables> build(std::vector<ToneSet> sets);
  static std::shared_ptr<const ToneTables> empty();

  ToneTables(const ToneTables&) = delete;
  ToneTables& operator=(const ToneTables&) = delete;

  // The per-key tables, by tone set index (file order).
  const std::vector<ToneSet>& sets() const { return sets_; }
  size_t size() const { return sets_.size(); }
  const ToneSet& set(size_t index) const { return sets_.at(index); }

  // IndexDict: tone set name to tone set index.
  std::optional<size_t> index_of(std::string_view name) const;

  // ToneDictMaster: the full pattern of a tone set.
  std::span<const double> full_pattern(size_t index) const { return full_.at(index); }
  // ToneDictActive: the pattern the detector compares now.
  std::span<const double> active_pattern(size_t index) const {
    return suppressed(index) ? suppressed_.at(index) : full_.at(index);
  }
  bool suppressed(size_t index) const {
    return active_suppressed_[index].load(std::memory_order_acquire);
  }

  // Puts the suppressed pattern / the full pattern in place as the named tone
  // set's active pattern. False (and no change) when this unit lacks the name.
  bool suppress(std::string_view name) const;
  bool restore(std::string_view name) const;
  // Takes the set at `index` out of detection: true when it was in, false
  // when someone else took it out first.
  bool take_out(size_t index) const {
    return !active_suppressed_[index].exchange(true, std::memory_order_acq_rel);
  }

  // True when two tone sets have the same Description.
  bool has_duplicate_descriptions() const;

 private:
  ToneTables() = default;

  std::vector<ToneSet> sets_;
  std::map<std::string, size_t, std::less<>> index_;
  std::vector<Pattern> full_;
  std::vector<Pattern> suppressed_;
  // The only part of a unit that changes after it is put in force.
  std::unique_ptr<std::atomic<bool>[]> active_suppressed_;
};

// Holds the unit in force. Readers take the whole unit with current() and use
// it for as long as they need consistent tables (the detector: one block).
class ToneRegistry {
 public:
  ToneRegistry() : current_(ToneTables::empty()) {}

  std::shared_ptr<const ToneTables> current() const {
    MutexLock lock(mutex_);
    return current_;
  }
  // Puts a new unit in force; every tone set of it starts with its full pattern.
  void publish(std::shared_ptr<const ToneTables> tables) {
    MutexLock lock(mutex_);
    current_ = std::move(tables);
  }

  // Replace one active pattern in the unit in force, by tone set name; false
  // when that unit has no such tone set.
  bool suppress(std::string_view name) const { return current()->suppress(name); }
  bool restore(std::string_view name) const { return current()->restore(name); }

  // Runs one reload, `reload(previous_tone_file)`, with reloads serialised:
  // the comparison with the previous tone file, the wait for alerts and the
  // swap of one reload never interleave with another's. The previous tone
  // file is the parsed file of the last reload that completed or found
  // nothing changed (empty at start-up); `reload` may replace it.
  template <typename Reload>
  auto with_reload(Reload&& reload) EXCLUDES(reload_mutex_) {
    MutexLock lock(reload_mutex_);
    return reload(previous_tone_file_);
  }

 private:
  mutable Mutex mutex_;
  std::shared_ptr<const ToneTables> current_ GUARDED_BY(mutex_);
  Mutex reload_mutex_;
  SettingsFile previous_tone_file_ GUARDED_BY(reload_mutex_);
};

}  // namespace halvik
