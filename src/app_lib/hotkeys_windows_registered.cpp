#include "app_lib/hotkeys_windows_registered.hpp"

#include "app_lib/hotkeys_windows/input_stamps.hpp"
#include "platform/desktop/desktop.hpp"

#include <array>
#include <deque>
#include <set>
#include <shared_mutex>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app_lib/hotkeys_windows/keys.hpp"
#include "app_lib/lib/shortcut_payloads.hpp"
#include "app_lib/shortcut_registry/persistence.hpp"
#include "base/log.hpp"

namespace app_lib::hotkeys_windows_registered {

namespace hk = platform::hotkeys;

namespace {

constexpr std::string_view kLog = "app_lib::hotkeys_windows_registered";
constexpr std::chrono::milliseconds kApplyTick{50};

constexpr std::array<std::string_view, 6> kActionIds = {
    "shortcut.input.open",       "shortcut.toggle_workspace", "shortcut.voice.toggle",
    "shortcut.voice.continuous", "shortcut.voice.new",        "shortcut.dictation.anywhere"};

struct Registrations {
  std::shared_mutex table_mutex;
  Plan table;
  std::mutex failed_mutex;
  Plan failed;
  std::mutex previous_mutex;
  std::optional<Plan> previous;
};
Registrations& state() {
  static Registrations r;
  return r;
}

struct RequestQueue {
  std::atomic<bool> running{false};
  std::mutex mutex;
  std::deque<RegistrationRequest> queue;
};
RequestQueue& requests() {
  static RequestQueue q;
  return q;
}

// The reply end of a request taken by the input thread: exactly one reply, or a close when the
// request is dropped without one.
struct Replier {
  std::shared_ptr<ReplySlot> slot;
  bool sent = false;
  void send(std::optional<std::string> error) {
    if (slot) slot->send(std::move(error));
    sent = true;
  }
  ~Replier() {
    if (slot && !sent) slot->close();
  }
};

bool same_keys(const HotKeyRegistration& a, const HotKeyRegistration& b) {
  return a.modifiers == b.modifiers && a.vk == b.vk;
}

std::string unavailable_message(const HotKeyRegistration& entry, const std::string& error) {
  return binding_label(entry.binding, 0) + " is unavailable or already used by another app (" + error + ")";
}
std::string restore_message(const HotKeyRegistration& entry, const std::string& error) {
  return binding_label(entry.binding, 0) + " could not be restored (" + error + ")";
}

std::optional<std::string> joined(const std::vector<std::string>& messages) {
  if (messages.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(messages, "; "));
}

Plan copy_failed() {
  std::lock_guard lock(state().failed_mutex);
  return state().failed;
}

// The registration pass; the rollback's reply when an Apply stopped at a new refusal.
std::optional<std::string> run_pass(hk::HotKeys& keys, const Plan& plan, bool start_pass) {
  auto& s = state();
  const Plan failed_before = copy_failed();
  std::unique_lock table_lock(s.table_mutex);
  const Plan before = s.table;

  std::set<std::int32_t> kept;
  for (const auto& [id, entry] : before)
    if (auto wanted = plan.find(id); wanted != plan.end() && same_keys(wanted->second, entry)) kept.insert(id);
  std::vector<std::int32_t> unregistered;
  for (const auto& [id, entry] : before) {
    if (kept.contains(id)) continue;
    keys.unregister_hotkey(id);
    unregistered.push_back(id);
  }

  std::vector<std::int32_t> registered_now;
  std::vector<std::string> messages;
  Plan new_failed;
  for (const auto& [id, entry] : plan) {
    if (kept.contains(id)) continue;
    auto made = keys.register_hotkey(id, entry.modifiers, entry.vk);
    if (made) {
      registered_now.push_back(id);
      continue;
    }
    const std::string message = unavailable_message(entry, made.error());
    auto earlier = failed_before.find(id);
    if (start_pass || (earlier != failed_before.end() && same_keys(earlier->second, entry))) {
      base::log::error(kLog, "hotkeys: {}", message);
      messages.push_back(message);
      new_failed.emplace(id, entry);
      continue;
    }
    // Rollback: the earlier registrations come back; the refusal is the request's answer.
    for (const std::int32_t made_id : registered_now) keys.unregister_hotkey(made_id);
    std::vector<std::string> restore_messages;
    for (const std::int32_t old_id : unregistered) {
      const auto& old = before.at(old_id);
      if (auto again = keys.register_hotkey(old_id, old.modifiers, old.vk); !again) {
        s.table.erase(old_id);
        std::lock_guard failed_lock(s.failed_mutex);
        s.failed.insert_or_assign(old_id, old);
        restore_messages.push_back(restore_message(old, again.error()));
      }
    }
    if (!restore_messages.empty()) emit_registration_status(joined(restore_messages));
    return message;
  }

  {
    std::lock_guard failed_lock(s.failed_mutex);
    Plan previous = before;
    for (const auto& [id, entry] : s.failed) previous.insert_or_assign(id, entry);
    {
      std::lock_guard previous_lock(s.previous_mutex);
      s.previous = std::move(previous);
    }
    s.table.clear();
    for (const auto& [id, entry] : plan)
      if (!new_failed.contains(id)) s.table.emplace(id, entry);
    s.failed = std::move(new_failed);
    emit_registration_status(joined(messages));
  }
  return std::nullopt;
}

void run_restore(hk::HotKeys& keys) {
  auto& s = state();
  std::optional<Plan> previous;
  {
    std::lock_guard lock(s.previous_mutex);
    previous = std::exchange(s.previous, std::nullopt);
  }
  if (!previous) return;
  std::unique_lock table_lock(s.table_mutex);
  std::set<std::int32_t> kept;
  for (const auto& [id, entry] : s.table)
    if (auto wanted = previous->find(id); wanted != previous->end() && same_keys(wanted->second, entry)) kept.insert(id);
  for (const auto& [id, entry] : s.table)
    if (!kept.contains(id)) keys.unregister_hotkey(id);
  std::vector<std::string> messages;
  Plan new_failed;
  for (const auto& [id, entry] : *previous) {
    if (kept.contains(id)) continue;
    if (auto made = keys.register_hotkey(id, entry.modifiers, entry.vk); !made) {
      const std::string message = unavailable_message(entry, made.error());
      base::log::error(kLog, "hotkeys: {}", message);
      messages.push_back(message);
      new_failed.emplace(id, entry);
    }
  }
  s.table.clear();
  for (const auto& [id, entry] : *previous)
    if (!new_failed.contains(id)) s.table.emplace(id, entry);
  {
    std::lock_guard failed_lock(s.failed_mutex);
    s.failed = std::move(new_failed);
  }
  emit_registration_status(joined(messages));
}

}  // namespace

std::optional<std::uint8_t> action_of(std::string_view id) {
  for (std::size_t i = 0; i < kActionIds.size(); ++i)
    if (kActionIds[i] == id) return static_cast<std::uint8_t>(i);
  return std::nullopt;
}

std::optional<std::uint32_t> virtual_key(std::string_view name) {
  static const std::map<std::string_view, std::uint32_t> named = {
      {"Backspace", 0x08}, {"Tab", 0x09},       {"Enter", 0x0D},     {"Escape", 0x1B},    {"Space", 0x20},
      {"ArrowLeft", 0x25}, {"ArrowUp", 0x26},   {"ArrowRight", 0x27}, {"ArrowDown", 0x28}, {"Delete", 0x2E}};
  if (auto found = named.find(name); found != named.end()) return found->second;
  if (name.size() == 4 && name.starts_with("Key")) return static_cast<std::uint8_t>(name[3]);
  if (name.size() == 6 && name.starts_with("Digit")) return static_cast<std::uint8_t>(name[5]);
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'F') {
    std::uint32_t n = 0;
    for (char c : name.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return 111 + n;
  }
  return std::nullopt;
}

std::optional<HotKeyRegistration> registration_status(const ActiveBinding& entry) {
  if (entry.definition.scope != "global" || entry.binding.gesture != "chord") return std::nullopt;
  const auto action = action_of(entry.definition.id);
  if (!action) return std::nullopt;
  const auto& keys = entry.binding.keys;
  auto key = std::find_if(keys.begin(), keys.end(), [](const std::string& k) { return !hotkeys_windows::is_modifier(k); });
  if (key == keys.end()) return std::nullopt;
  const auto vk = virtual_key(*key);
  if (!vk) return std::nullopt;
  std::uint32_t modifiers = hk::kModNoRepeat;
  for (const auto& k : keys) {
    if (k.starts_with("Control")) modifiers |= hk::kModControl;
    else if (k.starts_with("Alt")) modifiers |= hk::kModAlt;
    else if (k.starts_with("Shift")) modifiers |= hk::kModShift;
    else if (k.starts_with("Meta")) modifiers |= hk::kModWin;
  }
  return HotKeyRegistration{entry.binding, modifiers, *vk, *action};
}

Plan registration_plan(const ShortcutStore& store) {
  Plan plan;
  const auto entries = active_bindings(store);
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (auto entry = registration_status(entries[i])) plan.emplace(static_cast<std::int32_t>(i), std::move(*entry));
  return plan;
}

void ReplySlot::send(std::optional<std::string> error) {
  {
    std::lock_guard lock(mutex_);
    if (!reply_ && !closed_) reply_ = std::move(error);
  }
  ready_.notify_all();
}

void ReplySlot::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

std::optional<std::optional<std::string>> ReplySlot::wait_until(
    const std::function<std::chrono::steady_clock::time_point()>& now, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  while (!reply_ && !closed_) {
    const auto at = now();
    if (at >= deadline) break;
    ready_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - at, std::chrono::milliseconds(20)));
  }
  return reply_;
}

bool input_thread_running() { return requests().running.load(); }

bool send_request(RegistrationRequest request) {
  auto& q = requests();
  if (!q.running.load()) return false;
  std::lock_guard lock(q.mutex);
  q.queue.push_back(std::move(request));
  return true;
}

void register_all(hk::HotKeys& keys) {
  requests().running.store(true);
  auto saved = saved_shortcuts();
  run_pass(keys, registration_plan(saved ? *saved : ShortcutStore{}), true);
}

void apply_request(hk::HotKeys& keys) {
  auto& q = requests();
  if (!q.running.load()) return;
  for (;;) {
    std::optional<RegistrationRequest> request;
    {
      std::lock_guard lock(q.mutex);
      if (q.queue.empty()) return;
      request.emplace(std::move(q.queue.front()));
      q.queue.pop_front();
    }
    Replier replier{request->reply};
    int pending = static_cast<int>(RequestClaim::Pending);
    // A request its command gave up on is dropped unhandled; a taken one is answered even when
    // its command's time is up, so a change is never applied behind the command's back.
    if (request->claim && !request->claim->compare_exchange_strong(pending, static_cast<int>(RequestClaim::Taken))) {
      replier.sent = true;
      continue;
    }
    if (request->kind == RegistrationRequest::Kind::Apply) {
      replier.send(run_pass(keys, registration_plan(request->store), false));
    } else {
      run_restore(keys);
      replier.send(std::nullopt);
    }
  }
}

void unregister_all(hk::HotKeys& keys) {
  std::unique_lock lock(state().table_mutex);
  for (const auto& [id, entry] : state().table) keys.unregister_hotkey(id);
}

std::optional<std::uint8_t> lookup_action(std::int32_t id) {
  std::shared_lock lock(state().table_mutex);
  auto found = state().table.find(id);
  if (found == state().table.end()) return std::nullopt;
  return found->second.action;
}

Plan registered() {
  std::shared_lock lock(state().table_mutex);
  return state().table;
}

Plan failed() { return copy_failed(); }

void emit_registration_status(std::optional<std::string> text) {
  lib::shortcut_registration_status().set(text);
  auto app = shortcut_registry::app_handle();
  if (!app) return;
  nlohmann::ordered_json payload = text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
  (void)app->emit("shortcut-registration-status", payload);
}

std::expected<ShortcutStore, std::string> saved_shortcuts() {
  if (auto error = shortcut_registry::load_error().get()) return std::unexpected(std::move(*error));
  return shortcut_registry::store().get();
}

namespace {

bool recently_injected() {
  const auto since = platform::desktop::system_desktop()->since_injected_input();
  return since && *since < std::chrono::milliseconds(250);
}

}  // namespace

void run_input_thread(hk::HotKeys& keys, const std::atomic<bool>& stop,
                      const std::function<void(std::uint8_t action)>& on_hot_key,
                      const std::function<void(std::uint8_t action)>& on_release) {
  register_all(keys);
  auto next_tick = std::chrono::steady_clock::now() + kApplyTick;
  while (!stop.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_tick) {
      apply_request(keys);
      next_tick = now + kApplyTick;
    }
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - now);
    for (const auto& event : keys.wait_events(std::max(limit, std::chrono::milliseconds(1)))) {
      const auto action = lookup_action(event.id);
      if (!action) continue;
      // A grabbed chord is a key press of the user's, unless the program itself was just typing (a
      // grab cannot tell typed keys from injected ones).
      if (event.pressed && !recently_injected()) hotkeys_windows_worker::note_key_input();
      if (event.pressed && on_hot_key) on_hot_key(*action);
      if (!event.pressed && on_release) on_release(*action);
    }
  }
  unregister_all(keys);
}

}  // namespace app_lib::hotkeys_windows_registered
