#include "app_lib/companion_core/memory_agent/mcp.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "app_lib/companion_core/agent_token.hpp"
#include "app_lib/companion_core/event_receiver/held_address.hpp"
#include "app_lib/companion_core/event_receiver/token.hpp"
#include "app_lib/companion_core/memory_agent/cli.hpp"
#include "app_lib/companion_core/one_shot_cli/isolation.hpp"
#include "base/fs/file.hpp"
#include "base/json/text.hpp"
#include "base/process/process.hpp"
#include "base/text/utf8.hpp"
#include "base/text/uuid.hpp"

namespace app_lib::companion_core::memory_agent::mcp {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string mcp_string_member(const json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

json mcp_env_object(const MemoryServerEntry& entry) {
  json env = json::object();
  for (const auto& [name, value] : entry.env) env[name] = value;
  return env;
}

std::optional<std::string> mcp_runtime_var(const MemoryContext& context, const std::string& name) {
  auto it = context.managed_env.find(name);
  if (it == context.managed_env.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::expected<MemoryServerEntry, std::string> memory_server_entry(const MemoryContext& context,
                                                                  const json& run_context,
                                                                  const std::optional<ExactIds>& exact, bool capture) {
  if (capture && exact) return std::unexpected(std::string("memory MCP mode cannot be exact and capture"));
  const fs::path script = context.mcp_servers_dir / "memory" / "dist" / "index.js";
  const std::string script_text = base::text::decode_utf8_lossy(script.native());
  std::error_code ec;
  if (!fs::exists(script, ec)) return std::unexpected("memory MCP server not found at " + script_text);
  MemoryServerEntry entry;
  entry.args.push_back(script_text);
  entry.env["KORVEL_AGENT_KEY"] = "memory-agent";
  entry.env["KORVEL_API_KEY"] = context.account_token;
  entry.env["KORVEL_API_URL"] = agent_token::api_v1_url(context.api_url);
  // Only an address this program's receiver holds; empty when it has none.
  entry.env["KORVEL_EVENT_URL"] = event_receiver::held_receiver_url(context.event_receiver_port).value_or("");
  // The receiver takes events and error reports only from holders of their execution's token.
  entry.env["KORVEL_DESKTOP_TOKEN"] = event_receiver::execution_token(mcp_string_member(run_context, "execution_id"));
  entry.env["KORVEL_EXECUTION_ID"] = mcp_string_member(run_context, "execution_id");
  entry.env["KORVEL_PROJECT_ID"] = mcp_string_member(run_context, "project_id");
  if (exact) {
    entry.env["KORVEL_CLOSE_ID"] = exact->close_id.text();
    entry.env["KORVEL_EXTRACTION_LEASE_ID"] = exact->lease_id.text();
    entry.env["KORVEL_MEMORY_PROTOCOL_VERSION"] = "2";
  }
  if (capture) entry.env["KORVEL_MEMORY_CAPTURE_MODE"] = "1";
  return entry;
}

McpConfigFile& McpConfigFile::operator=(McpConfigFile&& other) noexcept {
  if (this != &other) {
    remove();
    folder_ = std::exchange(other.folder_, {});
    file_ = std::exchange(other.file_, {});
  }
  return *this;
}

void McpConfigFile::remove() noexcept {
  if (!file_.empty()) ::unlink(file_.c_str());
  if (!folder_.empty()) {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  // Only now may a sweep take what is left (nothing, normally) for a crashed run's.
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
  file_.clear();
  folder_.clear();
}

namespace {

// Writes a new private file (exclusive, no link followed, 0600) in the open folder. errno on failure.
int write_new_file_at(int dir_fd, const std::string& name, std::string_view bytes) {
  const int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int err = base::fs::write_all(fd, bytes) ? 0 : (errno != 0 ? errno : EIO);
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

}  // namespace

std::expected<McpConfigFile, std::string> write_mcp_servers_file(const MemoryServerEntry& entry,
                                                                 const fs::path& parent, std::string_view token_id) {
  json server = {{"args", entry.args}, {"command", entry.command}, {"env", mcp_env_object(entry)}};
  json config = {{"mcpServers", {{std::string(kServerName), std::move(server)}}}};

  fs::path base = parent;
  if (base.empty()) {
    auto root = one_shot_cli::isolation::private_temp_root();
    if (!root) return std::unexpected("create memory MCP config: " + root.error());
    base = std::move(*root);
  }
  auto uuid = base::text::random_uuid();
  if (!uuid) return std::unexpected("create memory MCP config: " + base::process::os_error_text(uuid.error()));
  const std::string name = std::string(kMcpFilePrefix) + uuid->canonical();
  const fs::path folder = base / name;
  if (::mkdir(folder.c_str(), 0700) != 0)
    return std::unexpected("create memory MCP config: " + base::process::os_error_text(errno));
  // Held locked while the run lives: a sweep then never takes this folder for a crashed run's.
  const int lock_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (lock_fd < 0 || ::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int lock_errno = errno;
    McpConfigFile(folder, {}, lock_fd).remove();
    return std::unexpected("create memory MCP config: " + base::process::os_error_text(lock_errno));
  }
  const fs::path file = folder / (name + ".json");
  // From here on the file and its folder go with their owner, on every path.
  McpConfigFile owner(folder, file, lock_fd);
  if (!token_id.empty())
    if (int err = write_new_file_at(lock_fd, std::string(kMcpTokenIdFile), token_id); err != 0)
      return std::unexpected("write memory MCP config: " + base::process::os_error_text(err));
  const int fd = ::openat(lock_fd, file.filename().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("create memory MCP config: " + base::process::os_error_text(errno));
  std::string text;
  try {
    text = base::json::dump(config);
  } catch (const std::exception& e) {
    ::close(fd);
    return std::unexpected(std::string("serialize memory MCP config: ") + e.what());
  }
  const bool written = base::fs::write_all(fd, text);
  const int write_errno = errno;
  ::close(fd);
  if (!written) return std::unexpected("write memory MCP config: " + base::process::os_error_text(write_errno));
  return owner;
}

namespace {

// Calls `act` with each leftover configuration folder of `root` (its path and its descriptor,
// held locked for the call) and counts the calls that return true.
std::size_t for_each_leftover(const fs::path& root, const std::function<bool(const fs::path&, int)>& act) {
  std::size_t count = 0;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return 0;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path folder = it->path();
    if (!folder.filename().string().starts_with(kMcpFilePrefix)) continue;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;  // not a real folder
    struct stat st {};
    // A live run holds its folder locked; another user's folder is not ours to clean up.
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && act(folder, fd))
      ++count;
    ::close(fd);
  }
  return count;
}

// The token id a leftover names; nothing when it names none that can be used.
std::optional<std::string> leftover_token_id(int dir_fd) {
  const int fd = ::openat(dir_fd, std::string(kMcpTokenIdFile).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string id;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_size <= 256) {
    char buf[257];
    ssize_t n;
    do {
      n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n > 0) id.assign(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!is_token_id(id)) return std::nullopt;
  return id;
}

}  // namespace

bool is_token_id(std::string_view id) {
  if (id.empty() || id.size() > 256 || id == "." || id == "..") return false;
  for (char c : id)
    if (c < 0x21 || c > 0x7e || c == '/' || c == '\\' || c == '?' || c == '#' || c == '%') return false;
  return true;
}

std::size_t remove_leftover_mcp_configs(const fs::path& root) {
  return for_each_leftover(root, [](const fs::path& folder, int fd) {
    const std::string config = folder.filename().string() + ".json";
    return ::unlinkat(fd, config.c_str(), 0) == 0;
  });
}

std::size_t settle_leftover_mcp_folders(const fs::path& root, const std::function<bool(const std::string&)>& revoke) {
  return for_each_leftover(root, [&](const fs::path& folder, int fd) {
    if (auto id = leftover_token_id(fd); id && !revoke(*id)) return false;
    std::error_code ec;
    fs::remove_all(folder, ec);
    return !ec;
  });
}

std::string codex_memory_config(const MemoryServerEntry& entry, const std::optional<CodexModelChoice>& choice) {
  std::vector<std::string> lines;
  lines.emplace_back("# Generated by the Korvel memory agent for this run only.");
  lines.emplace_back("approval_policy = \"never\"");
  lines.emplace_back("web_search = \"disabled\"");
  std::optional<std::string> effort = choice ? choice->reasoning_effort : std::optional<std::string>("low");
  if (effort) lines.push_back(fmt::format("model_reasoning_effort = \"{}\"", *effort));
  lines.emplace_back("service_tier = \"fast\"");
  lines.emplace_back("");
  lines.emplace_back("[features]");
  lines.emplace_back("shell_tool = false");
  lines.emplace_back("apps = false");
  lines.emplace_back("plugins = false");
  lines.emplace_back("");
  lines.push_back(fmt::format("[mcp_servers.\"{}\"]", kServerName));
  lines.emplace_back("default_tools_approval_mode = \"approve\"");
  lines.emplace_back("default_tools_enabled = true");
  lines.push_back("command = " + cli::toml_quote(entry.command));
  std::string args;
  for (const auto& arg : entry.args) {
    if (!args.empty()) args += ", ";
    args += cli::toml_quote(arg);
  }
  lines.push_back("args = [" + args + "]");
  std::string env;
  for (const auto& [name, value] : entry.env) {
    if (!env.empty()) env += ", ";
    env += fmt::format("{} = {}", cli::toml_key(name), cli::toml_quote(value));
  }
  lines.push_back("env = { " + env + " }");
  lines.emplace_back("");
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::optional<std::string> openrouter_memory_model(const MemoryContext& context) {
  if (!mcp_runtime_var(context, "OPENROUTER_API_KEY")) return std::nullopt;
  auto model = mcp_runtime_var(context, "KORVEL_OPENCODE_OPENROUTER_MODEL");
  if (model && !model->empty()) return model;
  return std::string(kDefaultOpenRouterModel);
}

std::expected<std::optional<std::string>, std::string> route_opencode_memory_model(
    const std::optional<std::string>& requested, bool starter, const MemoryContext& context,
    std::span<const json> catalogue) {
  const bool has_request = requested && !requested->empty();
  if (starter) {
    if (auto routed = openrouter_memory_model(context)) return std::optional<std::string>("openrouter/" + *routed);
    if (!has_request) return std::unexpected(std::string(kNoStarterCredentials));
  } else if (!has_request) {
    auto picked = cli::default_opencode_model(catalogue);
    if (!picked) return std::optional<std::string>();
    return std::optional<std::string>(cli::opencode_model_id(*picked));
  }
  return std::optional<std::string>(cli::opencode_model_id(*requested));
}

json opencode_memory_config(const MemoryServerEntry& entry, const fs::path& instructions,
                            const std::optional<std::string>& model, bool starter, const MemoryContext& context) {
  json command = json::array({entry.command});
  for (const auto& arg : entry.args) command.push_back(arg);
  json permission = json::object();
  for (const char* tool : {"bash", "doom_loop", "edit", "external_directory", "glob", "grep", "list", "read",
                           "webfetch", "websearch", "write"})
    permission[tool] = "deny";
  permission["mcp"] = "allow";
  json config = {
      {"instructions", json::array({base::text::decode_utf8_lossy(instructions.native())})},
      {"mcp",
       {{std::string(kServerName), {{"command", command}, {"environment", mcp_env_object(entry)}, {"type", "local"}}}}},
      {"permission", permission},
  };
  if (model) config["model"] = *model;
  if (starter) {
    if (auto routed = openrouter_memory_model(context)) {
      auto base_url = mcp_runtime_var(context, "OPENROUTER_API_BASE");
      const std::string base =
          base_url && !base_url->empty() ? *base_url : std::string(kDefaultOpenRouterBase);
      config["provider"] = {{"openrouter",
                             {{"models", {{*routed, {{"name", *routed}}}}},
                              {"name", "OpenRouter"},
                              {"npm", "@ai-sdk/openai-compatible"},
                              {"options", {{"apiKey", "{env:OPENROUTER_API_KEY}"}, {"baseURL", base}}}}}};
    }
  }
  return config;
}

MemoryContext with_run_api_key(const MemoryContext& context, std::string token) {
  MemoryContext copy = context;
  copy.account_token = std::move(token);
  return copy;
}

CodexModelChoice requested_codex_model(std::string model) { return {std::move(model), std::string("low")}; }

std::optional<CodexModelChoice> choose_codex_memory_model(const std::optional<std::vector<json>>& catalogue) {
  if (!catalogue) return std::nullopt;
  static constexpr std::array<std::string_view, 6> kSmall{"spark", "flash", "nano", "mini", "lite", "luna"};
  static constexpr std::array<std::string_view, 8> kEfforts{"none", "minimal", "low", "medium",
                                                            "high", "xhigh", "max", "ultra"};
  for (const auto& entry : *catalogue) {
    if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_string()) continue;
    const std::string id = entry["id"].get<std::string>();
    bool small = false;
    std::size_t start = 0;
    while (start <= id.size() && !small) {
      std::size_t end = id.find_first_of("-.", start);
      if (end == std::string::npos) end = id.size();
      const std::string_view token(id.data() + start, end - start);
      for (auto s : kSmall) small = small || token == s;
      start = end + 1;
    }
    if (!small) continue;
    CodexModelChoice choice{id, std::nullopt};
    auto efforts = entry.find("reasoning_efforts");
    if (efforts != entry.end() && efforts->is_array()) {
      for (auto effort : kEfforts) {
        bool listed = false;
        for (const auto& e : *efforts) listed = listed || (e.is_string() && e.get<std::string>() == effort);
        if (listed) {
          choice.reasoning_effort = std::string(effort);
          break;
        }
      }
    }
    return choice;
  }
  return std::nullopt;
}

}  // namespace app_lib::companion_core::memory_agent::mcp
