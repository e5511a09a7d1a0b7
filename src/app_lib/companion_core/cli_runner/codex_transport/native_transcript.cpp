#include "app_lib/companion_core/cli_runner/codex_transport/native_transcript.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/fs/file.hpp"
#include "base/json/text.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/native_children.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/native_control_relay.hpp"

namespace app_lib::companion_core::cli_runner::codex_transport {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTranscriptTarget = "app_lib::companion_core::cli_runner::codex_transport";

std::string nt_os_error() { return base::fs::system_error_text(errno); }

const Value* nt_at(const Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::optional<std::string> nt_text_at(const Value* v) {
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

std::expected<std::string, std::string> nt_canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::unexpected(nt_os_error());
  return std::string(buf);
}

bool nt_under(const std::string& path, const std::string& root) {
  const fs::path p(path), r(root);
  auto pi = p.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

std::expected<std::size_t, std::string> nt_read_at(int fd, std::uint64_t offset, std::string& out, std::size_t max) {
  out.resize(max);
  std::size_t filled = 0;
  while (filled < max) {
    const ssize_t n = ::pread(fd, out.data() + filled, max - filled, static_cast<off_t>(offset + filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(nt_os_error());
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  out.resize(filled);
  return filled;
}

bool nt_stopped(const NativeTranscriptState& state) { return state.stopped && state.stopped(); }

}  // namespace

NativeTranscriptReader::NativeTranscriptReader(int fd, std::string canonical_path, std::string thread_id,
                                               std::optional<std::string> turn_id, std::uint64_t position)
    : fd_(fd), path_(std::move(canonical_path)), thread_id_(std::move(thread_id)), turn_id_(std::move(turn_id)),
      position_(position) {}

NativeTranscriptReader::NativeTranscriptReader(NativeTranscriptReader&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)), thread_id_(std::move(o.thread_id_)),
      turn_id_(std::move(o.turn_id_)), call_ids_(std::move(o.call_ids_)), position_(o.position_) {}

NativeTranscriptReader& NativeTranscriptReader::operator=(NativeTranscriptReader&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
    thread_id_ = std::move(o.thread_id_);
    turn_id_ = std::move(o.turn_id_);
    call_ids_ = std::move(o.call_ids_);
    position_ = o.position_;
  }
  return *this;
}

NativeTranscriptReader::~NativeTranscriptReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<NativeTranscriptReader, std::string> read_transcript_header(const std::string& path,
                                                                         const std::string& thread_id,
                                                                         const std::optional<std::string>& home,
                                                                         const std::optional<std::string>& turn_id) {
  const fs::path given(path);
  if (!given.is_absolute() || given.extension() != ".jsonl") return std::unexpected(std::string(kInvalidTranscriptPath));
  struct stat own {};
  if (::lstat(path.c_str(), &own) != 0) return std::unexpected(nt_os_error());
  if (S_ISDIR(own.st_mode) || S_ISLNK(own.st_mode)) return std::unexpected(std::string(kInvalidTranscriptPath));
  auto real = nt_canonical(path);
  if (!real) return std::unexpected(real.error());
  if (home) {
    auto real_home = nt_canonical(*home);
    if (!real_home) return std::unexpected(real_home.error());
    if (!nt_under(*real, *real_home)) return std::unexpected(std::string(kOutsideHome));
  }
  const int fd = ::open(real->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(nt_os_error());
  struct Guard {
    int fd;
    ~Guard() {
      if (fd >= 0) ::close(fd);
    }
  } guard{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(nt_os_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegularFile));
  std::string head;
  if (auto read = nt_read_at(fd, 0, head, kTranscriptHeaderBound); !read) return std::unexpected(read.error());
  const auto end = head.find('\n');
  if (end == std::string::npos) return std::unexpected(std::string(kHeaderBound));
  auto header = base::json::parse(std::string_view(head).substr(0, end));
  if (!header) return std::unexpected(header.error());
  const Value* payload = nt_at(*header, "payload");
  if (nt_text_at(nt_at(*header, "type")) != "session_meta" || !payload || nt_text_at(nt_at(*payload, "id")) != thread_id)
    return std::unexpected(std::string(kIdentityMismatch));
  const off_t size = ::lseek(fd, 0, SEEK_END);
  if (size < 0) return std::unexpected(nt_os_error());
  return NativeTranscriptReader(std::exchange(guard.fd, -1), *real, thread_id, turn_id,
                                static_cast<std::uint64_t>(size));
}

std::expected<std::vector<Value>, std::string> NativeTranscriptReader::scan() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(nt_os_error());
  struct stat named {};
  if (::lstat(path_.c_str(), &named) != 0) return std::unexpected(nt_os_error());
  if (S_ISDIR(named.st_mode) || S_ISLNK(named.st_mode)) return std::unexpected(std::string(kRotated));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < position_ || size - position_ > kTranscriptScanBound) return std::unexpected(std::string(kTruncated));
  std::string bytes;
  if (auto read = nt_read_at(fd_, position_, bytes, kTranscriptScanBound); !read) return std::unexpected(read.error());
  const auto last = bytes.rfind('\n');
  if (last == std::string::npos) return std::vector<Value>{};
  bytes.resize(last + 1);
  position_ += bytes.size();

  std::vector<Value> receipts;
  std::string_view rest(bytes);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    auto record = base::json::parse(line);
    if (!record) continue;
    const std::string type = nt_text_at(nt_at(*record, "type")).value_or("");
    const Value* payload = nt_at(*record, "payload");
    if (!payload) continue;
    if (type == "turn_context") {
      turn_id_ = nt_text_at(nt_at(*payload, "turn_id"));
      continue;
    }
    if (type != "response_item") continue;
    const std::string item = nt_text_at(nt_at(*payload, "type")).value_or("");
    const auto call_id = nt_text_at(nt_at(*payload, "call_id"));
    bool receipt = false;
    if (item == "function_call" && nt_text_at(nt_at(*payload, "namespace")) == "collaboration") {
      const auto name = nt_text_at(nt_at(*payload, "name"));
      if (name == "interrupt_agent" || name == "followup_task") {
        if (call_ids_.size() >= kTranscriptCallBound) return std::unexpected(std::string(kCallBound));
        if (call_id) call_ids_.insert(*call_id);
        receipt = true;
      }
    } else if (item == "function_call_output") {
      receipt = call_id && call_ids_.contains(*call_id);
    }
    if (!receipt) continue;
    std::optional<std::string> turn;
    if (const Value* meta = nt_at(*payload, "internal_chat_message_metadata_passthrough")) turn = nt_text_at(nt_at(*meta, "turn_id"));
    if (!turn) turn = turn_id_;
    if (!turn) continue;
    receipts.push_back(Value{{"item", *payload}, {"threadId", thread_id_}, {"turnId", *turn}});
  }
  return receipts;
}

std::shared_ptr<NativeTranscriptState> transcript_state_for(
    const std::shared_ptr<native_children::NativeChildRegistry>& registry, boost::asio::any_io_executor executor) {
  auto state = std::make_shared<NativeTranscriptState>();
  state->thread_id = registry->root_thread_id;
  state->clock = registry->clock;
  state->executor = std::move(executor);
  std::weak_ptr<native_children::NativeChildRegistry> weak = registry;
  state->stopped = [weak] {
    auto live = weak.lock();
    return !live || live->closed.load();
  };
  state->has_recent_pending_control = [weak] {
    auto live = weak.lock();
    return live && !live->closed.load() && native_children::has_recent_pending_control(*live);
  };
  state->read_raw_response_item = [weak](const std::string& method, const Value& params) {
    if (auto live = weak.lock()) native_control_relay::read_raw_response_item(*live, method, params);
  };
  return state;
}

void set_transcript_home(NativeTranscriptState& state, std::optional<std::string> home) {
  std::lock_guard lock(state.home_mutex);
  state.home = std::move(home);
}

void open_transcript(const std::shared_ptr<NativeTranscriptState>& state, const std::optional<std::string>& path,
                     const std::optional<std::string>& turn_id) {
  if (!path) return;
  {
    std::lock_guard slot(state->slot_mutex);
    if (state->watch_running.load()) return;
    std::optional<std::string> home;
    {
      std::lock_guard lock(state->home_mutex);
      home = state->home;
    }
    auto reader = read_transcript_header(*path, state->thread_id, home, turn_id);
    state->slot.reset();
    if (reader) state->slot.emplace(std::move(*reader));
  }
  ensure_transcript_watch(state);
}

void ensure_transcript_watch(const std::shared_ptr<NativeTranscriptState>& state) {
  if (nt_stopped(*state)) return;
  {
    std::lock_guard slot(state->slot_mutex);
    if (!state->slot) return;
  }
  bool expected = false;
  if (!state->watch_running.compare_exchange_strong(expected, true)) return;
  auto executor = state->executor ? state->executor : base::async::default_runtime().executor();
  base::async::spawn(executor, watch_transcript(state), kTranscriptTarget);
}

boost::asio::awaitable<void> watch_transcript(std::shared_ptr<NativeTranscriptState> state) {
  base::async::Clock& clock = state->clock ? *state->clock : base::async::real_clock();
  const auto deadline = clock.now() + kTranscriptWatchLife;
  auto waiting = [&] { return state->has_recent_pending_control && state->has_recent_pending_control(); };
  while (waiting() && clock.now() < deadline && !nt_stopped(*state)) {
    std::vector<Value> receipts;
    {
      std::lock_guard slot(state->slot_mutex);
      if (!state->slot) break;
      auto scanned = state->slot->scan();
      if (!scanned) {
        state->slot.reset();
        break;
      }
      receipts = std::move(*scanned);
    }
    for (const auto& receipt : receipts)
      if (state->read_raw_response_item) state->read_raw_response_item("rawResponseItem/completed", receipt);
    auto sleeping = clock.sleep_for(kTranscriptScanInterval);
    co_await std::move(sleeping);
  }
  state->watch_running.store(false);
  if (waiting()) ensure_transcript_watch(state);
}

}  // namespace app_lib::companion_core::cli_runner::codex_transport
