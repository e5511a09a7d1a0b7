#include "app_lib/companion_core/connection_app_observer/observer.hpp"

#include <condition_variable>
#include <thread>
#include <vector>

#include "app_lib/companion_core/korvel_browser/catalogue.hpp"
#include "app_lib/desktop_consent/input_consent.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "shell/app.hpp"

namespace app_lib::companion_core::connection_app_observer {

namespace {

namespace kb = korvel_browser;
constexpr std::string_view kTarget = "app_lib::companion_core::connection_app_observer";

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The programs whose windows' addresses are read.
bool address_readable(const std::optional<std::string>& exe) {
  return exe && (*exe == "chrome" || *exe == "msedge" || *exe == "brave");
}

}  // namespace

nlohmann::ordered_json to_json(const ObservedApp& app) {
  nlohmann::ordered_json out;
  out["bundleId"] = nullptr;
  if (app.executable_name) out["executableName"] = *app.executable_name;
  if (app.browser_id) out["browserId"] = *app.browser_id;
  out["appName"] = app.app_name;
  out["browserUrl"] = app.browser_url ? nlohmann::ordered_json(*app.browser_url) : nlohmann::ordered_json(nullptr);
  return out;
}

std::optional<ForegroundKey> read_foreground_key(platform::desktop::Desktop& desktop) {
  auto window = desktop.foreground_window();
  if (!window) return std::nullopt;
  auto facts = desktop.window_facts(*window);
  if (!facts || !facts->visible || facts->iconic || facts->pid == 0) return std::nullopt;
  return ForegroundKey{*window, facts->pid};
}

std::optional<ObservedApp> identify(const ObserverServices& services, const ForegroundKey& key) {
  auto path = services.desktop->process_image_path(key.pid);
  if (!path || path->empty()) return std::nullopt;
  std::string_view file = *path;
  if (auto slash = file.find_last_of("/\\"); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::string exe = ascii_lower(base::text::trim_white_space(file));
  if (exe.empty()) return std::nullopt;
  ObservedApp app;
  app.executable_name = exe;
  if (const auto* row = kb::browser_for_executable(*path);
      row && kb::is_served_here(*row) && !(services.is_korvel_browser && services.is_korvel_browser(key.pid)))
    app.browser_id = std::string(kb::text_form(row->id));
  app.app_name = services.desktop->process_app_name(key.pid).value_or(*path);
  return app;
}

Observer::Observer(ObserverServices services, TimePoint started)
    : services_(std::move(services)), last_look_(started - kRetryUnidentified) {}

void Observer::foreground_pass(TimePoint now) {
  const auto key = read_foreground_key(*services_.desktop);
  {
    std::lock_guard guard(lock_);
    const bool look = (key && key != key_) || (key && key == key_ && !observed_ && now - last_look_ >= kRetryUnidentified) ||
                      (!key && key_);
    if (!look) return;
  }
  std::optional<ObservedApp> observed = key ? identify(services_, *key) : std::nullopt;
  last_look_ = now;
  if (read_foreground_key(*services_.desktop) != key) return;  // the front moved meanwhile
  std::lock_guard guard(lock_);
  if (key == key_ && observed == observed_) return;
  key_ = key;
  observed_ = std::move(observed);
  ++generation_;
  if (services_.emit) services_.emit(observed_ ? to_json(*observed_) : nlohmann::ordered_json(nullptr));
}

bool Observer::same_front(const std::optional<ForegroundKey>& key) {
  return key && read_foreground_key(*services_.desktop) == key;
}

void Observer::browser_pass() {
  std::optional<ForegroundKey> key;
  std::uint64_t generation = 0;
  {
    std::lock_guard guard(lock_);
    if (!key_ || !observed_ || !address_readable(observed_->executable_name)) return;
    key = key_;
    generation = generation_;
  }
  const auto allowed = [this] { return services_.consent_allowed && services_.consent_allowed(); };
  std::optional<std::string> address;
  if (same_front(key) && allowed() && services_.read_address) address = services_.read_address(key->window);
  if (!same_front(key)) return;
  if (!allowed()) address.reset();
  std::lock_guard guard(lock_);
  if (generation != generation_ || !observed_ || observed_->browser_url == address) return;
  observed_->browser_url = std::move(address);
  if (services_.emit) services_.emit(to_json(*observed_));
}

namespace {

// The running threads. Never destroyed: a thread that could not be joined must still find it.
struct Threads {
  std::mutex mutex;
  std::condition_variable wake;
  bool started = false;
  bool stopping = false;
  std::vector<std::thread> threads;
};
Threads& threads() {
  static auto* t = new Threads();
  return *t;
}

// Waits `period` or until the stop; false once stopping.
bool nap(std::chrono::milliseconds period) {
  auto& t = threads();
  std::unique_lock lock(t.mutex);
  return !t.wake.wait_for(lock, period, [&] { return t.stopping; });
}

}  // namespace

void start_observers(const shell::App& app, std::shared_ptr<platform::desktop::Desktop> desktop) {
  auto& t = threads();
  std::lock_guard lock(t.mutex);
  if (t.started || t.stopping || !desktop) return;
  t.started = true;
  ObserverServices services;
  services.desktop = desktop.get();
  services.emit = [app](const nlohmann::ordered_json& payload) { (void)shell::App(app).emit(kObservedEvent, payload); };
  services.consent_allowed = [app] {
    auto consent = desktop_consent::read_consent(app);
    return consent && consent->granted;
  };
  auto observer = std::make_shared<Observer>(std::move(services), std::chrono::steady_clock::now());
  try {
    t.threads.emplace_back([observer, desktop] {
      do observer->foreground_pass(std::chrono::steady_clock::now());
      while (nap(kForegroundEvery));
    });
  } catch (const std::system_error& e) {
    base::log::warn(kTarget, "connection foreground observer unavailable: {}", e.what());
  }
  try {
    t.threads.emplace_back([observer, desktop] {
      while (nap(kBrowserEvery)) observer->browser_pass();
    });
  } catch (const std::system_error& e) {
    base::log::warn(kTarget, "connection browser observer unavailable: {}", e.what());
  }
}

void stop_observers() {
  auto& t = threads();
  std::vector<std::thread> running;
  {
    std::lock_guard lock(t.mutex);
    t.stopping = true;
    running = std::move(t.threads);
  }
  t.wake.notify_all();
  for (auto& thread : running)
    if (thread.joinable()) thread.join();
}

void allow_observers_after_stop() {
  auto& t = threads();
  std::lock_guard lock(t.mutex);
  if (!t.stopping || !t.threads.empty()) return;
  t.started = false;
  t.stopping = false;
}

}  // namespace app_lib::companion_core::connection_app_observer
