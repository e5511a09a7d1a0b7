#pragma once
// Native-messaging host mode: relays frames between the browser (standard input and output) and
// the running application's pipe, keeping the extension's latest hello for every reconnection.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/korvel_browser/relay_queue.hpp"

namespace app_lib::companion_core::korvel_browser::native_host_relay {

// What makes the host's executable file the same file: device, inode, size and modification
// time (nanoseconds since the epoch).
struct ExecutableIdentity {
  std::uint64_t device = 0;
  std::uint64_t file_index = 0;
  std::uint64_t size = 0;
  std::int64_t last_write = 0;
  bool operator==(const ExecutableIdentity&) const = default;
};

// The identity of the file at this executable's path (the path as it was at the first call, so
// a file put in its place later reads as a different identity), or none.
std::optional<ExecutableIdentity> executable_identity();
std::optional<ExecutableIdentity> executable_identity_of(const std::filesystem::path& path);

// The hello record a value carries: the value itself when its `hello` is true; its `result` when
// its `ok` is true and that result's `hello` is true; otherwise none.
std::optional<nlohmann::json> hello_of(const nlohmann::json& value);

struct Message {
  nlohmann::json value;
};
// Standard input ended: cleanly (no error) or on a frame that could not be read (why).
struct InputEnded {
  std::string error;
};
struct PipeEnded {
  std::uint64_t generation = 0;
};
// A diagnostic line for standard error; the conversation goes on.
struct Notice {
  std::string text;
};
using HostInbound = std::variant<Message, InputEnded, PipeEnded, Notice>;
using Frame = std::vector<std::uint8_t>;

using InboundSender = relay_queue::Sender<HostInbound>;
using InboundReceiver = relay_queue::Receiver<HostInbound>;
using OutboundSender = relay_queue::Sender<Frame>;
using OutboundReceiver = relay_queue::Receiver<Frame>;

// What the relay reaches outside itself; `defaults()` is the real host's.
struct RelayOptions {
  // The pipe to connect to (the socket path here).
  std::function<std::expected<std::string, std::string>()> pipe_name;
  // Whether the pipe server with this process id is this very Korvel app.
  std::function<bool(std::int32_t)> is_this_korvel_app;
  // The executable's identity now, for the replacement check.
  std::function<std::optional<ExecutableIdentity>()> executable_identity;
  // Writes one diagnostic line (line break included) to standard error.
  std::function<void(std::string_view)> write_error;
  // The wait between connection attempts.
  std::chrono::milliseconds retry_wait{2000};

  static RelayOptions defaults();
};

// Runs the relay to its end on a single-threaded runtime built on the calling thread. Returns 0
// when standard input ended (or the inbound queue closed), 1 for a foreign pipe server, a
// replaced executable, no runtime or a frame from the browser that could not be read (its reason
// written as a diagnostic line).
int relay(InboundReceiver inbound, InboundSender inbound_sender, OutboundSender outbound,
          std::optional<ExecutableIdentity> identity_at_start, const RelayOptions& options);

// The failure that stands in for a reply too large to relay.
inline constexpr std::string_view kReplyTooLarge = "the browser's reply is larger than 16 MiB";
// {"error": kReplyTooLarge, "id": id, "ok": false}.
nlohmann::json too_large_reply(std::uint64_t id);
// The id a reply answers (a whole number of zero or more), or none.
std::optional<std::uint64_t> reply_id(const nlohmann::json& value);

// The standard-input thread's body: reads frames (16 MiB limit) from `fd` into the inbound
// queue. A frame over the limit is read through and stands as too_large_reply of its id (a
// Notice when it has none), so the request it answers fails and the conversation goes on. At the
// end of the input, or with the reason on a read error or a bad frame (zero in length, truncated,
// not JSON, nested too deep), queues InputEnded and ends.
void read_standard_input(InboundSender inbound, int fd);

// The standard-output thread's body: writes each queued frame whole to `fd`; ends when the queue
// is closed and empty or a write fails.
void write_standard_output(OutboundReceiver outbound, int fd);

struct HostOptions {
  RelayOptions relay = RelayOptions::defaults();
  int stdin_fd = 0;
  int stdout_fd = 1;
  // The host leaves its two threads running to the end of the process; tests join them (the
  // standard-input thread ends only when its input ends).
  bool join_threads = false;
};

// Host mode: starts the standard-input and standard-output threads, takes the executable's
// identity and runs the relay. Returns the exit code.
int run_host();
int run_host(HostOptions options);

}  // namespace app_lib::companion_core::korvel_browser::native_host_relay
