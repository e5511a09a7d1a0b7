#include "app_lib/desktop_native/native_runner.hpp"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <exception>
#include <limits>

#include <fmt/format.h>

#include "app_lib/companion_core/desktop_window_capture_windows.hpp"
#include "app_lib/windows_desktop_windows.hpp"
#include "base/async/oneshot.hpp"

namespace app_lib::desktop_native {
namespace {

namespace ds = companion_core::desktop_snapshot;

std::int32_t round_edge(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);  // half away from zero
  if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(rounded);
}

std::string escaped(std::string_view text) {
  std::string out;
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::atomic<std::uint64_t> g_task_numbers{0};

}  // namespace

namespace detail {

// What the detached job reports back: nothing, or the exception's text (none when it had none).
// (Outside the anonymous namespace: a coroutine frame holds it.)
struct Outcome {
  bool panicked = false;
  std::optional<std::string> message;
};

boost::asio::awaitable<void> run_detached(std::function<void()> job, base::async::Runtime& runtime,
                                          base::async::OneshotSender<Outcome> done) {
  Outcome outcome;
  auto guarded = [&job, &outcome]() {
    try {
      job();
    } catch (const std::exception& e) {
      outcome = Outcome{true, std::string(e.what())};
    } catch (...) {
      outcome = Outcome{true, std::nullopt};
    }
  };
  auto work = runtime.run_blocking(std::move(guarded));
  co_await std::move(work);
  done.send(std::move(outcome));
}

}  // namespace detail

WindowRect frame_to_rect(const WindowFrame& f) {
  return WindowRect{round_edge(f.x), round_edge(f.y), round_edge(f.x + f.width), round_edge(f.y + f.height)};
}

std::string job_failure(std::uint64_t task, const std::optional<std::string>& panic_message, bool cancelled) {
  if (cancelled) return fmt::format("task {} was cancelled", task);
  if (panic_message) return fmt::format("task {} panicked with message \"{}\"", task, escaped(*panic_message));
  return fmt::format("task {} panicked", task);
}

boost::asio::awaitable<std::expected<void, std::string>> run_job(std::function<void()> job,
                                                                 base::async::Runtime& runtime) {
  const std::uint64_t task = ++g_task_numbers;
  auto [sender, receiver] = base::async::oneshot<detail::Outcome>();
  // The job belongs to a task of its own, so it runs to its end even when this waiter is dropped.
  base::async::spawn(runtime.executor(), detail::run_detached(std::move(job), runtime, std::move(sender)),
                     "app_lib::desktop_native");
  auto received = receiver.receive();
  auto outcome = co_await std::move(received);
  if (!outcome) co_return std::unexpected(job_failure(task, std::nullopt, true));
  if (outcome->panicked) co_return std::unexpected(job_failure(task, outcome->message, false));
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<NativeResult<std::string>> native_window_list(std::shared_ptr<platform::desktop::Desktop> desktop) {
  std::function<NativeResult<std::string>()> job = [desktop]() {
    return companion_core::desktop_window_capture_windows::window_listing(*desktop);
  };
  co_return co_await run_blocking(std::move(job));
}

std::vector<ds::DesktopWindow> foreign_windows(std::string_view lines, const std::vector<ds::DesktopScreen>& screens,
                                               std::uint64_t own_pid) {
  std::vector<ds::DesktopWindow> out;
  while (!lines.empty()) {
    const auto nl = lines.find('\n');
    const auto line = lines.substr(0, nl);
    lines = nl == std::string_view::npos ? std::string_view() : lines.substr(nl + 1);
    auto window = ds::read_window_line(line, screens);
    if (!window) continue;
    if (window->pid == own_pid || windows_desktop_windows::is_own_app_name(window->app_name)) continue;
    if (!(window->frame.width > 20) || !(window->frame.height > 20)) continue;
    out.push_back(std::move(*window));
  }
  return out;
}

std::vector<ds::DesktopWindow> foreign_windows(std::string_view lines, const std::vector<ds::DesktopScreen>& screens) {
  return foreign_windows(lines, screens, static_cast<std::uint64_t>(::getpid()));
}

}  // namespace app_lib::desktop_native
