#include "app_lib/companion_core/desktop_semantic_registry.hpp"

#include <algorithm>

namespace app_lib::companion_core::desktop_semantic_registry {

bool same_window_record(const IdentityRecord& a, const IdentityRecord& b) {
  if (a.no_compare || b.no_compare) return false;
  return a.role == b.role && a.first_text == b.first_text && a.second_text == b.second_text && a.secure == b.secure;
}

SemanticSnapshotRegistry& SemanticSnapshotRegistry::global() {
  static SemanticSnapshotRegistry registry(base::async::real_clock());
  return registry;
}

void SemanticSnapshotRegistry::begin_desktop_mutation() {
  std::lock_guard lock(mutex_);
  ++marks_.generation;
  ++marks_.in_flight;
}

void SemanticSnapshotRegistry::end_desktop_mutation() {
  std::lock_guard lock(mutex_);
  if (marks_.in_flight > 0) --marks_.in_flight;
  ++marks_.generation;
}

SemanticSnapshotRegistry::MutationMarks SemanticSnapshotRegistry::mutation_marks() const {
  std::lock_guard lock(mutex_);
  return marks_;
}

void begin_desktop_mutation() { SemanticSnapshotRegistry::global().begin_desktop_mutation(); }
void end_desktop_mutation() { SemanticSnapshotRegistry::global().end_desktop_mutation(); }

void SemanticSnapshotRegistry::remove_locked(const std::string& id) {
  entries_.erase(id);
  std::erase(live_, id);
}

void SemanticSnapshotRegistry::prune_locked(base::async::Clock::TimePoint now) {
  std::vector<std::string> gone;
  for (const auto& id : live_) {
    auto it = entries_.find(id);
    if (it == entries_.end()) continue;
    const auto age = now > it->second.admitted_at ? now - it->second.admitted_at : base::async::Clock::Duration::zero();
    if (age > kLifetime) gone.push_back(id);
  }
  for (const auto& id : gone) {
    remove_locked(id);
    expired_.push_back(id);
    while (expired_.size() > kCapacity) expired_.erase(expired_.begin());
  }
  std::erase_if(entries_, [&](const auto& e) { return std::ranges::find(live_, e.first) == live_.end(); });
}

void SemanticSnapshotRegistry::prune_expired() {
  std::lock_guard lock(mutex_);
  prune_locked(clock_.now());
}

std::size_t SemanticSnapshotRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool SemanticSnapshotRegistry::supersedes(const Entry& entry, const Admission& admission, ReadPurpose purpose) const {
  if (!entry.owner.matches(admission.owner) || entry.window_id != admission.window_id) return false;
  using P = ReadPurpose;
  switch (entry.purpose) {
    case P::tree:
      if (purpose == P::tree) return true;
      if (purpose == P::evidence) return entry.pid != admission.pid || !same_window_record(entry.window, admission.window);
      return false;
    case P::evidence: return purpose != P::lookup;
    case P::lookup: return purpose == P::lookup;
  }
  return false;
}

std::expected<AdmissionOutcome, std::string> SemanticSnapshotRegistry::admit_snapshot(Admission admission,
                                                                                     ReadPurpose purpose) {
  std::lock_guard lock(mutex_);
  const auto now = clock_.now();
  prune_locked(now);
  for (auto& [id, entry] : entries_) {
    if (entry.owner.matches(admission.owner) && entry.window_id == admission.window_id) entry.admitted_at = now;
  }
  std::vector<std::string> superseded, candidates;
  for (const auto& [id, entry] : entries_) {
    if (!supersedes(entry, admission, purpose)) continue;
    superseded.push_back(id);
    if (entry.purpose == purpose) candidates.push_back(id);
  }
  if (candidates.size() == 1) {
    auto& kept = entries_.at(candidates[0]);
    if (kept.content_key == admission.content_key && kept.element_ids.size() == admission.elements.size()) {
      kept.admitted_at = now;
      kept.window = std::move(admission.window);
      kept.pid = admission.pid;
      kept.elements.clear();
      for (std::size_t i = 0; i < admission.elements.size(); ++i) {
        auto record = std::move(admission.elements[i]);
        record.element_id = kept.element_ids[i];
        kept.elements.emplace(record.element_id, std::move(record));
      }
      std::uint32_t reported = kept.unchanged_count;
      if (purpose == ReadPurpose::tree && admission.allow_unchanged) {
        reported = kept.unchanged_count + 1;
        kept.unchanged_count = reported < 2 ? reported : 0;
      }
      const std::string kept_id = candidates[0];
      std::erase(live_, kept_id);
      live_.push_back(kept_id);
      for (const auto& id : superseded) {
        if (id != kept_id) remove_locked(id);
      }
      const auto& entry = entries_.at(kept_id);
      return AdmissionOutcome{Refreshed{kept_id, entry.element_ids, reported}};
    }
  }
  for (const auto& id : superseded) remove_locked(id);
  std::erase(live_, admission.snapshot_id);
  live_.push_back(admission.snapshot_id);
  Entry entry;
  entry.window = std::move(admission.window);
  entry.owner = std::move(admission.owner);
  entry.window_id = std::move(admission.window_id);
  entry.content_key = std::move(admission.content_key);
  entry.admitted_at = now;
  entry.pid = admission.pid;
  entry.unchanged_count = admission.allow_unchanged ? 0 : 1;
  entry.purpose = purpose;
  for (auto& record : admission.elements) {
    entry.element_ids.push_back(record.element_id);
    auto id = record.element_id;
    entry.elements.insert_or_assign(std::move(id), std::move(record));
  }
  entries_.insert_or_assign(admission.snapshot_id, std::move(entry));
  while (live_.size() > kCapacity) {
    entries_.erase(live_.front());
    live_.erase(live_.begin());
  }
  return AdmissionOutcome{};
}

std::expected<ResolvedTarget, std::string> SemanticSnapshotRegistry::check_snapshot(const std::string& snapshot_id,
                                                                                   const std::string& element_id,
                                                                                   const Owner& owner) {
  std::lock_guard lock(mutex_);
  const auto now = clock_.now();
  prune_locked(now);
  const bool expired = std::ranges::find(expired_, snapshot_id) != expired_.end();
  auto it = entries_.find(snapshot_id);
  if (it == entries_.end()) {
    if (expired) {
      return std::unexpected("semantic snapshot is stale: it expired after " + std::to_string(kLifetime.count()) +
                             "s; call desktop_interact look:{what:'tree'} again");
    }
    return std::unexpected(std::string(
        "semantic snapshot is stale: it was replaced by a later read of the same window, or its execution has ended; "
        "call desktop_interact look:{what:'tree'} again"));
  }
  auto& entry = it->second;
  if (!entry.owner.matches(owner)) return std::unexpected(std::string("semantic snapshot belongs to another execution"));
  auto element = entry.elements.find(element_id);
  if (element == entry.elements.end()) {
    return std::unexpected(std::string("element_id is not part of this semantic snapshot"));
  }
  entry.admitted_at = now;
  std::erase(live_, snapshot_id);
  live_.push_back(snapshot_id);
  return ResolvedTarget{snapshot_id,     element_id, entry.window_id, entry.pid, entry.window, element->second.identity,
                        element->second.path, element->second.label};
}

}  // namespace app_lib::companion_core::desktop_semantic_registry
