#include "app_lib/companion_core/cli_runner/cli_prefix.hpp"

#include <mutex>
#include <set>
#include <unordered_map>

#include "base/log.hpp"
#include "app_lib/companion_core/cli_runner/stdout_reader_lines.hpp"

namespace app_lib::companion_core::cli_runner::cli_prefix {

namespace {

struct PendingResume {
  std::string execution_id;
  std::string cli_session_id;
  std::string prompt_fp;
  std::optional<std::string> previous_prompt_fp;
};

struct CliPrefixState {
  std::mutex mutex;
  std::unordered_map<std::string, PrefixSnapshot> by_session;
  std::unordered_map<std::string, PendingResume> pending_resumes;
};

CliPrefixState& state() {
  static CliPrefixState s;
  return s;
}

template <class Map, class V>
void bounded_put(Map& map, const std::string& key, V value) {
  auto it = map.find(key);
  if (it != map.end()) {
    it->second = std::move(value);
    return;
  }
  if (map.size() >= kMaxEntries) map.erase(map.begin());
  map.emplace(key, std::move(value));
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : names[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

}  // namespace

std::vector<std::string> changed_sections(const std::map<std::string, std::string>& previous,
                                          const std::map<std::string, std::string>& current) {
  std::set<std::string> names;
  for (const auto& [k, v] : previous) names.insert(k);
  for (const auto& [k, v] : current) names.insert(k);
  std::vector<std::string> out;
  for (const auto& name : names) {
    auto a = previous.find(name);
    auto b = current.find(name);
    if (a == previous.end() || b == current.end() || a->second != b->second) out.push_back(name);
  }
  return out;
}

void record_prompt_prefix(const std::string& storage_key, const std::string& execution_id,
                          const adapter_bridge::PreparedExecution& prepared) {
  if (!prepared.prompt_fingerprints) return;
  const auto& current = *prepared.prompt_fingerprints;
  std::string session;
  bool resume = false;
  if (prepared.context.is_object()) {
    if (auto it = prepared.context.find("cli_session_id"); it != prepared.context.end() && it->is_string())
      session = it->get<std::string>();
    if (auto it = prepared.context.find("resume"); it != prepared.context.end() && it->is_boolean())
      resume = it->get<bool>();
  }
  base::log::info(kTarget, "cli_prefix execution={} cli_session={} resume={} prompt_fp={} mcp_hash={}", execution_id,
                  session, resume, current.prompt, prepared.mcp_hash);
  auto& s = state();
  std::lock_guard lock(s.mutex);
  std::optional<PrefixSnapshot> previous;
  if (auto it = s.by_session.find(session); it != s.by_session.end()) previous = it->second;
  if (resume && previous && previous->prompt != current.prompt && base::log::enabled(base::log::Level::Warn, kTarget)) {
    base::log::warn(kTarget, "cli_prefix_changed cli_session={} sections={}", session,
                    quoted_list(changed_sections(previous->sections, current.sections)));
  }
  if (resume) {
    bounded_put(s.pending_resumes, storage_key,
                PendingResume{execution_id, session, current.prompt,
                              previous ? std::optional<std::string>(previous->prompt) : std::nullopt});
  }
  if (!session.empty()) bounded_put(s.by_session, session, PrefixSnapshot{current.prompt, current.sections});
}

void check_cold_resume(const std::string& storage_key, const nlohmann::json& line) {
  if (!line.is_object()) return;
  auto type = line.find("type");
  if (type == line.end() || *type != "assistant") return;
  if (auto parent = line.find("parent_tool_use_id"); parent != line.end() && !parent->is_null()) return;
  static const nlohmann::json kEmpty = nlohmann::json::object();
  const nlohmann::json* usage = &kEmpty;
  if (auto message = line.find("message"); message != line.end() && message->is_object()) {
    if (auto u = message->find("usage"); u != message->end()) usage = &*u;
  }
  auto read = stdout_reader::non_negative(*usage, "cache_read_input_tokens");
  const bool cold = !read || *read == 0;
  const std::uint64_t created = stdout_reader::non_negative(*usage, "cache_creation_input_tokens").value_or(0);
  std::optional<PendingResume> pending;
  {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.pending_resumes.find(storage_key);
    if (it == s.pending_resumes.end()) return;
    pending = std::move(it->second);
    s.pending_resumes.erase(it);
  }
  if (cold && created > kColdCreatedThreshold) {
    base::log::warn(kTarget, "cli_cache_cold_resume execution={} cli_session={} created={} previous_prompt_fp={} prompt_fp={}",
                    pending->execution_id, pending->cli_session_id, created,
                    pending->previous_prompt_fp.value_or("unknown"), pending->prompt_fp);
  }
}

std::pair<std::size_t, std::size_t> table_sizes() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return {s.by_session.size(), s.pending_resumes.size()};
}

void reset_for_tests() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.by_session.clear();
  s.pending_resumes.clear();
}

}  // namespace app_lib::companion_core::cli_runner::cli_prefix
