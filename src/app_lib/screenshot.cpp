#include "app_lib/screenshot.hpp"

#include "app_lib/windows_capture_settle.hpp"
#include "app_lib/windows_screenshot.hpp"

namespace app_lib::screenshot {

void mark_overlays_for_capture(shell::App& app, bool mark) {
  for (const auto& label : app.window_labels()) {
    (void)app.eval(label, std::string(mark ? kMarkScript : kUnmarkScript));
  }
}

void Screenshot::begin_marked(shell::App& app) {
  std::lock_guard lock(mutex_);
  if (count_++ == 0) mark_overlays_for_capture(app, true);
}

void Screenshot::end_marked(shell::App& app) {
  std::lock_guard lock(mutex_);
  if (count_ > 0 && --count_ == 0) mark_overlays_for_capture(app, false);
}

std::uint64_t Screenshot::capture_count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

namespace {

// Ends a marked span however the capture ends (an abandoned capture included).
struct MarkedSpan {
  std::shared_ptr<Screenshot> service;
  shell::App app;
  MarkedSpan(std::shared_ptr<Screenshot> s, shell::App a) : service(std::move(s)), app(std::move(a)) {
    service->begin_marked(app);
  }
  ~MarkedSpan() { service->end_marked(app); }
  MarkedSpan(const MarkedSpan&) = delete;
  MarkedSpan& operator=(const MarkedSpan&) = delete;
};

}  // namespace

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> capture(nlohmann::json request, CaptureContext context) {
  auto desktop = context.desktop ? context.desktop : platform::desktop::system_desktop();
  base::async::Clock& clock = context.clock ? *context.clock : base::async::real_clock();
  std::string cmd;
  if (request.is_object()) {
    if (auto it = request.find("cmd"); it != request.end() && it->is_string()) cmd = it->get<std::string>();
  }
  if (cmd == "screenshot" || cmd == "screenshot_area" || cmd == "capture_face_and_ocr") {
    if (request.contains("settle")) {
      auto settled = windows_capture_settle::wait_for_settle(desktop, std::move(request), clock);
      co_return co_await std::move(settled);
    }
    MarkedSpan span(context.service, context.app);
    auto wait = clock.sleep_for(kMarkWait);
    co_await std::move(wait);
    auto run = windows_screenshot::run_request(desktop, std::move(request));
    co_return co_await std::move(run);
  }
  auto run = windows_screenshot::run_request(desktop, std::move(request));
  co_return co_await std::move(run);
}

nlohmann::json screenshot_request(std::string_view scope, bool precision) {
  nlohmann::json request{{"cmd", "screenshot"}, {"scope", scope}};
  if (precision) request["precision"] = true;
  return request;
}

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> capture_scope_for_command(std::string scope,
                                                                                            bool precision,
                                                                                            CaptureContext context) {
  auto run = capture(screenshot_request(scope, precision), std::move(context));
  co_return co_await std::move(run);
}

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> run_capture_command(std::string cmd,
                                                                                      CaptureContext context) {
  auto run = capture(nlohmann::json{{"cmd", cmd}}, std::move(context));
  co_return co_await std::move(run);
}

}  // namespace app_lib::screenshot
