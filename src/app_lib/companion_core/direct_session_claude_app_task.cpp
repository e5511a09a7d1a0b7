// The in-app start of a Claude session: the prompt (the message, or a pointer to its brief), the
// claim, the drive of the app under the process-wide drive lock, and the reports to the waiting
// start, or the settling of the start when nobody waits any more.
#include <filesystem>

#include "base/async/mutex.hpp"
#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "app_lib/companion_core/direct_session_claude.hpp"
#include "app_lib/companion_core/direct_session_claude_app_brief.hpp"
#include "app_lib/companion_core/direct_session_claude_app_drive.hpp"

namespace app_lib::companion_core::direct_session_claude_app_start {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace drive = direct_session_claude_app_drive;

namespace {

base::async::AsyncMutex& drive_lock() {
  static auto* lock = new base::async::AsyncMutex();
  return *lock;
}

asio::awaitable<void> settle_unseen(const DirectSessionContext& ctx, const PendingAppStart& start,
                                    std::optional<FoundAppSession> found) {
  auto settling = settle_app_start(ctx.sender, start, std::move(found));
  co_await std::move(settling);
}

}  // namespace

asio::awaitable<void> run_in_app_start(std::string session_ref, fs::path config_dir, std::string cwd,
                                       std::string message, std::chrono::steady_clock::time_point task_deadline,
                                       DirectSessionContext ctx, base::async::OneshotSender<TypingReport> typed,
                                       base::async::OneshotSender<FoundReport> found) {
  std::optional<fs::path> brief;
  std::string prompt = message;
  if (base::text::char_count(message) > kBriefThreshold) {
    brief = direct_session_claude_app_brief::brief_path(cwd, session_ref);
    prompt = direct_session_claude_app_brief::brief_prompt(session_ref);
  }
  PendingAppStart start{session_ref, config_dir, cwd, {StartNeedle::of_text(prompt)}, brief,
                        ctx.time().system_now()};
  auto claimed = direct_session_claude_app_brief::pending_briefs(start);
  if (!claimed) {
    base::log::warn(kTarget, "[claude-app-start] a search for this session already runs");
    co_return;
  }
  direct_session_claude_app_brief::PendingClaim claim(session_ref);

  drive::AppDriveOutcome outcome;
  {
    auto locking = drive_lock().lock();
    auto guard = co_await std::move(locking);
    if (brief) {
      auto writing = direct_session_claude_app_brief::write_brief(cwd, session_ref, message, ctx.time());
      auto written = co_await std::move(writing);
      if (!written) {
        guard.unlock();
        if (!typed.send(TypingReport{written.error()})) {
          auto settling = settle_unseen(ctx, start, std::nullopt);
          co_await std::move(settling);
        }
        co_return;
      }
    }
    try {
      auto driving = base::async::run_blocking(
          [start, prompt, task_deadline] { return drive::run_app_driver(start, prompt, task_deadline); });
      outcome = co_await std::move(driving);
    } catch (const std::exception&) {
      outcome = drive::AppDriveOutcome::not_opened("the in-app start stopped");
    }
    base::log::info(kTarget, "[claude-app-start] {} drive: {}", session_ref, outcome.debug());
  }

  if (outcome.kind == drive::AppDriveOutcome::Kind::NotOpened) {
    if (brief) {
      std::error_code ec;
      fs::remove(*brief, ec);
    }
    if (!typed.send(TypingReport{outcome.reason})) {
      auto settling = settle_unseen(ctx, start, std::nullopt);
      co_await std::move(settling);
    }
    co_return;
  }
  (void)typed.send(TypingReport{});
  auto waiting = resume_pending_start(start, ctx.time());
  auto session = co_await std::move(waiting);
  if (!session) {
    auto settling = settle_unseen(ctx, start, std::nullopt);
    co_await std::move(settling);
    co_return;
  }
  if (found.send(FoundReport{*session, brief})) co_return;
  auto settling = settle_unseen(ctx, start, std::move(session));
  co_await std::move(settling);
}

}  // namespace app_lib::companion_core::direct_session_claude_app_start
