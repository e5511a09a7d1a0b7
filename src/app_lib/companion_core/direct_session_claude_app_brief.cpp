#include "app_lib/companion_core/direct_session_claude_app_brief.hpp"

#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/async/runtime.hpp"
#include "base/fs/dir_handle.hpp"
#include "base/fs/file.hpp"
#include "base/fs/private_file.hpp"
#include "base/process/capture.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::companion_core::direct_session_claude_app_brief {

namespace {

constexpr std::string_view kExcludeLine = ".korvel/";
// Far above any real exclude file; keeps a stray huge file from being read whole.
constexpr std::size_t kExcludeFileLimit = 16 * 1024 * 1024;

// The session refs whose search runs now.
struct Claims {
  std::mutex mutex;
  std::set<std::string, std::less<>> refs;
};

Claims& claims() {
  static Claims* c = new Claims;  // process-wide, never destroyed (tasks may end during exit)
  return *c;
}

bool has_exclude_line(std::string_view content) {
  while (!content.empty()) {
    const auto end = content.find('\n');
    const auto line = content.substr(0, end);
    if (base::text::trim_white_space(line) == kExcludeLine) return true;
    if (end == std::string_view::npos) break;
    content.remove_prefix(end + 1);
  }
  return false;
}

// Closes a descriptor at the end of its scope.
class BriefFolderFd {
 public:
  explicit BriefFolderFd(int fd) : fd_(fd) {}
  ~BriefFolderFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  BriefFolderFd(const BriefFolderFd&) = delete;
  BriefFolderFd& operator=(const BriefFolderFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Writes the brief below the checkout. The checkout may come from anyone (a cloned repository
// can hold links anywhere), so ".korvel", "briefs" and the file are each opened without following
// a link, and the brief replaces its name through a fresh file of mode 0644 (never written
// through a link or a hard link left there). The system's errno on failure.
std::expected<void, int> write_brief_below(const std::string& cwd, std::string_view session_ref,
                                           std::string_view message) {
  const std::string name = std::string(session_ref) + ".md";
  if (!base::fs::is_plain_name(session_ref) || !base::fs::is_plain_name(name)) return std::unexpected(EINVAL);
  BriefFolderFd checkout(::open(cwd.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (checkout.get() < 0) return std::unexpected(errno);
  auto korvel = base::fs::open_folder_at(checkout.get(), ".korvel", 0755);
  if (!korvel) return std::unexpected(korvel.error());
  BriefFolderFd korvel_fd(*korvel);
  auto briefs = base::fs::open_folder_at(korvel_fd.get(), "briefs", 0755);
  if (!briefs) return std::unexpected(briefs.error());
  BriefFolderFd briefs_fd(*briefs);
  return base::fs::replace_file_at(briefs_fd.get(), name, message, 0644);
}

}  // namespace

std::filesystem::path brief_path(std::string_view cwd, std::string_view session_ref) {
  std::string name(session_ref);
  name += ".md";
  return std::filesystem::path(std::string(cwd)) / ".korvel" / "briefs" / name;
}

std::string brief_prompt(std::string_view session_ref) {
  return fmt::format("Read the task brief in .korvel/briefs/{}.md and do what it says.", session_ref);
}

std::optional<PendingAppStart> pending_briefs(PendingAppStart start) {
  auto& c = claims();
  std::lock_guard lock(c.mutex);
  if (!c.refs.insert(start.session_ref).second) return std::nullopt;
  return start;
}

void release_pending(std::string_view session_ref) {
  auto& c = claims();
  std::lock_guard lock(c.mutex);
  if (auto it = c.refs.find(session_ref); it != c.refs.end()) c.refs.erase(it);
}

std::expected<void, std::string> ensure_exclude_line(const std::filesystem::path& exclude_file) {
  namespace fs = std::filesystem;
  // The checkout may come from anyone, so its "info" folder and the exclude file are reached
  // without following a link: a linked exclude file or folder is refused, never read or written
  // through. The folders above are git's own folder as git named it.
  const fs::path info = exclude_file.parent_path();
  const std::string name = exclude_file.filename().string();
  if (info.empty() || !base::fs::is_plain_name(name)) return std::unexpected(base::fs::system_error_text(EINVAL));
  if (info.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(info.parent_path(), ec);
    if (ec) return std::unexpected(base::fs::system_error_text(ec.value()));
  }
  if (::mkdir(info.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(base::fs::system_error_text(errno));
  auto folder = base::fs::DirHandle::open(info);
  if (!folder) {
    // A link fails as "not a folder" here; name it as the link it is.
    std::error_code ec;
    const bool link = fs::symlink_status(info, ec).type() == fs::file_type::symlink && !ec;
    return std::unexpected(base::fs::system_error_text(link ? ELOOP : folder.error()));
  }

  base::fs::EntryRead read = folder->read_entry(name, kExcludeFileLimit);
  switch (read.kind) {
    case base::fs::EntryRead::Kind::ok: break;
    case base::fs::EntryRead::Kind::not_found: read.bytes.clear(); break;
    case base::fs::EntryRead::Kind::too_large: return std::unexpected(std::string("File too large"));
    case base::fs::EntryRead::Kind::not_regular:
      return std::unexpected(base::fs::system_error_text(read.error != 0 ? read.error : EINVAL));
    case base::fs::EntryRead::Kind::io: return std::unexpected(base::fs::system_error_text(read.error));
  }
  std::string content = std::move(read.bytes);
  if (!base::text::is_valid_utf8(content)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  if (has_exclude_line(content)) return {};
  if (!content.empty() && content.back() != '\n') content += '\n';
  content += kExcludeLine;
  content += '\n';
  if (auto written = base::fs::replace_file_at(folder->fd(), name, content, 0644); !written)
    return std::unexpected(base::fs::system_error_text(written.error()));
  return {};
}

boost::asio::awaitable<std::expected<void, std::string>> write_brief(std::string cwd, std::string session_ref,
                                                                     std::string message, base::async::Clock& clock,
                                                                     std::string git_program) {
  namespace fs = std::filesystem;
  base::process::Command git;
  git.argv = {std::move(git_program), "-C", cwd, "rev-parse", "--git-path", "info/exclude"};
  base::process::CaptureLimits limits;
  limits.timeout = kGitLimit;
  limits.max_output = 64 * 1024;
  auto run = base::process::capture(std::move(git), std::move(limits), clock);
  auto answer = co_await std::move(run);
  if (!answer) co_return std::unexpected(std::string("Git is not available for that folder."));
  if (answer->timed_out) co_return std::unexpected(std::string("Git did not answer for that folder."));
  const std::string printed = base::text::decode_utf8_lossy(answer->out);
  const auto location = base::text::trim_white_space(printed);
  if (!answer->status.success() || location.empty())
    co_return std::unexpected(std::string("That folder is not a git checkout."));

  // An absolute answer replaces the folder when joined.
  const fs::path exclude_file = fs::path(cwd) / fs::path(std::string(location));
  auto write = base::async::run_blocking([&]() -> std::expected<void, std::string> {
    const std::string failed = "Could not write the task brief: ";
    if (auto added = ensure_exclude_line(exclude_file); !added) return std::unexpected(failed + added.error());
    std::error_code ec;
    if (fs::symlink_status(fs::path(cwd) / ".korvel", ec).type() == fs::file_type::symlink && !ec)
      return std::unexpected(std::string("The folder's .korvel is a link, so no task brief was written."));
    if (auto written = write_brief_below(cwd, session_ref, message); !written)
      return std::unexpected(failed + base::fs::system_error_text(written.error()));
    return {};
  });
  auto written = co_await std::move(write);
  co_return written;
}

}  // namespace app_lib::companion_core::direct_session_claude_app_brief
