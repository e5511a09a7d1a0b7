#include "app_lib/hotkeys_windows/threads.hpp"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app_lib/attention_gesture/attention_worker.hpp"
#include "app_lib/hotkeys_windows/diagnostics.hpp"
#include "app_lib/hotkeys_windows/hook.hpp"
#include "app_lib/hotkeys_windows/watchdog.hpp"
#include "platform/desktop/desktop.hpp"
#include "app_lib/hotkeys_windows/worker.hpp"
#include "app_lib/hotkeys_windows_registered.hpp"
#include "app_lib/windows_webview_recovery.hpp"
#include "app_lib/hotkeys_windows_worker.hpp"
#include "base/log.hpp"

namespace app_lib::hotkeys_windows {

namespace {

constexpr std::string_view kLog = "app_lib::hotkeys_windows";

struct InputThread {
  std::mutex mutex;
  bool started = false;
  std::atomic<bool> stop{false};
  std::thread thread;
  std::thread hook;
  std::thread worker;
  HookChannel channel;
};
// Never destroyed: the thread runs until the process ends unless stopped.
InputThread& input_thread() {
  static auto* t = new InputThread;
  return *t;
}

}  // namespace

std::expected<void, std::string> spawn_threads(shell::App app) {
  // The pages' attention sessions set the screen recorder's context, which the recording key needs.
  windows_webview_recovery::install_attention_sessions();
  attention_gesture::start_attention_thread([app](std::string_view name, const nlohmann::ordered_json& payload) mutable {
    (void)app.emit(name, payload);
  });
  auto keys = platform::hotkeys::open_desktop_hotkeys();
  if (!keys) {
    base::log::warn(kLog, "hotkeys: global shortcuts are unavailable: {}", keys.error());
    return std::unexpected(keys.error());
  }
  auto raw = platform::hotkeys::open_desktop_raw_input();
  if (!raw) {
    base::log::warn(kLog,
                    "hotkeys: the keyboard hook is unavailable; registered key combinations still work, but modifier "
                    "gestures, speech stop, and voice key forwards are unavailable ({})",
                    raw.error());
    return spawn_threads(std::move(app), std::move(*keys));
  }
  return spawn_threads(std::move(app), std::move(*keys), std::move(*raw));
}

std::expected<void, std::string> spawn_threads(shell::App app, std::unique_ptr<platform::hotkeys::HotKeys> keys,
                                               std::unique_ptr<platform::hotkeys::RawInput> raw) {
  auto& t = input_thread();
  std::lock_guard lock(t.mutex);
  if (t.started) return {};
  t.started = true;
  if (raw) {
    t.worker = std::thread([app, &t]() mutable {
      pthread_setname_np(pthread_self(), "korvel-hotkeys-worker");
      auto services =
          hotkeys_windows_worker::process_worker_services([&app](std::string_view name, const nlohmann::ordered_json& p) {
            if (auto sent = app.emit(name, p); !sent)
              base::log::warn("app_lib::hotkeys_windows_worker", "hotkeys: emit {} failed: {}", name, sent.error());
          });
      services.start_early_capture = [&app] { hotkeys_windows_worker::start_process_early_capture(app); };
      services.cursor_on_display = [&app] { return hotkeys_windows_worker::cursor_on_display(app); };
      services.cursor_display_id = [&app] { return hotkeys_windows_worker::cursor_display_id(app); };
      hotkeys_windows_worker::HotkeyWorker worker(std::move(services), Clock::now());
      hotkeys_windows_worker::run_worker(t.channel, worker);
    });
    t.hook = std::thread([raw = std::move(raw), &t]() mutable {
      pthread_setname_np(pthread_self(), "korvel-hotkeys-raw");
      Hook hook(*raw, process_hook_services(), [&t](HookEvent e) { t.channel.send(std::move(e)); });
      hook.install();
      base::log::info(kLog, "hotkeys: keyboard hook installed");
      bool open = true;
      hotkeys_windows_watchdog::WatchdogServices ws;
      // A lost stream is a lost connection to the display: it is opened again.
      ws.install = [&] {
        auto fresh = platform::hotkeys::open_desktop_raw_input();
        if (!fresh) return false;
        raw = std::move(*fresh);
        hook.rebind(*raw);
        hook.install();
        return true;
      };
      ws.remove = [] {};
      ws.reset_key_state = [&] { hook.reset_key_state(); };
      ws.input_desktop_available = [] { return true; };
      ws.tick = [&] { return raw->tick_ms(); };
      ws.diag_log = [](const std::string& line) {
        if (!hotkeys_windows_worker::diag_enabled()) return;
        const auto desktop = platform::desktop::system_desktop();
        hotkeys_windows_worker::diag_log(desktop ? line + " " + hotkeys_windows_watchdog::foreground_diagnostics(*desktop) : line);
      };
      ws.last_input_tick = [&]() -> std::optional<std::uint32_t> {
        const auto desktop = platform::desktop::system_desktop();
        if (!desktop) return std::nullopt;
        const auto since = desktop->input_activity().since_any_input;
        if (!since) return std::nullopt;
        return raw->tick_ms() - static_cast<std::uint32_t>(since->count());
      };
      hotkeys_windows_watchdog::Watchdog watchdog(hook.health(), ws);
      watchdog.installed();
      auto next_check = Clock::now() + std::chrono::seconds(5);
      while (!t.stop.load()) {
        if (open)
          for (const auto& e : raw->wait_events(std::chrono::milliseconds(50))) hook.process(e);
        else
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (Clock::now() >= next_check) {
          next_check += std::chrono::seconds(5);
          watchdog.check(open);
        }
      }
    });
  }
  t.thread = std::thread([app = std::move(app), keys = std::move(keys), &t]() mutable {
    pthread_setname_np(pthread_self(), "korvel-hotkeys-hook");
    hotkeys_windows_registered::run_input_thread(
        *keys, t.stop, [&](std::uint8_t action) { hotkeys_windows_worker::registered_hot_key(app, action); });
  });
  return {};
}

void stop_threads() {
  auto& t = input_thread();
  std::lock_guard lock(t.mutex);
  t.stop.store(true);
  if (t.thread.joinable()) t.thread.join();
  if (t.hook.joinable()) t.hook.join();
  t.channel.close();
  if (t.worker.joinable()) t.worker.join();
  // A later start runs new threads.
  t.channel.reopen();
  t.started = false;
  t.stop.store(false);
}

}  // namespace app_lib::hotkeys_windows
