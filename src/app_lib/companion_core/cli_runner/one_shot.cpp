#include "app_lib/companion_core/cli_runner/one_shot.hpp"

#include "base/async/clock.hpp"
#include "base/json/text.hpp"
#include "base/log.hpp"
#include "base/process/capture.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::companion_core::cli_runner::one_shot {

namespace {

std::string_view one_shot_trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The largest prefix length not above `limit` that ends on a character boundary.
std::size_t title_char_boundary(std::string_view text, std::size_t limit) {
  if (limit >= text.size()) return text.size();
  std::size_t at = limit;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

std::string refine_text_field(const Value& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? std::string(one_shot_trim(it->get_ref<const std::string&>()))
                                               : std::string();
}

// The run's trimmed output, or the failure text.
boost::asio::awaitable<std::expected<std::string, std::string>> run_refinement(const RefineJob& job) {
  base::process::Command cmd(refine_argv(job.program, job.prompt));
  cmd.search_path = false;
  cmd.set_env("PATH", job.search_path);
  cmd.in = base::process::Stdio::Null;
  base::process::without_console_window(cmd);
  base::process::CaptureLimits limits;
  limits.timeout = job.limit;
  limits.max_output = 1024 * 1024;
  base::async::Clock& clock = job.clock ? *job.clock : base::async::real_clock();
  auto capturing = base::process::capture(std::move(cmd), limits, clock);
  auto captured = co_await std::move(capturing);
  if (!captured) co_return std::unexpected("spawn CLI: " + captured.error());
  if (captured->timed_out) {
    co_return std::unexpected(fmt::format(
        "CLI timed out after {}s", std::chrono::duration_cast<std::chrono::seconds>(job.limit).count()));
  }
  if (!captured->status.success()) {
    if (captured->status.code) co_return std::unexpected(fmt::format("CLI exited with code {}", *captured->status.code));
    co_return std::unexpected("CLI exited with " + captured->status.to_string());
  }
  std::string text(one_shot_trim(base::text::decode_utf8_lossy(captured->out)));
  if (text.empty()) co_return std::unexpected(std::string("CLI returned empty output"));
  co_return text;
}

}  // namespace

std::vector<std::string> refine_argv(const std::string& program, const std::string& prompt) {
  return {program, "--print", prompt, "--output-format", "text", "--max-turns", "1", "--verbose",
          "--tools", "", "--strict-mcp-config"};
}

std::optional<Value> extract_json_object(std::string_view text) {
  Value whole = base::json::parse_outside_or_discarded(text);
  if (!whole.is_discarded() && whole.is_object()) return whole;
  const auto open = text.find('{');
  if (open == std::string_view::npos) return std::nullopt;
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    if (text[i] == '{') ++depth;
    if (text[i] == '}' && --depth == 0) {
      Value span = base::json::parse_outside_or_discarded(text.substr(open, i - open + 1));
      if (!span.is_discarded() && span.is_object()) return span;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string shorten_title(std::string_view title) {
  title = one_shot_trim(title);
  if (title.size() <= kTitleLimit) return std::string(title);
  const std::string_view head = title.substr(0, title_char_boundary(title, kTitleCut));
  const auto blank = head.rfind(' ');
  std::string out(blank == std::string_view::npos ? head : head.substr(0, blank));
  return out + "...";
}

boost::asio::awaitable<void> refine_task_one_shot(RefineJob job) {
  Value answer{{"request_id", job.request_id}, {"title", ""}, {"description", ""}, {"ok", false}};
  std::expected<std::string, std::string> output = std::unexpected(std::string());
  try {
    auto running = run_refinement(job);
    output = co_await std::move(running);
  } catch (const std::exception& e) {
    output = std::unexpected(std::string("CLI error: ") + e.what());
  }
  if (!output) {
    base::log::warn(kOneShotTarget, "task.refine failed: {}", output.error());
  } else if (auto object = extract_json_object(*output)) {
    const std::string title = shorten_title(refine_text_field(*object, "title"));
    answer["title"] = title;
    answer["description"] = refine_text_field(*object, "description");
    answer["ok"] = !title.empty();
  }
  if (!job.send) co_return;
  try {
    auto sending = job.send(Value{{"type", "task.refined"}, {"data", std::move(answer)}});
    co_await std::move(sending);
  } catch (const std::exception&) {
    // A failed send is not retried.
  }
}

}  // namespace app_lib::companion_core::cli_runner::one_shot
