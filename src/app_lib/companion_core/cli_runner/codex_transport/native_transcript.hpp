#pragma once
// Receipts of relayed native controls read from the Codex thread's own transcript: the parent
// thread's collaboration calls ("interrupt_agent", "followup_task") and their outputs, as Codex
// writes them after the transcript was opened, become receipts in the form of the app server's
// "rawResponseItem/completed" params. The transcript is opened only inside the configured Codex
// home, only when its first line names the thread, never through a link; reads are bounded and
// only what is appended after the open is read.
//
// Threading: the slot and the home have a mutex each (slot before home, never the reverse); the
// slot's lock is held for a whole scan and released before receipts are handed on. At most one
// watch task runs per state (`watch_running`, taken by compare-and-exchange).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace base::async {
class Clock;
}
namespace app_lib::companion_core::cli_runner::codex_transport::native_children {
struct NativeChildRegistry;
}

namespace app_lib::companion_core::cli_runner::codex_transport {

using Value = nlohmann::json;

inline constexpr std::size_t kTranscriptHeaderBound = 262144;
inline constexpr std::size_t kTranscriptScanBound = 1048576;
inline constexpr std::size_t kTranscriptCallBound = 512;
inline constexpr std::chrono::seconds kTranscriptWatchLife{120};
inline constexpr std::chrono::milliseconds kTranscriptScanInterval{250};

inline constexpr std::string_view kInvalidTranscriptPath = "Invalid native transcript path";
inline constexpr std::string_view kOutsideHome = "Native transcript is outside configured home";
inline constexpr std::string_view kNotRegularFile = "Native transcript is not a regular file";
inline constexpr std::string_view kHeaderBound = "Native transcript header exceeds bound";
inline constexpr std::string_view kIdentityMismatch = "Native transcript root identity mismatch";
inline constexpr std::string_view kRotated = "Native transcript rotated";
inline constexpr std::string_view kTruncated = "Native transcript truncated or receipt bound exceeded";
inline constexpr std::string_view kCallBound = "Native receipt call bound exceeded";

class NativeTranscriptReader {
 public:
  NativeTranscriptReader(int fd, std::string canonical_path, std::string thread_id,
                         std::optional<std::string> turn_id, std::uint64_t position);
  NativeTranscriptReader(NativeTranscriptReader&&) noexcept;
  NativeTranscriptReader& operator=(NativeTranscriptReader&&) noexcept;
  ~NativeTranscriptReader();

  const std::string& canonical_path() const { return path_; }
  std::uint64_t position() const { return position_; }
  // The receipts of the lines appended since the last scan, in file order.
  std::expected<std::vector<Value>, std::string> scan();

 private:
  int fd_ = -1;
  std::string path_;
  std::string thread_id_;
  std::optional<std::string> turn_id_;
  std::set<std::string> call_ids_;
  std::uint64_t position_ = 0;
};

std::expected<NativeTranscriptReader, std::string> read_transcript_header(const std::string& path,
                                                                         const std::string& thread_id,
                                                                         const std::optional<std::string>& home,
                                                                         const std::optional<std::string>& turn_id);

// The transcript part of a Codex runtime's native-children state.
struct NativeTranscriptState {
  std::string thread_id;
  std::mutex home_mutex;
  std::optional<std::string> home;
  std::mutex slot_mutex;
  std::optional<NativeTranscriptReader> slot;
  std::atomic<bool> watch_running{false};
  // Set once the runtime's transport has stopped: no watch starts, a running one ends. Null: never.
  std::function<bool()> stopped;
  // Whether a relayed control still waits for its receipt, and where receipts go.
  std::function<bool()> has_recent_pending_control;
  std::function<void(const std::string& method, const Value& params)> read_raw_response_item;
  base::async::Clock* clock = nullptr;  // null: the real clock
  boost::asio::any_io_executor executor;
};

// The transcript state of a runtime's native-children registry: receipts go to the registry's
// relay, the watch runs while a relayed control is recent and ends once the registry is closed or
// gone. The state refers to the registry weakly (the registry holds the state).
std::shared_ptr<NativeTranscriptState> transcript_state_for(
    const std::shared_ptr<native_children::NativeChildRegistry>& registry, boost::asio::any_io_executor executor);

void set_transcript_home(NativeTranscriptState& state, std::optional<std::string> home);
void open_transcript(const std::shared_ptr<NativeTranscriptState>& state, const std::optional<std::string>& path,
                     const std::optional<std::string>& turn_id);
void ensure_transcript_watch(const std::shared_ptr<NativeTranscriptState>& state);
boost::asio::awaitable<void> watch_transcript(std::shared_ptr<NativeTranscriptState> state);

}  // namespace app_lib::companion_core::cli_runner::codex_transport
