#include "app_lib/lib/setup_runs.hpp"

#include <algorithm>

#include "base/async/event.hpp"
#include "base/json/record.hpp"

namespace app_lib::lib {

namespace j = base::json;

bool is_valid_setup_session_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxSetupSessionIdLength) return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::expected<void, std::string> check_setup_session_id(std::string_view id) {
  if (!is_valid_setup_session_id(id)) return std::unexpected(std::string(kInvalidSetupSessionIdText));
  return {};
}

void SetupRunHandle::request_cancel() const {
  if (cancel) cancel->store(true);
  if (wake) wake->set();
}

void SetupRunRegistry::insert(SetupRunHandle handle) {
  std::lock_guard lock(mutex_);
  std::string id = handle.run_id;
  runs_.insert_or_assign(std::move(id), std::move(handle));
}

void SetupRunRegistry::remove(const std::string& run_id) {
  std::lock_guard lock(mutex_);
  runs_.erase(run_id);
}

bool SetupRunRegistry::with_run(const std::string& run_id, const std::function<void(SetupRunHandle&)>& f) {
  std::lock_guard lock(mutex_);
  auto it = runs_.find(run_id);
  if (it == runs_.end()) return false;
  f(it->second);
  return true;
}

void SetupRunRegistry::for_each(const std::function<void(SetupRunHandle&)>& f) {
  std::lock_guard lock(mutex_);
  for (auto& [id, handle] : runs_) f(handle);
}

std::size_t SetupRunRegistry::size() const {
  std::lock_guard lock(mutex_);
  return runs_.size();
}

SetupRunRegistry& setup_run_registry() {
  static SetupRunRegistry registry;
  return registry;
}

SetupRunHandle new_setup_run_handle(std::string run_id) {
  SetupRunHandle handle;
  handle.run_id = std::move(run_id);
  handle.wake = std::make_shared<base::async::Event>();
  return handle;
}

std::expected<void, std::string> cancel_setup_run(SetupRunRegistry& registry, std::string_view run_id) {
  if (auto valid = check_setup_session_id(run_id); !valid) return valid;
  registry.with_run(std::string(run_id), [](SetupRunHandle& handle) { handle.request_cancel(); });
  return {};
}

std::expected<void, std::string> cancel_setup_run(std::string_view run_id) {
  return cancel_setup_run(setup_run_registry(), run_id);
}

void cancel_all_setup_runs(SetupRunRegistry& registry) {
  registry.for_each([](SetupRunHandle& handle) { handle.request_cancel(); });
}

void cancel_all_setup_runs() { cancel_all_setup_runs(setup_run_registry()); }

constexpr auto json_choices(const SetupRunState*) { return j::choices("running", "awaiting_browser"); }
constexpr auto json_choices(const SetupRunOutcome*) {
  return j::choices("succeeded", "failed", "timed_out", "cancelled");
}
constexpr auto json_choices(const SetupFailureReason*) {
  return j::choices("network", "permission", "port_in_use", "installer_busy", "unknown");
}

constexpr auto json_record(const SetupRunProgress*) {
  using T = SetupRunProgress;
  return j::record<T>("SetupRunProgress", j::field<&T::run_id>("run_id"), j::field<&T::state>("state"),
                      j::field<&T::sign_in_page>("sign_in_page"));
}

constexpr auto json_record(const SetupRunFinished*) {
  using T = SetupRunFinished;
  return j::record<T>("SetupRunFinished", j::field<&T::run_id>("run_id"), j::field<&T::outcome>("outcome"),
                      j::field<&T::reason>("reason"), j::field<&T::exit_code>("exit_code"));
}

base::json::Ordered serialize_setup_failure_reason(const std::optional<SetupFailureReason>& reason) {
  return j::to_json(reason);
}

base::json::Ordered serialize_setup_run_event(const RuntimeSetupRunEvent& event) {
  static constexpr auto kTypes = j::choices("progress", "finished");
  base::json::Ordered out;
  j::write_tagged(out, "type", kTypes, event);
  return out;
}

}  // namespace app_lib::lib
