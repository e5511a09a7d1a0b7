#pragma once
// Polishing a dictated transcript with one of the user's coding agents run once: the
// preparation (refusals and the 10 to 16 s deadline), the order of the runners, the prompt, the
// cleaning of the answer, the single retry and the statistics that order later runs.
//
//   auto request = prepare_polish(host, transcript, instructions, words, {"claude_cli", "codex_cli"});
//   if (!request) return request.error();               // "no_instructions", ...
//   request->cancel = skip_signal;                      // the caller adds these two
//   request->early = host->take_for_recording(recording_id);
//   auto text = co_await polish_job(std::move(*request));   // the text, or a failure code
//
// Threads: a job runs on the caller's executor; several may run at once. They share only the
// PolishHost, whose statistics take their mutex for each read or update, never across an await.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_lib/companion_core/one_shot_cli/cancel.hpp"
#include "app_lib/dictation_vocabulary/vocabulary.hpp"
#include "base/async/clock.hpp"

namespace app_lib::companion_core::dictation_polish {

inline constexpr std::string_view kLogTarget = "app_lib::companion_core::dictation_polish";

inline constexpr std::size_t kMaxTranscriptChars = 6000;
inline constexpr std::size_t kMaxVocabularyEntries = 60;
inline constexpr std::size_t kMaxHeardAsForms = 5;
inline constexpr std::size_t kMaxVocabularyBlockChars = 3000;

enum class RunnerKind : std::uint8_t { Claude = 0, Codex = 1, OpenCode = 2 };
std::string_view log_name(RunnerKind kind);  // "claude", "codex", "opencode"

struct CodexPolishSettings {
  std::string model;
  std::optional<std::string> effort;
  bool operator==(const CodexPolishSettings&) const = default;
};

// One runner: the agent kind and its program; Codex's settings, OpenCode's "provider/model".
struct PolishRunner {
  RunnerKind kind = RunnerKind::Claude;
  std::string program;
  std::optional<CodexPolishSettings> codex;
  std::string model;
};
// Same kind and program, and for Codex equal settings, for OpenCode the same model.
bool same_runner(const PolishRunner& a, const PolishRunner& b);

// Stored by the companion run when it starts: the search path of the agent programs and what the
// runtime detection needs (the shipped OpenCode program, and whether only it may be used).
struct RunnerEnvironment {
  std::string path_value;
  std::string detection_text;
  bool detection_flag = false;
};

// A connected runtime name ("claude_cli", "codex_cli", "opencode_cli") into a runner, or nothing.
using RunnerResolver = std::function<std::optional<PolishRunner>(std::string_view, const RunnerEnvironment&)>;
std::optional<PolishRunner> resolve_runner(std::string_view name, const RunnerEnvironment& environment);

// The runner statistics of the process. Thread-safe.
class PolishStats {
 public:
  std::optional<CodexPolishSettings> codex_model_override(const PolishRunner& runner) const;
  void record_success(RunnerKind kind, std::chrono::nanoseconds duration);
  void record_timeout(RunnerKind kind, std::chrono::nanoseconds duration);
  void mark_model_unavailable(std::string model);
  std::chrono::nanoseconds expected_duration(RunnerKind kind) const;
  std::optional<RunnerKind> last_successful() const;

 private:
  void push(RunnerKind kind, std::chrono::nanoseconds duration);  // under mutex_
  mutable std::mutex mutex_;
  std::optional<std::string> unavailable_model_;
  std::map<std::uint8_t, std::deque<std::chrono::nanoseconds>> durations_;
  std::uint8_t last_success_ = 255;
};

struct PolishPrompt {
  std::string system_prompt;
  std::string user_message;
  std::string opening_tag;
  std::string closing_tag;
};
using PromptWords = std::vector<dictation_vocabulary::PromptWord>;
// A source of 8-hex-digit nonces (tests give fixed ones).
using NonceSource = std::function<std::string()>;
std::string random_nonce();
// The word with its white space runs reduced to single spaces, as a JSON string; nothing when empty.
std::optional<std::string> prompt_word(std::string_view text);
std::optional<std::string> vocabulary_block(const PromptWords& vocabulary);
PolishPrompt system_prompt(std::string_view transcript, const std::vector<std::string>& instructions,
                           const PromptWords& vocabulary, const NonceSource& nonce = random_nonce);

// The answer without surrounding blanks, transcript tags or a single code fence; "empty_output"
// or "oversized_output" (more than 4 x the transcript's characters + 200).
std::expected<std::string, std::string> clean_output(std::string_view answer, std::size_t raw_chars,
                                                     std::string_view opening_tag, std::string_view closing_tag);
bool retryable_failure(std::string_view code);
std::vector<PolishRunner> runner_candidates(const std::vector<PolishRunner>& runners, const PolishStats& stats);
base::async::Clock::TimePoint first_attempt_deadline(base::async::Clock::TimePoint now,
                                                     base::async::Clock::TimePoint deadline);
// 10 s, plus 2 s per 500 characters, at most 16 s.
std::chrono::seconds polish_budget(std::size_t chars);

class PolishHost;
struct EarlyRunner;

struct PolishRequest {
  std::string transcript;
  std::vector<std::string> instructions;
  PromptWords vocabulary;
  std::vector<PolishRunner> runners;
  std::shared_ptr<PolishHost> host;
  std::string path_value;
  std::shared_ptr<EarlyRunner> early;
  one_shot_cli::process::CancelSignal cancel;
  base::async::Clock::TimePoint deadline{};
};

std::expected<PolishRequest, std::string> prepare_polish(const std::shared_ptr<PolishHost>& host,
                                                         std::string transcript,
                                                         const std::vector<std::string>& instructions,
                                                         PromptWords vocabulary,
                                                         const std::vector<std::string>& connected_runtimes);

// Resolves and orders the runners as the preparation does (the early start uses it too).
std::vector<PolishRunner> resolve_runners(const PolishHost& host, const RunnerEnvironment& environment,
                                          const std::vector<std::string>& connected_runtimes);

// The whole polish: at most two attempts. The text, or a failure code.
boost::asio::awaitable<std::expected<std::string, std::string>> polish_job(PolishRequest request);

// One attempt on one runner, with an early runner when it is the attempt's.
boost::asio::awaitable<std::expected<std::string, std::string>> run_polish(const PolishRequest& request,
                                                                          const PolishRunner& runner,
                                                                          base::async::Clock::TimePoint deadline,
                                                                          std::shared_ptr<EarlyRunner> early);

}  // namespace app_lib::companion_core::dictation_polish
