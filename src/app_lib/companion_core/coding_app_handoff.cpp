#include "app_lib/companion_core/coding_app_handoff.hpp"

#include "platform/desktop/desktop.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "app_lib/companion_core/adapter_bridge_storage.hpp"
#include "app_lib/lib/commands/device_id.hpp"
#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/log.hpp"

namespace app_lib::companion_core::coding_app_handoff {
namespace proc = coding_app_handoff_processor;

namespace {

class UnavailableDesktop final : public CodingAppDesktop {
 public:
  std::optional<std::string> association(std::string_view, AssocKind) override { return std::nullopt; }
  std::optional<ForegroundWindow> foreground_window() override { return std::nullopt; }
  std::uint32_t idle_ms() override { return 0; }
  std::optional<std::string> focused_own_window_label() override { return std::nullopt; }
  std::optional<WindowHandle> own_window(std::string_view) override { return std::nullopt; }
  std::expected<void, std::string> open_link(const std::string&) override {
    return std::unexpected("no desktop session to open links in");
  }
  bool wait_for_app_in_front(const CodingAppIdentity&) override { return false; }
  std::expected<void, std::string> restore_previous_foreground(WindowHandle) override {
    return std::unexpected("the previous window did not come back to the front");
  }
  std::expected<std::vector<WindowHandle>, std::string> top_level_windows() override {
    return std::unexpected("no desktop session");
  }
};

std::string_view link_prefix(CodingApp app) {
  switch (app) {
    case CodingApp::Claude: return "claude://resume?session=";
    case CodingApp::OpenCode: return "opencode://open-project?directory=";
    case CodingApp::Codex: return "codex://threads/";
  }
  return "";
}

}  // namespace

std::shared_ptr<CodingAppDesktop> unavailable_desktop() { return std::make_shared<UnavailableDesktop>(); }

std::shared_ptr<CodingAppDesktop> program_desktop() {
  auto desktop = platform::desktop::system_desktop();
  if (!desktop || dynamic_cast<platform::desktop::Unavailable*>(desktop.get())) return unavailable_desktop();
  return desktop_handoff_desktop(std::move(desktop));
}

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string link_for(CodingApp app, std::string_view target_text) {
  return std::string(link_prefix(app)) + percent_encode(target_text);
}

std::filesystem::path queue_path(const std::filesystem::path& runtime_state_dir, std::string_view install_id) {
  std::string id;
  for (char c : install_id) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') id.push_back(c);
  }
  return runtime_state_dir / ("coding-app-handoff." + id + ".json");
}

void Handoff::wake(const std::shared_ptr<proc::HandoffState>& state) {
  state->wake_up.signal();
  if (!state->started.exchange(true)) {
    base::async::spawn(state->executor, proc::run(state), proc::kTarget);
  }
}

void Handoff::start(const HandoffSetup& setup) {
  std::shared_ptr<proc::HandoffState> state = this->state();
  if (!state) {
    auto platform = setup.make_platform ? setup.make_platform()
                                        : std::make_shared<DesktopCodingAppPlatform>(
                                              program_desktop(), host_process_table(),
                                              static_cast<std::uint32_t>(::getpid()));
    auto id = setup.install_id ? setup.install_id() : lib::load_or_create_device_id();
    if (!id) {
      base::log::warn(kTarget, "[handoff] no install id, app handoff off: {}", id.error());
      return;
    }
    auto folder = setup.runtime_state_dir ? setup.runtime_state_dir() : adapter_bridge_storage::runtime_state_dir();
    if (!folder) {
      base::log::warn(kTarget, "[handoff] no runtime storage root, app handoff off");
      return;
    }
    auto path = queue_path(*folder, *id);
    auto built = std::make_shared<proc::HandoffState>(
        path, std::move(platform), setup.clock ? *setup.clock : base::async::real_clock(),
        setup.executor ? *setup.executor : base::async::default_runtime().executor(),
        setup.blocking ? setup.blocking : proc::runtime_blocking_pool());
    if (setup.flash_pause) built->flash_pause = *setup.flash_pause;
    if (setup.open_spacing) built->open_spacing = *setup.open_spacing;
    built->queue = proc::load_queue(path);
    std::lock_guard lock(mutex_);
    if (!state_) state_ = std::move(built);
    state = state_;
  }
  wake(state);
}

void Handoff::enqueue(CodingApp app, std::string_view key, std::string_view target_text, HandoffReady ready) {
  std::shared_ptr<proc::HandoffState> state = this->state();
  if (!state) {
    base::log::warn(kTarget, "[handoff] not started; {} not queued", key);
    return;
  }
  proc::add_entry(*state, app, std::string(key), link_for(app, target_text), std::move(ready),
                  proc::now_ms(state->clock));
  wake(state);
}

std::shared_ptr<CodingAppPlatform> Handoff::platform() const {
  auto state = this->state();
  return state ? state->platform : nullptr;
}

std::shared_ptr<proc::HandoffState> Handoff::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

Handoff& process_handoff() {
  static Handoff* handoff = new Handoff();  // lives as long as the process's tasks
  return *handoff;
}

void start(const HandoffSetup& setup) { process_handoff().start(setup); }
void enqueue(CodingApp app, std::string_view key, std::string_view target_text, HandoffReady ready) {
  process_handoff().enqueue(app, key, target_text, std::move(ready));
}
std::shared_ptr<CodingAppPlatform> platform() { return process_handoff().platform(); }

}  // namespace app_lib::companion_core::coding_app_handoff
