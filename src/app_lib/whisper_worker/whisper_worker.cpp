#include "app_lib/whisper_worker/whisper_worker.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include "app_lib/local_vad_worker/node_lookup.hpp"
#include "app_lib/voice_runtime.hpp"
#include "app_lib/worker_priority.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::whisper_worker {

namespace {

// A private copy of a pipe end that outlives the pipe object it came from.
int own_copy(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

}  // namespace

OneShotReplies& OneShotReplies::operator=(OneShotReplies&& other) noexcept {
  if (this != &other) {
    release();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

OneShotReplies::~OneShotReplies() { release(); }

void OneShotReplies::release() {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex);
    channel_->receiver_gone = true;
    channel_->lines.clear();
    channel_->queued_bytes = 0;
  }
  channel_->changed.notify_all();
  channel_.reset();
}

std::optional<std::string> OneShotReplies::next() {
  if (!channel_) return std::nullopt;
  std::unique_lock lock(channel_->mutex);
  channel_->changed.wait(lock, [&] { return !channel_->lines.empty() || channel_->sender_gone; });
  if (channel_->lines.empty()) return std::nullopt;
  auto line = std::move(channel_->lines.front());
  channel_->lines.pop_front();
  channel_->queued_bytes -= line.size();
  return line;
}

bool OutputLineSplitter::deliver(const std::function<bool(std::string_view)>& on_line) {
  std::string_view line(partial_);
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!base::text::is_valid_utf8(line)) return false;
  const bool go_on = on_line(line);
  partial_.clear();
  return go_on;
}

bool OutputLineSplitter::feed(std::string_view bytes, const std::function<bool(std::string_view)>& on_line) {
  while (!bytes.empty()) {
    const auto newline = bytes.find('\n');
    const auto take = bytes.substr(0, newline == std::string_view::npos ? bytes.size() : newline);
    // The cap counts the line without its "\n".
    if (partial_.size() + take.size() > kMaxLine) return false;
    partial_.append(take);
    if (newline == std::string_view::npos) return true;
    bytes.remove_prefix(newline + 1);
    if (!deliver(on_line)) return false;
  }
  return true;
}

bool OutputLineSplitter::finish(const std::function<bool(std::string_view)>& on_line) {
  if (partial_.empty()) return true;
  return deliver(on_line);
}

void read_worker_output(std::shared_ptr<OneShotChannel> replies, std::shared_ptr<whisper_stream::PendingStreams> pending,
                        int output_fd) {
  ::prctl(PR_SET_NAME, "dictation-worker-out");  // the system keeps its first 15 bytes
  auto on_line = [&](std::string_view line) {
    if (whisper_stream::route_worker_line(*pending, line) == whisper_stream::LineRoute::Stream) return true;
    std::lock_guard lock(replies->mutex);
    if (replies->receiver_gone) return false;
    if (replies->queued_bytes + line.size() > kMaxQueuedReplies) return false;
    replies->lines.emplace_back(line);
    replies->queued_bytes += line.size();
    replies->changed.notify_all();
    return true;
  };
  OutputLineSplitter splitter;
  std::vector<char> buffer(kReadBuffer);
  for (;;) {
    const ssize_t n = ::read(output_fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) {
      (void)splitter.finish(on_line);
      break;
    }
    if (!splitter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), on_line)) break;
  }
  ::close(output_fd);
  whisper_stream::fail_all_streams(*pending);
  std::lock_guard lock(replies->mutex);
  replies->sender_gone = true;
  replies->changed.notify_all();
}

std::expected<std::unique_ptr<DictationWorker>, std::string> spawn_dictation_worker(
    const voice_runtime::VoiceRuntime& runtime, const DictationModel& model) {
  auto node = local_vad_worker::find_node_binary(runtime);
  if (!node) return std::unexpected(std::string("Node.js is required for local dictation."));
  std::error_code ec;
  std::filesystem::path script, cwd;
  if (const auto& resources = runtime.resources_dir()) {
    script = *resources / "agent-voice" / "korvel-dictation.mjs";
    cwd = *resources / "agent-voice";
  }
  if (script.empty() || !std::filesystem::is_regular_file(script, ec)) {
    // The source tree's script: only test builds name one.
    const auto& root = runtime.development_root();
    const auto fallback = root ? *root / "scripts" / "korvel-dictation.mjs" : script;
    if (fallback.empty() || !std::filesystem::is_regular_file(fallback, ec)) {
      return std::unexpected("Dictation helper missing: " + (fallback.empty() ? std::string("korvel-dictation.mjs") : fallback.string()));
    }
    script = fallback;
    cwd = *root;
  }
  if (!std::filesystem::is_directory(model.folder, ec)) {
    return std::unexpected("Dictation model assets missing: " + model.folder.string());
  }
  base::log::info(kLogTarget, "dictation: starting the worker on {}", model.id);
  base::process::Command command({node->string(), script.string(), "--worker", model.id, model.folder.string()});
  command.search_path = false;
  command.cwd = cwd;
  command.stdio(base::process::Stdio::Pipe, base::process::Stdio::Pipe, base::process::Stdio::Null);
  base::process::without_console_window(command);
  auto child = base::process::try_spawn(command);
  if (!child) return std::unexpected("start the dictation helper: " + base::process::os_error_text(child.error().value()));
  (void)worker_priority::adjust_started_worker(child->pid(), worker_priority::WorkerRole::Whisper);
  if (!child->stdin_pipe()) return std::unexpected(std::string("dictation helper stdin missing"));
  if (!child->stdout_pipe()) return std::unexpected(std::string("dictation helper stdout missing"));
  const int input_fd = own_copy(child->stdin_pipe()->native_handle());
  const int output_fd = own_copy(child->stdout_pipe()->native_handle());
  child->stdin_pipe().reset();
  child->stdout_pipe().reset();
  if (input_fd < 0 || output_fd < 0) {
    const int err = errno;
    if (input_fd >= 0) ::close(input_fd);
    if (output_fd >= 0) ::close(output_fd);
    return std::unexpected("read the dictation helper: " + base::process::os_error_text(err));
  }
  auto channel = std::make_shared<OneShotChannel>();
  auto pending = std::make_shared<whisper_stream::PendingStreams>();
  auto worker = std::make_unique<DictationWorker>(DictationWorker{
      std::nullopt, OneShotReplies(channel), std::make_shared<whisper_stream::WorkerInput>(input_fd), pending, model.id,
      static_cast<std::uint32_t>(child->pid())});
  worker->child.emplace(std::move(*child));
  try {
    std::thread(read_worker_output, channel, pending, output_fd).detach();
  } catch (const std::system_error& e) {
    ::close(output_fd);
    return std::unexpected(std::string("read the dictation helper: ") + e.what());  // the child ends with the worker
  }
  return worker;
}

}  // namespace app_lib::whisper_worker
