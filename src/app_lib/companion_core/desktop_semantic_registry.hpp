#pragma once
// The process-wide table of semantic snapshots that later actions address by snapshot_id and
// element_id: a snapshot lives 90 s after its admission or last use, at most 16 are kept
// (the least recently admitted or used one is evicted), the last 16 expired ids are remembered so
// a check can say why an id is gone, and a later read of the same window replaces the earlier one
// or, with the same content, refreshes it in place (keeping its ids, so an unchanged window can be
// answered briefly).
//
// Threads: every operation may be called from any thread; one mutex guards the whole table and
// is held from start to end of an operation (no waiting and no accessibility call under it).
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app_lib/companion_core/desktop_actions/ui_lookup_params.hpp"
#include "base/async/clock.hpp"

namespace app_lib::companion_core::desktop_semantic_registry {

using desktop_actions::ReadPurpose;

// The comparable description of an element or of a window's root element.
struct IdentityRecord {
  std::optional<std::array<double, 4>> bounds;  // x, y, width, height
  std::string role;
  std::vector<std::string> actions;  // sorted
  std::optional<std::string> first_text;  // the automation id
  std::optional<std::string> class_name;
  std::optional<std::string> second_text;  // the value clipped to 240 characters; none for secrets
  std::optional<std::string> title, description;
  bool secure = false;
  bool no_compare = false;
  std::optional<bool> enabled;
  friend bool operator==(const IdentityRecord&, const IdentityRecord&) = default;
};

// Same window: neither marked no-compare, equal roles, equal identifying texts, equal secure flags.
bool same_window_record(const IdentityRecord& a, const IdentityRecord& b);

struct Owner {
  std::string execution_id;
  std::optional<std::string> cli_session_id;
  bool matches(const Owner& other) const {
    return execution_id == other.execution_id && cli_session_id == other.cli_session_id;
  }
};

struct ElementRecord {
  IdentityRecord identity;
  std::string element_id;
  std::vector<std::uint64_t> path;
  std::optional<std::string> label;
};

struct Admission {
  std::string snapshot_id;
  IdentityRecord window;
  Owner owner;
  std::string window_id;
  std::string content_key;
  std::vector<ElementRecord> elements;
  std::uint32_t pid = 0;
  bool allow_unchanged = false;
};

struct Admitted {};
struct Refreshed {
  std::string snapshot_id;
  std::vector<std::string> element_ids;
  std::uint32_t unchanged_count = 0;
};
struct AdmissionOutcome {
  std::optional<Refreshed> refreshed;  // none: admitted under the new id
};

struct ResolvedTarget {
  std::string snapshot_id;
  std::string element_id;
  std::string window_id;
  std::uint32_t pid = 0;
  IdentityRecord window;
  IdentityRecord element;
  std::vector<std::uint64_t> path;
  std::optional<std::string> label;
};

inline constexpr std::chrono::seconds kLifetime{90};
inline constexpr std::size_t kCapacity = 16;

class SemanticSnapshotRegistry {
 public:
  explicit SemanticSnapshotRegistry(base::async::Clock& clock) : clock_(clock) {}
  // The process's registry (real clock).
  static SemanticSnapshotRegistry& global();

  std::expected<AdmissionOutcome, std::string> admit_snapshot(Admission admission, ReadPurpose purpose);
  std::expected<ResolvedTarget, std::string> check_snapshot(const std::string& snapshot_id, const std::string& element_id,
                                                           const Owner& owner);
  void prune_expired();
  std::size_t size() const;

  // The marks of mutating desktop actions: a mutation raises the generation when it starts and
  // again when it ends, and is counted in flight between the two, so a snapshot read before or
  // during one can be judged stale. The count never goes below zero.
  struct MutationMarks {
    std::uint64_t generation = 0;
    std::uint64_t in_flight = 0;
    friend bool operator==(const MutationMarks&, const MutationMarks&) = default;
  };
  void begin_desktop_mutation();
  void end_desktop_mutation();
  MutationMarks mutation_marks() const;

 private:
  struct Entry {
    IdentityRecord window;
    Owner owner;
    std::string window_id;
    std::string content_key;
    std::vector<std::string> element_ids;
    base::async::Clock::TimePoint admitted_at;
    std::map<std::string, ElementRecord> elements;
    std::uint32_t pid = 0;
    std::uint32_t unchanged_count = 0;
    ReadPurpose purpose = ReadPurpose::tree;
  };
  void prune_locked(base::async::Clock::TimePoint now);
  bool supersedes(const Entry& entry, const Admission& admission, ReadPurpose purpose) const;
  void remove_locked(const std::string& id);

  base::async::Clock& clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::vector<std::string> live_;     // oldest first
  std::vector<std::string> expired_;  // oldest first
  MutationMarks marks_;
};

// The process registry's marks.
void begin_desktop_mutation();
void end_desktop_mutation();

}  // namespace app_lib::companion_core::desktop_semantic_registry
