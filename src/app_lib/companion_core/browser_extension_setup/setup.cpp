#include "app_lib/companion_core/browser_extension_setup/setup.hpp"

#include <fmt/format.h>

#include "app_lib/companion_core/korvel_browser/bridge.hpp"
#include "app_lib/companion_core/korvel_browser/launch.hpp"
#include "app_lib/companion_core/korvel_browser/bridge.hpp"
#include "app_lib/companion_core/korvel_browser/catalogue.hpp"
#include "app_lib/companion_core/korvel_browser/hub.hpp"
#include "app_lib/companion_core/korvel_browser/hub_hello.hpp"
#include "app_lib/companion_core/korvel_browser/registration.hpp"
#include "app_lib/debug_log.hpp"
#include "app_lib/windows_browser/open_url.hpp"
#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "platform/clipboard.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/known_folders.hpp"
#include "shell/app.hpp"

namespace app_lib::companion_core::browser_extension_setup {

namespace kb = korvel_browser;
using boost::asio::awaitable;
using Clock = base::async::Clock;
using kb::ExtensionState;

namespace {

struct StepNames {
  std::string_view wire, log;
};
constexpr StepNames kSteps[] = {
    {"opening", "Opening"},     {"add", "Add"},
    {"open_link", "OpenLink"},  {"extension_off", "ExtensionOff"},
    {"connecting", "Connecting"}, {"restart", "Restart"},
    {"consent", "Consent"},     {"connected", "Connected"},
    {"outdated", "Outdated"},   {"cancelled", "Cancelled"},
    {"page_unavailable", "PageUnavailable"}, {"browser_closed", "BrowserClosed"},
    {"timed_out", "TimedOut"},
};

struct SetupContext {
  std::string setup_id;  // as the caller gave it
  base::text::Uuid uuid;
  kb::BrowserId requested;
  bool korvel = false;
  const Row* row = nullptr;
};

enum class Connection { none, outdated, needs_consent, connected };

Clock& clock_of(const SetupServices& s) { return s.clock ? *s.clock : base::async::real_clock(); }

kb::hub::HostSelector selector_of(const SetupContext& c) {
  if (c.korvel) return kb::hub::HostSelector::KorvelBrowser();
  return kb::hub::HostSelector::Browser(std::string(c.row->app_name));
}

Connection connection_state(const SetupServices& s, const kb::hub::HostSelector& selector) {
  if (!s.hub) return Connection::none;
  auto connections = s.hub->list_connections(selector);
  if (connections.empty()) return Connection::none;
  int best = 0;
  for (const auto& c : connections) {
    const int rank = c.protocol < 11 ? 0 : (kb::hub_hello::consent_given(*s.hub, c) ? 2 : 1);
    best = std::max(best, rank);
  }
  return best == 0 ? Connection::outdated : best == 1 ? Connection::needs_consent : Connection::connected;
}

void log_setup(const SetupServices& s, const SetupContext& c, std::string_view message) {
  if (s.log_line) s.log_line(fmt::format("{} ({}): {}", kb::log_form(c.row->id), c.korvel ? "Korvel" : "User", message));
}

void emit_setup_step(const SetupServices& s, const SetupContext& c, SetupStep step) {
  nlohmann::ordered_json payload;
  payload["setup_id"] = c.setup_id;
  payload["browser_id"] = kb::text_form(c.requested);
  payload["korvel_browser"] = c.korvel;
  payload["step"] = wire_name(step);
  publish_setup_state(c.uuid, nlohmann::json(payload));
  if (s.emit) s.emit(payload);
  log_setup(s, c, log_name(step));
}

template <class T>
awaitable<std::expected<T, std::string>> on_pool(const SetupServices& s, std::function<std::expected<T, std::string>()> fn) {
  if (!fn) co_return std::unexpected(std::string("not available"));
  std::optional<std::expected<T, std::string>> out;
  try {
    if (s.blocking_inline) {
      out = fn();
      co_return std::move(*out);
    }
    auto running = base::async::run_blocking(std::move(fn));
    out = co_await std::move(running);
  } catch (const std::exception& e) {
    out = std::unexpected(std::string(e.what()));
  } catch (...) {
    out = std::unexpected(std::string("the blocking task failed"));
  }
  co_return std::move(*out);
}

awaitable<ExtensionState> read_extension_state(const SetupServices& s, const SetupContext& c) {
  if (!s.extension_state) co_return ExtensionState::absent;
  auto reader = s.extension_state;
  const Row* row = c.row;
  const bool korvel = c.korvel;
  std::function<std::expected<ExtensionState, std::string>()> read =
      [reader, row, korvel]() -> std::expected<ExtensionState, std::string> { return reader(*row, korvel); };
  auto state = co_await on_pool<ExtensionState>(s, std::move(read));
  co_return state.value_or(ExtensionState::absent);
}

// Opens the store page: whether the link was copied instead, or a failure text.
awaitable<std::expected<bool, std::string>> open_store_page(const SetupServices& s, const SetupContext& c) {
  auto open = s.open_page;
  auto copy = s.copy_link;
  const Row* row = c.row;
  const bool korvel = c.korvel;
  std::function<std::expected<bool, std::string>()> work = [open, copy, row, korvel]() -> std::expected<bool, std::string> {
    if (!open) return std::unexpected(std::string("the store page cannot be opened here"));
    const std::string url = store_page_url();
    auto opened = open(*row, korvel, url);
    if (!opened) return std::unexpected(opened.error());
    if (*opened) return false;
    if (!copy) return std::unexpected(std::string("the clipboard is not available"));
    auto copied = copy(url);
    if (!copied) return std::unexpected(copied.error());
    return true;
  };
  co_return co_await on_pool<bool>(s, std::move(work));
}

awaitable<void> start_korvel_browser(const SetupServices& s, const SetupContext& c) {
  if (!c.korvel) co_return;
  std::function<std::expected<bool, std::string>()> work = [start = s.start_korvel_browser]() -> std::expected<bool, std::string> {
    if (!start) return std::unexpected(std::string("the Korvel browser cannot be started here"));
    auto started = start();
    if (!started) return std::unexpected(started.error());
    return true;
  };
  auto started = co_await on_pool<bool>(s, std::move(work));
  if (!started) base::log::info(kLogTarget, "browser extension: the Korvel browser did not start: {}", started.error());
}

awaitable<SetupStep> await_consent(const SetupServices& s, const SetupContext& c, const CancelFlag& cancel,
                                   Clock::TimePoint start) {
  Clock& clock = clock_of(s);
  emit_setup_step(s, c, SetupStep::consent);
  const auto selector = selector_of(c);
  if (s.hub) s.hub->send_to_host(selector, "welcome", nlohmann::json::object());
  std::optional<Clock::TimePoint> lost_since;
  Clock::TimePoint refreshed = clock.now();
  for (;;) {
    if (cancel->load()) co_return SetupStep::cancelled;
    const Connection state = connection_state(s, selector);
    if (state == Connection::connected) co_return SetupStep::connected;
    if (state == Connection::outdated) co_return SetupStep::outdated;
    const auto now = clock.now();
    if (state == Connection::none) {
      if (!lost_since) lost_since = now;
      if (now - *lost_since >= kBrowserClosedAfter) co_return SetupStep::browser_closed;
    } else {
      lost_since.reset();
      if (now - refreshed >= kHelloRefreshEvery && s.hub) {
        refreshed = now;
        auto refreshing = kb::refresh_consent(s.hub, selector);
        co_await std::move(refreshing);
      }
    }
    if (clock.now() - start >= kSetupLimit) co_return SetupStep::timed_out;
    co_await clock.sleep_for(std::chrono::seconds(1));
  }
}

awaitable<SetupStep> run_session(const SetupServices& s, const SetupContext& c, CancelFlag cancel) {
  Clock& clock = clock_of(s);
  const auto selector = selector_of(c);
  switch (connection_state(s, selector)) {
    case Connection::outdated: co_return SetupStep::outdated;
    case Connection::connected: co_return SetupStep::connected;
    case Connection::needs_consent: co_return co_await await_consent(s, c, cancel, clock.now());
    case Connection::none: break;
  }
  const auto start = clock.now();
  std::optional<SetupStep> stage, last;
  std::optional<Clock::TimePoint> enabled_since;
  bool korvel_start_tried = false;
  for (;;) {
    if (cancel->load()) co_return SetupStep::cancelled;
    const Connection state = connection_state(s, selector);
    if (state == Connection::connected) co_return SetupStep::connected;
    if (state == Connection::outdated) co_return SetupStep::outdated;
    if (state == Connection::needs_consent) co_return co_await await_consent(s, c, cancel, start);
    if (clock.now() - start >= kSetupLimit) co_return SetupStep::timed_out;
    const ExtensionState ext = co_await read_extension_state(s, c);
    if (ext != ExtensionState::absent && !stage && !korvel_start_tried) {
      korvel_start_tried = true;
      co_await start_korvel_browser(s, c);
    }
    const auto now = clock.now();
    if (ext == ExtensionState::on) {
      if (!enabled_since) enabled_since = now;
    } else {
      enabled_since.reset();
    }
    SetupStep step = SetupStep::connecting;
    if (ext == ExtensionState::disabled || ext == ExtensionState::turned_off) {
      step = SetupStep::extension_off;
    } else if (ext == ExtensionState::on) {
      step = now - *enabled_since >= kRestartAfter ? SetupStep::restart : SetupStep::connecting;
    } else if (stage) {
      step = *stage;
    } else {
      emit_setup_step(s, c, SetupStep::opening);
      last = SetupStep::opening;
      auto opened = co_await open_store_page(s, c);
      if (!opened) {
        base::log::warn(kLogTarget, "browser extension: the Store page did not open: {}", opened.error());
        co_return SetupStep::page_unavailable;
      }
      stage = *opened ? SetupStep::open_link : SetupStep::add;
      step = *stage;
    }
    if (step != last) {
      emit_setup_step(s, c, step);
      last = step;
    }
    co_await clock.sleep_for(std::chrono::seconds(1));
  }
}

// The checks before the slot is claimed: the id, then the browser.
awaitable<std::expected<SetupContext, std::string>> prepare(const SetupServices& s, const std::string& setup_id,
                                                            kb::BrowserId browser, bool korvel) {
  auto uuid = base::text::parse_uuid(setup_id);
  if (!uuid) co_return std::unexpected(std::string(kInvalidSetup));
  auto check = s.check_browser;
  std::function<std::expected<const Row*, std::string>()> work =
      [check, browser, korvel]() -> std::expected<const Row*, std::string> {
    if (!check) return std::unexpected(std::string("This browser cannot take the Korvel extension here."));
    return check(browser, korvel);
  };
  std::optional<std::expected<const Row*, std::string>> checked;
  try {
    if (s.blocking_inline) {
      checked = work();
    } else {
      auto running = base::async::run_blocking(std::move(work));
      checked = co_await std::move(running);
    }
  } catch (...) {
    checked.reset();
  }
  if (!checked) co_return std::unexpected(std::string("The browser could not be checked."));
  if (!*checked) co_return std::unexpected(checked->error());
  co_return SetupContext{setup_id, *uuid, browser, korvel, **checked};
}

// After the session: the final step emitted, the Korvel browser's start page for a connected one.
awaitable<void> conclude(const SetupServices& s, const SetupContext& c, SetupStep final) {
  emit_setup_step(s, c, final);
  if (final != SetupStep::connected || !c.korvel) co_return;
  std::function<std::expected<bool, std::string>()> work = [open = s.open_korvel_start_page]() -> std::expected<bool, std::string> {
    if (!open) return std::unexpected(std::string("the Korvel browser is not available here"));
    auto opened = open();
    if (!opened) return std::unexpected(opened.error());
    return true;
  };
  auto opened = co_await on_pool<bool>(s, std::move(work));
  if (!opened) base::log::warn(kLogTarget, "browser extension: the Korvel browser's start page did not open: {}", opened.error());
}

awaitable<void> watch_pause(SetupServices s, std::string execution_id, CancelFlag cancel) {
  Clock& clock = clock_of(s);
  for (;;) {
    co_await clock.sleep_for(std::chrono::milliseconds(250));
    if (s.execution_paused && s.execution_paused(execution_id)) cancel->store(true);
  }
}

awaitable<void> session_into(const SetupServices& s, const SetupContext& c, CancelFlag cancel,
                             std::optional<SetupStep>& out) {
  out = co_await run_session(s, c, std::move(cancel));
}

}  // namespace

std::string_view wire_name(SetupStep step) { return kSteps[static_cast<std::size_t>(step)].wire; }
std::string_view log_name(SetupStep step) { return kSteps[static_cast<std::size_t>(step)].log; }
bool is_final(SetupStep step) { return step >= SetupStep::connected; }

std::string store_page_url() {
  return "https://chromewebstore.google.com/detail/" + std::string(kb::registration::kExtensionIds[0]);
}

nlohmann::ordered_json failure_result(SetupStep step, std::string_view message) {
  nlohmann::ordered_json out;
  out["status"] = "fail";
  out["reason"] = wire_name(step);
  out["message"] = message;
  return out;
}

std::expected<nlohmann::ordered_json, std::string> agent_setup_answer(const AgentSetupResult& result,
                                                                      std::string_view browser) {
  nlohmann::ordered_json out;
  if (const auto* text = std::get_if<std::string>(&result)) return std::unexpected(*text);
  if (std::holds_alternative<Busy>(result)) {
    out["status"] = "busy";
    out["message"] = "Another browser setup is running; the user finishes it first. Do not start this one again unless they ask.";
    return out;
  }
  const std::string b(browser);
  switch (std::get<SetupStep>(result)) {
    case SetupStep::connected:
      out["status"] = "connected";
      out["message"] = "Connected: Korvel can read and use " + b + " pages now.";
      return out;
    case SetupStep::cancelled:
      out["status"] = "cancelled";
      out["message"] = "The user stopped the setup; do not start it again unless they ask.";
      return out;
    case SetupStep::outdated:
      return failure_result(SetupStep::outdated, "The Korvel extension in " + b +
                                                     " is older than Korvel works with; it updates itself from the "
                                                     "Chrome Web Store once a newer version is out.");
    case SetupStep::page_unavailable:
      return failure_result(SetupStep::page_unavailable,
                            "The extension's Chrome Web Store page could not be opened in " + b + ".");
    case SetupStep::browser_closed: return failure_result(SetupStep::browser_closed, b + " closed during setup.");
    case SetupStep::timed_out:
      return failure_result(SetupStep::timed_out,
                            "The setup in " + b + " ran 10 minutes without the extension connecting.");
    default: return failure_result(std::get<SetupStep>(result), "The setup in " + b + " failed.");
  }
}

awaitable<std::expected<SetupStep, std::string>> start_extension_setup(SetupServices s, std::string setup_id,
                                                                      kb::BrowserId browser, bool korvel) {
  auto context = co_await prepare(s, setup_id, browser, korvel);
  if (!context) co_return std::unexpected(context.error());
  auto cancel = begin_setup(context->uuid);
  if (!cancel) co_return std::unexpected(std::string("Another browser extension setup is running."));
  SetupSlot slot(context->uuid);
  const SetupStep final = co_await run_session(s, *context, *cancel);
  co_await conclude(s, *context, final);
  co_return final;
}

awaitable<AgentSetupResult> run_agent_setup(SetupServices s, std::string setup_id, std::string execution_id,
                                            kb::BrowserId browser, bool korvel) {
  auto context = co_await prepare(s, setup_id, browser, korvel);
  if (!context) co_return AgentSetupResult(context.error());
  auto cancel = begin_setup(context->uuid);
  if (!cancel) co_return AgentSetupResult(Busy{});
  SetupSlot slot(context->uuid);
  std::optional<SetupStep> final;
  auto session = session_into(s, *context, *cancel, final);
  auto watcher = watch_pause(s, execution_id, *cancel);
  co_await base::async::detail::race(std::move(session), std::move(watcher));
  const SetupStep step = final.value_or(SetupStep::cancelled);
  co_await conclude(s, *context, step);
  co_return AgentSetupResult(step);
}

SetupServices app_services(const shell::App& app) {
  SetupServices s;
  s.hub = kb::hub::BrowserHub::instance();
  s.emit = [app](const nlohmann::ordered_json& payload) { (void)shell::App(app).emit(kSetupEvent, payload); };
  debug_log::ChannelLogFile file;
  if (auto dir = platform::known_folders().app_local_data_dir(app.config().identifier)) file.local_data_folder = *dir;
  file.product_name = app.config().product_name;
  s.log_line = [file](std::string_view line) { debug_log::append(file, kChannel, line); };
  s.check_browser = [app](kb::BrowserId id, bool korvel) -> std::expected<const Row*, std::string> {
    const Row& row = kb::descriptor(id);
    if (korvel) {
      auto base = kb::launch::find_base_browser();
      if (!base) return std::unexpected(std::string(kb::launch::kNoBaseBrowser));
      if (base->id != id || !kb::is_served_here(row))
        return std::unexpected(std::string("The Korvel browser runs another browser now. Try again."));
      kb::start_bridge(app);
      return &row;
    }
    if (!kb::is_served_here(row)) return std::unexpected(std::string("This browser cannot take the Korvel extension here."));
    return &row;
  };
  s.extension_state = [](const Row& row, bool korvel) {
    return korvel ? kb::korvel_profile_extension_state() : kb::extension_state_in_last_profile(row.app_name);
  };
  s.start_korvel_browser = [] { return kb::open_for_user(); };
  s.open_korvel_start_page = [] { return kb::open_start_page(); };
  s.open_page = [app](const Row& row, bool, const std::string& url) -> std::expected<bool, std::string> {
    auto desktop = platform::desktop::system_desktop();
    if (!desktop) return std::unexpected(std::string("there is no desktop to open the page on"));
    shell::UrlOpener opener = [app](const std::string& link, const std::optional<std::string>& with) {
      return shell::App(app).open_url(link, with);
    };
    return windows_browser::open_with_catalogue_browser(row, url, {"/"}, *desktop, opener);
  };
  s.copy_link = [](const std::string& text) -> std::expected<void, std::string> {
    auto& clipboard = platform::clipboard::system_clipboard();
    if (!clipboard.open(std::string("main"))) return std::unexpected(std::string("the clipboard is busy"));
    std::u16string wide;
    for (unsigned char ch : text) wide.push_back(static_cast<char16_t>(ch));  // the link is ASCII
    platform::clipboard::Bytes bytes(reinterpret_cast<const std::uint8_t*>(wide.data()),
                          reinterpret_cast<const std::uint8_t*>(wide.data() + wide.size() + 1));
    const bool ok = clipboard.empty() && clipboard.set_data(platform::clipboard::kFormatUnicodeText, std::move(bytes));
    clipboard.close();
    if (!ok) return std::unexpected(std::string("the link could not be put on the clipboard"));
    return {};
  };
  return s;
}

}  // namespace app_lib::companion_core::browser_extension_setup
