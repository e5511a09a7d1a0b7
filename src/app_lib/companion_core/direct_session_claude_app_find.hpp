#pragma once
// The scan of Claude Code's transcripts for the session of an in-app start, and the text rules
// with which a transcript's first prompt is compared to the start's prompt.
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "app_lib/companion_core/direct_session_claude_app_start.hpp"

namespace app_lib::companion_core::direct_session_claude_app_find {

using direct_session_claude_app_start::FoundAppSession;
using direct_session_claude_app_start::StartNeedle;
using Value = nlohmann::json;

// How much of a transcript is read to find its first prompt.
inline constexpr std::size_t kHeadBytes = 65536;

// The newest transcript of the checkout (or of one of its "--claude-worktrees-" folders), written
// since `since` less 5 seconds, whose first user prompt was typed in the Claude desktop app and
// matches one of the needles; sessions in `excluded` are never taken. Never fails: any file
// problem only removes candidates. Blocking.
std::optional<FoundAppSession> scan_transcripts(const std::filesystem::path& config_dir, std::string_view canonical_folder,
                                                std::span<const StartNeedle> needles,
                                                std::chrono::system_clock::time_point since,
                                                const std::set<std::string>& excluded);

// The text without the "<system-reminder>...</system-reminder>" blocks in front of it (leading
// white space removed).
std::string strip_system_reminders(std::string_view text);

// The inner text of a text that is exactly one `<pasted_content id="x">...</pasted_content id="x">`
// block (white space around it allowed); any other text unchanged.
std::string unwrap_pasted_content(std::string_view text);

// The text split at white space and joined with one space.
std::string collapse_white_space(std::string_view text);

// A user entry that is a genuine prompt: not a side chain, meta, queued-only or tool-result entry,
// not a task notification, and carrying input.
bool is_prompt_entry(const Value& entry);

// A content string as it is; of a list, the `text` of each "text" block, joined; else empty.
std::string content_text(const Value& content);

// Whether one needle matches one prompt text (collapsed text equality, or the SHA-256 of the
// collapsed text compared without regard to ASCII case).
bool needle_matches(const StartNeedle& needle, std::string_view prompt);

}  // namespace app_lib::companion_core::direct_session_claude_app_find
