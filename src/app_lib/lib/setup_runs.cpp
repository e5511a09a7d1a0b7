#include "app_lib/lib/setup_runs.hpp"

#include <algorithm>
#include <utility>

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

RunDoneSender::RunDoneSender() : ended_(std::make_shared<base::async::Event>()) {}

RunDoneSender& RunDoneSender::operator=(RunDoneSender&& other) noexcept {
  if (this != &other) {
    reset();
    ended_ = std::move(other.ended_);
  }
  return *this;
}

RunDoneSender::~RunDoneSender() { reset(); }

void RunDoneSender::reset() {
  if (auto ended = std::move(ended_)) ended->set();
}

RunDoneReceiver RunDoneSender::receiver() const { return Receiver{ended_}; }

bool RunDoneSender::Receiver::has_ended() const { return !ended || ended->is_set(); }

std::optional<RunDoneReceiver> SetupRunRegistry::register_run(SetupRunKey key, SetupRunEntry entry) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = runs_.try_emplace(std::move(key), entry);
  if (inserted) return std::nullopt;
  SetupRunEntry older = std::exchange(it->second, std::move(entry));
  older.cancel.signal_cancel();
  return std::move(older.done);
}

bool SetupRunRegistry::forget_run(const SetupRunKey& key, std::string_view run_id) {
  std::lock_guard lock(mutex_);
  auto it = runs_.find(key);
  if (it == runs_.end() || it->second.run_id != run_id) return false;
  runs_.erase(it);
  return true;
}

std::optional<bool> SetupRunRegistry::store_sign_in_url(std::string_view run_id, std::optional<std::string> url) {
  std::lock_guard lock(mutex_);
  for (auto& [key, entry] : runs_) {
    if (entry.run_id != run_id) continue;
    if (url) entry.sign_in_url = std::move(url);
    return entry.sign_in_url.has_value();
  }
  return std::nullopt;
}

std::optional<std::string> SetupRunRegistry::sign_in_url(std::string_view run_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& [key, entry] : runs_)
    if (entry.run_id == run_id) return entry.sign_in_url;
  return std::nullopt;
}

bool SetupRunRegistry::cancel_run(std::string_view run_id) {
  std::lock_guard lock(mutex_);
  bool found = false;
  for (auto& [key, entry] : runs_) {
    if (entry.run_id != run_id) continue;
    entry.cancel.signal_cancel();
    found = true;
  }
  return found;
}

std::vector<RunDoneReceiver> SetupRunRegistry::cancel_all() {
  std::lock_guard lock(mutex_);
  std::vector<RunDoneReceiver> done;
  for (auto& [key, entry] : runs_) {
    entry.cancel.signal_cancel();
    done.push_back(entry.done);
  }
  return done;
}

std::vector<RunDoneReceiver> SetupRunRegistry::cancel_login(std::string_view login_id) {
  std::lock_guard lock(mutex_);
  std::vector<RunDoneReceiver> done;
  for (auto& [key, entry] : runs_) {
    if (key.login_id != login_id) continue;
    entry.cancel.signal_cancel();
    done.push_back(entry.done);
  }
  return done;
}

bool SetupRunRegistry::contains(std::string_view run_id) const {
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(runs_, [&](const auto& item) { return item.second.run_id == run_id; });
}

std::size_t SetupRunRegistry::size() const {
  std::lock_guard lock(mutex_);
  return runs_.size();
}

SetupRunRegistry& setup_run_registry() {
  static auto* registry = new SetupRunRegistry();  // never destroyed: runs may end during exit
  return *registry;
}

std::expected<void, std::string> cancel_setup_run(SetupRunRegistry& registry, std::string_view run_id) {
  if (auto valid = check_setup_session_id(run_id); !valid) return valid;
  registry.cancel_run(run_id);
  return {};
}

std::expected<void, std::string> cancel_setup_run(std::string_view run_id) {
  return cancel_setup_run(setup_run_registry(), run_id);
}

void cancel_all_setup_runs(SetupRunRegistry& registry) { (void)registry.cancel_all(); }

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
