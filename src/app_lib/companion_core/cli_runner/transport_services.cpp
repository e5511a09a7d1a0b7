#include "app_lib/companion_core/cli_runner/transport_services.hpp"

#include "base/log.hpp"
#include "base/process/pipe.hpp"
#include "app_lib/companion_core/cli_runner/frames.hpp"

namespace app_lib::companion_core::cli_runner {

namespace {

constexpr std::string_view kClaude = "Claude Code";
constexpr std::string_view kCodex = "Codex";
constexpr std::string_view kOpenCode = "OpenCode";

std::unexpected<std::string> unavailable_error(std::string_view kind) {
  return std::unexpected(transport_unavailable_text(kind));
}

boost::asio::awaitable<void> reader_unavailable(std::string_view kind, std::string execution_id) {
  base::log::warn(kRunnerTarget, "{} (execution {}): its output is not read", transport_unavailable_text(kind),
                  execution_id);
  co_return;
}

// Fills an empty member; whether it was given.
template <class T>
bool fill(T& member, const T& fallback) {
  if (member) return true;
  member = fallback;
  return false;
}

}  // namespace

std::string transport_unavailable_text(std::string_view kind) {
  return "The " + std::string(kind) + " transport is not part of this Korvel build";
}

bool TransportServices::built(TransportKind kind) const {
  switch (kind) {
    case TransportKind::ClaudeStream:
      return claude_built;
    case TransportKind::CodexAppServer:
      return codex_built;
    case TransportKind::OpenCodeServer:
      return opencode_built;
  }
  return false;
}

TransportServices TransportServices::unavailable() {
  TransportServices s;
  s.claude_initialize = [](std::chrono::seconds, base::process::PipeReader&, base::process::PipeWriter&,
                           std::vector<std::string>) -> Task<std::expected<Value, std::string>> {
    co_return unavailable_error(kClaude);
  };
  s.claude_transport = [](std::shared_ptr<base::process::PipeWriter>) -> std::shared_ptr<RuntimeTransport> {
    return nullptr;
  };
  s.send_user_turn = [](base::process::PipeWriter&, Content) -> Task<Done> { co_return unavailable_error(kClaude); };
  s.run_stdout_reader = [](ReaderStart start, std::unique_ptr<base::process::PipeReader>, Value) -> Task<void> {
    return reader_unavailable(kClaude, start.execution_id);
  };
  s.start_codex_thread = [](CodexThreadRequest) -> Task<std::expected<ConnectedSession, std::string>> {
    co_return unavailable_error(kCodex);
  };
  s.set_transcript_path = [](RuntimeTransport&, std::optional<std::string>) {};
  s.deliver_codex_turn_start = [](RuntimeTransport&, Content) -> Task<Done> { co_return unavailable_error(kCodex); };
  s.run_codex_session_reader = [](ReaderStart start, SessionEvents, std::shared_ptr<RuntimeTransport>) -> Task<void> {
    return reader_unavailable(kCodex, start.execution_id);
  };
  s.create_or_resume_session = [](ServerEndpoint, std::string,
                                  bool) -> Task<std::expected<ConnectedSession, std::string>> {
    co_return unavailable_error(kOpenCode);
  };
  s.replace_event_stream = [](RuntimeTransport&, SessionEvents) {};
  s.deliver_prompt = [](RuntimeTransport&, Content) -> Task<Done> { co_return unavailable_error(kOpenCode); };
  s.run_server_session_reader = [](ReaderStart start, SessionEvents, std::shared_ptr<RuntimeTransport>) -> Task<void> {
    return reader_unavailable(kOpenCode, start.execution_id);
  };
  return s;
}

TransportServices TransportServices::with_defaults(TransportServices given) {
  const TransportServices d = unavailable();
  // Every member is filled: no short-circuit between them.
  const bool claude[] = {fill(given.claude_initialize, d.claude_initialize),
                         fill(given.claude_transport, d.claude_transport),
                         fill(given.send_user_turn, d.send_user_turn),
                         fill(given.run_stdout_reader, d.run_stdout_reader)};
  const bool codex[] = {fill(given.start_codex_thread, d.start_codex_thread),
                        fill(given.set_transcript_path, d.set_transcript_path),
                        fill(given.deliver_codex_turn_start, d.deliver_codex_turn_start),
                        fill(given.run_codex_session_reader, d.run_codex_session_reader)};
  const bool opencode[] = {fill(given.create_or_resume_session, d.create_or_resume_session),
                           fill(given.replace_event_stream, d.replace_event_stream),
                           fill(given.deliver_prompt, d.deliver_prompt),
                           fill(given.run_server_session_reader, d.run_server_session_reader)};
  auto all = [](const auto& flags) {
    for (bool f : flags)
      if (!f) return false;
    return true;
  };
  given.claude_built = all(claude);
  given.codex_built = all(codex);
  given.opencode_built = all(opencode);
  return given;
}

}  // namespace app_lib::companion_core::cli_runner
