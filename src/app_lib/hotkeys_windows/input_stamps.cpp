#include "app_lib/hotkeys_windows/input_stamps.hpp"

#include <mutex>

namespace app_lib::hotkeys_windows_worker {

namespace {

struct Stamp {
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> at;
  void set(std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex);
    at = now;
  }
  std::optional<std::chrono::steady_clock::time_point> get() {
    std::lock_guard lock(mutex);
    return at;
  }
};

Stamp& user_stamp() {
  static auto* stamp = new Stamp();
  return *stamp;
}
Stamp& key_stamp() {
  static auto* stamp = new Stamp();
  return *stamp;
}

}  // namespace

void note_user_input() { user_stamp().set(std::chrono::steady_clock::now()); }

void note_key_input() {
  note_user_input();
  key_stamp().set(std::chrono::steady_clock::now());
}

bool input_seen_within(std::chrono::steady_clock::duration duration) {
  const auto at = user_stamp().get();
  return at && std::chrono::steady_clock::now() - *at < duration;
}

std::optional<std::chrono::steady_clock::time_point> last_key_input() { return key_stamp().get(); }

}  // namespace app_lib::hotkeys_windows_worker
