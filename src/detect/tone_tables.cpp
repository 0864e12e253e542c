/*
 * Builds one fixed unit of tone tables and flips per-set suppression flags on it afterwards. build
 * fills the name index, full patterns and suppressed patterns in file order, so index i means the
 * same set in every vector, and it moves the sets in only after their patterns are computed.
 */
#include "detect/tone_tables.h"

#include <set>
#include <stdexcept>

namespace halvik {

std::shared_ptr<const ToneTables> ToneTables::build(std::vector<ToneSet> sets) {
  std::shared_ptr<ToneTables> t(new ToneTables());
  t->full_.reserve(sets.size());
  t->suppressed_.reserve(sets.size());
  for (size_t i = 0; i < sets.size(); ++i) {
    // A duplicate name, or a PatternError from full_pattern, aborts the build before any unit
    // exists; the `halvik::` prefix avoids the member full_pattern.
    if (!t->index_.emplace(sets[i].name, i).second)
      throw std::invalid_argument("tone set " + sets[i].name + " given twice");
    t->full_.push_back(halvik::full_pattern(sets[i]));
    t->suppressed_.push_back(suppressed_pattern(t->full_.back()));
  }
  t->active_suppressed_ = std::make_unique<std::atomic<bool>[]>(sets.size());
  // Every set starts with its full pattern active.
  for (size_t i = 0; i < sets.size(); ++i) t->active_suppressed_[i].store(false);
  t->sets_ = std::move(sets);
  return t;
}

std::shared_ptr<const ToneTables> ToneTables::empty() {
  return build({});
}

std::optional<size_t> ToneTables::index_of(std::string_view name) const {
  auto it = index_.find(name);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

bool ToneTables::suppress(std::string_view name) const {
  auto index = index_of(name);
  if (!index) return false;
  // Release pairs with the acquire load in suppressed(), so readers see the flag whole.
  active_suppressed_[*index].store(true, std::memory_order_release);
  return true;
}

bool ToneTables::restore(std::string_view name) const {
  auto index = index_of(name);
  if (!index) return false;
  active_suppressed_[*index].store(false, std::memory_order_release);
  return true;
}

bool ToneTables::has_duplicate_descriptions() const {
  std::set<std::string_view> seen;
  // The views point into sets_, which outlives `seen`.
  for (const auto& s : sets_)
    if (!seen.insert(s.description).second) return true;
  return false;
}

}  // namespace halvik
