#include "app_lib/companion_core/adapter_bridge_storage.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/fs/file.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "app_lib/companion_core/adapter_bridge.hpp"
#include "app_lib/companion_core/cli_runner/storage_key.hpp"
#include "app_lib/companion_core/execution_identity.hpp"

namespace app_lib::companion_core::adapter_bridge_storage {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* kStateDirVariable = "KORVEL_RUNTIME_STATE_DIR";

// The system's error as the purge's texts show it: "Permission denied (os error 13)".
std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", base::fs::system_error_text(error_number), error_number);
}

std::string fill(std::string_view pattern, std::string_view detail) {
  return fmt::format(fmt::runtime(pattern), detail);
}

// ---- file work (blocking; never follows a link) ----

enum class Entry { missing, real_directory, other };

// Looks at `path` itself: a link is "other", whatever it points to.
std::expected<Entry, int> inspect_entry(const stdfs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return Entry::missing;
    return std::unexpected(err);
  }
  return S_ISDIR(st.st_mode) ? Entry::real_directory : Entry::other;
}

int remove_folder_contents(int folder_fd);

// Removes the entry `name` of the open folder `parent_fd`: a folder with everything in it,
// anything else (a link included) unlinked. An entry that vanished meanwhile is no failure.
// Returns 0 or the errno of the first failure.
int remove_entry_at(int parent_fd, const char* name) {
  const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return 0;
    if (err != ENOTDIR && err != ELOOP) return err;
    if (::unlinkat(parent_fd, name, 0) != 0 && errno != ENOENT) return errno;
    return 0;
  }
  if (const int err = remove_folder_contents(fd); err != 0) return err;
  if (::unlinkat(parent_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
  return 0;
}

// Removes everything inside the open folder and closes it. Returns 0 or the first errno.
int remove_folder_contents(int folder_fd) {
  DIR* dir = ::fdopendir(folder_fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(folder_fd);
    return err;
  }
  // The names are listed first: removing entries while reading the listing may skip some.
  std::vector<std::string> names;
  int err = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  for (const std::string& name : names) {
    if (err != 0) break;
    err = remove_entry_at(::dirfd(dir), name.c_str());
  }
  ::closedir(dir);
  return err;
}

// Removes `path` with everything in it without following links: a link in its place is removed
// as a link; anything else that is not a folder is refused (ENOTDIR).
std::expected<void, int> remove_tree(const stdfs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno);
  if (S_ISLNK(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) return std::unexpected(errno);
    return {};
  }
  // O_NOFOLLOW: a folder swapped for a link since the look above is not entered.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  if (const int err = remove_folder_contents(fd); err != 0) return std::unexpected(err);
  if (::rmdir(path.c_str()) != 0) return std::unexpected(errno);
  return {};
}

constexpr std::string_view kReleaseLogTarget = "app_lib::companion_core::adapter_bridge";

enum class EntryKind { file, tree };

// The components of `path` below `root`, when `path` is absolute, holds no "." or ".." and lies
// strictly below `root`; none otherwise.
std::optional<std::vector<std::string>> components_below(const stdfs::path& root, const stdfs::path& path) {
  if (!path.is_absolute()) return std::nullopt;
  std::vector<std::string> parts;
  for (const auto& part : path) {
    const std::string& text = part.native();
    if (text == "." || text == "..") return std::nullopt;
    if (!text.empty() && text != "/") parts.push_back(text);
  }
  std::error_code ec;
  const stdfs::path base = stdfs::absolute(root, ec).lexically_normal();
  if (ec) return std::nullopt;
  std::vector<std::string> base_parts;
  for (const auto& part : base)
    if (!part.native().empty() && part.native() != "/") base_parts.push_back(part.native());
  if (parts.size() <= base_parts.size() || !std::equal(base_parts.begin(), base_parts.end(), parts.begin()))
    return std::nullopt;
  parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(base_parts.size()));
  return parts;
}

// Removes a path the bridge named for a run, only when it lies below the runtime state folder and
// is reached from it without a link: every folder on the way is opened with O_NOFOLLOW, and the
// last entry is removed itself (a link as a link). A file is unlinked; a tree is removed with
// everything in it. A path outside is left in place and logged. Nothing, or the errno.
std::expected<void, int> remove_below_root(const std::optional<stdfs::path>& root, const std::string& path,
                                           EntryKind kind) {
  const auto parts = root ? components_below(*root, stdfs::path(path)) : std::nullopt;
  if (!parts) {
    base::log::warn(kReleaseLogTarget, "release: left {} in place: it is not inside the runtime state folder", path);
    return std::unexpected(EPERM);
  }
  int dir = ::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::unexpected(errno);
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    const int next = ::openat(dir, (*parts)[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    ::close(dir);
    if (next < 0) {
      if (err == ELOOP || err == ENOTDIR)
        base::log::warn(kReleaseLogTarget, "release: left {} in place: a link or a file lies on its way", path);
      return std::unexpected(err);
    }
    dir = next;
  }
  const char* name = parts->back().c_str();
  int err = 0;
  if (kind == EntryKind::tree) {
    err = remove_entry_at(dir, name);
  } else if (::unlinkat(dir, name, 0) != 0) {
    err = errno;
  }
  ::close(dir);
  if (err != 0) return std::unexpected(err);
  return {};
}

// Runs `fn` on the blocking pool and waits for it. `fn` answers std::expected<T, std::string>;
// a task that fails instead of answering gives "background task failed".
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_blocking_pool(F fn) {
  using R = std::invoke_result_t<F&>;
  std::optional<R> answer;
  try {
    auto work = base::async::run_blocking(std::move(fn));
    answer.emplace(co_await std::move(work));
  } catch (...) {
    answer.reset();
  }
  if (!answer) co_return R(std::unexpect, std::string(kBackgroundTaskFailed));
  co_return std::move(*answer);
}

}  // namespace

std::optional<stdfs::path> runtime_state_dir() {
  platform::host::Env env;
  for (const char* name : {kStateDirVariable, "HOME"})
    if (const char* value = std::getenv(name)) env.emplace(name, value);
  return runtime_state_dir(env);
}

std::optional<stdfs::path> runtime_state_dir(const platform::host::Env& env) {
  // A value that is empty or blank names no folder (joined with the rest it would point into the
  // current folder); "~" and "~/..." are under the home folder.
  if (auto it = env.find(kStateDirVariable); it != env.end()) {
    const std::string lenient = base::text::decode_utf8_lossy(it->second);
    const std::string_view value = base::text::trim_white_space(lenient);
    if (!value.empty()) {
      if (value != "~" && !value.starts_with("~/") && !value.starts_with("~\\")) return stdfs::path(std::string(value));
      auto home = platform::host::user_profile(env);
      if (!home) return std::nullopt;
      std::string_view rest = value.substr(1);
      while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
      return rest.empty() ? *home : *home / std::string(rest);
    }
  }
  auto home = platform::host::user_profile(env);
  if (!home) return std::nullopt;
  return *home / ".korvel-companion" / "runtime-sessions";
}

stdfs::path runtime_storage_dir(const stdfs::path& root, std::string_view adapter_type, const base::text::Uuid& key) {
  return root / std::string(adapter_type) / key.canonical();
}

boost::asio::awaitable<std::expected<void, std::string>> purge_runtime_storage(std::string adapter_type,
                                                                               base::text::Uuid key,
                                                                               bool refuse_when_bound) {
  // The rule is checked before the environment is read or the disk is touched.
  if (!cli_runner::valid_runtime_storage_key(adapter_type))
    co_return std::unexpected(std::string(kAdapterTypeInvalid));
  auto purge = purge_runtime_storage_in(runtime_state_dir(), std::move(adapter_type), key, refuse_when_bound);
  co_return co_await std::move(purge);
}

boost::asio::awaitable<std::expected<void, std::string>> purge_runtime_storage_in(std::optional<stdfs::path> root,
                                                                                  std::string adapter_type,
                                                                                  base::text::Uuid key,
                                                                                  bool refuse_when_bound) {
  if (!cli_runner::valid_runtime_storage_key(adapter_type))
    co_return std::unexpected(std::string(kAdapterTypeInvalid));
  if (!root) co_return std::unexpected(std::string(kRootUnavailable));
  const stdfs::path target = runtime_storage_dir(*root, adapter_type, key);

  auto inspect_target = on_blocking_pool([target]() -> std::expected<Entry, std::string> {
    auto entry = inspect_entry(target);
    if (!entry) return std::unexpected(os_error_text(entry.error()));
    return *entry;
  });
  const auto target_entry = co_await std::move(inspect_target);
  if (!target_entry) co_return std::unexpected(fill(kInspectStorage, target_entry.error()));
  if (*target_entry == Entry::missing) co_return std::expected<void, std::string>{};
  if (*target_entry != Entry::real_directory) co_return std::unexpected(std::string(kNotRealDirectory));

  if (refuse_when_bound) {
    auto inspect_identity = on_blocking_pool([identity = target / kIdentityFileName]() -> std::expected<Entry, std::string> {
      auto entry = inspect_entry(identity);
      if (!entry) return std::unexpected(os_error_text(entry.error()));
      return *entry;
    });
    const auto identity_entry = co_await std::move(inspect_identity);
    if (!identity_entry) co_return std::unexpected(fill(kInspectIdentity, identity_entry.error()));
    if (*identity_entry != Entry::missing) co_return std::unexpected(std::string(kStillActive));
  }

  auto remove = on_blocking_pool([target]() -> std::expected<void, std::string> {
    auto removed = remove_tree(target);
    if (!removed) return std::unexpected(os_error_text(removed.error()));
    return {};
  });
  const auto removed = co_await std::move(remove);
  if (!removed) co_return std::unexpected(fill(kRemoveStorage, removed.error()));
  co_return std::expected<void, std::string>{};
}

ReleaseSteps::ReleaseSteps(std::function<void()> unbind_identity,
                           std::function<void(const std::string& token_id)> revoke_token_in_background)
    : unbind_identity_(std::move(unbind_identity)), revoke_(std::move(revoke_token_in_background)) {
  if (!unbind_identity_) throw std::invalid_argument("release steps: the identity unbinding is missing");
  if (!revoke_) throw std::invalid_argument("release steps: the agent token revocation is missing");
}

ReleaseSteps ReleaseSteps::for_run(const adapter_bridge::CompanionResources& resources,
                                   const adapter_bridge::PreparedExecution& prepared) {
  auto unbind = [env = execution_identity::Env(prepared.env.begin(), prepared.env.end()),
                 context = prepared.context] { execution_identity::unbind_execution_identity(env, context); };
  auto revoke = [tokens = resources.agent_tokens](const std::string& token_id) {
    if (!tokens) {
      base::log::warn(kReleaseLogTarget, "release: agent token {} not revoked: the companion has no token client",
                      token_id);
      return;
    }
    tokens->revoke_in_background(token_id);
  };
  return ReleaseSteps(std::move(unbind), std::move(revoke));
}

boost::asio::awaitable<void> release_runtime_storage(ReleaseSteps steps, PreparedRunStorage run) {
  auto release = release_runtime_storage_in(runtime_state_dir(), std::move(steps), std::move(run));
  co_await std::move(release);
}

boost::asio::awaitable<void> release_runtime_storage(const adapter_bridge::CompanionResources& resources,
                                                     const adapter_bridge::PreparedRun& run) {
  PreparedRunStorage storage{.agent_token_id = std::nullopt,
                             .mcp_config_path = run.prepared.mcp_config_path,
                             .run_dir = run.prepared.run_dir};
  if (!run.agent_token_id.empty()) storage.agent_token_id = run.agent_token_id;
  auto release = release_runtime_storage(ReleaseSteps::for_run(resources, run.prepared), std::move(storage));
  co_await std::move(release);
}

boost::asio::awaitable<void> release_runtime_storage_in(std::optional<stdfs::path> root, ReleaseSteps steps,
                                                        PreparedRunStorage run) {
  // Each step's failure is dropped so the later steps still run.
  try {
    steps.unbind_identity()();
  } catch (...) {
  }
  try {
    if (run.agent_token_id) steps.revoke_token_in_background()(*run.agent_token_id);
  } catch (...) {
  }
  if (run.mcp_config_path) {
    auto remove = on_blocking_pool([root, path = *run.mcp_config_path]() -> std::expected<void, std::string> {
      if (auto removed = remove_below_root(root, path, EntryKind::file); !removed)
        return std::unexpected(os_error_text(removed.error()));
      return {};
    });
    [[maybe_unused]] const auto removed = co_await std::move(remove);
  }
  if (run.run_dir) {
    auto remove = on_blocking_pool([root, path = *run.run_dir]() -> std::expected<void, std::string> {
      if (auto removed = remove_below_root(root, path, EntryKind::tree); !removed)
        return std::unexpected(os_error_text(removed.error()));
      return {};
    });
    [[maybe_unused]] const auto removed = co_await std::move(remove);
  }
}

}  // namespace app_lib::companion_core::adapter_bridge_storage
