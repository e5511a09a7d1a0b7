#include "app_lib/companion_core/exact_close/in_flight.hpp"

#include <utility>

namespace app_lib::companion_core::exact_close {

bool InFlightSet::contains(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return keys_.contains(key);
}

std::size_t InFlightSet::size() const {
  std::lock_guard lock(mutex_);
  return keys_.size();
}

InFlightCloseClaim::InFlightCloseClaim(std::shared_ptr<InFlightSet> set, std::string key)
    : set_(std::move(set)), key_(std::move(key)) {}

InFlightCloseClaim::InFlightCloseClaim(InFlightCloseClaim&& other) noexcept
    : set_(std::move(other.set_)), key_(std::move(other.key_)) {}

InFlightCloseClaim& InFlightCloseClaim::operator=(InFlightCloseClaim&& other) noexcept {
  if (this != &other) {
    release();
    set_ = std::move(other.set_);
    key_ = std::move(other.key_);
  }
  return *this;
}

InFlightCloseClaim::~InFlightCloseClaim() { release(); }

void InFlightCloseClaim::release() noexcept {
  if (!set_) return;
  {
    std::lock_guard lock(set_->mutex_);
    set_->keys_.erase(key_);
  }
  set_.reset();
}

std::optional<InFlightCloseClaim> claim_in_flight_close(const std::shared_ptr<InFlightSet>& set, std::string key) {
  {
    std::lock_guard lock(set->mutex_);
    if (!set->keys_.insert(key).second) return std::nullopt;
  }
  return InFlightCloseClaim(set, std::move(key));
}

std::set<std::string> InFlightSet::snapshot() const {
  std::lock_guard lock(mutex_);
  return keys_;
}

}  // namespace app_lib::companion_core::exact_close
