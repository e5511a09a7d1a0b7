#pragma once
// The hand-off of coding work to the desktop coding apps: the set-up at companion start and the
// queueing of deep links, which the processor delivers once the app runs and the moment suits
// the user.
//
// The process has one `Handoff` (process_handoff()); set-up and queueing are safe from any
// thread and never block on the desktop.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "app_lib/companion_core/coding_app_handoff_platform.hpp"
#include "app_lib/companion_core/coding_app_handoff_processor.hpp"
#include "app_lib/companion_core/coding_app_handoff_queue.hpp"

namespace base::async {
class Clock;
}

namespace app_lib::companion_core::coding_app_handoff {

using coding_app_handoff_queue::HandoffReady;

inline constexpr std::string_view kTarget = "app_lib::companion_core::coding_app_handoff";

// What the set-up needs from the program. Empty functions take the program's own: the desktop
// platform over the host's process table, the device id, the runtime state folder, the runtime's
// executor and blocking pool, the real clock.
struct HandoffSetup {
  std::function<std::shared_ptr<CodingAppPlatform>()> make_platform;
  std::function<std::expected<std::string, std::string>()> install_id;
  std::function<std::optional<std::filesystem::path>()> runtime_state_dir;
  std::optional<boost::asio::any_io_executor> executor;
  coding_app_handoff_processor::BlockingRunner blocking;
  base::async::Clock* clock = nullptr;
  // The pauses of the processor: before a flash (1 s) and between two links (300 ms).
  std::optional<std::chrono::nanoseconds> flash_pause;
  std::optional<std::chrono::nanoseconds> open_spacing;
};

class Handoff {
 public:
  // Sets the hand-off up when it is not yet (it stays off when there is no install id or no
  // runtime state folder), then wakes or starts the processor.
  void start(const HandoffSetup& setup);
  // Queues one link (the app's link for `target_text`) and wakes the processor. Never fails
  // towards the caller; while the hand-off is off the request is logged and dropped.
  void enqueue(CodingApp app, std::string_view key, std::string_view target_text, HandoffReady ready);
  std::shared_ptr<CodingAppPlatform> platform() const;
  std::shared_ptr<coding_app_handoff_processor::HandoffState> state() const;

 private:
  static void wake(const std::shared_ptr<coding_app_handoff_processor::HandoffState>& state);
  mutable std::mutex mutex_;
  std::shared_ptr<coding_app_handoff_processor::HandoffState> state_;
};

Handoff& process_handoff();

// The process's hand-off: called by the companion run at every start.
void start(const HandoffSetup& setup = {});
void enqueue(CodingApp app, std::string_view key, std::string_view target_text, HandoffReady ready);
// The hand-off's platform; none while it is not set up.
std::shared_ptr<CodingAppPlatform> platform();

// Every byte of the text's UTF-8 form but ASCII letters, digits, "-", ".", "_" and "~" as "%XX".
std::string percent_encode(std::string_view text);
// The app's deep link for a target text.
std::string link_for(CodingApp app, std::string_view target_text);
// folder / ("coding-app-handoff." + install id without characters other than ASCII letters,
// digits and "-" + ".json").
std::filesystem::path queue_path(const std::filesystem::path& runtime_state_dir, std::string_view install_id);

// A desktop that answers like one without a desktop session: no registered apps, no windows,
// the user busy, links not opened.
std::shared_ptr<CodingAppDesktop> unavailable_desktop();
// The program's desktop for the hand-off: the desktop interface when there is a desktop, else the
// unavailable one.
std::shared_ptr<CodingAppDesktop> program_desktop();

}  // namespace app_lib::companion_core::coding_app_handoff
