#include "app_lib/agent_voice_worker/worker.hpp"

#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "app_lib/agent_voice_worker/reply_line.hpp"
#include "app_lib/local_vad_worker/node_lookup.hpp"
#include "app_lib/voice_assets/pocket.hpp"
#include "app_lib/voice_runtime.hpp"
#include "app_lib/worker_priority.hpp"
#include "base/fs/file.hpp"
#include "base/log.hpp"

namespace app_lib::agent_voice_worker {

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr std::size_t kReadBuffer = 8192;
constexpr auto kCancelWait = 2500ms;
constexpr auto kShortStep = 1s;

std::expected<void, std::string> write_all(int fd, std::string_view data) {
  if (base::fs::write_all(fd, data)) return {};
  return std::unexpected(base::process::os_error_text(errno));
}

std::string cancelled() { return std::string(kCancelled); }

}  // namespace

struct AgentVoiceWorker::Shared {
  std::shared_ptr<voice_clock::VoiceClock> clock;
  std::mutex control_mutex;
  Control control;
};

Helper::~Helper() {
  {
    std::lock_guard lock(channel_->mutex);
    channel_->receiver_gone = true;
    channel_->items.clear();
  }
  (void)child_.kill_group();
}

bool known_voice(std::string_view voice) {
  return voice == "michael" || voice == "george" || voice == "eponine" || voice == "eve";
}

AgentVoiceWorker::AgentVoiceWorker(std::shared_ptr<voice_runtime::VoiceRuntime> runtime, Options options)
    : runtime_(std::move(runtime)), options_(std::move(options)), shared_(std::make_shared<Shared>()) {
  if (!options_.sequence) options_.sequence = std::make_shared<std::atomic<std::uint64_t>>(0);
  shared_->clock = runtime_->clock_shared();
}

AgentVoiceWorker::~AgentVoiceWorker() {
  std::lock_guard lock(helper_mutex_);
  retire_helper();
}

pid_t AgentVoiceWorker::helper_pid() const {
  std::lock_guard lock(shared_->control_mutex);
  return shared_->control.pid;
}

BusyState AgentVoiceWorker::busy_state() const {
  std::lock_guard lock(shared_->control_mutex);
  return shared_->control.state;
}

std::expected<base::process::Command, std::string> AgentVoiceWorker::helper_command() const {
  auto node = local_vad_worker::find_node_binary(*runtime_);
  if (!node) return std::unexpected(std::string(kNoNode));
  std::filesystem::path script, cwd;
  std::error_code ec;
  if (const auto& resources = runtime_->resources_dir();
      resources && std::filesystem::is_regular_file(*resources / "agent-voice" / kScriptName, ec)) {
    cwd = *resources / "agent-voice";
    script = cwd / kScriptName;
  } else if (const auto& root = runtime_->development_root()) {
    cwd = *root;
    script = *root / "resources" / "agent-voice" / kScriptName;
  } else {
    script = std::filesystem::path("resources") / "agent-voice" / kScriptName;
  }
  if (!std::filesystem::is_regular_file(script, ec)) {
    return std::unexpected("Korvel voice helper missing: " + script.string());
  }
  std::vector<std::string> argv{node->string(), script.string(), "--worker", "--threads",
                                std::to_string(worker_priority::helper_thread_count())};
  // The installed neural reply voices; without them the helper speaks with its built-in voice.
  for (auto& arg : voice_assets::pocket::root_arguments()) argv.push_back(std::move(arg));
  base::process::Command command(std::move(argv));
  command.search_path = false;
  command.cwd = cwd;
  command.stdio(base::process::Stdio::Pipe, base::process::Stdio::Pipe, base::process::Stdio::Pipe);
  base::process::without_console_window(command);
  return command;
}

std::expected<Helper*, std::string> AgentVoiceWorker::spawn_helper() {
  if (helper_) {
    auto exited = helper_->child().try_wait();
    if (!exited) return helper_.get();
    retire_helper();
  }
  if (auto english = voice_assets::pocket::ensure_english(); !english) return std::unexpected(english.error());
  auto command = helper_command();
  if (!command) return std::unexpected(command.error());
  auto child = base::process::try_spawn(*command);
  if (!child) return std::unexpected("start Korvel voice helper: " + base::process::os_error_text(child.error().value()));
  // Spoken replies must not stutter while the machine is busy: raised above normal where the
  // system allows it (only reported when it does not).
  (void)worker_priority::adjust_started_worker(child->pid(), worker_priority::WorkerRole::Voice);

  if (auto err = std::move(child->stderr_pipe())) {
    auto sink = options_.stderr_line;
    std::thread([err = std::move(err), sink] {
      std::string pending;
      std::vector<char> buffer(kReadBuffer);
      const int fd = err->native_handle();
      auto emit = [&](std::string line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (sink) sink(line);
        else std::cerr << "[agent-voice] " << line << "\n";
      };
      for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer.data(), static_cast<std::size_t>(n));
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
          emit(pending.substr(0, nl));
          pending.erase(0, nl + 1);
        }
        if (pending.size() > 64 * 1024) pending.clear();  // a line without end: dropped
      }
    }).detach();
  }
  if (!child->stdin_pipe()) {
    child->detach();
    return std::unexpected(std::string(kStdinMissing));
  }
  if (!child->stdout_pipe()) {
    child->detach();
    return std::unexpected(std::string(kStdoutMissing));
  }
  const pid_t pid = child->pid();
  {
    std::lock_guard lock(shared_->control_mutex);
    if (shared_->control.stdin_pipe) shared_->control.stdin_pipe->close();
    shared_->control.stdin_pipe = std::move(child->stdin_pipe());
    shared_->control.pid = pid;
    shared_->control.state = BusyState::Idle;
    shared_->control.step_deadline.reset();
  }
  auto channel = std::make_shared<Helper::Channel>();
  auto output = std::move(child->stdout_pipe());
  std::thread([shared = shared_, channel, output = std::move(output), pid] {
    ReplyLineReader reader;
    std::vector<char> buffer(kReadBuffer);
    const int fd = output->native_handle();
    auto send = [&](std::variant<json, std::string> item) {
      std::lock_guard lock(channel->mutex);
      if (channel->receiver_gone) return false;
      channel->items.push_back(std::move(item));
      channel->changed.notify_all();
      return true;
    };
    auto handle = [&](ReplyLine line) {
      if (auto* step = std::get_if<StepNotice>(&line)) {
        std::lock_guard lock(shared->control_mutex);
        if (shared->control.pid == pid) {
          shared->control.step_deadline = shared->clock->now() + std::chrono::milliseconds(step->ms);
          shared->control.step_is_load = step->load;
        }
        return true;
      }
      if (auto* error = std::get_if<LineError>(&line)) {
        send(error->text);
        return false;
      }
      {
        std::lock_guard lock(shared->control_mutex);
        if (shared->control.pid == pid) shared->control.step_deadline.reset();
      }
      return send(std::get<json>(std::move(line)));
    };
    bool go_on = true;
    while (go_on) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        send("read Korvel voice response: " + base::process::os_error_text(errno));
        break;
      }
      if (n == 0) break;
      go_on = reader.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), handle);
    }
    output->close();
    std::lock_guard lock(channel->mutex);
    channel->sender_gone = true;
    channel->changed.notify_all();
  }).detach();
  helper_ = std::make_unique<Helper>(std::move(*child), std::move(channel));
  return helper_.get();
}

std::expected<AgentVoiceWorker::Sent, HelperFailure> AgentVoiceWorker::send_request(std::string_view line,
                                                                                     RequestClass request_class,
                                                                                     bool check_sequence,
                                                                                     std::uint64_t sequence) {
  std::lock_guard lock(shared_->control_mutex);
  auto& c = shared_->control;
  if (check_sequence && sequence != options_.sequence->load()) return Sent::Refused;
  if (request_class == RequestClass::Background && foreground_.load() != 0) return Sent::Refused;
  if (!c.stdin_pipe || !c.stdin_pipe->is_open()) return std::unexpected(HelperFailure{std::string(kStdinMissing)});
  std::string text(line);
  text.push_back('\n');
  if (auto written = write_all(c.stdin_pipe->native_handle(), text); !written) {
    return std::unexpected(HelperFailure{"send Korvel voice request: " + written.error()});
  }
  c.state = BusyState::Busy;
  c.request_class = request_class;
  if (request_class != RequestClass::Background) rewarm_pending_.store(false);
  return Sent::Sent;
}

std::expected<json, HelperFailure> AgentVoiceWorker::next_reply(Helper& helper) {
  auto& ch = *helper.channel();
  std::unique_lock lock(ch.mutex);
  ch.changed.wait(lock, [&] { return !ch.items.empty() || ch.sender_gone; });
  if (ch.items.empty()) return std::unexpected(HelperFailure{std::string(kExited)});
  auto item = std::move(ch.items.front());
  ch.items.pop_front();
  if (auto* error = std::get_if<std::string>(&item)) return std::unexpected(HelperFailure{std::move(*error)});
  return std::get<json>(std::move(item));
}

std::expected<void, std::string> AgentVoiceWorker::reply_ok(const json& reply) {
  if (reply.is_object()) {
    auto ok = reply.find("ok");
    if (ok != reply.end() && ok->is_boolean() && ok->get<bool>()) return {};
    auto error = reply.find("error");
    if (error != reply.end() && error->is_string()) return std::unexpected(error->get<std::string>());
  }
  return std::unexpected(std::string(kSynthesisFailed));
}

namespace {
bool is_true(const json& v, const char* key) {
  if (!v.is_object()) return false;
  auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}
}  // namespace

std::expected<void, HelperFailure> AgentVoiceWorker::finish_request(Helper& helper) {
  {
    std::lock_guard lock(shared_->control_mutex);
    if (shared_->control.state != BusyState::Cancelling) {
      shared_->control.state = BusyState::Idle;
      return {};
    }
  }
  for (;;) {
    auto reply = next_reply(helper);
    if (!reply) return std::unexpected(reply.error());
    if (reply->is_object()) {
      if (auto p = reply->find("outputPath"); p != reply->end() && p->is_string()) {
        std::error_code ec;
        std::filesystem::remove(p->get<std::string>(), ec);
      }
    }
    if (is_true(*reply, "cancelled")) break;
  }
  set_idle();
  return {};
}

void AgentVoiceWorker::set_idle() {
  std::lock_guard lock(shared_->control_mutex);
  shared_->control.state = BusyState::Idle;
}

bool AgentVoiceWorker::retire_helper() {
  if (helper_) {
    helper_.reset();  // kills the group and reaps the child, drops the receiving end
  }
  std::lock_guard lock(shared_->control_mutex);
  auto& c = shared_->control;
  const bool cancelling = c.state == BusyState::Cancelling;
  if (cancelling && c.request_class == RequestClass::Speech) rewarm_pending_.store(true);
  if (c.stdin_pipe) c.stdin_pipe->close();
  c.stdin_pipe.reset();
  c.pid = 0;
  c.state = BusyState::Idle;
  c.step_deadline.reset();
  return cancelling;
}

void AgentVoiceWorker::send_cancel_locked(std::vector<pid_t>& kill_now) {
  auto& c = shared_->control;
  c.cancel_ticket = ++c.cancel_counter;
  c.state = BusyState::Cancelling;
  const auto now = shared_->clock->now();
  std::optional<std::chrono::steady_clock::duration> wait;
  const bool have_stdin = c.stdin_pipe && c.stdin_pipe->is_open();
  if (have_stdin) {
    if (!c.step_deadline) {
      wait = kCancelWait;
    } else {
      const auto remaining = std::max(*c.step_deadline - now, std::chrono::steady_clock::duration::zero());
      if (c.step_is_load) wait = remaining + kCancelWait;
      else if (remaining <= kShortStep) wait = kCancelWait;
    }
  }
  if (wait) {
    if (!write_all(c.stdin_pipe->native_handle(), "{\"kind\":\"cancel\"}\n")) wait.reset();
  }
  if (!wait) {
    kill_now.push_back(c.pid);
    return;
  }
  try {
    std::thread([shared = shared_, wait = *wait, ticket = c.cancel_ticket, pid = c.pid] {
      shared->clock->sleep_for(wait);
      {
        std::lock_guard lock(shared->control_mutex);
        const auto& c = shared->control;
        if (c.state != BusyState::Cancelling || c.cancel_ticket != ticket || c.pid != pid) return;
      }
      base::log::info("app_lib::agent_voice_worker", "agent voice helper did not answer a cancel; ending it");
      if (pid > 0) (void)base::process::kill_process_tree(pid);
    }).detach();
  } catch (const std::system_error&) {
    kill_now.push_back(c.pid);
  }
}

void AgentVoiceWorker::cancel_current() {
  std::vector<pid_t> kill_now;
  {
    std::lock_guard lock(shared_->control_mutex);
    const auto& c = shared_->control;
    if (c.state == BusyState::Busy &&
        (c.request_class == RequestClass::Speech || c.request_class == RequestClass::Background)) {
      send_cancel_locked(kill_now);
    }
  }
  for (pid_t pid : kill_now) {
    if (pid > 0) (void)base::process::kill_process_tree(pid);
  }
}

void AgentVoiceWorker::preempt_background() {
  foreground_.fetch_add(1);
  std::vector<pid_t> kill_now;
  {
    std::lock_guard lock(shared_->control_mutex);
    const auto& c = shared_->control;
    if (c.state == BusyState::Busy && c.request_class == RequestClass::Background) send_cancel_locked(kill_now);
  }
  for (pid_t pid : kill_now) {
    if (pid > 0) (void)base::process::kill_process_tree(pid);
  }
}

void AgentVoiceWorker::leave_foreground() {
  if (foreground_.fetch_sub(1) != 1) return;
  if (!rewarm_pending_.exchange(false)) return;
  try {
    std::thread([self = shared_from_this()] { self->rewarm_after_restart(); }).detach();
  } catch (const std::system_error&) {
  }
}

std::expected<json, std::string> AgentVoiceWorker::synthesize(const json& request, RequestClass request_class,
                                                              bool check_sequence, std::uint64_t sequence) {
  std::string line;
  try {
    line = request.dump();
  } catch (const json::exception& e) {
    return std::unexpected(fmt::format("encode Korvel voice request: {}", e.what()));
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (check_sequence && sequence != options_.sequence->load()) return std::unexpected(cancelled());
    std::optional<Foreground> foreground;
    if (request_class != RequestClass::Background) foreground.emplace(*this);
    auto lock = lock_helper();
    auto helper = spawn_helper();
    if (!helper) return std::unexpected(helper.error());
    HelperFailure failure;
    auto sent = send_request(line, request_class, check_sequence, sequence);
    if (sent && *sent == Sent::Refused) return std::unexpected(cancelled());
    if (sent) {
      auto reply = next_reply(**helper);
      if (reply) {
        if (is_true(*reply, "cancelled")) {
          set_idle();
          return std::unexpected(cancelled());
        }
        auto finished = finish_request(**helper);
        if (finished) {
          if (auto ok = reply_ok(*reply); !ok) return std::unexpected(ok.error());
          return *reply;
        }
        failure = finished.error();
      } else {
        failure = reply.error();
      }
    } else {
      failure = sent.error();
    }
    const bool was_cancelling = retire_helper();
    if (was_cancelling || (check_sequence && sequence != options_.sequence->load())) return std::unexpected(cancelled());
    if (attempt == 1) return std::unexpected(failure.text);
  }
  return std::unexpected(cancelled());
}

std::expected<std::filesystem::path, std::string> AgentVoiceWorker::synthesize_to_file(const std::string& text,
                                                                                       const std::string& voice,
                                                                                       const std::filesystem::path& output,
                                                                                       std::uint64_t sequence) {
  record_warm_target(voice, {});
  json request = {{"kind", "synthesize"}, {"text", text}, {"voice", voice}, {"outputPath", output.string()}};
  auto reply = synthesize(request, RequestClass::Speech, true, sequence);
  if (!reply) return std::unexpected(reply.error());
  std::vector<std::string> langs;
  if (auto it = reply->find("langs"); it != reply->end() && it->is_array()) {
    for (const auto& l : *it) {
      if (l.is_string()) langs.push_back(l.get<std::string>());
    }
  }
  record_warm_target(voice, langs);
  auto path = reply->find("outputPath");
  if (path == reply->end() || !path->is_string()) return std::unexpected(std::string(kNoOutputPath));
  return std::filesystem::path(path->get<std::string>());
}

// ---- warm-up, prewarm and re-warm ----

namespace {
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}
}  // namespace

std::expected<void, std::string> AgentVoiceWorker::warm_up() {
  const auto start = std::chrono::steady_clock::now();
  auto reply = synthesize(json{{"kind", "warm"}}, RequestClass::Warm, false, 0);
  const auto ms = elapsed_ms(start);
  if (!reply) {
    runtime_->debug_append("voice", fmt::format("agent voice warm-up failed duration_ms={} error={}", ms, reply.error()));
    return std::unexpected(reply.error());
  }
  runtime_->debug_append("voice", fmt::format("agent voice warm-up ready duration_ms={}", ms));
  return {};
}

json AgentVoiceWorker::build_rewarm_request(const std::string& voice, const std::vector<std::string>& languages) {
  return json{{"kind", "prewarm"}, {"languages", languages}, {"voice", voice}};
}

std::expected<void, std::string> AgentVoiceWorker::prewarm(const std::vector<std::string>& languages,
                                                           const std::string& voice) {
  if (!known_voice(voice)) return std::unexpected(std::string("unknown Korvel voice"));
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> all = languages;
  if (options_.preferred_languages) {
    for (auto& l : options_.preferred_languages()) all.push_back(std::move(l));
  }
  auto reply = synthesize(build_rewarm_request(voice, all), RequestClass::Background, false, 0);
  const auto ms = elapsed_ms(start);
  if (!reply) {
    if (reply.error() == kCancelled) {
      runtime_->debug_append("voice", fmt::format("agent voice prewarm preempted duration_ms={}", ms));
      return {};
    }
    runtime_->debug_append("voice", fmt::format("agent voice prewarm failed duration_ms={} error={}", ms, reply.error()));
    return std::unexpected(reply.error());
  }
  if (auto w = reply->find("warmed"); w != reply->end() && w->is_array() && !w->empty()) {
    runtime_->debug_append("voice", fmt::format("agent voice prewarm warmed={} duration_ms={}", w->dump(), ms));
  }
  return {};
}

void AgentVoiceWorker::record_warm_target(const std::string& voice, const std::vector<std::string>& languages) {
  if (!languages.empty()) (void)runtime_->emit("korvel-agent-voice-languages", json{{"languages", languages}});
  std::lock_guard lock(warm_mutex_);
  std::vector<std::string> kept = languages;
  if (kept.empty() && warm_target_) kept = warm_target_->languages;
  warm_target_ = WarmTarget{voice, std::move(kept)};
}

std::optional<WarmTarget> AgentVoiceWorker::warm_target() const {
  std::lock_guard lock(warm_mutex_);
  return warm_target_;
}

void AgentVoiceWorker::rewarm_after_restart() {
  json request;
  {
    std::lock_guard lock(warm_mutex_);
    if (!warm_target_) return;
    request = build_rewarm_request(warm_target_->voice, warm_target_->languages);
  }
  const auto start = std::chrono::steady_clock::now();
  auto reply = synthesize(request, RequestClass::Background, false, 0);
  const auto ms = elapsed_ms(start);
  std::string line = "agent voice re-warm after restart ";
  if (reply) {
    auto w = reply->find("warmed");
    line += fmt::format("ready warmed={} duration_ms={}", w == reply->end() ? std::string("null") : w->dump(), ms);
  } else if (reply.error() == kCancelled) {
    line += fmt::format("preempted duration_ms={}", ms);
  } else {
    line += fmt::format("failed duration_ms={} error={}", ms, reply.error());
  }
  runtime_->debug_append("voice", line);
}

}  // namespace app_lib::agent_voice_worker
