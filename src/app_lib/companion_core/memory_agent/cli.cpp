#include "app_lib/companion_core/memory_agent/cli.hpp"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/json/text.hpp"
#include "base/process/process.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::companion_core::memory_agent::cli {

namespace {

constexpr std::size_t kEventChars = 500;
constexpr std::size_t kSummaryChars = 2000;

struct Alias {
  std::string_view from;
  std::string_view to;
};
constexpr std::array<Alias, 11> kModelAliases{{
    {"free", "mimo-v2.5-free"},
    {"free-fast", "mimo-v2.5-free"},
    {"free-mini", "mimo-v2.5-free"},
    {"minimax-m2.5-free", "mimo-v2.5-free"},
    {"qwen3.6-plus-free", "mimo-v2.5-free"},
    {"trinity-large-preview-free", "mimo-v2.5-free"},
    {"nemotron-3-super-free", "nemotron-3-ultra-free"},
    {"opus", "claude-opus-4-6"},
    {"sonnet", "claude-sonnet-5"},
    {"haiku", "claude-haiku-4-5"},
    {"fable", "claude-fable-5"},
}};

// The first `max_chars` characters of well-formed UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_chars && pos < text.size(); ++n) base::text::next_code_point(text, pos);
  return text.substr(0, pos);
}

// The first JSON event line whose `type` (a string) passes `is_error`.
template <class Pred>
std::optional<std::string> error_event(std::string_view output, std::string_view prefix, Pred is_error) {
  std::string text = base::text::decode_utf8_lossy(output);
  std::string_view rest = text;
  while (true) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    auto parsed = base::json::parse_outside_or_discarded(line);
    if (!parsed.is_discarded() && parsed.is_object()) {
      auto type = parsed.find("type");
      if (type != parsed.end() && type->is_string() && is_error(type->get_ref<const std::string&>())) {
        return fmt::format("{}{}", prefix, first_chars(line, kEventChars));
      }
    }
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end + 1);
  }
}

bool bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

CandidateKind kind_of(const MemoryAgentCandidate& candidate) {
  return static_cast<CandidateKind>(candidate.index());
}

std::vector<MemoryAgentCandidate> candidate_runtimes(const MemoryAgentRunSettings& settings,
                                                     const nlohmann::json& config) {
  std::vector<MemoryAgentCandidate> out;
  if (auto claude = base::process::find_program("claude", settings.child_path)) {
    out.emplace_back(ClaudeCandidate{std::move(*claude)});
  }
  if (auto codex = base::process::find_program("codex", settings.child_path)) {
    out.emplace_back(CodexCandidate{std::move(*codex)});
  }

  std::optional<std::string> starter;
  if (settings.starter_opencode) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(*settings.starter_opencode, ec)) {
      starter = base::text::decode_utf8_lossy(settings.starter_opencode->native());
    }
  }
  auto add_starter = [&] {
    if (starter) out.emplace_back(OpenCodeCandidate{*starter, true});
  };

  bool starter_only = false;
  if (config.is_object()) {
    auto source = config.find("runtime_source");
    starter_only = source != config.end() && source->is_string() && *source == "korvel_starter";
  }
  if (starter_only) {
    add_starter();
  } else if (auto opencode = base::process::find_program("opencode", settings.child_path)) {
    out.emplace_back(OpenCodeCandidate{base::text::decode_utf8_lossy(opencode->native()), false});
  } else {
    add_starter();
  }
  return out;
}

void prefer_runtime(std::vector<MemoryAgentCandidate>& candidates, std::optional<CandidateKind> preferred) {
  if (!preferred || candidates.empty()) return;
  auto it = std::find_if(candidates.begin(), candidates.end(),
                         [&](const MemoryAgentCandidate& c) { return kind_of(c) == *preferred; });
  if (it != candidates.end()) std::iter_swap(candidates.begin(), it);
}

std::string opencode_model_id(std::string_view model) {
  std::string_view id = model;
  for (const auto& alias : kModelAliases) {
    if (alias.from == model) {
      id = alias.to;
      break;
    }
  }
  if (id.find('/') != std::string_view::npos) return std::string(id);
  return fmt::format("opencode/{}", id);
}

std::vector<std::string> provider_model_ids(std::span<const nlohmann::json> catalogue, std::string_view provider) {
  std::vector<std::string> out;
  for (const auto& entry : catalogue) {
    if (!entry.is_object()) continue;
    auto p = entry.find("provider");
    if (p == entry.end() || !p->is_string() || p->get_ref<const std::string&>() != provider) continue;
    auto free = entry.find("free");
    if (free != entry.end() && free->is_boolean() && free->get<bool>()) continue;
    auto id = entry.find("id");
    if (id == entry.end() || !id->is_string()) continue;
    out.push_back(id->get<std::string>());
  }
  return out;
}

std::optional<std::string> default_opencode_model(std::span<const nlohmann::json> catalogue) {
  std::vector<std::string> ids;
  for (std::string_view provider : {"opencode-go", "opencode", "openrouter"}) {
    ids = provider_model_ids(catalogue, provider);
    if (!ids.empty()) break;
  }
  if (ids.empty()) return std::nullopt;

  auto lower = [](std::string s) {
    for (auto& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
  };
  auto first_with = [&](std::initializer_list<std::string_view> parts) -> std::optional<std::string> {
    for (const auto& id : ids) {
      std::string l = lower(id);
      if (std::all_of(parts.begin(), parts.end(), [&](std::string_view p) { return l.find(p) != std::string::npos; })) {
        return id;
      }
    }
    return std::nullopt;
  };
  if (auto id = first_with({"qwen", "flash"})) return id;
  if (auto id = first_with({"qwen"})) return id;
  if (auto id = first_with({"kimi"})) return id;
  return ids.front();
}

std::optional<std::string> codex_error_event(std::string_view output) {
  return error_event(output, "Codex error event: ", [](std::string_view type) {
    return type.find("error") != std::string_view::npos || type == "turn.failed";
  });
}

std::optional<std::string> opencode_error_event(std::string_view output) {
  return error_event(output, "OpenCode error event: ", [](std::string_view type) { return type == "error"; });
}

std::string all_candidates_failed(std::span<const std::string> failures) {
  if (failures.empty()) return std::string(kAllCandidatesFailed);
  std::string joined;
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (i > 0) joined += " | ";
    joined += failures[i];
  }
  joined = base::text::decode_utf8_lossy(joined);
  return std::string(first_chars(joined, kSummaryChars));
}

std::string toml_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      // A basic string may not hold control characters other than tab: write them escaped.
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if ((c < 0x20 && c != '\t') || c == 0x7f) out += fmt::format("\\u{:04X}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  out += '"';
  return out;
}

std::string toml_key(std::string_view key) {
  if (!key.empty() && std::all_of(key.begin(), key.end(), bare_key_char)) return std::string(key);
  return toml_quote(key);
}

std::vector<std::string> toml_string_entries(const nlohmann::json& object) {
  std::vector<std::string> out;
  if (!object.is_object()) return out;
  for (const auto& [key, value] : object.items()) {
    if (!value.is_string()) continue;
    out.push_back(fmt::format("{} = {}", toml_key(key), toml_quote(value.get_ref<const std::string&>())));
  }
  return out;
}

std::optional<std::string> non_empty_string_field(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace app_lib::companion_core::memory_agent::cli
