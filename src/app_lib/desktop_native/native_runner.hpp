#pragma once
// Native desktop work off the asynchronous runtime's workers: a job (which owns all its inputs)
// runs on the blocking pool while its caller waits without blocking, and a failure of the job
// itself (an exception escaping it, or the job dropped before it ran at shutdown) becomes an
// error text. A job that has started always runs to its end: when its waiter is dropped it goes
// on alone and its result is discarded.
//
// Also here: the window list of the desktop as text lines, filtered to other applications'
// windows, and the rounding of a window frame to a pixel rectangle.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_lib/companion_core/desktop_snapshot.hpp"
#include "base/async/runtime.hpp"
#include "platform/desktop/desktop.hpp"

namespace app_lib::desktop_native {

template <class T>
using NativeResult = std::expected<T, std::string>;

inline constexpr std::string_view kWindowCallFailed = "desktop window call failed: ";

struct WindowFrame {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct WindowRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool operator==(const WindowRect&) const = default;
};

// Each edge rounded half away from zero and clamped to 32 bits; NaN gives 0.
WindowRect frame_to_rect(const WindowFrame& frame);

// How a job that delivered no result failed: "task N panicked with message \"...\"" (quotes,
// backslashes and control characters escaped), "task N panicked" (no text), "task N was
// cancelled".
std::string job_failure(std::uint64_t task, const std::optional<std::string>& panic_message, bool cancelled);

// Runs `job` on `runtime`'s blocking pool; nothing, or the failure's description.
boost::asio::awaitable<std::expected<void, std::string>> run_job(std::function<void()> job,
                                                                 base::async::Runtime& runtime);

// The job's own value or error text unchanged; when the job failed, `failure_prefix` and the
// failure's description.
template <class T>
boost::asio::awaitable<NativeResult<T>> run_blocking(std::function<NativeResult<T>()> job,
                                                      std::string_view failure_prefix = kWindowCallFailed,
                                                      base::async::Runtime& runtime = base::async::default_runtime()) {
  auto result = std::make_shared<std::optional<NativeResult<T>>>();
  std::function<void()> erased = [result, job = std::move(job)]() { result->emplace(job()); };
  const std::string prefix(failure_prefix);
  auto ran = co_await run_job(std::move(erased), runtime);
  if (!ran) co_return std::unexpected(prefix + ran.error());
  co_return std::move(**result);
}

// The desktop's top-level windows, front to back, one tab-separated line each.
boost::asio::awaitable<NativeResult<std::string>> native_window_list(std::shared_ptr<platform::desktop::Desktop> desktop);

// The windows of other applications among the lines, in their order: not this process, not an
// application named "korvel-desktop" or beginning with "Korvel", wider and taller than 20
// pixels. Lines that do not read as a window are skipped.
std::vector<companion_core::desktop_snapshot::DesktopWindow> foreign_windows(
    std::string_view lines, const std::vector<companion_core::desktop_snapshot::DesktopScreen>& screens,
    std::uint64_t own_pid);
std::vector<companion_core::desktop_snapshot::DesktopWindow> foreign_windows(
    std::string_view lines, const std::vector<companion_core::desktop_snapshot::DesktopScreen>& screens);

}  // namespace app_lib::desktop_native
