#include "app_lib/companion_core/one_shot_cli/output.hpp"

#include <array>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json/text.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::companion_core::one_shot_cli::output {

namespace {

using nlohmann::json;

struct FailureGroup {
  std::string_view code;
  std::vector<std::string_view> phrases;
};

// Checked in this order; the first group with a phrase in the text decides.
const std::array<FailureGroup, 9> kFailureGroups{{
    {"quota_exhausted",
     {"quota_exhausted", "spend limit", "usage limit", "quota exceeded", "insufficient_quota", "rate limit",
      "rate_limit"}},
    {"model_unavailable",
     {"model_unavailable", "model is not supported", "model not found", "unknown model", "model_not_found"}},
    {"authentication_required",
     {"authentication_required", "unauthorized", "authentication", "not logged in", "invalid api key",
      "login required"}},
    {"provider_access_denied",
     {"provider_access_denied", "free tier can only be used", "access denied", "permission denied", "forbidden"}},
    {"invalid_runner_config",
     {"invalid_runner_config", "unexpected argument", "unknown option", "invalid configuration",
      "error parsing config", "configure capture"}},
    {"timeout", {"timeout", "deadline", "timed out"}},
    {"cancelled", {"cancelled"}},
    {"runner_unavailable", {"runner_unavailable", "not found", "no claude", "no usable memory model"}},
    {"invalid_output", {"invalid_output", "json", "candidate", "output", "no final message"}},
}};

// Each parsed line of JSON-lines output, in order; lines that are not JSON are skipped. Stops
// when `visit` returns false.
template <class Visit>
void for_each_json_line(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    json event = base::json::parse_outside_or_discarded(line);
    if (event.is_discarded()) continue;
    if (!visit(event)) return;
  }
}

std::string_view event_type(const json& event) {
  if (!event.is_object()) return {};
  auto it = event.find("type");
  if (it == event.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::string error_event_code(const json& event) { return std::string(classify_failure(base::json::dump(event))); }

}  // namespace

std::string_view classify_failure(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& group : kFailureGroups) {
    for (std::string_view phrase : group.phrases)
      if (lower.find(phrase) != std::string::npos) return group.code;
    if (group.code == "runner_unavailable" && lower.starts_with("spawn ")) return group.code;
  }
  return "extraction_failed";
}

namespace {

bool is_retry_notice(const json& event) {
  const json* message = member(event, "message");
  return message != nullptr && message->is_string() && message->get_ref<const std::string&>().starts_with("Reconnecting...");
}

}  // namespace

FinalMessage codex_final_message(std::string_view stdout_text) {
  std::optional<std::string> last;
  std::optional<std::string> failure;
  for_each_json_line(stdout_text, [&](const json& event) {
    const std::string_view type = event_type(event);
    // "Reconnecting... n/5 (...)" is Codex retrying its stream: the turn goes on.
    if (type == "error" && is_retry_notice(event)) return true;
    if (type == "turn.failed" || type == "error") {
      failure = error_event_code(event);
      return false;
    }
    if (type != "item.completed") return true;
    const json* item = member(event, "item");
    if (item == nullptr) return true;
    const std::string_view item_type = event_type(*item);
    if (item_type != "agentMessage" && item_type != "agent_message") return true;
    const json* text = member(*item, "text");
    if (text != nullptr && text->is_string()) {
      last = text->get<std::string>();
    } else {
      last.reset();
    }
    return true;
  });
  if (failure) return std::unexpected(std::move(*failure));
  if (!last) return std::unexpected(std::string(kCodexNoMessage));
  return std::move(*last);
}

FinalMessage opencode_final_message(std::string_view stdout_text) {
  std::optional<std::string> last;
  std::optional<std::string> failure;
  for_each_json_line(stdout_text, [&](const json& event) {
    const std::string_view type = event_type(event);
    if (type == "session.error" || type == "error") {
      failure = error_event_code(event);
      return false;
    }
    const json* part = nullptr;
    if (event.is_object()) {
      const json::json_pointer at("/properties/part");
      if (event.contains(at)) part = &event.at(at);
      if (part == nullptr) part = member(event, "part");
    }
    const json* text = nullptr;
    if (part != nullptr) {
      const json* part_type = member(*part, "type");
      if (part_type != nullptr && part_type->is_string() && part_type->get_ref<const std::string&>() != "text")
        return true;
      text = member(*part, "text");
    }
    if (text == nullptr) text = member(event, "text");
    if (text != nullptr && text->is_string()) last = text->get<std::string>();
    return true;
  });
  if (failure) return std::unexpected(std::move(*failure));
  if (!last) return std::unexpected(std::string(kOpenCodeNoMessage));
  return std::move(*last);
}

FinalMessage judge_output(const process::OneShotOutput& output, OneShotKind kind) {
  const std::string out = base::text::decode_utf8_lossy(output.stdout_bytes);
  if (output.exit_code != 0) {
    const std::string joined = out + "\n" + base::text::decode_utf8_lossy(output.stderr_bytes);
    return std::unexpected(fmt::format("{}; exit={}", classify_failure(joined), output.exit_code));
  }
  switch (kind) {
    case OneShotKind::Claude: return std::string(base::text::trim_white_space(out));
    case OneShotKind::Codex: return codex_final_message(out);
    case OneShotKind::OpenCode: return opencode_final_message(out);
  }
  return std::unexpected(std::string(kCodexNoMessage));
}

boost::asio::awaitable<FinalMessage> read_output(process::SpawnedOneShot child, std::optional<std::string> input,
                                                 base::async::Clock::TimePoint deadline,
                                                 process::CancelSignal cancel, OneShotKind kind,
                                                 base::async::Clock& clock) {
  auto running = process::run_to_completion(std::move(child), std::move(input), deadline, std::move(cancel), clock);
  auto output = co_await std::move(running);
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return judge_output(*output, kind);
}

boost::asio::awaitable<FinalMessage> final_message(base::process::Command command, std::string label,
                                                   std::optional<std::string> input,
                                                   base::async::Clock::TimePoint deadline,
                                                   process::CancelSignal cancel, OneShotKind kind,
                                                   base::async::Clock& clock, process::OneShotSpawnOptions options) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto spawned = process::spawn_child(std::move(command), label, input.has_value(), std::move(options), executor);
  if (!spawned) co_return std::unexpected(std::move(spawned.error()));
  auto reading = read_output(std::move(*spawned), std::move(input), deadline, std::move(cancel), kind, clock);
  co_return co_await std::move(reading);
}

}  // namespace app_lib::companion_core::one_shot_cli::output
