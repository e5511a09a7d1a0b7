#include "app_lib/cursor_control/confirmed_foreground.hpp"

#include <cmath>

#include "app_lib/companion_core/desktop_actions/params.hpp"
#include "app_lib/companion_core/desktop_actions/actions_text.hpp"
#include "app_lib/companion_core/desktop_actions/pointer_params.hpp"
#include "app_lib/desktop_consent/input_consent.hpp"
#include "base/log.hpp"

namespace app_lib::cursor_control {

using boost::asio::awaitable;
using nlohmann::json;
using Clock = base::async::Clock;

namespace {

bool has_member(const json& params, const char* key) { return params.is_object() && params.contains(key); }

std::string ms_or_dash(const std::optional<Clock::Duration>& d) {
  if (!d) return "-";
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*d).count());
}

// The record of one confirmation wait, logged when the wait ends.
struct Decision {
  Clock::TimePoint start;
  std::optional<Clock::Duration> allowed_after;
  std::optional<Clock::Duration> painted_after;
  std::string execution_id;
  std::string action;
  CancelFlag cancel;

  void log(Clock::TimePoint now) const {
    const auto total = now - start;
    std::string outcome = "ok";
    if (!painted_after) {
      if (cancel && cancel->load()) outcome = "cancelled";
      else if (total < kConfirmationLimit) outcome = "declined";
      else outcome = "timed_out";
    }
    base::log::info(kDecisionTarget,
                    "cursor_control_wait execution={} action={} policy={} total_ms={} allowed_after_ms={} "
                    "painted_after_ms={} outcome={}",
                    execution_id, action, "AskEveryTask", std::chrono::duration_cast<std::chrono::milliseconds>(total).count(),
                    ms_or_dash(allowed_after), ms_or_dash(painted_after), outcome);
  }
};

std::expected<void, std::string> recheck(const ForegroundRun& run, const ForegroundServices& s, const Clock& clock) {
  if (auto paused = s.state->check_execution_not_paused(run.execution_id); !paused) return paused;
  if (s.sender_check)
    if (auto sender = s.sender_check(); !sender) return sender;
  if (run.cancel && run.cancel->load()) return std::unexpected(std::string("Cursor action was cancelled before input"));
  if (run.capture_expiry && clock.now() > *run.capture_expiry)
    return std::unexpected(std::string(
        "The target capture expired while awaiting cursor confirmation; inspect fresh desktop state before trying again"));
  return {};
}

// The visible-target check (none installed passes).
awaitable<std::expected<void, std::string>> visible_target(const ForegroundServices& s, const json& params) {
  if (!s.visible_target_check) co_return std::expected<void, std::string>();
  auto checking = s.visible_target_check(params);
  co_return co_await std::move(checking);
}

// The interaction's points, then, unless the step is addressed without its visible point, the
// visible-target check.
awaitable<std::expected<void, std::string>> check_target(const ForegroundServices& s, const json& params, bool semantic,
                                                         bool aimed) {
  if (s.interaction_check)
    if (auto checked = s.interaction_check(params); !checked) co_return checked;
  if (semantic || aimed) co_return std::expected<void, std::string>();
  auto checking = visible_target(s, params);
  co_return co_await std::move(checking);
}

// The pointer confirmation: the user's answer on screen, waited for at most 120 s. Its guard
// (keep false until the confirmation is complete) settles the request however the run ends.
awaitable<std::expected<RequestGuard, std::string>> confirm_pointer(const ForegroundRun& run, const ForegroundServices& s,
                                                                    Clock& clock) {
  if (!s.pointer_position) co_return std::unexpected(std::string("the user's pointer cannot be read"));
  auto pointer = s.pointer_position();
  if (!pointer) co_return std::unexpected(std::move(pointer.error()));
  auto asked = s.state->ask_confirmation(run.app, run.execution_id, run.action, run.cancel, *pointer);
  if (!asked) co_return std::unexpected(std::move(asked.error()));
  Decision decision{clock.now(), std::nullopt, std::nullopt, run.execution_id, run.action, run.cancel};
  RequestGuard guard(s.state, asked->request_id, false);
  const auto deadline = decision.start + kConfirmationLimit;
  std::optional<std::string> failure;
  for (;;) {
    if (run.cancel && run.cancel->load()) {
      failure = "Cursor control was cancelled before input";
      break;
    }
    auto current = s.state->current();
    if (!current || current->request_id != asked->request_id) {
      failure = "Cursor control was declined or stopped";
      break;
    }
    const auto now = clock.now();
    if (current->allowed && !decision.allowed_after) decision.allowed_after = now - decision.start;
    if (!decision.painted_after && current->allowed && current->ready) decision.painted_after = now - decision.start;
    if (decision.painted_after) break;
    if (now >= deadline) {
      failure = "Cursor confirmation timed out; no cursor input was performed";
      break;
    }
    co_await clock.sleep_for(kConfirmationPoll);
  }
  decision.log(clock.now());
  if (failure) co_return std::unexpected(std::move(*failure));
  guard.set_keep(true);
  co_return std::move(guard);
}

}  // namespace

bool is_pointer_action(std::string_view action) {
  return action == "click_point" || action == "hover_point" || action == "scroll_at" || action == "drag_path" ||
         action == "paste_text_at_point";
}

std::expected<ScrollDirection, std::string> read_scroll_direction(const json& params) {
  const json* direction = params.is_object() && params.contains("direction") ? &params["direction"] : nullptr;
  const std::string word = direction && direction->is_string() ? direction->get<std::string>() : std::string();
  if (word != "up" && word != "down" && word != "left" && word != "right")
    return std::unexpected(std::string("scroll direction must be up, down, left or right"));
  ScrollDirection out;
  out.vertical = word == "up" || word == "down";
  out.forward = word == "down" || word == "right";
  out.page = params.contains("amount") && params["amount"] == "page";
  return out;
}

std::expected<void, std::string> aim_at_live_centre(json& params, double left, double top, double width, double height) {
  if (!params.is_object()) return std::unexpected(std::string("foreground interaction parameters must be an object"));
  const double x = left + width / 2, y = top + height / 2;
  if (!std::isfinite(x) || !std::isfinite(y)) return std::unexpected(std::string("the element's live position is not finite"));
  params["x"] = x;
  params["y"] = y;
  return {};
}

awaitable<std::expected<ForegroundOutcome, std::string>> confirm_and_run_foreground_action(ForegroundRun run,
                                                                                            ForegroundServices s) {
  using Result = std::expected<ForegroundOutcome, std::string>;
  Clock& clock = s.clock ? *s.clock : static_cast<Clock&>(base::async::real_clock());
  // 1. The action's class.
  const std::string& action = run.action;
  const bool pointer = is_pointer_action(action);
  const bool paste_semantic =
      action == "paste_text_at_point" && (has_member(run.params, "window_id") || has_member(run.params, "semantic_target"));
  const bool semantic = action == "press_app_command" || action == "press_key" || paste_semantic;
  const bool aimed = (action == "click_point" || action == "hover_point" || action == "scroll_at" ||
                      action == "menu_ui_element") &&
                     has_member(run.params, "semantic_target");
  const bool scroll_semantic = action == "scroll_at" && has_member(run.params, "semantic_target");
  // 2, 3.
  if (auto checked = recheck(run, s, clock); !checked) co_return Result(std::unexpected(checked.error()));
  {
    auto checking = check_target(s, run.params, semantic, aimed);
    if (auto target = co_await std::move(checking); !target) co_return Result(std::unexpected(target.error()));
  }
  std::vector<RequestGuard> guards;
  auto begin = [&]() -> std::expected<RequestGuard, std::string> {
    auto id = s.state->begin_action(run.app, run.execution_id, action, run.display_id, run.cancel);
    if (!id) return std::unexpected(id.error());
    return RequestGuard(s.state, *id, true);
  };
  // 4.
  if (!pointer) {
    auto begun = begin();
    if (!begun) co_return Result(std::unexpected(begun.error()));
    guards.push_back(std::move(*begun));
  }
  // 5. The semantic scroll moves the element's content without the pointer. Its request is
  // settled (kept) as soon as the scroll answered; an element that would not scroll that way is
  // scrolled with the pointer, which the user confirms first like any pointer action.
  if (scroll_semantic) {
    auto begun = begin();
    if (!begun) co_return Result(std::unexpected(begun.error()));
    std::optional<RequestGuard> scroll_guard(std::move(*begun));
    auto target = companion_core::desktop_actions::read_semantic_target(run.params["semantic_target"]);
    if (!target) co_return Result(std::unexpected("invalid semantic target: " + target.error()));
    if (auto direction = read_scroll_direction(run.params); !direction) co_return Result(std::unexpected(direction.error()));
    if (!s.semantic_scroll) co_return Result(std::unexpected(std::string("the semantic scroll is not available in this version")));
    auto scrolling = s.semantic_scroll(run.params);
    auto scrolled = co_await std::move(scrolling);
    scroll_guard.reset();
    if (!scrolled) co_return Result(std::unexpected(std::move(scrolled.error())));
    if (*scrolled) {
      // 12. A stop while the element scrolled wins over its outcome.
      if (auto paused = s.state->check_execution_not_paused(run.execution_id); !paused)
        co_return Result(std::unexpected(paused.error()));
      co_return Result(ForegroundOutcome{std::move(**scrolled), 0});
    }
  }
  // 6. The semantic paste goes through the application, never through the pointer.
  if (paste_semantic) {
    auto begun = begin();
    if (!begun) co_return Result(std::unexpected(begun.error()));
    guards.push_back(std::move(*begun));
    auto paste = companion_core::desktop_actions::parse_paste_text_params(run.params);
    if (!paste) {
      std::string message = paste.error();
      const std::string_view prefix = companion_core::desktop_actions::kParamsPrefix;
      if (message.starts_with(prefix)) message.erase(0, prefix.size());
      co_return Result(std::unexpected("invalid paste parameters: " + message));
    }
    if (!s.consent_granted || !s.consent_granted())
      co_return Result(std::unexpected(
          "Korvel has not been allowed to control the keyboard and mouse on this computer. " +
          std::string(desktop_consent::kConsentInstruction)));
    if (paste->text.empty()) co_return Result(std::unexpected(std::string("text must not be empty")));
    if (!std::isfinite(paste->x) || !std::isfinite(paste->y))
      co_return Result(std::unexpected(std::string("global x and y must be finite")));
    if (auto both = companion_core::desktop_actions::validate_paste_target(*paste)) co_return Result(std::unexpected(*both));
    if (run.cancel && run.cancel->load()) co_return Result(std::unexpected(std::string("foreground paste was cancelled")));
    if (!s.paste) co_return Result(std::unexpected(std::string("the semantic paste is not available in this version")));
    auto pasted = co_await s.paste(run.params);
    // A stop while the text went in wins over its outcome.
    if (auto paused = s.state->check_execution_not_paused(run.execution_id); !paused)
      co_return Result(std::unexpected(paused.error()));
    if (!pasted) co_return Result(std::unexpected(std::move(pasted.error())));
    if (!*pasted) co_return Result(std::unexpected(std::string(kSemanticPasteNotTaken)));
    co_return Result(ForegroundOutcome{std::move(**pasted), 0});
  }
  // 7, 8.
  const auto confirm_start = clock.now();
  std::uint64_t wait_ms = 0;
  if (pointer && !semantic) {
    auto confirmed = co_await confirm_pointer(run, s, clock);
    if (!confirmed) co_return Result(std::unexpected(confirmed.error()));
    guards.push_back(std::move(*confirmed));
    wait_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - confirm_start).count());
  }
  // 9.
  json params = run.params;
  if (aimed) {
    auto target = companion_core::desktop_actions::read_semantic_target(params["semantic_target"]);
    if (!target) co_return Result(std::unexpected("invalid semantic target: " + target.error()));
    if (!s.live_rect) co_return Result(std::unexpected(std::string("aiming at a semantic target is not available in this version")));
    auto aiming = s.live_rect(params["semantic_target"]);
    auto rect = co_await std::move(aiming);
    if (!rect) co_return Result(std::unexpected(rect.error()));
    if (auto aimed_at = aim_at_live_centre(params, (*rect)[0], (*rect)[1], (*rect)[2], (*rect)[3]); !aimed_at)
      co_return Result(std::unexpected(aimed_at.error()));
    if (auto checked = recheck(run, s, clock); !checked) co_return Result(std::unexpected(checked.error()));
    auto checking = visible_target(s, params);
    if (auto visible = co_await std::move(checking); !visible) co_return Result(std::unexpected(visible.error()));
  } else {
    if (auto checked = recheck(run, s, clock); !checked) co_return Result(std::unexpected(checked.error()));
    auto checking = check_target(s, params, semantic, aimed);
    if (auto target = co_await std::move(checking); !target) co_return Result(std::unexpected(target.error()));
  }
  // 10.
  if (action == "scroll_at" && params.is_object())
    for (const char* key : {"semantic_target", "direction", "amount"}) params.erase(key);
  // 11.
  if (!s.execute) co_return Result(std::unexpected(std::string("desktop actions are not available in this version")));
  auto executed = co_await s.execute(action, std::move(params));
  // 12. A stop while the action ran wins over its result, success included.
  if (auto paused = s.state->check_execution_not_paused(run.execution_id); !paused)
    co_return Result(std::unexpected(paused.error()));
  if (!executed) co_return Result(std::unexpected(executed.error()));
  co_return Result(ForegroundOutcome{std::move(*executed), wait_ms});
}

}  // namespace app_lib::cursor_control
