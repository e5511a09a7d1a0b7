#include "app_lib/local_vad_worker/vad_worker.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "app_lib/local_vad_worker/node_lookup.hpp"
#include "app_lib/voice_clock.hpp"
#include "app_lib/voice_runtime.hpp"
#include "app_lib/worker_priority.hpp"
#include "base/fs/file.hpp"
#include "base/process/process.hpp"
#include "base/text/base64.hpp"

namespace app_lib::local_vad_worker {

namespace {

using namespace std::chrono_literals;
using voice_clock::Instant;

constexpr auto kStartWait = 5s;
constexpr auto kReplyWait = 2s;
constexpr auto kIdleLimit = 5s;
constexpr auto kWatchdogPeriod = 50ms;

// Every byte, or the system's error text.
std::expected<void, std::string> write_all(int fd, std::string_view data) {
  if (base::fs::write_all(fd, data)) return {};
  return std::unexpected(base::process::os_error_text(errno));
}

}  // namespace

bool frame_is_valid(const VadFrame& f) {
  return !f.capture_id.empty() && f.capture_id.size() <= 128 && f.segment_id != 0 && f.audio_seq != 0 &&
         f.sample_rate >= 8000 && f.sample_rate <= 192000 && !f.pcm_f32le.empty() && f.pcm_f32le.size() <= kMaxFrameText;
}

std::string encode_pcm(std::span<const float> samples) {
  static_assert(std::endian::native == std::endian::little, "samples travel as little-endian floats");
  return base::text::base64_encode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(samples.data()), samples.size_bytes()));
}

nlohmann::json write_frame(const VadFrame& f) {
  return nlohmann::json{{"capture_id", f.capture_id},
                        {"segment_id", f.segment_id},
                        {"audio_seq", f.audio_seq},
                        {"sample_rate", f.sample_rate},
                        {"pcm_f32le", f.pcm_f32le},
                        {"echo_cancelled", f.echo_cancelled},
                        {"recognition_echo_cancelled", f.recognition_echo_cancelled}};
}

std::string request_line(const VadFrame& frame) {
  // Written by hand in the object's key order: one line per 10 ms of audio, so the 2,560
  // characters of audio are copied once instead of going through a generic value.
  auto text = [](const std::string& s) {
    const bool plain = std::all_of(s.begin(), s.end(), [](unsigned char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
             c == '=' || c == '-' || c == '_' || c == '.' || c == ':';
    });
    return plain ? '"' + s + '"' : nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  auto flag = [](bool b) { return b ? "true" : "false"; };
  std::string line;
  line.reserve(frame.pcm_f32le.size() + frame.capture_id.size() + 200);
  line += "{\"audio_seq\":" + std::to_string(frame.audio_seq);
  line += ",\"capture_id\":" + text(frame.capture_id);
  line += ",\"echo_cancelled\":";
  line += flag(frame.echo_cancelled);
  line += ",\"kind\":\"audio\",\"pcm_f32le\":" + text(frame.pcm_f32le);
  line += ",\"recognition_echo_cancelled\":";
  line += flag(frame.recognition_echo_cancelled);
  line += ",\"sample_rate\":" + std::to_string(frame.sample_rate);
  line += ",\"segment_id\":" + std::to_string(frame.segment_id);
  line += "}\n";
  return line;
}

bool ReplyLineSplitter::feed(std::string_view bytes, const std::function<bool(Item)>& on_item) {
  while (!bytes.empty()) {
    const auto newline = bytes.find('\n');
    const std::size_t take = newline == std::string_view::npos ? bytes.size() : newline + 1;
    // Counted with its "\n": a line that cannot end within the cap is refused as soon as it shows.
    const std::size_t length = partial_.size() + take + (newline == std::string_view::npos ? 1 : 0);
    if (length > kMaxReplyLine) {
      partial_.clear();
      on_item(std::string(kOversized));
      return false;
    }
    partial_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (newline == std::string_view::npos) break;
    auto parsed = nlohmann::json::parse(partial_, nullptr, /*allow_exceptions=*/false);
    partial_.clear();
    if (parsed.is_discarded()) {
      on_item(std::string(kInvalidResponse));
      return false;
    }
    if (!on_item(std::move(parsed))) return false;
  }
  return true;
}

std::optional<WorkerFiles> worker_files(const voice_runtime::VoiceRuntime& runtime, bool wake) {
  std::filesystem::path vad_script, vad_model;
  if (const auto& resources = runtime.resources_dir()) {
    const auto voice = *resources / "agent-voice";
    vad_script = voice / "korvel-vad.mjs";
    vad_model = voice / "vad" / "silero_vad.onnx";
  } else if (const auto& root = runtime.development_root()) {
    vad_script = *root / "scripts" / "korvel-vad.mjs";
    vad_model = *root / "resources" / "agent-voice" / "vad" / "silero_vad.onnx";
  } else {
    return std::nullopt;
  }
  if (wake) {
    return WorkerFiles{vad_script.parent_path() / "korvel-wake.mjs", vad_model.parent_path().parent_path() / "wake",
                       std::nullopt};
  }
  return WorkerFiles{vad_script, vad_model, vad_model.parent_path() / "smart-turn.onnx"};
}

// ---- the running worker

struct LocalVadWorker::Shared {
  std::shared_ptr<voice_clock::VoiceClock> clock;
  std::shared_ptr<std::atomic<bool>> stop;
  std::atomic<bool> closed{false};

  std::mutex child_mutex;
  std::optional<base::process::Child> child;
  pid_t pid = 0;

  std::mutex deadline_mutex;
  Instant deadline{};

  std::unique_ptr<base::process::PipeWriter> input;  // the owner's alone

  // The reply channel (one item).
  std::mutex channel_mutex;
  std::condition_variable channel_changed;
  std::optional<ReplyLineSplitter::Item> item;
  bool sender_gone = false;
  bool receiver_gone = false;

  void set_deadline(Instant at) {
    std::lock_guard lock(deadline_mutex);
    deadline = at;
  }
  bool past_deadline() {
    std::lock_guard lock(deadline_mutex);
    return clock->now() >= deadline;
  }

  // The reader's blocking send; false once the owner is gone.
  bool send(ReplyLineSplitter::Item next) {
    std::unique_lock lock(channel_mutex);
    channel_changed.wait(lock, [&] { return !item || receiver_gone; });
    if (receiver_gone) return false;
    item = std::move(next);
    channel_changed.notify_all();
    return true;
  }

  // The next item if it comes before `until`; an item taken at or after it is late and dropped.
  std::optional<ReplyLineSplitter::Item> take(Instant until) {
    std::unique_lock lock(channel_mutex);
    clock->wait_until(lock, channel_changed, until, [&] { return item.has_value() || sender_gone; });
    if (!item) return std::nullopt;
    auto out = std::move(*item);
    item.reset();
    channel_changed.notify_all();
    if (clock->now() >= until) return std::nullopt;
    return out;
  }
};

namespace {

void read_replies(std::shared_ptr<LocalVadWorker::Shared> shared, std::unique_ptr<base::process::PipeReader> output) {
  ReplyLineSplitter splitter;
  std::vector<char> buffer(kReadBuffer);
  const int fd = output->native_handle();
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      shared->send(base::process::os_error_text(errno));
      break;
    }
    if (n == 0) {
      shared->send(ReplyLineSplitter::end());
      break;
    }
    if (!splitter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)),
                       [&](ReplyLineSplitter::Item item) { return shared->send(std::move(item)); })) {
      break;
    }
  }
  output->close();
  std::lock_guard lock(shared->channel_mutex);
  shared->sender_gone = true;
  shared->channel_changed.notify_all();
}

void watch(std::shared_ptr<LocalVadWorker::Shared> shared) {
  for (;;) {
    shared->clock->sleep_for(kWatchdogPeriod);
    if (shared->closed.load()) return;
    if (shared->stop->load() || shared->past_deadline()) {
      std::lock_guard lock(shared->child_mutex);
      if (!shared->closed.load() && shared->child) (void)shared->child->kill();
      return;
    }
  }
}

}  // namespace

LocalVadWorker::LocalVadWorker(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

LocalVadWorker::~LocalVadWorker() {
  shared_->closed.store(true);
  {
    std::lock_guard lock(shared_->child_mutex);
    if (shared_->child) (void)shared_->child->kill_group();  // killed and reaped
    shared_->child.reset();
  }
  if (shared_->input) shared_->input->close();
  std::lock_guard lock(shared_->channel_mutex);
  shared_->receiver_gone = true;
  shared_->item.reset();
  shared_->channel_changed.notify_all();
}

pid_t LocalVadWorker::pid() const { return shared_->pid; }

std::expected<void, std::string> LocalVadWorker::await_handshake() {
  auto first = shared_->take(shared_->clock->now() + kStartWait);
  if (!first) return std::unexpected(std::string(kNotResponding));
  if (auto* error = std::get_if<std::string>(&*first)) return std::unexpected(std::move(*error));
  const auto& hello = std::get<nlohmann::json>(*first);
  auto is_true = [&](const char* key) {
    if (!hello.is_object()) return false;
    auto it = hello.find(key);
    return it != hello.end() && it->is_boolean() && it->get<bool>();
  };
  if (!is_true("ready") || !is_true("ok")) return std::unexpected(std::string(kModelNotLoaded));
  return {};
}

std::expected<nlohmann::json, std::string> LocalVadWorker::request_reply(const VadFrame& frame) {
  auto& clock = *shared_->clock;
  const Instant until = clock.now() + kReplyWait;
  shared_->set_deadline(until);
  if (auto written = write_all(shared_->input->native_handle(), request_line(frame)); !written) {
    return std::unexpected("Speech detector pipe: " + written.error());
  }
  auto reply = shared_->take(until);
  if (!reply) return std::unexpected(std::string(kNotResponding));
  if (auto* error = std::get_if<std::string>(&*reply)) return std::unexpected(std::move(*error));
  shared_->set_deadline(clock.now() + kIdleLimit);
  return std::get<nlohmann::json>(std::move(*reply));
}

std::expected<std::unique_ptr<LocalVadWorker>, std::string> spawn_vad_worker(
    const std::shared_ptr<voice_runtime::VoiceRuntime>& runtime, std::shared_ptr<std::atomic<bool>> stop, bool wake) {
  auto node = find_node_binary(*runtime);
  if (!node) return std::unexpected(std::string(kNoNode));
  auto files = worker_files(*runtime, wake);
  std::error_code ec;
  if (!files || !std::filesystem::is_regular_file(files->script, ec) ||
      !(wake ? std::filesystem::is_directory(files->model, ec) : std::filesystem::is_regular_file(files->model, ec))) {
    return std::unexpected(std::string(kAssetsMissing));
  }
  base::process::Command command({node->string(), files->script.string(), "--worker", files->model.string()});
  if (files->smart_turn) command.arg(files->smart_turn->string());
  command.search_path = false;
  command.stdio(base::process::Stdio::Pipe, base::process::Stdio::Pipe, base::process::Stdio::Null);
  base::process::without_console_window(command);
  auto child = base::process::try_spawn(command);
  if (!child) return std::unexpected("Start local speech detector: " + base::process::os_error_text(child.error().value()));
  if (!wake) (void)worker_priority::adjust_started_worker(child->pid(), worker_priority::WorkerRole::Vad);

  auto shared = std::make_shared<LocalVadWorker::Shared>();
  shared->clock = runtime->clock_shared();
  shared->stop = stop ? std::move(stop) : std::make_shared<std::atomic<bool>>(false);
  shared->pid = child->pid();
  if (!child->stdin_pipe()) return std::unexpected(std::string("Speech detector stdin missing."));
  if (!child->stdout_pipe()) return std::unexpected(std::string("Speech detector stdout missing."));
  shared->input = std::move(child->stdin_pipe());
  auto output = std::move(child->stdout_pipe());
  shared->child.emplace(std::move(*child));
  shared->set_deadline(shared->clock->now() + kStartWait);
  auto worker = std::make_unique<LocalVadWorker>(shared);
  try {
    std::thread(read_replies, shared, std::move(output)).detach();
    std::thread(watch, shared).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("Start local speech detector: ") + e.what());
  }
  if (auto ready = worker->await_handshake(); !ready) return std::unexpected(std::move(ready.error()));
  return worker;
}

}  // namespace app_lib::local_vad_worker
