#include "app_lib/lib/connection_app_observation.hpp"

#include <mutex>

#include "base/json/record.hpp"

namespace app_lib::lib {
namespace {

struct Slot {
  std::mutex mutex;
  std::optional<ConnectionAppObservation> latest;
};

// Set up on first use.
Slot& slot() {
  static Slot instance;
  return instance;
}

}  // namespace

constexpr auto json_record(const ConnectionAppObservation*) {
  using T = ConnectionAppObservation;
  namespace j = base::json;
  return j::record<T>("ConnectionAppObservation", j::field<&T::bundle_id>("bundleId"),
                      j::field<&T::executable_name>("executableName", j::skip_when_absent),
                      j::field<&T::browser_id>("browserId", j::skip_when_absent), j::field<&T::app_name>("appName"),
                      j::field<&T::browser_url>("browserUrl"));
}

base::json::Ordered to_json(const ConnectionAppObservation& observation) { return base::json::to_json(observation); }

std::string serialize_connection_app_observation(const std::optional<ConnectionAppObservation>& observation) {
  if (!observation) return "null";
  return base::json::to_text(*observation);
}

bool store_connection_app_observation(ConnectionAppObservation observation) {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  if (s.latest == observation) return false;
  s.latest = std::move(observation);
  return true;
}

std::optional<ConnectionAppObservation> connection_app_observation() {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  return s.latest;
}

void reset_connection_app_observation() {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  s.latest.reset();
}

}  // namespace app_lib::lib
