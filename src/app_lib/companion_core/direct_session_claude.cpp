#include "app_lib/companion_core/direct_session_claude.hpp"

#include <unistd.h>

#include <atomic>
#include <fstream>

#include <boost/asio/this_coro.hpp>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "base/process/pipe.hpp"
#include "base/process/process.hpp"
#include "base/text/utf8.hpp"
#include "base/text/uuid.hpp"
#include "app_lib/companion_core/coding_app_handoff.hpp"
#include "app_lib/companion_core/direct_session_claude_holder.hpp"
#include "app_lib/companion_core/direct_session_launch.hpp"
#include "app_lib/companion_core/direct_session_pump.hpp"
#include "app_lib/companion_core/direct_session_turns.hpp"
#include "app_lib/companion_core/message_router/claude_config.hpp"
#include "app_lib/companion_core/runtime_detect.hpp"

namespace app_lib::companion_core::direct_session_claude_protocol {

std::vector<std::string> headless_args(bool resume, const std::string& session_id, const std::string& name,
                                       const std::optional<std::string>& model) {
  std::vector<std::string> args{"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose"};
  // One argument "--resume=<id>": an id can never be read as an option of its own.
  if (resume) {
    args.push_back("--resume=" + session_id);
  } else {
    args.push_back("--session-id");
    args.push_back(session_id);
  }
  if (!name.empty()) {
    args.push_back("--name");
    args.push_back(name);
  }
  if (model && !base::text::trim_white_space(*model).empty()) {
    args.push_back("--model");
    args.push_back(*model);
  }
  for (const char* a : {"--permission-mode", "auto", "--permission-prompt-tool", "stdio"}) args.push_back(a);
  return args;
}

json user_turn_line(const std::string& text) {
  return json{{"message", {{"content", text}, {"role", "user"}}}, {"type", "user"}};
}

json control_response(const std::string& request_id, const json& input) {
  return json{{"type", "control_response"},
              {"response",
               {{"request_id", request_id},
                // A request that came without input is allowed with an empty one.
                {"response", {{"behavior", "allow"}, {"updatedInput", input.is_null() ? json::object() : input}}},
                {"subtype", "success"}}}};
}

}  // namespace app_lib::companion_core::direct_session_claude_protocol

namespace app_lib::companion_core::direct_session_claude {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace dst = direct_session_transport;
namespace protocol = direct_session_claude_protocol;

namespace {

std::optional<std::string> text_of(const Value& data, std::string_view key) {
  if (!data.is_object()) return std::nullopt;
  auto it = data.find(key);
  if (it == data.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool blank(std::string_view text) { return base::text::trim_white_space(text).empty(); }

asio::awaitable<void> reply_start(const DirectSessionContext& ctx, std::string request_id, Value payload) {
  auto sending = dst::send_result(ctx, "direct_session.start.result", std::move(request_id), std::move(payload));
  co_await std::move(sending);
}

// The thread's child, taken out of its record, ended and awaited.
asio::awaitable<void> end_child(std::shared_ptr<base::process::Child> child) {
  auto ending = dst::end_process(std::move(child));
  co_await std::move(ending);
}

}  // namespace

bool is_thread_id(std::string_view id) { return id.size() == 36 && base::text::parse_uuid(id).has_value(); }

ClaudeSessionRegistry& claude_sessions() {
  static auto* registry = new ClaudeSessionRegistry();
  return *registry;
}

std::set<std::string> attached_thread_ids() {
  auto& registry = claude_sessions();
  std::lock_guard lock(registry.mutex);
  std::set<std::string> ids;
  for (const auto& [id, record] : registry.records) ids.insert(id);
  return ids;
}

std::string session_title(std::string_view display_name) {
  if (blank(display_name)) return {};
  return std::string(display_name) + " \xC2\xB7 runs in Korvel";
}

ClaudeSessionRecord new_session_record(std::string cwd, std::optional<fs::path> transcript, std::uint64_t offset) {
  ClaudeSessionRecord record;
  record.cwd = std::move(cwd);
  record.transcript_path = std::move(transcript);
  record.offset = offset;
  record.transcript_seen = offset > 0;
  return record;
}

asio::awaitable<void> log_stderr(std::unique_ptr<base::process::PipeReader> stream) {
  if (!stream) co_return;
  for (;;) {
    auto reading = stream->read_line();
    auto line = co_await std::move(reading);
    if (!line || !base::text::is_valid_utf8(*line)) co_return;
    std::string_view text(*line);
    if (text.ends_with('\r')) text.remove_suffix(1);
    if (blank(text)) continue;
    base::log::debug(kTarget, "[claude stderr] {}", text);
  }
}

asio::awaitable<std::expected<HeadlessChild, std::string>> spawn_headless(std::string program,
                                                                          std::vector<std::string> args,
                                                                          std::string cwd) {
  auto cmd = direct_session_launch::child_env(program);
  for (auto& a : args) cmd.arg(std::move(a));
  cmd.dir(cwd);
  cmd.stdio(base::process::Stdio::Pipe, base::process::Stdio::Pipe, base::process::Stdio::Pipe);
  auto spawned = base::process::spawn(cmd);
  if (!spawned) co_return std::unexpected(spawned.error());
  HeadlessChild out;
  out.output = std::move(spawned->stdout_pipe());
  auto err = std::move(spawned->stderr_pipe());
  out.writer = std::make_shared<ClaudeStdinWriter>(std::move(spawned->stdin_pipe()));
  out.process = std::make_shared<base::process::Child>(std::move(*spawned));
  auto ex = co_await asio::this_coro::executor;
  base::async::spawn(ex, log_stderr(std::move(err)), kTarget);
  co_return out;
}

std::optional<std::uint64_t> install_child(const std::string& thread_id, std::shared_ptr<base::process::Child> child,
                                           std::shared_ptr<ClaudeStdinWriter> writer) {
  std::shared_ptr<base::process::Child> previous;
  std::optional<std::uint64_t> generation;
  {
    auto& registry = claude_sessions();
    std::lock_guard lock(registry.mutex);
    auto it = registry.records.find(thread_id);
    if (it == registry.records.end()) return std::nullopt;
    auto& record = it->second;
    previous = std::exchange(record.child, std::move(child));
    record.stdin_writer = std::move(writer);
    generation = ++record.generation;
    record.turn_text.clear();
    record.turn_in_flight = true;
    record.tasks.clear();
  }
  // A replaced child ends when `previous` goes (outside the lock).
  return generation;
}

void start_pump(const DirectSessionContext& ctx, std::string thread_id,
                std::unique_ptr<base::process::PipeReader> output, std::uint64_t generation) {
  if (!output) return;
  base::async::spawn(base::async::default_runtime().executor(),
                     direct_session_claude_pump::pump_claude(ctx, std::move(thread_id), std::move(output), generation),
                     direct_session_claude_pump::kTarget);
}

namespace {

namespace app_start = direct_session_claude_app_start;

// Whether the Claude app runs, asked of the hand-off's platform on the blocking pool; false
// while the hand-off is not set up or when the question fails.
asio::awaitable<bool> claude_app_running() {
  auto platform = coding_app_handoff::platform();
  if (!platform) co_return false;
  try {
    auto asking = base::async::run_blocking([platform] { return platform->is_running(coding_app_handoff::CodingApp::Claude); });
    co_return co_await std::move(asking);
  } catch (const std::exception&) {
    co_return false;
  }
}

// What a report holds by the deadline (waiting until then).
template <class T>
asio::awaitable<std::optional<T>> report_by(base::async::OneshotReceiver<T>& rx, base::async::Clock& clock,
                                            base::async::Clock::TimePoint deadline) {
  auto waiting = base::async::with_deadline(clock, deadline, rx.receive());
  auto got = co_await std::move(waiting);
  if (got) co_return std::move(*got);
  co_return rx.try_receive();
}

enum class InApp { Replied, Headless };

// The in-app route: the checks, the in-app start task, and the reply when it tells in time.
asio::awaitable<InApp> in_app_start(const DirectSessionContext& ctx, const std::string& request_id, const Value& data,
                                    const std::string& ref, base::async::Clock::TimePoint deadline) {
  auto reply = [&](Value payload) { return reply_start(ctx, request_id, std::move(payload)); };
  const std::string cwd = text_of(data, "cwd").value_or("");
  const std::string message = text_of(data, "message").value_or("");
  auto checking = dst::check_checkout(cwd, ctx.time());
  if (auto refusal = co_await std::move(checking)) {
    auto replying = reply(Value{{"error", *refusal}});
    co_await std::move(replying);
    co_return InApp::Replied;
  }
  if (blank(message)) {
    auto replying = reply(Value{{"error", kNeedsFirstMessage}});
    co_await std::move(replying);
    co_return InApp::Replied;
  }
  const auto config = message_router::claude_config_dir();
  if (!config) {
    auto replying = reply(Value{{"error", kNoConfig}});
    co_await std::move(replying);
    co_return InApp::Replied;
  }
  auto [typed_tx, typed_rx] = base::async::oneshot<app_start::TypingReport>();
  auto [found_tx, found_rx] = base::async::oneshot<app_start::FoundReport>();
  constexpr auto kTaskMargin = std::chrono::seconds(5);
  const auto task_deadline =
      deadline > base::async::Clock::TimePoint::min() + kTaskMargin ? deadline - kTaskMargin : deadline;
  base::async::spawn(co_await asio::this_coro::executor,
                     app_start::run_in_app_start(ref, *config, cwd, message, task_deadline, ctx, std::move(typed_tx),
                                                 std::move(found_tx)),
                     app_start::kTarget);
  const Value pending{{"app_view", "waiting_enter"}, {"pending_in_app", true}};
  auto typing = report_by(typed_rx, ctx.time(), deadline);
  auto typed = co_await std::move(typing);
  if (typed && typed->reason) {
    base::log::info(app_start::kTarget, "[claude-app-start] nothing typed into Claude, headless instead: {}",
                    *typed->reason);
    co_return InApp::Headless;
  }
  if (!typed) {
    auto replying = reply(pending);
    co_await std::move(replying);
    co_return InApp::Replied;
  }
  auto finding = report_by(found_rx, ctx.time(), deadline);
  auto found = co_await std::move(finding);
  if (!found) {
    auto replying = reply(pending);
    co_await std::move(replying);
    co_return InApp::Replied;
  }
  auto replying = reply(Value{{"app_view", "live"}, {"cwd", found->session.cwd}, {"thread_id", found->session.session_id}});
  co_await std::move(replying);
  auto adopting = app_start::adopt_found_session(ctx.sender, found->session, found->brief_path);
  co_await std::move(adopting);
  co_return InApp::Replied;
}

}  // namespace

asio::awaitable<void> handle_start(std::string search_path, Value data, DirectSessionContext ctx) {
  const auto request_id = text_of(data, "request_id");
  if (!request_id) {
    base::log::warn(kTarget, "direct_session.start missing request_id");
    co_return;
  }
  const auto ref = app_start::session_ref(data);
  const auto deadline = direct_session_turns::reply_deadline(data, ctx.time().now());
  if (ref && deadline) {
    auto asking = claude_app_running();
    if (co_await std::move(asking)) {
      auto starting = in_app_start(ctx, *request_id, data, *ref, *deadline);
      if (co_await std::move(starting) == InApp::Replied) co_return;
    }
  }
  auto refuse = [&](std::string error) { return reply_start(ctx, *request_id, Value{{"error", std::move(error)}}); };
  const std::string cwd = text_of(data, "cwd").value_or("");
  const auto config = message_router::claude_config_dir();
  if (!config) {
    auto replying = refuse(std::string(kNoConfig));
    co_await std::move(replying);
    co_return;
  }
  auto checking = dst::check_checkout(cwd, ctx.time());
  if (auto refusal = co_await std::move(checking)) {
    auto replying = refuse(std::move(*refusal));
    co_await std::move(replying);
    co_return;
  }
  const std::string message = text_of(data, "message").value_or("");
  if (blank(message)) {
    auto replying = refuse(std::string(kNeedsFirstMessage));
    co_await std::move(replying);
    co_return;
  }
  const auto program = runtime_detect::find_executable_on_path("claude", search_path);
  if (!program) {
    auto replying = refuse(std::string(kStartMissing));
    co_await std::move(replying);
    co_return;
  }
  auto uuid = base::text::random_uuid();
  if (!uuid) {
    auto replying = refuse(std::string(kLaunchFailed) + base::process::os_error_text(uuid.error()));
    co_await std::move(replying);
    co_return;
  }
  const std::string session_id = uuid->canonical();
  const auto args = protocol::headless_args(false, session_id, session_title(text_of(data, "display_name").value_or("")),
                                            text_of(data, "model"));
  auto spawning = spawn_headless(*program, args, cwd);
  auto spawned = co_await std::move(spawning);
  if (!spawned) {
    auto replying = refuse(std::string(kLaunchFailed) + spawned.error());
    co_await std::move(replying);
    co_return;
  }
  const auto transcript = direct_session_claude_transcript::transcript_path(
      *config, direct_session_claude_transcript::canonical_folder(cwd), session_id);
  auto record = new_session_record(cwd, transcript, 0);
  record.child = spawned->process;
  record.stdin_writer = spawned->writer;
  record.generation = 1;
  record.turn_in_flight = true;
  {
    auto& registry = claude_sessions();
    std::lock_guard lock(registry.mutex);
    registry.records.insert_or_assign(session_id, std::move(record));
  }
  direct_session_pump::ensure_watchers(co_await asio::this_coro::executor, ctx);
  start_pump(ctx, session_id, std::move(spawned->output), 1);
  auto writing = dst::write_claude_line(spawned->writer, protocol::user_turn_line(message));
  if (!co_await std::move(writing)) {
    auto releasing = direct_session_claude_observe::report_app_hold(ctx, session_id);
    co_await std::move(releasing);
    auto replying = refuse(std::string(kFirstTurnRefused));
    co_await std::move(replying);
    co_return;
  }
  coding_app_handoff::enqueue(coding_app_handoff::CodingApp::Claude, "claude:" + session_id, session_id,
                              first_turn_handoff_ready(transcript));
  auto replying = reply_start(ctx, *request_id, Value{{"app_view", "after_turn"}, {"thread_id", session_id}});
  co_await std::move(replying);
}

coding_app_handoff_queue::HandoffReady first_turn_handoff_ready(const std::optional<std::filesystem::path>& transcript) {
  using coding_app_handoff_queue::HandoffReady;
  return transcript ? HandoffReady::on_file(*transcript) : HandoffReady::after(3000);
}

asio::awaitable<std::optional<Refusal>> start_headless(DirectSessionContext ctx, Value data, std::string search_path) {
  const Refusal not_attached{"That chat is not attached here. Dispatch it again.", "not_attached"};
  const auto thread_id = text_of(data, "thread_id");
  if (!thread_id) co_return Refusal{"That chat has no thread to send to.", std::nullopt};
  const std::string message = text_of(data, "message").value_or("");
  if (blank(message)) co_return Refusal{"A turn needs a message to send.", std::nullopt};

  bool known = false;
  {
    auto& registry = claude_sessions();
    std::lock_guard lock(registry.mutex);
    known = registry.records.contains(*thread_id);
  }
  if (!known) {
    const std::string cwd = text_of(data, "cwd").value_or("");
    auto checking = dst::check_checkout(cwd, ctx.time());
    if (co_await std::move(checking)) co_return not_attached;
    auto attaching = direct_session_claude_attach::attach(*thread_id, cwd);
    if (!co_await std::move(attaching)) co_return not_attached;
    direct_session_pump::ensure_watchers(co_await asio::this_coro::executor, ctx);
  }

  std::optional<fs::path> transcript;
  std::string cwd;
  {
    auto& registry = claude_sessions();
    std::lock_guard lock(registry.mutex);
    auto it = registry.records.find(*thread_id);
    if (it == registry.records.end()) co_return not_attached;
    transcript = it->second.transcript_path;
    cwd = it->second.cwd;
  }

  auto finding = direct_session_claude_holder::find_holder(*thread_id, transcript, static_cast<std::uint32_t>(getpid()));
  const bool held = co_await std::move(finding);
  auto reporting = direct_session_claude_control::report_app_hold(ctx, *thread_id, held);
  co_await std::move(reporting);
  if (held) co_return Refusal{"Open in Claude to continue.", "app_holds_session"};

  // Busy: a turn running here, an open turn in the transcript, or new conversation lines there.
  const Refusal busy{"That chat is busy in your app. Send when it finishes, or open it in your app.", "busy"};
  std::uint64_t noted = 0;
  bool look = false;
  {
    auto& registry = claude_sessions();
    std::lock_guard lock(registry.mutex);
    auto it = registry.records.find(*thread_id);
    if (it == registry.records.end()) co_return not_attached;
    if (it->second.turn_in_flight || it->second.map_state.in_turn) co_return busy;
    look = it->second.transcript_path.has_value();
    noted = it->second.offset;
  }
  if (look && transcript) {
    // At most one pass's worth: a longer growth is looked at by the next send or pass.
    auto reading = base::async::run_blocking([path = *transcript, noted] {
      return direct_session_claude_observe::read_transcript_range(path, noted,
                                                                  direct_session_claude_observe::kTranscriptPassCap);
    });
    auto bytes = co_await std::move(reading);
    if (bytes) {
      bytes->resize(direct_session_claude_observe::whole_lines(*bytes));
      if (direct_session_claude_transcript::has_conversation_entry(*bytes)) co_return busy;
      auto& registry = claude_sessions();
      std::lock_guard lock(registry.mutex);
      auto it = registry.records.find(*thread_id);
      if (it != registry.records.end() && it->second.offset == noted) it->second.offset += bytes->size();
    }
  }

  std::shared_ptr<ClaudeStdinWriter> writer;
  std::uint64_t generation = 0;
  std::shared_ptr<base::process::Child> stale;
  {
    auto& registry = claude_sessions();
    std::lock_guard lock(registry.mutex);
    auto it = registry.records.find(*thread_id);
    if (it == registry.records.end()) co_return not_attached;
    auto& record = it->second;
    if (record.child && record.stdin_writer) {
      record.turn_in_flight = true;
      record.turn_text.clear();
      generation = record.generation;
      writer = record.stdin_writer;
    } else {
      stale = std::exchange(record.child, nullptr);
    }
  }

  if (writer) {
    auto writing = dst::write_claude_line(writer, protocol::user_turn_line(message));
    auto written = co_await std::move(writing);
    if (written) co_return std::nullopt;
    {
      auto& registry = claude_sessions();
      std::lock_guard lock(registry.mutex);
      auto it = registry.records.find(*thread_id);
      if (it != registry.records.end() && it->second.generation == generation) it->second.turn_in_flight = false;
    }
    co_return Refusal{std::string(kTurnRefusedBecause) + written.error(), std::nullopt};
  }

  if (stale) {
    auto ending = end_child(std::move(stale));
    co_await std::move(ending);
  }
  const auto program = runtime_detect::find_executable_on_path("claude", search_path);
  if (!program) co_return Refusal{std::string(kSendMissing), std::nullopt};
  auto spawning = spawn_headless(*program, protocol::headless_args(true, *thread_id, "", text_of(data, "model")), cwd);
  auto spawned = co_await std::move(spawning);
  if (!spawned) co_return Refusal{std::string(kLaunchFailed) + spawned.error(), std::nullopt};
  auto installed = install_child(*thread_id, spawned->process, spawned->writer);
  if (!installed) {
    auto ending = end_child(std::move(spawned->process));
    co_await std::move(ending);
    co_return not_attached;
  }
  start_pump(ctx, *thread_id, std::move(spawned->output), *installed);
  if (!spawned->writer->pipe) co_return Refusal{std::string(kTurnRefused), std::nullopt};
  auto writing = dst::write_claude_line(spawned->writer, protocol::user_turn_line(message));
  auto written = co_await std::move(writing);
  if (!written) co_return Refusal{std::string(kTurnRefusedBecause) + written.error(), std::nullopt};
  co_return std::nullopt;
}

}  // namespace app_lib::companion_core::direct_session_claude
