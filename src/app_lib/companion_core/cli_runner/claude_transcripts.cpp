#include "app_lib/companion_core/cli_runner/claude_transcripts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/json/text.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "app_lib/companion_core/cli_runner/claude_native_history.hpp"
#include "app_lib/companion_core/cli_runner/native_liveness.hpp"
#include "app_lib/companion_core/cli_runner/record_readers.hpp"

namespace app_lib::companion_core::cli_runner::claude_native_history {

namespace {

using record_readers::at;
using record_readers::text_at;

const std::string* set_var(const std::map<std::string, std::string>& env, const char* name) {
  auto it = env.find(name);
  if (it == env.end() || base::text::trim_white_space(it->second).empty()) return nullptr;
  return &it->second;
}

std::string join_path(const std::string& a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (a.back() == '/') return a + std::string(b);
  return a + "/" + std::string(b);
}

// A file descriptor closed on scope exit.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens `path` as a folder that is not itself a link.
int open_folder(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }
int open_folder_at(int dir, const std::string& name) {
  return ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool is_plain_file_at(int dir, const std::string& relative) {
  struct stat st {};
  if (::fstatat(dir, relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode);
}

std::string content_type(const Value& v) { return text_at(at(v, "type")).value_or(std::string()); }

}  // namespace

std::optional<std::string> claude_projects_folder(const std::map<std::string, std::string>& env) {
  const std::string* home = set_var(env, "HOME");
  if (!home) home = set_var(env, "USERPROFILE");
  std::optional<std::string> config;
  if (const std::string* dir = set_var(env, "CLAUDE_CONFIG_DIR")) {
    const std::string& value = *dir;
    if (base::text::is_valid_utf8(value) && value.starts_with("~") &&
        (value.size() == 1 || value[1] == '/' || value[1] == '\\')) {
      if (!home) return std::nullopt;
      std::string rest = value.substr(1);
      rest.erase(0, rest.find_first_not_of("/\\") == std::string::npos ? rest.size() : rest.find_first_not_of("/\\"));
      config = rest.empty() ? *home : join_path(*home, rest);
    } else {
      config = value;
    }
  } else {
    if (!home) return std::nullopt;
    config = join_path(*home, ".claude");
  }
  return join_path(*config, "projects");
}

bool valid_root_session_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool valid_native_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

std::optional<std::vector<std::string>> list_session_projects(const std::string& projects, const std::string& root) {
  if (projects.empty() || projects.front() != '/') return std::nullopt;
  if (!valid_root_session_id(root)) return std::nullopt;
  const int fd = open_folder(projects);
  if (fd < 0) return std::nullopt;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<std::string> names;
  const std::string file = root + ".jsonl";
  bool failed = false;
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (!entry) {
      failed = errno != 0;
      break;
    }
    const std::string name = entry->d_name;
    if (!plain_name(name)) continue;
    if (is_plain_file_at(::dirfd(dir), name + "/" + file)) names.push_back(name);
  }
  ::closedir(dir);
  if (failed) return std::nullopt;
  return names;
}

std::optional<std::string> find_worker_project(const std::vector<std::string>& candidates, std::size_t& next,
                                               const std::string& projects, const std::string& root,
                                               const std::string& file) {
  const Fd base(open_folder(projects));
  while (next < candidates.size()) {
    const std::string& candidate = candidates[next++];
    if (base.fd < 0 || !plain_name(candidate)) continue;
    if (is_plain_file_at(base.fd, candidate + "/" + root + "/subagents/" + file)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> read_bounded_file(const std::string& base, const std::vector<std::string>& folders,
                                             const std::string& file, std::size_t cap) {
  auto dir = std::make_unique<Fd>(open_folder(base));
  if (dir->fd < 0) return std::nullopt;
  for (const auto& name : folders) {
    if (!plain_name(name)) return std::nullopt;
    auto inner = std::make_unique<Fd>(open_folder_at(dir->fd, name));
    if (inner->fd < 0) return std::nullopt;
    dir = std::move(inner);
  }
  if (!plain_name(file)) return std::nullopt;
  const Fd handle(::openat(dir->fd, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (handle.fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(handle.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > cap) return std::nullopt;
  std::string bytes;
  bytes.resize(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), cap) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      if (filled > cap) return std::nullopt;  // grew past the cap while being read
      bytes.resize(std::min(cap + 1, bytes.size() * 2));
    }
    const ssize_t n = ::read(handle.fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
    if (filled > cap) return std::nullopt;
  }
  bytes.resize(filled);
  return bytes;
}

JsonLineCursor::JsonLineCursor(std::string_view bytes) {
  const auto last = bytes.rfind('\n');
  rest_ = last == std::string_view::npos ? std::string_view() : bytes.substr(0, last + 1);
}

std::optional<Value> JsonLineCursor::next(const std::vector<std::string_view>& needles) {
  while (!rest_.empty()) {
    const auto end = rest_.find('\n');
    const std::string_view line = rest_.substr(0, end);
    rest_.remove_prefix(end + 1);
    if (line.size() > kMaxLineBytes) continue;
    if (!needles.empty() &&
        std::none_of(needles.begin(), needles.end(), [&](auto n) { return line.find(n) != std::string_view::npos; }))
      continue;
    auto parsed = base::json::parse(line);
    if (!parsed || !parsed->is_object()) continue;
    return std::move(*parsed);
  }
  return std::nullopt;
}

bool agent_id_matches(const Value& record, const std::optional<std::string>& native_id) {
  if (!native_id) return true;
  return text_at(at(record, "agentId")) == *native_id;
}

bool record_in_scope(const Value& record, const std::string& root, const std::optional<std::string>& native_id) {
  const std::string type = content_type(record);
  if (type != "user" && type != "assistant") return true;
  return text_at(at(record, "sessionId")) == root && agent_id_matches(record, native_id);
}

ProjectResumeIndex build_resume_index(std::string_view root_transcript, const std::string& root) {
  ProjectResumeIndex index;
  std::vector<std::pair<std::string, std::string>> sends;
  std::set<std::pair<std::string, std::string>> confirmed;
  JsonLineCursor cursor(root_transcript);
  static const std::vector<std::string_view> kNeedles = {"SendMessage", "resumedAgentId"};
  while (auto record = cursor.next(kNeedles)) {
    const bool in_root = record_in_scope(*record, root, std::nullopt);
    const std::string type = content_type(*record);
    const Value* content = at(*record, "message", "content");
    if (!content || !content->is_array()) continue;
    for (const auto& block : *content) {
      const std::string block_type = content_type(block);
      if (type == "assistant" && block_type == "tool_use" && text_at(at(block, "name")) == "SendMessage") {
        auto target = text_at(at(block, "input", "to"));
        auto id = text_at(at(block, "id"));
        if (!target || !id) continue;
        if (in_root) sends.emplace_back(*target, *id);
        else index.foreign.insert(*target);
      } else if (type == "user" && block_type == "tool_result") {
        auto resumed = text_at(at(*record, "toolUseResult", "resumedAgentId"));
        auto tool_use = text_at(at(block, "tool_use_id"));
        if (!resumed || !tool_use) continue;
        if (in_root) confirmed.emplace(*resumed, *tool_use);
        else index.foreign.insert(*resumed);
      }
    }
  }
  for (const auto& send : sends)
    if (confirmed.contains(send)) index.resumes[send.first].push_back(send.second);
  return index;
}

std::optional<std::uint32_t> resume_ordinal(const ProjectResumeIndex& index, const std::string& native_id,
                                            const std::string& tool_use_id) {
  if (index.foreign.contains(native_id)) return std::nullopt;
  auto it = index.resumes.find(native_id);
  if (it == index.resumes.end()) return std::nullopt;
  auto pos = std::find(it->second.begin(), it->second.end(), tool_use_id);
  if (pos == it->second.end()) return std::nullopt;
  return static_cast<std::uint32_t>(pos - it->second.begin()) + 2;
}

void collect_text_blocks(const Value& blocks, std::vector<std::string>& out) {
  if (!blocks.is_array()) return;
  for (const auto& block : blocks)
    if (content_type(block) == "text")
      if (auto text = text_at(at(block, "text"))) out.push_back(*text);
}

WorkerRunOutcome read_worker_segment(std::string_view worker_transcript, const std::string& root,
                                     const std::string& native_id, std::uint32_t run) {
  std::uint32_t j = 0;
  std::map<std::string, std::vector<std::string>> texts;
  std::vector<std::string> end_turns;
  JsonLineCursor cursor(worker_transcript);
  while (auto record = cursor.next()) {
    if (!record_in_scope(*record, root, native_id)) return {WorkerRunOutcome::Kind::NotUsable, {}, {}};
    const std::string type = content_type(*record);
    if (type == "user") {
      if (j == 0 || text_at(at(*record, "origin", "kind")) == "coordinator") {
        ++j;
        if (j > run) break;
      }
    } else if (type == "assistant" && j == run) {
      auto id = text_at(at(*record, "message", "id"));
      if (!id) continue;
      auto& list = texts[*id];
      if (const Value* content = at(*record, "message", "content")) collect_text_blocks(*content, list);
      if (text_at(at(*record, "message", "stop_reason")) == "end_turn") end_turns.push_back(*id);
    }
  }
  if (j < run) return {WorkerRunOutcome::Kind::RunNotReached, {}, {}};
  for (auto it = end_turns.rbegin(); it != end_turns.rend(); ++it) {
    const auto& list = texts[*it];
    if (list.empty()) continue;
    std::string text;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) text += "\n";
      text += list[i];
    }
    return {WorkerRunOutcome::Kind::FinalAnswer, *it, std::move(text)};
  }
  return {WorkerRunOutcome::Kind::NoFinalAnswer, {}, {}};
}

namespace {

struct SessionState {
  std::string projects;
  std::string root;
  std::vector<std::string> candidates;
  std::map<std::string, std::optional<ProjectResumeIndex>> indexes;
};

enum class Decided { Finished, Ended, Unknown };

std::string field(const Value& worker, std::string_view key) { return text_at(at(worker, key)).value_or(std::string()); }

Decided decide(std::optional<SessionState>& session, const Value& worker, WorkerRunOutcome& outcome) {
  const Value* parent_execution = at(worker, "parent_execution_id");
  if (!parent_execution || !parent_execution->is_string()) return Decided::Unknown;
  if (!session || parent_execution->get_ref<const std::string&>().empty()) return Decided::Unknown;
  const std::string native_id = field(worker, "native_id");
  const std::string tool_use_id = field(worker, "tool_use_id");
  if (!valid_native_id(native_id) || tool_use_id.empty()) return Decided::Unknown;

  const std::string transcript = "agent-" + native_id + ".jsonl";
  std::size_t next = 0;
  auto project = find_worker_project(session->candidates, next, session->projects, session->root, transcript);
  if (!project) return Decided::Unknown;
  if (find_worker_project(session->candidates, next, session->projects, session->root, transcript))
    return Decided::Unknown;
  const std::vector<std::string> worker_folder = {*project, session->root, "subagents"};
  auto meta_bytes = read_bounded_file(session->projects, worker_folder, "agent-" + native_id + ".meta.json", kMetaCap);
  if (!meta_bytes) return Decided::Unknown;
  auto meta = base::json::parse(*meta_bytes);
  if (!meta) return Decided::Unknown;

  std::uint32_t run = 0;
  if (text_at(at(*meta, "toolUseId")) == tool_use_id) {
    run = 1;
  } else {
    auto cached = session->indexes.find(*project);
    if (cached == session->indexes.end()) {
      std::optional<ProjectResumeIndex> index;
      if (auto root_bytes = read_bounded_file(session->projects, {*project}, session->root + ".jsonl", kTranscriptCap))
        index = build_resume_index(*root_bytes, session->root);
      cached = session->indexes.emplace(*project, std::move(index)).first;
    }
    if (!cached->second) return Decided::Unknown;
    auto ordinal = resume_ordinal(*cached->second, native_id, tool_use_id);
    if (!ordinal) return Decided::Unknown;
    run = *ordinal;
  }
  auto worker_bytes = read_bounded_file(session->projects, worker_folder, transcript, kTranscriptCap);
  if (!worker_bytes) return Decided::Unknown;
  outcome = read_worker_segment(*worker_bytes, session->root, native_id, run);
  switch (outcome.kind) {
    case WorkerRunOutcome::Kind::FinalAnswer: return Decided::Finished;
    case WorkerRunOutcome::Kind::NoFinalAnswer: return Decided::Ended;
    default: return Decided::Unknown;
  }
}

}  // namespace

std::vector<Value> backfill_worker_history(WorkerBackfillMode mode, const std::string& projects,
                                           const std::string& root, const std::vector<Value>& workers) {
  std::vector<Value> frames;
  if (workers.empty()) return frames;
  const char* mode_name = mode == WorkerBackfillMode::Reconcile ? "Reconcile" : "Restore";
  if (workers.size() > kMaxBackfillWorkers)
    base::log::info(kTarget, "Claude worker {} backfill for root {} reads {} of {} worker(s)", mode_name, root,
                    kMaxBackfillWorkers, workers.size());
  std::optional<SessionState> session;
  if (!projects.empty() && projects.front() == '/' && valid_root_session_id(root)) {
    if (auto candidates = list_session_projects(projects, root))
      session = SessionState{projects, root, std::move(*candidates), {}};
  }
  std::uint32_t finished = 0, ended = 0, unknown = 0;
  const std::size_t count = std::min(workers.size(), kMaxBackfillWorkers);
  for (std::size_t i = 0; i < count; ++i) {
    const Value& worker = workers[i];
    WorkerRunOutcome outcome;
    const Decided decided = decide(session, worker, outcome);
    const std::string native_id = field(worker, "native_id");
    const std::string parent = field(worker, "parent_native_id");
    const std::string tool_use_id = field(worker, "tool_use_id");
    const std::string execution_id = field(worker, "parent_execution_id");
    if (decided == Decided::Finished) {
      ++finished;
      frames.push_back(native_liveness::build_stream_event_frame(
          execution_id, native_subagent_message_event(native_id, parent, tool_use_id, outcome.message_id, outcome.text)));
      Value status = native_subagent_event(native_id, parent, "status", std::nullopt);
      status["status"] = "completed";
      status["tool_use_id"] = tool_use_id;
      frames.push_back(native_liveness::build_stream_event_frame(execution_id, std::move(status)));
    } else if (decided == Decided::Ended) {
      ++ended;
      if (mode == WorkerBackfillMode::Reconcile) {
        auto [target, event] = stopped_worker_event(
            StoppedWorkerRecord{native_id, parent, execution_id, std::nullopt, tool_use_id, "claude", ""});
        frames.push_back(native_liveness::build_stream_event_frame(target, std::move(event)));
      }
    } else {
      ++unknown;
    }
  }
  base::log::info(kTarget, "Claude worker {} backfill for root {}: {} finished, {} ended, {} unknown", mode_name, root,
                  finished, ended, unknown);
  return frames;
}

std::vector<Value> restored_worker_records(const Value& restored, const std::string& parent_execution_id) {
  std::vector<Value> records;
  if (!restored.is_object()) return records;
  for (const auto& [native_id, value] : restored.items()) {
    auto parent = text_at(at(value, "parent_native_id"));
    if (!parent || parent->empty()) continue;
    const Value* tool = at(value, "tool_use_id");
    records.push_back(Value{{"native_id", native_id},
                            {"parent_native_id", *parent},
                            {"tool_use_id", tool ? *tool : Value(nullptr)},
                            {"parent_execution_id", parent_execution_id}});
  }
  return records;
}

}  // namespace app_lib::companion_core::cli_runner::claude_native_history
