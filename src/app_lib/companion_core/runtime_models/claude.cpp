#include "app_lib/companion_core/runtime_models/claude.hpp"

#include <algorithm>
#include <filesystem>

#include "base/async/clock.hpp"
#include "base/json/text.hpp"
#include "base/process/process.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::companion_core::runtime_models::claude {

namespace {

using nlohmann::json;

bool valid_model_id(std::string_view id) {
  if (id.size() < 7 || id.size() > 200 || !id.starts_with("claude-")) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '[' || c == ']';
  });
}

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool is_string(const json* v, std::string_view expected) { return v && v->is_string() && *v == expected; }

// Writes the request, then reads lines until the reply.
boost::asio::awaitable<std::optional<std::vector<json>>> probe_catalog(base::process::PipeWriter& in,
                                                                        base::process::PipeReader& out) {
  const std::string line = catalog_request() + "\n";
  auto writing = in.write_all(line);
  auto written = co_await std::move(writing);
  if (!written) co_return std::nullopt;
  for (;;) {
    auto reading = out.read_line(kMaxLineBytes);
    auto next = co_await std::move(reading);
    if (!next) co_return std::nullopt;
    std::string_view text = *next;
    if (text.ends_with('\r')) text.remove_suffix(1);
    if (!base::text::is_valid_utf8(text)) co_return std::nullopt;
    auto parsed = base::json::parse_outside(text);
    if (!parsed) continue;
    if (auto models = match_catalog_reply(*parsed)) co_return models;
  }
}

}  // namespace

std::vector<std::string> catalog_arguments() {
  return {"--print",         "--verbose",     "--input-format", "stream-json",          "--output-format",
          "stream-json",     "--no-session-persistence",        "--safe-mode",          "--strict-mcp-config",
          "--mcp-config",    R"({"mcpServers":{}})",            "--tools",              ""};
}

std::string catalog_request() {
  json request = {{"request", {{"subtype", "initialize"}}}, {"request_id", kRequestId}, {"type", "control_request"}};
  return base::json::dump(request);
}

std::optional<std::vector<json>> match_catalog_reply(const json& line) {
  if (!is_string(member(line, "type"), "control_response")) return std::nullopt;
  const json* response = member(line, "response");
  if (!response || !response->is_object()) return std::nullopt;
  if (!is_string(member(*response, "request_id"), kRequestId) || !is_string(member(*response, "subtype"), "success"))
    return std::nullopt;
  const json* inner = member(*response, "response");
  const json* models = inner ? member(*inner, "models") : nullptr;
  if (!models || !models->is_array()) return std::nullopt;
  return parse_catalog(*models);
}

std::vector<json> parse_catalog(const json& models) {
  std::vector<json> out;
  if (!models.is_array()) return out;
  for (const auto& element : models) {
    const json* value = member(element, "value");
    if (!value || !value->is_string()) continue;
    const std::string& selector = value->get_ref<const std::string&>();
    const json* resolved_member = member(element, "resolvedModel");
    const std::string resolved =
        resolved_member && resolved_member->is_string() ? resolved_member->get<std::string>() : selector;
    if (!valid_model_id(resolved)) continue;
    std::string id = resolved;
    if (selector.ends_with("[1m]") && !resolved.ends_with("[1m]")) id += "[1m]";
    const json* display = member(element, "displayName");
    auto existing = std::find_if(out.begin(), out.end(), [&](const json& m) { return m["id"] == id; });
    if (existing != out.end()) {
      if (selector != "default" && display && display->is_string()) (*existing)["display_name"] = *display;
      if (selector != id) {
        auto& aliases = (*existing)["aliases"];
        if (std::find(aliases.begin(), aliases.end(), json(selector)) == aliases.end()) aliases.push_back(selector);
      }
      continue;
    }
    json efforts = json::array();
    if (const json* levels = member(element, "supportedEffortLevels"); levels && levels->is_array())
      for (const auto& level : *levels)
        if (level.is_string()) efforts.push_back(level);
    json model = json::object();
    model["id"] = id;
    model["free"] = false;
    model["provider"] = "anthropic";
    model["display_name"] = display && display->is_string() ? *display : json(selector);
    model["context_window"] = id.ends_with("[1m]") ? 1'000'000 : 0;
    model["reasoning_efforts"] = std::move(efforts);
    model["aliases"] = selector != id ? json::array({selector}) : json::array();
    out.push_back(std::move(model));
  }
  return out;
}

std::optional<std::vector<json>> first_catalog_reply(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    auto parsed = base::json::parse_outside(line);
    if (!parsed) continue;
    if (auto models = match_catalog_reply(*parsed)) return models;
  }
  return std::nullopt;
}

boost::asio::awaitable<std::vector<json>> load_catalog(std::string executable, base::async::Clock& clock) {
  std::vector<std::string> argv{std::move(executable)};
  for (auto& a : catalog_arguments()) argv.push_back(std::move(a));
  base::process::Command cmd(std::move(argv));
  cmd.search_path = false;
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  if (!ec) cmd.cwd = temp;
  cmd.stdio(base::process::Stdio::Pipe, base::process::Stdio::Pipe, base::process::Stdio::Null);
  base::process::without_console_window(cmd);
  auto child = base::process::spawn(cmd);
  if (!child) co_return std::vector<json>{};
  auto in = std::move(child->stdin_pipe());
  auto out = std::move(child->stdout_pipe());
  std::optional<std::vector<json>> models;
  if (in && out) {
    auto probing = probe_catalog(*in, *out);
    auto limited = base::async::with_timeout(clock, kCatalogLimit, std::move(probing));
    try {
      auto timed = co_await std::move(limited);
      if (timed) models = std::move(*timed);
    } catch (const std::exception&) {
    }
  }
  in.reset();
  out.reset();
  child->kill_group();
  co_return models.value_or(std::vector<json>{});
}

}  // namespace app_lib::companion_core::runtime_models::claude
