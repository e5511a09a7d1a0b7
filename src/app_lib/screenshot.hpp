#pragma once
// The screenshot service and its entry: `capture` chooses between the settled road (wait for the
// screen to settle, then capture), the marked road (mark the program's pages as being captured,
// wait 80 ms, capture, unmark) and the direct road (the program's own interface and the
// permission probes).
//
// Threads: `Screenshot` is shared by every caller; its count and the page marks change together
// under its mutex, so the last unmark and the next mark are queued to the pages in the order the
// count saw them. `capture` is a task of the asynchronous runtime.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "base/async/clock.hpp"
#include "platform/desktop/desktop.hpp"
#include "shell/app.hpp"

namespace app_lib::screenshot {

inline constexpr std::string_view kMarkScript = "document.documentElement.dataset.korvelScreenshotCapture = 'true'";
inline constexpr std::string_view kUnmarkScript = "delete document.documentElement.dataset.korvelScreenshotCapture";
inline constexpr std::chrono::milliseconds kMarkWait{80};

// Queues the mark (or unmark) script to every window's page; a page that cannot take it is
// skipped.
void mark_overlays_for_capture(shell::App& app, bool mark);

class Screenshot {
 public:
  // One marked span: the first span to begin marks the pages, the last to end unmarks them.
  void begin_marked(shell::App& app);
  void end_marked(shell::App& app);
  std::uint64_t capture_count() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t count_ = 0;
};

struct CaptureContext {
  std::shared_ptr<Screenshot> service;
  shell::App app;
  std::shared_ptr<platform::desktop::Desktop> desktop;  // the system desktop when null
  base::async::Clock* clock = nullptr;                  // the real clock when null
};

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> capture(nlohmann::json request, CaptureContext context);

// The request of a scope command: {"cmd":"screenshot","scope":scope} and "precision": true when asked.
nlohmann::json screenshot_request(std::string_view scope, bool precision);
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> capture_scope_for_command(std::string scope,
                                                                                            bool precision,
                                                                                            CaptureContext context);
// A request whose only key is `cmd`.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> run_capture_command(std::string cmd,
                                                                                      CaptureContext context);

}  // namespace app_lib::screenshot
