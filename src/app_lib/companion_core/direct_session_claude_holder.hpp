#pragma once
// Whether another program holds a Claude session: the session's last genuine prompt was typed
// in the Claude desktop app, and a process outside this program's own process tree runs Claude
// with "--resume" and exactly this session id. Every failure answers "not held".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json/fwd.hpp"

namespace app_lib::companion_core::direct_session_claude_holder {

// One process: ids and, for a process whose command line mentions claude, the command line.
struct ProcessRow {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  std::string command_line;
  bool operator==(const ProcessRow&) const = default;
};

enum class PromptOrigin : std::uint8_t { Desktop, Other, None };

// The content of a prompt: a non-blank string, or an array with a "text", "image" or
// "document" element.
bool has_prompt_content(const base::json::Value& content);
// A "user" entry with prompt content that is no sidechain, meta, queued-only, tool-result or
// task-notification entry.
bool is_prompt_entry(const base::json::Value& entry);
// Where the latest genuine prompt of a transcript text came from.
PromptOrigin last_prompt_entrypoint(std::string_view text);

// "<pid> <parent pid> [command line]"; none for a line that does not read.
std::optional<ProcessRow> parse_process_line(std::string_view line);
std::vector<ProcessRow> parse_process_lines(std::string_view text);

bool match_holder(const std::vector<ProcessRow>& rows, std::string_view session_id, std::uint32_t own_pid);

// The rows of the host's process table (/proc), command lines kept only where they mention
// claude (any case).
std::vector<ProcessRow> host_process_rows(const std::filesystem::path& proc_root = "/proc");

using ProcessLister = std::function<std::vector<ProcessRow>()>;

// The whole check, blocking its thread: the transcript's end (its last 256 KiB, then its last
// 8 MiB when those hold no genuine prompt), then the process list.
bool find_holder_blocking(std::string_view session_id, const std::optional<std::filesystem::path>& transcript,
                          std::uint32_t own_pid, const ProcessLister& list_processes = {});

// The same as a job of the runtime's blocking pool. Never fails.
boost::asio::awaitable<bool> find_holder(std::string session_id, std::optional<std::filesystem::path> transcript,
                                         std::uint32_t own_pid);

}  // namespace app_lib::companion_core::direct_session_claude_holder
