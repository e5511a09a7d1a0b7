#pragma once
// The in-flight set: the journal keys of the closes that a task is driving right now, so that
// one close is never driven by two tasks at once. One per companion run; nothing of it is stored.
//
// Thread contract: every call is safe from any thread. The set's mutex is held only for one
// insertion or one removal, never with another lock. A claim may be released on another thread
// than the one that took it.
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace app_lib::companion_core::exact_close {

class InFlightCloseClaim;

class InFlightSet {
 public:
  bool contains(const std::string& key) const;
  std::size_t size() const;
  // A copy of the keys held now.
  std::set<std::string> snapshot() const;

 private:
  friend class InFlightCloseClaim;
  friend std::optional<InFlightCloseClaim> claim_in_flight_close(const std::shared_ptr<InFlightSet>& set,
                                                                 std::string key);
  mutable std::mutex mutex_;
  std::set<std::string> keys_;
};

// Holds one key in the set; the key leaves the set when the claim is dropped, on every path.
class InFlightCloseClaim {
 public:
  InFlightCloseClaim(InFlightCloseClaim&& other) noexcept;
  InFlightCloseClaim& operator=(InFlightCloseClaim&& other) noexcept;
  InFlightCloseClaim(const InFlightCloseClaim&) = delete;
  InFlightCloseClaim& operator=(const InFlightCloseClaim&) = delete;
  ~InFlightCloseClaim();

  const std::string& key() const { return key_; }

 private:
  friend std::optional<InFlightCloseClaim> claim_in_flight_close(const std::shared_ptr<InFlightSet>& set,
                                                                 std::string key);
  InFlightCloseClaim(std::shared_ptr<InFlightSet> set, std::string key);
  void release() noexcept;
  std::shared_ptr<InFlightSet> set_;
  std::string key_;
};

// A claim on the key, or nothing when the key is already claimed (the set is then unchanged).
std::optional<InFlightCloseClaim> claim_in_flight_close(const std::shared_ptr<InFlightSet>& set, std::string key);

}  // namespace app_lib::companion_core::exact_close
