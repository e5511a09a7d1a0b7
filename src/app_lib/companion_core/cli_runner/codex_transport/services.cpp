#include "app_lib/companion_core/cli_runner/codex_transport/services.hpp"

#include <mutex>

#include "app_lib/companion_core/cli_runner/codex_transport/native_transcript.hpp"

namespace app_lib::companion_core::cli_runner::codex_transport {

namespace asio = boost::asio;

namespace {

std::string not_codex_text() { return "the runtime's transport is not a Codex transport"; }

// The table's members are lambdas that forward to these coroutines: a coroutine lambda's
// captures live in the lambda object, which may be gone before the coroutine ends.
asio::awaitable<std::expected<ConnectedSession, std::string>> start_thread(std::shared_ptr<TransportOptions> options,
                                                                          CodexThreadRequest request) {
  ThreadStartInputs inputs;
  inputs.url = std::move(request.url);
  inputs.resume_thread_id = std::move(request.resume_thread_id);
  inputs.cwd = std::move(request.cwd);
  inputs.model = std::move(request.model);
  inputs.developer_instructions = std::move(request.system_prompt_append);
  inputs.events = std::move(request.events);
  inputs.require_same_thread = request.resume_or_followup;
  inputs.clock = options->clock;
  inputs.durations = options->durations;
  auto starting = start_codex_thread(std::move(inputs));
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(started.error());
  ConnectedSession session;
  session.session_id = (*started)->thread_id();
  session.resume_fallback = (*started)->resumed_into_new_thread();
  session.session = std::move(*started);
  co_return session;
}

asio::awaitable<void> read_session(std::shared_ptr<TransportOptions> options, ReaderStart start, SessionEvents events) {
  ReaderContext context;
  context.runner = std::move(start.runner);
  context.key = std::move(start.registry_key);
  context.cli_session_id = std::move(start.session_id);
  context.generation = start.generation;
  context.events = std::move(events);
  context.hooks = options->hooks;
  auto reading = run_codex_session_reader(std::move(context));
  co_await std::move(reading);
}

asio::awaitable<std::expected<void, std::string>> deliver(RuntimeTransport& session, Value content) {
  auto* codex = dynamic_cast<CodexTransport*>(&session);
  if (!codex) co_return std::unexpected(not_codex_text());
  auto delivering = deliver_codex_turn_start(codex->shared(), std::move(content));
  co_return co_await std::move(delivering);
}

}  // namespace

void fill_transport_services(TransportServices& services, TransportOptions options) {
  auto shared_options = std::make_shared<TransportOptions>(std::move(options));
  services.start_codex_thread = [shared_options](CodexThreadRequest request) {
    return start_thread(shared_options, std::move(request));
  };
  services.set_transcript_path = [](RuntimeTransport& session, std::optional<std::string> codex_home) {
    auto* codex = dynamic_cast<CodexTransport*>(&session);
    if (!codex) return;
    const auto& registry = codex->shared()->native_children;
    if (registry && registry->transcript) set_transcript_home(*registry->transcript, std::move(codex_home));
  };
  services.deliver_codex_turn_start = [](RuntimeTransport& session, Value content) {
    return deliver(session, std::move(content));
  };
  services.run_codex_session_reader = [shared_options](ReaderStart start, SessionEvents events,
                                                       std::shared_ptr<RuntimeTransport>) {
    return read_session(shared_options, std::move(start), std::move(events));
  };
}

}  // namespace app_lib::companion_core::cli_runner::codex_transport
