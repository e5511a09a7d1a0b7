#include "app_lib/hotkeys_windows/threads.hpp"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app_lib/hotkeys_windows_registered.hpp"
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
};
// Never destroyed: the thread runs until the process ends unless stopped.
InputThread& input_thread() {
  static auto* t = new InputThread;
  return *t;
}

}  // namespace

std::expected<void, std::string> spawn_threads(shell::App app) {
  auto keys = platform::hotkeys::open_desktop_hotkeys();
  if (!keys) {
    base::log::warn(kLog, "hotkeys: global shortcuts are unavailable: {}", keys.error());
    return std::unexpected(keys.error());
  }
  return spawn_threads(std::move(app), std::move(*keys));
}

std::expected<void, std::string> spawn_threads(shell::App app, std::unique_ptr<platform::hotkeys::HotKeys> keys) {
  auto& t = input_thread();
  std::lock_guard lock(t.mutex);
  if (t.started) return {};
  t.started = true;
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
  // A later start runs a new thread.
  t.started = false;
  t.stop.store(false);
}

}  // namespace app_lib::hotkeys_windows
