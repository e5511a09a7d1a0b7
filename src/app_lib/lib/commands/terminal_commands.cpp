// Terminal commands: embedded terminal sessions and the onboarding setup terminals.
#include "app_lib/companion_core/terminal_pty/commands.hpp"
#include "app_lib/lib/commands/define_async.hpp"
#include "app_lib/lib/commands/modules.hpp"

namespace app_lib::lib::commands {

namespace {

namespace tp = companion_core::terminal_pty;
using Sessions = std::shared_ptr<tp::TerminalPty>;

const nlohmann::json kRequestExample = {{"session_id", "s"}};
const nlohmann::json kOpenExample = {{"session_id", "s"}, {"runtime", "codex"}, {"action", "install"}};

}  // namespace

void register_terminal_commands(CommandTable& table) {
  table.add(sync(
      "terminal_create",
      [](shell::App app, Sessions state, TerminalCreateRequest req) { return tp::terminal_create(app, *state, req); },
      AppHandle{}, State<tp::TerminalPty>{"state"},
      Json<TerminalCreateRequest>{"req", "TerminalCreateRequest", kRequestExample}));
  table.add(sync(
      "terminal_write",
      [](Sessions state, std::string session_id, std::string data) {
        return tp::terminal_write(*state, session_id, data);
      },
      State<tp::TerminalPty>{"state"}, Json<std::string>{"sessionId"}, Json<std::string>{"data"}));
  table.add(sync(
      "terminal_resize",
      [](Sessions state, std::string session_id, std::uint16_t rows, std::uint16_t cols) {
        return tp::terminal_resize(*state, session_id, rows, cols);
      },
      State<tp::TerminalPty>{"state"}, Json<std::string>{"sessionId"}, Json<std::uint16_t>{"rows"},
      Json<std::uint16_t>{"cols"}));
  table.add(sync(
      "terminal_status", [](Sessions state, std::string session_id) { return tp::terminal_status(*state, session_id); },
      State<tp::TerminalPty>{"state"}, Json<std::string>{"sessionId"}));
  table.add(sync(
      "terminal_stop",
      [](shell::App app, Sessions state, std::string session_id) { return tp::terminal_stop(app, *state, session_id); },
      AppHandle{}, State<tp::TerminalPty>{"state"}, Json<std::string>{"sessionId"}));
  table.add(sync(
      "terminal_restart",
      [](shell::App app, Sessions state, TerminalCreateRequest req) { return tp::terminal_restart(app, *state, req); },
      AppHandle{}, State<tp::TerminalPty>{"state"},
      Json<TerminalCreateRequest>{"req", "TerminalCreateRequest", kRequestExample}));
  table.add(sync(
      "terminal_interrupt",
      [](Sessions state, std::string session_id) { return tp::terminal_interrupt(*state, session_id); },
      State<tp::TerminalPty>{"state"}, Json<std::string>{"sessionId"}));
  // Answered from a task: the release runs on the blocking pool.
  table.add(async("onboarding_terminal_release_active",
                  [] { return tp::onboarding_terminal_release_active(base::async::default_runtime()); }));
  table.add(async(
      "onboarding_terminal_open",
      [](shell::App app, tp::onboarding_terminal::OpenOnboardingTerminalRequest request) {
        return tp::onboarding_terminal_open(std::move(app), std::move(request));
      },
      AppHandle{},
      Json<tp::onboarding_terminal::OpenOnboardingTerminalRequest>{"request", "OpenOnboardingTerminalRequest",
                                                                   kOpenExample}));
  table.add(async(
      "onboarding_terminal_release",
      [](std::string session_id, bool terminate) {
        return tp::onboarding_terminal_release(std::move(session_id), terminate);
      },
      Json<std::string>{"sessionId"}, Json<bool>{"terminate"}));
  table.add(sync(
      "onboarding_terminal_was_submitted",
      [](std::string session_id) { return tp::onboarding_terminal_was_submitted(session_id); },
      Json<std::string>{"sessionId"}));
  table.add(async(
      "focus_onboarding_terminal",
      [](shell::App app, std::string session_id) {
        return tp::focus_onboarding_terminal(std::move(app), std::move(session_id));
      },
      AppHandle{}, Json<std::string>{"sessionId"}));
}

}  // namespace app_lib::lib::commands
