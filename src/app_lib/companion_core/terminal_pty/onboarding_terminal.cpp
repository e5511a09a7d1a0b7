#include "app_lib/companion_core/terminal_pty/onboarding_terminal.hpp"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/json/record.hpp"
#include "base/process/process.hpp"
#include "app_lib/companion_core/terminal_pty/setup_console.hpp"
#include "app_lib/companion_core/terminal_pty/setup_terminal.hpp"
#include "platform/host.hpp"
#include "platform/known_folders.hpp"
#include "platform/pty.hpp"
#include "shell/app.hpp"

namespace app_lib::companion_core::terminal_pty::onboarding_terminal {

namespace j = base::json;
namespace st = setup_terminal;
namespace sc = setup_console;
using namespace std::chrono_literals;

// ---- records

constexpr auto json_record(const OpenOnboardingTerminalRequest*) {
  using T = OpenOnboardingTerminalRequest;
  return j::record<T>("OpenOnboardingTerminalRequest", j::field<&T::session_id>("session_id"),
                      j::field<&T::runtime>("runtime"), j::field<&T::action>("action"),
                      j::field<&T::display_id>("display_id"), j::field<&T::executable_path>("executable_path"),
                      j::field<&T::previous_session_id>("previous_session_id"));
}
KORVEL_JSON_HOOKS(OpenOnboardingTerminalRequest)

constexpr auto json_record(const TerminalRect*) {
  using T = TerminalRect;
  return j::record<T>("Rect", j::field<&T::x>("x"), j::field<&T::y>("y"), j::field<&T::width>("width"),
                      j::field<&T::height>("height"));
}

constexpr auto json_record(const OnboardingTerminalWindow*) {
  using T = OnboardingTerminalWindow;
  return j::record<T>("OnboardingTerminalWindow", j::field<&T::session_id>("session_id"), j::field<&T::pid>("pid"),
                      j::field<&T::window_id>("window_id"), j::field<&T::display_id>("display_id"),
                      j::field<&T::frame>("frame"), j::field<&T::input_bounds>("input_bounds"),
                      j::field<&T::highlight_visible>("highlight_visible"));
}

base::json::Ordered to_json(const OnboardingTerminalWindow& window) { return j::to_json(window); }

constexpr auto json_choices(const OnboardingTerminalState*) {
  return j::choices("progress", "confirmation", "login", "session_offer", "provider_selection", "auth_method",
                    "zen_api_key", "openrouter_api_key", "api_key", "credential_saved", "error", "completed");
}

std::string_view name_of(OnboardingTerminalState state) {
  static constexpr auto names = json_choices(static_cast<const OnboardingTerminalState*>(nullptr));
  return names[static_cast<std::size_t>(state)];
}

// ---- plans

namespace {

bool plain_word(std::string_view word) {
  if (word.empty()) return false;
  for (char c : word) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == '/';
    if (!ok) return false;
  }
  return true;
}

std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

}  // namespace

std::string setup_command_text(const SetupPlan& plan) {
  if (plan.script) return *plan.script;
  std::string out = single_quoted(plan.program);
  for (const auto& arg : plan.args) {
    out += ' ';
    out += plain_word(arg) ? arg : single_quoted(arg);
  }
  return out;
}

// ---- shared helpers

namespace {

constexpr std::string_view kLogTarget = "app_lib::companion_core::onboarding_terminal_windows";
constexpr std::string_view kMonitorLogTarget = "app_lib::companion_core::onboarding_terminal_windows_monitor";
constexpr int kReadyPolls = 150;
constexpr auto kReadyPoll = 100ms;
constexpr auto kMonitorTick = 250ms;
constexpr auto kRetiredPoll = 500ms;

std::shared_ptr<OnboardingTerminalOptions> options_of(const shell::App& app) {
  return app.try_state<OnboardingTerminalOptions>();
}

base::async::Clock& clock_of(const std::shared_ptr<OnboardingTerminalOptions>& options) {
  if (options && options->clock) return *options->clock;
  return base::async::real_clock();
}

// The console's PATH: the terminal's own setup PATH, else the setup runs' (the program's agent
// prefix first), else this program's.
std::string search_path_of(const shell::App& app, const std::shared_ptr<OnboardingTerminalOptions>& options) {
  if (options && options->setup_path) return *options->setup_path;
  if (auto paths = runtime_setup::setup_paths(app)) return paths->path_value;
  const char* path = std::getenv("PATH");
  return path != nullptr ? std::string(path) : std::string("/usr/local/bin:/usr/bin:/bin");
}

// The setup runs' planner context; the terminal's own setup PATH, when it has one, replaces the
// program's.
std::expected<runtime_setup::PlanContext, std::string> plan_context_of(
    const shell::App& app, const std::shared_ptr<OnboardingTerminalOptions>& options) {
  if (!options || !options->setup_path) return runtime_setup::plan_context(app);
  auto data = runtime_setup::setup_data_dir(app);
  if (!data) return std::unexpected(data.error());
  runtime_setup::PlanContext context;
  context.setup_path = *options->setup_path;
  context.install_prefix = *data / runtime_setup::kPrefixFolder;
  context.home = platform::host::user_profile();
  return context;
}

std::expected<std::filesystem::path, std::string> local_data_of(const shell::App& app,
                                                                const std::shared_ptr<OnboardingTerminalOptions>& options) {
  if (options && options->local_data) return *options->local_data;
  return platform::known_folders().app_local_data_dir(app.config().identifier);
}

// Events go to every window; a failed delivery is ignored.
void send(const shell::App& app, std::string_view event, base::json::Ordered payload) {
  try {
    shell::App handle = app;
    (void)handle.emit(event, payload);
  } catch (...) {
  }
}

void send_session_event(const shell::App& app, std::string_view event, std::string_view session_id) {
  base::json::Ordered payload;
  payload["session_id"] = session_id;
  send(app, event, std::move(payload));
}

bool is_active(const st::SetupTerminalRegistry& r, std::string_view session_id) {
  return r.active && r.active->session_id == session_id;
}

// Closes sessions on the blocking pool; false when that work did not complete.
boost::asio::awaitable<bool> close_on_blocking_pool(std::vector<st::SetupTerminalSession> sessions) {
  bool completed = false;
  try {
    auto work = base::async::default_runtime().run_blocking([&] {
      for (auto& session : sessions) session.close();
    });
    co_await std::move(work);
    completed = true;
  } catch (...) {
  }
  co_return completed;
}

// Closes one retired terminal once its console has ended.
boost::asio::awaitable<void> reap_retired_terminal(std::string session_id, std::filesystem::path folder) {
  auto& clock = base::async::real_clock();
  for (;;) {
    auto pause = clock.sleep_for(kRetiredPoll);
    co_await std::move(pause);
    std::vector<st::SetupTerminalSession> done;
    {
      auto locked = st::lock_registry();
      auto& retired = locked.registry.retired;
      auto it = std::find_if(retired.begin(), retired.end(),
                             [&](const auto& s) { return s.session_id == session_id && s.folder == folder; });
      if (it == retired.end()) co_return;
      bool exited = false;
      if (it->console.process) {
        auto state = it->console.process->try_wait();
        exited = state && state->has_value();
      }
      if (!exited) continue;
      done.push_back(std::move(*it));
      retired.erase(it);
    }
    auto closing = close_on_blocking_pool(std::move(done));
    (void)co_await std::move(closing);  // a failure is ignored
    co_return;
  }
}

}  // namespace

// ---- release, focus

boost::asio::awaitable<std::expected<void, std::string>> release_terminal(std::string session_id, bool force) {
  if (!st::validate_session_id(session_id)) co_return std::unexpected(std::string(st::kInvalidSessionId));
  std::vector<st::SetupTerminalSession> taken;
  std::optional<std::string> refused;  // the console did not take its closing prompt
  {
    auto locked = st::lock_registry();
    auto& r = locked.registry;
    if (r.pending && *r.pending == session_id) r.pending.reset();
    if (is_active(r, session_id)) {
      st::SetupTerminalSession session = std::move(*std::exchange(r.active, std::nullopt));
      if (force) {
        taken.push_back(std::move(session));
      } else if (auto sent = sc::send_console_close(session.folder); !sent) {
        refused = std::move(sent.error());
        taken.push_back(std::move(session));
      } else {
        base::async::spawn(base::async::default_runtime().executor(),
                           reap_retired_terminal(session.session_id, session.folder), kLogTarget);
        r.retired.push_back(std::move(session));
      }
    }
  }
  // Closed once the registry's lock is released: a close waits for the console to end and its
  // window to go, whose listeners may call back into the registry.
  if (!taken.empty()) {
    auto closing = close_on_blocking_pool(std::move(taken));
    const bool closed = co_await std::move(closing);
    if (refused) co_return std::unexpected(std::move(*refused));
    if (!closed) co_return std::unexpected(std::string(st::kCouldNotClose));
  }
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> focus_terminal(shell::App app, std::string session_id) {
  if (!st::validate_session_id(session_id)) co_return std::unexpected(std::string(st::kInvalidSessionId));
  std::uint32_t pid = 0;
  std::int64_t window = 0;
  {
    auto locked = st::lock_registry();
    if (!is_active(locked.registry, session_id))
      co_return std::unexpected(std::string("setup terminal session changed"));
    pid = locked.registry.active->console.process_id;
    window = locked.registry.active->window;
  }
  std::optional<std::expected<void, std::string>> focused;
  try {
    auto work = base::async::default_runtime().run_blocking([&]() -> std::expected<void, std::string> {
      const std::uint32_t owner = sc::window_owner_pid(window);
      if (owner == 0 || owner != pid) return std::unexpected(std::string("setup terminal ownership changed"));
      return sc::focus_setup_terminal(app, window);
    });
    focused = co_await std::move(work);
  } catch (...) {
  }
  if (!focused) co_return std::unexpected(std::string("setup terminal focus failed"));
  co_return std::move(*focused);
}

// ---- the monitor

void emit_terminal_state(const shell::App& app, std::string_view session_id, OnboardingTerminalState state) {
  base::json::Ordered payload;
  payload["session_id"] = session_id;
  payload["state"] = name_of(state);
  payload["bounds"] = nullptr;
  send(app, kStateEvent, std::move(payload));
}

namespace {

struct Observation {
  bool foreign = false;
  std::expected<sc::WindowPlacement, std::string> placement = std::unexpected(std::string());
  bool foreground = false;
  std::optional<std::string> text;
};

Observation observe_terminal(const shell::App& app, std::int64_t window, std::uint32_t pid) {
  Observation o;
  auto owned = [&] {
    const std::uint32_t owner = sc::window_owner_pid(window);
    return owner != 0 && owner == pid;
  };
  if (!owned()) {
    o.foreign = true;
    return o;
  }
  o.placement = sc::window_placement(app, window);
  o.foreground = sc::is_foreground_window(app, window);
  o.text = sc::read_terminal_window(window);
  if (!owned()) return Observation{true, std::unexpected(std::string()), false, std::nullopt};
  return o;
}

boost::asio::awaitable<void> run_monitor(shell::App app, std::string session_id) {
  const auto options = options_of(app);
  auto& clock = clock_of(options);
  const PromptClassifier classifier = options ? options->classifier : PromptClassifier{};

  std::optional<TerminalRect> last_frame;
  std::optional<bool> last_focused;
  std::optional<OnboardingTerminalState> last_state;
  bool completion_handled = false;
  std::string previous_prompt;

  for (bool first = true;; first = false) {
    if (!first) {
      auto pause = clock.sleep_for(kMonitorTick);
      co_await std::move(pause);
    }

    std::int64_t window = 0;
    std::uint32_t pid = 0;
    std::string runtime;
    std::string action;
    std::optional<sc::ConsoleStatus> status;
    bool exited = false;
    {
      auto locked = st::lock_registry();
      auto& r = locked.registry;
      if (!is_active(r, session_id)) co_return;
      auto& session = *r.active;
      if (session.console.process) {
        auto state = session.console.process->try_wait();
        exited = state && state->has_value();  // a failed test counts as running
      }
      window = session.window;
      pid = session.console.process_id;
      runtime = session.runtime;
      action = session.action;
      if (!exited) status = sc::read_console_status(session.folder, session_id);
    }
    if (exited) {
      // Sent once the lock is released, so listeners may call back into the terminal.
      send_session_event(app, kClosedEvent, session_id);
      co_return;
    }

    std::optional<Observation> observation;
    try {
      auto work = base::async::default_runtime().run_blocking([&] { return observe_terminal(app, window, pid); });
      observation = co_await std::move(work);
    } catch (...) {
    }
    if (!observation || observation->foreign) {
      send_session_event(app, kClosedEvent, session_id);
      co_return;
    }
    {
      auto locked = st::lock_registry();
      if (!is_active(locked.registry, session_id) || locked.registry.active->window != window) co_return;
    }

    if (observation->placement) {
      const auto& p = *observation->placement;
      const TerminalRect frame{p.x, p.y, p.width, p.height};
      if (last_frame && *last_frame != frame) send_session_event(app, kMovedEvent, session_id);
      last_frame = frame;
    }
    if (!last_focused || *last_focused != observation->foreground) {
      last_focused = observation->foreground;
      base::json::Ordered payload;
      payload["session_id"] = session_id;
      payload["focused"] = observation->foreground;
      send(app, kFocusEvent, std::move(payload));
    }
    if (!status) continue;

    if (status->submitted) {
      bool already = false;
      {
        auto locked = st::lock_registry();
        if (!is_active(locked.registry, session_id)) co_return;
        already = std::exchange(locked.registry.active->submitted, true);
      }
      if (!already) send_session_event(app, kSubmitEvent, session_id);
      if (observation->text) {
        if (auto prompt = sc::prompt_text(*observation->text, session_id)) {
          std::optional<OnboardingTerminalState> result;
          if (classifier) result = classifier(previous_prompt, *prompt, runtime);
          if (result && *result != OnboardingTerminalState::completed && result != last_state) {
            if (*result == OnboardingTerminalState::credential_saved) {
              auto locked = st::lock_registry();
              if (is_active(locked.registry, session_id)) locked.registry.active->credential_saved = true;
            }
            last_state = result;
            emit_terminal_state(app, session_id, *result);
          }
          previous_prompt = std::move(*prompt);
        }
      }
    }
    if (status->state == "error") {
      if (last_state != OnboardingTerminalState::error) {
        last_state = OnboardingTerminalState::error;
        emit_terminal_state(app, session_id, OnboardingTerminalState::error);
      }
      if (!status->submitted) {
        // The console refused the request or the confirmation was altered.
        auto release = release_terminal(session_id, true);
        (void)co_await std::move(release);  // its failure is not reported
        send_session_event(app, kClosedEvent, session_id);
        co_return;
      }
    }
    if (status->state == "completed" && !completion_handled) {
      completion_handled = true;
      bool credential_saved = false;
      {
        auto locked = st::lock_registry();
        if (!is_active(locked.registry, session_id)) co_return;
        locked.registry.active->completed = true;
        credential_saved = locked.registry.active->credential_saved;
      }
      if (!(runtime == "opencode" && action == "login" && credential_saved))
        emit_terminal_state(app, session_id, OnboardingTerminalState::completed);
    }
  }
}

}  // namespace

void monitor_terminal(shell::App app, std::string session_id) {
  base::async::spawn(base::async::default_runtime().executor(), run_monitor(std::move(app), std::move(session_id)),
                     kMonitorLogTarget);
}

// ---- open

namespace {

using Answer = std::expected<OnboardingTerminalWindow, std::string>;

// Steps after the terminal became active: readiness, focus, placement, the move and the answer.
boost::asio::awaitable<Answer> await_ready_and_place(shell::App app, OpenOnboardingTerminalRequest request,
                                                     base::async::Clock& clock) {
  auto& runtime = base::async::default_runtime();
  const std::string& id = request.session_id;

  // 7: wait for the console to show its command.
  std::int64_t window = 0;
  bool submitted = false;
  bool ready = false;
  for (int poll = 0; poll < kReadyPolls && !ready; ++poll) {
    auto pause = clock.sleep_for(kReadyPoll);
    co_await std::move(pause);
    auto locked = st::lock_registry();
    auto& r = locked.registry;
    if (!is_active(r, id)) co_return std::unexpected(std::string("setup cancelled"));
    auto& session = *r.active;
    std::expected<std::optional<std::uint32_t>, std::string> exited = std::optional<std::uint32_t>{};
    if (session.console.process) exited = session.console.process->try_wait();
    if (!exited) co_return std::unexpected(std::string("could not inspect setup process"));
    if (exited->has_value()) co_return std::unexpected(std::string("the setup PowerShell terminal closed"));
    auto status = sc::read_console_status(session.folder, id);
    if (!status) continue;
    if (status->state == "error" && !status->submitted)
      co_return std::unexpected(std::string("the setup command was not confirmed; choose Connect to try again"));
    const std::uint32_t owner = sc::window_owner_pid(status->hwnd);
    if (owner == 0 || owner != session.console.process_id)
      co_return std::unexpected(std::string("setup console ownership could not be verified"));
    session.window = status->hwnd;
    window = status->hwnd;
    submitted = status->submitted;
    ready = true;
  }
  if (!ready) co_return std::unexpected(std::string("the setup PowerShell terminal did not become ready"));

  // 8: focus (unless the user already confirmed) and placement, on the blocking pool.
  auto inspect = [&app, window](bool focus) -> std::expected<sc::WindowPlacement, std::string> {
    if (focus) {
      if (auto focused = sc::focus_setup_terminal(app, window); !focused)
        return std::unexpected(std::move(focused.error()));
    }
    return sc::window_placement(app, window);
  };
  std::optional<std::expected<sc::WindowPlacement, std::string>> placement;
  try {
    auto work = runtime.run_blocking([&] { return inspect(!submitted); });
    placement = co_await std::move(work);
  } catch (...) {
  }
  if (!placement) co_return std::unexpected(std::string("setup console inspection failed"));
  if (!*placement) co_return std::unexpected(std::move(placement->error()));

  // 9: onto the display the web UI asked for, centred.
  if (request.display_id && (*placement)->display_id != *request.display_id) {
    std::optional<std::expected<void, std::string>> moved;
    std::string failure = "unknown failure";
    try {
      const std::string window_id = (*placement)->window_id;
      const std::uint32_t screen = *request.display_id;
      auto work = runtime.run_blocking([&] { return sc::center_window_on_display(app, window_id, screen); });
      moved = co_await std::move(work);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
    }
    if (!moved) co_return std::unexpected("desktop window call failed: " + failure);
    if (!*moved) co_return std::unexpected(std::move(moved->error()));
  }

  // 10: where it is now, and the answer.
  placement.reset();
  try {
    auto work = runtime.run_blocking([&] { return inspect(false); });
    placement = co_await std::move(work);
  } catch (...) {
  }
  if (!placement) co_return std::unexpected(std::string("setup console inspection failed"));
  if (!*placement) co_return std::unexpected(std::move(placement->error()));
  OnboardingTerminalWindow answer;
  {
    auto locked = st::lock_registry();
    if (!is_active(locked.registry, id)) co_return std::unexpected(std::string("setup cancelled"));
    answer.pid = locked.registry.active->console.process_id;
    answer.highlight_visible = sc::is_foreground_window(app, window);
  }
  const auto& p = **placement;
  answer.session_id = id;
  answer.window_id = p.window_id;
  answer.display_id = p.display_id;
  answer.frame = TerminalRect{p.x, p.y, p.width, p.height};
  answer.input_bounds = answer.frame;
  co_return answer;
}

}  // namespace

boost::asio::awaitable<std::expected<OnboardingTerminalWindow, std::string>> open_terminal(
    shell::App app, OpenOnboardingTerminalRequest request) {
  auto& runtime = base::async::default_runtime();
  const auto options = options_of(app);
  auto& clock = clock_of(options);
  const std::string id = request.session_id;

  // 1-3: the request and its plan.
  if (!st::validate_session_id(id)) co_return std::unexpected(std::string(st::kInvalidSessionId));
  auto action = parse_setup_action(request.action);
  if (!action) co_return std::unexpected(std::move(action.error()));
  std::expected<SetupPlan, std::string> plan = std::unexpected(std::string());
  if (options && options->planner) {
    plan = options->planner(request.runtime, *action, request.executable_path);
  } else if (auto context = plan_context_of(app, options)) {
    plan = runtime_setup::plan_setup_command(request.runtime, *action, request.executable_path, *context);
  } else {
    plan = std::unexpected(std::move(context.error()));
  }
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  const std::string command = setup_command_text(*plan);
  const std::string search_path = search_path_of(app, options);

  if (!request.previous_session_id) {
    // 4: a new terminal reserves the registry.
    auto retired = st::reserve_new_terminal(id);
    if (!retired) co_return std::unexpected(std::move(retired.error()));
    // 5: the terminals still showing their closing prompt are closed first.
    if (!retired->empty()) {
      auto closing = close_on_blocking_pool(std::move(*retired));
      if (!co_await std::move(closing)) {
        st::cancel_reservation(id);
        co_return std::unexpected(std::string("could not close the previous setup terminal"));
      }
    }
    // 6: launch.
    std::optional<std::expected<st::SetupTerminalSession, std::string>> launched;
    try {
      const auto local_data = local_data_of(app, options);
      const sc::LaunchRequest launch{id, request.runtime, request.action};
      auto work = runtime.run_blocking([&] { return sc::launch_setup_console(app, local_data, launch, search_path); });
      launched = co_await std::move(work);
    } catch (...) {
    }
    if (!launched) {
      st::cancel_reservation(id);
      co_return std::unexpected(std::string("setup terminal launch failed"));
    }
    std::optional<st::SetupTerminalSession> earlier;
    std::optional<st::SetupTerminalSession> refused;
    std::string error;
    {
      auto locked = st::lock_registry();
      auto& r = locked.registry;
      if (!r.pending || *r.pending != id) {
        if (*launched) refused = std::move(**launched);
        error = std::string(st::kLaunchCancelled);
      } else {
        r.pending.reset();
        if (!*launched) {
          error = std::move(launched->error());
        } else if (auto sent = sc::send_console_command((*launched)->folder, id, command); !sent) {
          refused = std::move(**launched);
          error = std::move(sent.error());
        } else {
          earlier = std::exchange(r.active, std::move(**launched));
        }
      }
    }
    std::vector<st::SetupTerminalSession> ended;
    if (refused) ended.push_back(std::move(*refused));
    if (earlier) ended.push_back(std::move(*earlier));
    if (!ended.empty()) {
      auto closing = close_on_blocking_pool(std::move(ended));
      (void)co_await std::move(closing);  // a failed close still drops (and so closes) them
    }
    if (!error.empty()) co_return std::unexpected(std::move(error));
  } else {
    // 4: a sign-in continues the installation in its terminal.
    if (!st::validate_session_id(*request.previous_session_id))
      co_return std::unexpected(std::string(st::kInvalidSessionId));
    auto locked = st::lock_registry();
    auto& r = locked.registry;
    const bool qualifies = r.active && r.active->session_id == *request.previous_session_id && r.active->completed &&
                           r.active->action == "install" && r.active->runtime == request.runtime;
    if (!qualifies) co_return std::unexpected(std::string("the completed installation terminal is no longer active"));
    if (request.action != "login") co_return std::unexpected(std::string("only login may continue installation"));
    auto& session = *r.active;
    session.session_id = id;
    session.action = request.action;
    session.submitted = false;
    session.completed = false;
    session.credential_saved = false;
    if (auto sent = sc::send_console_command(session.folder, id, command); !sent)
      co_return std::unexpected(std::move(sent.error()));
  }

  // 7-10; a failure from here on releases the terminal first.
  auto placing = await_ready_and_place(app, request, clock);
  Answer placed = co_await std::move(placing);
  if (!placed) {
    auto release = release_terminal(id, true);
    auto released = co_await std::move(release);
    if (!released) co_return std::unexpected(std::move(released.error()));
    co_return placed;
  }
  // 11: follow it.
  monitor_terminal(app, id);
  co_return placed;
}

}  // namespace app_lib::companion_core::terminal_pty::onboarding_terminal
