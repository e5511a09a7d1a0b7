#include "app_lib/hotkeys_windows/binding_commands.hpp"

#include <atomic>
#include <mutex>

#include "app_lib/hotkeys_windows/keys.hpp"
#include "app_lib/hotkeys_windows/validation.hpp"
#include "app_lib/hotkeys_windows_registered.hpp"
#include "app_lib/lib/shortcut_payloads.hpp"
#include "app_lib/shortcut_labels.hpp"
#include "app_lib/shortcut_registry/persistence.hpp"

namespace app_lib::hotkeys_windows {

namespace reg = hotkeys_windows_registered;

namespace {

std::mutex& change_lock() {
  static std::mutex m;
  return m;
}

struct ClockSlot {
  std::mutex mutex;
  std::function<std::chrono::steady_clock::time_point()> now;
};
ClockSlot& clock_slot() {
  static ClockSlot slot;
  return slot;
}
std::function<std::chrono::steady_clock::time_point()> exchange_now() {
  std::lock_guard lock(clock_slot().mutex);
  if (clock_slot().now) return clock_slot().now;
  return [] { return std::chrono::steady_clock::now(); };
}

// One request to the input thread and its reply within the limit.
std::expected<void, std::string> exchange(reg::RegistrationRequest::Kind kind, const ShortcutStore& store) {
  auto reply = std::make_shared<reg::ReplySlot>();
  auto claim = std::make_shared<std::atomic<int>>(static_cast<int>(reg::RequestClaim::Pending));
  if (!reg::send_request({kind, store, reply, claim})) return std::unexpected(std::string(kInputThreadUnavailable));
  const auto now = exchange_now();
  auto answer = reply->wait_until(now, now() + kExchangeLimit);
  if (!answer) {
    int pending = static_cast<int>(reg::RequestClaim::Pending);
    if (claim->compare_exchange_strong(pending, static_cast<int>(reg::RequestClaim::Abandoned)))
      return std::unexpected(std::string(kInputThreadSilent));
    // The thread took the request before the limit: its pass is under way, and its answer
    // decides what the hot keys follow. It gets one more limit to give it.
    answer = reply->wait_until(now, now() + kExchangeLimit);
    if (!answer) return std::unexpected(std::string(kInputThreadSilent));
  }
  if (*answer) return std::unexpected(std::move(**answer));
  return {};
}

}  // namespace

void set_exchange_clock(std::function<std::chrono::steady_clock::time_point()> now) {
  std::lock_guard lock(clock_slot().mutex);
  clock_slot().now = std::move(now);
}

std::expected<ShortcutStore, std::string> apply_binding_change(const shell::App& app, std::string_view id,
                                                               const std::optional<Binding>& binding) {
  std::lock_guard lock(change_lock());
  const auto* definition = shortcut_registry::find_definition(id);
  if (!definition) return std::unexpected("Unknown shortcut: " + std::string(id));
  ShortcutStore store = shortcut_registry::store().get();
  const std::string key(id);
  if (!binding) {
    store.overrides.erase(key);
    return store_and_register(app, std::move(store));
  }
  Binding wanted = *binding;
  // Registered hot keys cannot tell the sides of a modifier apart.
  if (definition->scope == "global" && wanted.gesture == "chord" && !all_modifiers(wanted.keys))
    wanted.keys = generic_modifier_names(wanted.keys);
  const auto fallback = definition->defaults.find(std::string(shortcut_registry::kPlatform));
  if (fallback != definition->defaults.end() && fallback->second == wanted) store.overrides.erase(key);
  else store.overrides.insert_or_assign(key, std::move(wanted));
  return store_and_register(app, std::move(store));
}

std::expected<ShortcutStore, std::string> set_shortcut_disabled(const shell::App& app, std::string_view id,
                                                                 bool disabled) {
  std::lock_guard lock(change_lock());
  ShortcutStore store = shortcut_registry::store().get();
  const std::string key(id);
  store.needs_key.erase(key);
  if (disabled) store.disabled.insert(key);
  else store.disabled.erase(key);
  return store_and_register(app, std::move(store));
}

std::expected<ShortcutStore, std::string> reset_bindings(const shell::App& app) {
  std::lock_guard lock(change_lock());
  ShortcutStore store = shortcut_registry::store().get();
  store.overrides.clear();
  return store_and_register(app, std::move(store));
}

std::expected<ShortcutStore, std::string> store_and_register(const shell::App& app, ShortcutStore store) {
  const auto waiting = store.needs_key;
  for (const auto& id : waiting) {
    store.disabled.erase(id);
    if (auto valid = validate_binding(store)) {
      store.needs_key.erase(id);
    } else if (store.overrides.contains(id)) {
      return std::unexpected(valid.error());
    } else {
      store.disabled.insert(id);
    }
  }
  if (auto valid = validate_binding(store); !valid) return std::unexpected(valid.error());
  const auto previous_status = lib::shortcut_registration_status().get();

  const bool thread = reg::input_thread_running();
  if (thread) {
    if (auto applied = exchange(reg::RegistrationRequest::Kind::Apply, store); !applied) return std::unexpected(applied.error());
  }
  std::optional<std::string> save_error;
  if (auto folder = shortcut_registry::data_dir(app); !folder) save_error = folder.error();
  else if (auto written = shortcut_registry::write_settings(*folder, store); !written) save_error = written.error();
  if (save_error) {
    std::optional<std::string> restore_error;
    if (thread) {
      if (auto restored = exchange(reg::RegistrationRequest::Kind::Restore, {}); !restored) restore_error = restored.error();
    }
    reg::emit_registration_status(previous_status);
    if (restore_error) return std::unexpected(*save_error + "; could not restore shortcuts: " + *restore_error);
    return std::unexpected(*save_error);
  }

  shortcut_registry::store().replace(store);
  shortcut_registry::store_revision().fetch_add(1);
  shortcut_registry::load_error().set(std::nullopt);
  shortcut_labels::refresh_tray_labels();
  shell::App handle = app;
  (void)handle.emit("shortcut-bindings-changed", lib::shortcut_bindings_json(store));
  return store;
}

}  // namespace app_lib::hotkeys_windows
