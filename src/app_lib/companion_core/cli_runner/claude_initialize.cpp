#include "app_lib/companion_core/cli_runner/claude_initialize.hpp"

#include <array>
#include <limits>

#include "base/async/clock.hpp"
#include "base/json/text.hpp"
#include "base/log.hpp"
#include "base/text/uuid.hpp"
#include "app_lib/companion_core/cli_runner/claude_stream_lines.hpp"
#include "app_lib/companion_core/cli_runner/prompt_delivery.hpp"

namespace app_lib::companion_core::cli_runner::claude_initialize {

namespace {

std::string new_request_id() {
  auto id = base::text::random_uuid();
  return id ? id->canonical() : std::string("00000000-0000-4000-8000-000000000000");
}

const Value* member(const Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

}  // namespace

std::string control_request_line(std::string_view subtype, std::string_view request_id,
                                 const std::optional<std::string>& task_id) {
  Value request = Value::object();
  request["subtype"] = std::string(subtype);
  if (task_id) request["task_id"] = *task_id;
  Value line = {{"type", "control_request"}, {"request_id", std::string(request_id)}, {"request", std::move(request)}};
  return base::json::dump(line) + "\n";
}

boost::asio::awaitable<std::expected<Value, std::string>> control_exchange(ClaudeLineReader& output,
                                                                          prompt_delivery::ClaudeStdin& input,
                                                                          std::string_view subtype,
                                                                          std::string& collected) {
  const std::string request_id = new_request_id();
  auto writing = input.write_line(control_request_line(subtype, request_id));
  if (!co_await std::move(writing)) co_return std::unexpected(std::string(kWriteFailed));
  for (;;) {
    auto reading = output.read_raw_line();
    auto raw = co_await std::move(reading);
    if (raw.kind == ClaudeLineReader::Kind::End) co_return std::unexpected(std::string(kExitedBefore));
    if (raw.kind == ClaudeLineReader::Kind::TooLong) co_return std::unexpected(std::string(kOutputLimit));
    auto parsed = base::json::parse(raw.bytes);
    if (parsed && parsed->is_object()) {
      const Value* type = member(*parsed, "type");
      const Value* response = member(*parsed, "response");
      const Value* rid = response ? member(*response, "request_id") : nullptr;
      if (type && *type == "control_response" && rid && rid->is_string() && *rid == request_id) {
        const Value* sub = member(*response, "subtype");
        if (!sub || *sub != "success") co_return std::unexpected(std::string(kRejected));
        const Value* payload = member(*response, "response");
        co_return payload ? *payload : Value(nullptr);
      }
    }
    collected += raw.bytes;
    if (collected.size() > kCollectedOutputLimit) co_return std::unexpected(std::string(kOutputLimit));
  }
}

std::expected<bool, std::string> check_mcp_readiness(const Value& payload, const std::vector<std::string>& expected) {
  const Value* servers = member(payload, "mcpServers");
  if (!servers || !servers->is_array()) return std::unexpected(std::string(kReadinessInvalid));
  if (expected.empty()) return true;
  if (servers->empty()) return false;
  bool ready = true;
  for (const auto& name : expected) {
    const Value* found = nullptr;
    for (const auto& server : *servers) {
      const Value* n = member(server, "name");
      if (n && n->is_string() && *n == name) {
        found = &server;
        break;
      }
    }
    if (!found) {
      ready = false;
      continue;
    }
    const Value* status = member(*found, "status");
    if (status && status->is_string()) {
      const auto& s = status->get_ref<const std::string&>();
      if (s == "failed" || s == "disabled" || s == "needs-auth") return std::unexpected(std::string(kServerUnavailable));
      if (s == "connected") continue;
    }
    ready = false;
  }
  return ready;
}

boost::asio::awaitable<std::expected<std::string, std::string>> initialize_claude(
    ClaudeLineReader& output, prompt_delivery::ClaudeStdin& input, std::vector<std::string> expected_servers,
    base::async::Clock& clock) {
  std::string collected;
  {
    auto exchanging = control_exchange(output, input, "initialize", collected);
    auto init = co_await std::move(exchanging);
    if (!init) co_return std::unexpected(init.error());
  }
  if (expected_servers.empty()) co_return collected;
  for (;;) {
    auto exchanging = control_exchange(output, input, "mcp_status", collected);
    auto status = co_await std::move(exchanging);
    if (!status) co_return std::unexpected(status.error());
    auto ready = check_mcp_readiness(*status, expected_servers);
    if (!ready) co_return std::unexpected(ready.error());
    if (*ready) co_return collected;
    auto sleeping = clock.sleep_for(kMcpPollInterval);
    co_await std::move(sleeping);
  }
}

boost::asio::awaitable<std::expected<std::string, std::string>> initialize_with_deadline(
    base::async::Clock& clock, std::chrono::nanoseconds budget, ClaudeLineReader& output,
    prompt_delivery::ClaudeStdin& input, std::vector<std::string> expected_servers) {
  const auto now = clock.now();
  const auto max = base::async::Clock::TimePoint::max();
  const auto deadline = budget >= max - now ? max : now + budget;
  auto handshake = initialize_claude(output, input, std::move(expected_servers), clock);
  auto racing = base::async::with_deadline(clock, deadline, std::move(handshake));
  auto result = co_await std::move(racing);
  if (!result) co_return std::unexpected(std::string(kTimedOut));
  co_return std::move(*result);
}

}  // namespace app_lib::companion_core::cli_runner::claude_initialize

namespace app_lib::companion_core::cli_runner::claude_init_tools {

std::optional<std::vector<std::string>> missing_builtin_tools(const nlohmann::json& line) {
  if (!line.is_object()) return std::nullopt;
  auto type = line.find("type");
  auto subtype = line.find("subtype");
  if (type == line.end() || *type != "system" || subtype == line.end() || *subtype != "init") return std::nullopt;
  auto parent = line.find("parent_tool_use_id");
  if (parent != line.end() && !parent->is_null()) return std::nullopt;
  auto tools = line.find("tools");
  if (tools == line.end() || !tools->is_array()) return std::nullopt;
  static const std::array<std::vector<std::string_view>, 4> kGroups = {
      std::vector<std::string_view>{"Task", "Agent"}, {"SendMessage"}, {"Skill"}, {"Bash"}};
  std::vector<std::string> missing;
  for (const auto& group : kGroups) {
    bool present = false;
    for (const auto& tool : *tools) {
      if (!tool.is_string()) continue;
      for (auto name : group) present = present || tool.get_ref<const std::string&>() == name;
    }
    if (!present) missing.emplace_back(group.front());
  }
  return missing;
}

void warn_missing_builtin_tools(const std::string& execution_id, const nlohmann::json& line) {
  auto missing = missing_builtin_tools(line);
  if (!missing || missing->empty()) return;
  std::string list = "[";
  for (std::size_t i = 0; i < missing->size(); ++i) {
    if (i) list += ", ";
    list += "\"" + (*missing)[i] + "\"";
  }
  list += "]";
  base::log::warn(kTarget, "claude_builtin_tools_missing execution={} missing={}", execution_id, list);
}

}  // namespace app_lib::companion_core::cli_runner::claude_init_tools
