#include "app_lib/dictation_anywhere/history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>

#include "app_lib/auth_token/auth_token.hpp"
#include "app_lib/dictation_anywhere/images.hpp"
#include "base/fs/file.hpp"
#include "base/log.hpp"
#include "platform/known_folders.hpp"

namespace app_lib::dictation_anywhere::history {

namespace fs = std::filesystem;
using images::error_kind;

std::expected<fs::path, std::string> app_data_folder(const shell::App& app) {
  auto folder = platform::known_folders().app_data_dir(app.config().identifier);
  if (!folder) return std::unexpected(folder.error());
  return auth_token::channel_scoped_path(app, *folder);
}

Context app_context(const shell::App& app) {
  return Context{[app] { return app_data_folder(app); },
                 [app = app]() mutable { (void)app.emit(kChangedEvent, nullptr); }};
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

namespace {

enum class ReadOutcome { Text, Missing, Unreadable, TooLarge };

ReadOutcome read_whole(const fs::path& path, std::string& out, int& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return errno == ENOENT ? ReadOutcome::Missing : ReadOutcome::Unreadable;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      ::close(fd);
      return ReadOutcome::Unreadable;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > kMaxFileBytes) {
      ::close(fd);
      return ReadOutcome::TooLarge;
    }
  }
  ::close(fd);
  return ReadOutcome::Text;
}

}  // namespace

std::vector<Record> load_history(const fs::path& data_folder) {
  std::string text;
  int error = 0;
  switch (read_whole(data_folder / kFileName, text, error)) {
    case ReadOutcome::Missing: return {};
    case ReadOutcome::Unreadable:
      base::log::warn(kLogTarget, "dictation history: unreadable ({})", error_kind(error));
      return {};
    case ReadOutcome::TooLarge:
      base::log::warn(kLogTarget, "dictation history: corrupt file, starting empty");
      return {};
    case ReadOutcome::Text: break;
  }
  auto records = decode_history(text);
  if (!records) {
    base::log::warn(kLogTarget, "dictation history: corrupt file, starting empty");
    return {};
  }
  return std::move(*records);
}

std::expected<void, std::string> save_history(const fs::path& data_folder, const std::vector<Record>& records) {
  std::string bytes;
  try {
    bytes = encode_history(records);
  } catch (const std::exception&) {
    return std::unexpected(std::string(kEncodeFailed));
  }
  const fs::path temp = data_folder / kTempFileName;
  auto fail = [&](int err) -> std::expected<void, std::string> {
    (void)::unlink(temp.c_str());
    return std::unexpected("dictation history: write failed (" + error_kind(err) + ")");
  };
  std::error_code ec;
  fs::create_directories(data_folder, ec);
  if (ec) return fail(ec.value());
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return fail(errno);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno);
  if (!base::fs::write_all(fd, bytes) || ::fsync(fd) != 0) {
    const int err = errno != 0 ? errno : EIO;
    ::close(fd);
    return fail(err);
  }
  if (::rename(temp.c_str(), (data_folder / kFileName).c_str()) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(err);
  }
  ::close(fd);
  return {};
}

std::expected<void, std::string> erase_history(const fs::path& data_folder) {
  std::optional<std::string> last;
  for (std::string_view name : {kTempFileName, kFileName}) {
    if (::unlink((data_folder / name).c_str()) != 0 && errno != ENOENT) {
      last = "dictation history: erase failed (" + error_kind(errno) + ")";
      base::log::warn(kLogTarget, "{}", *last);
    }
  }
  if (last) return std::unexpected(std::move(*last));
  return {};
}

std::expected<void, std::string> History::ensure_loaded(const Context& ctx) {
  if (state_) return {};
  auto folder = ctx.resolve_folder();
  if (!folder) return std::unexpected(std::move(folder.error()));
  std::vector<Record> records = load_history(*folder);
  if (records.size() > kMaxRecords) records.resize(kMaxRecords);
  std::size_t interrupted = 0;
  for (auto& r : records) {
    if (r.ai == AiState::Pending) {
      r.ai = AiState::Interrupted;
      ++interrupted;
    }
    if (r.delivery == DeliveryState::Pending) {
      r.delivery = DeliveryState::Failed;
      r.delivery_code = "interrupted";
    }
  }
  if (interrupted > 0)
    base::log::info(kLogTarget, "dictation history: {} record(s) interrupted mid-AI", interrupted);
  std::set<std::string> ids;
  for (const auto& r : records) ids.insert(r.id);
  images::sweep_orphans(*folder, ids);
  state_ = State{std::move(*folder), std::move(records)};
  return {};
}

std::expected<std::vector<Record>, std::string> History::list(const Context& ctx) {
  std::lock_guard lock(mutex_);
  if (auto loaded = ensure_loaded(ctx); !loaded) return std::unexpected(std::move(loaded.error()));
  return state_->records;
}

std::expected<std::optional<Record>, std::string> History::get(const Context& ctx, std::string_view id) {
  std::lock_guard lock(mutex_);
  if (auto loaded = ensure_loaded(ctx); !loaded) return std::unexpected(std::move(loaded.error()));
  for (const auto& r : state_->records)
    if (r.id == id) return std::optional<Record>(r);
  return std::optional<Record>();
}

std::expected<std::vector<std::string>, std::string> History::add(const Context& ctx, Record record) {
  // Only history ids reach the file: one other id would make the whole file unreadable.
  if (!is_history_id(record.id)) return std::unexpected(std::string(kInvalidId));
  std::vector<std::string> dropped;
  {
    std::lock_guard lock(mutex_);
    if (auto loaded = ensure_loaded(ctx); !loaded) return std::unexpected(std::move(loaded.error()));
    std::vector<Record> copy = state_->records;
    copy.insert(copy.begin(), std::move(record));
    for (std::size_t i = kMaxRecords; i < copy.size(); ++i)
      if (copy[i].image_count > 0) dropped.push_back(copy[i].id);
    if (copy.size() > kMaxRecords) copy.resize(kMaxRecords);
    if (auto saved = save_history(state_->data_folder, copy); !saved) return std::unexpected(std::move(saved.error()));
    state_->records = std::move(copy);
  }
  if (ctx.notify_changed) ctx.notify_changed();
  return dropped;
}

std::expected<void, std::string> History::update(const Context& ctx, std::string_view id,
                                                 const std::function<std::expected<void, std::string>(Record&)>& change) {
  {
    std::lock_guard lock(mutex_);
    if (auto loaded = ensure_loaded(ctx); !loaded) return std::unexpected(std::move(loaded.error()));
    std::vector<Record> copy = state_->records;
    auto found = std::find_if(copy.begin(), copy.end(), [&](const Record& r) { return r.id == id; });
    if (found == copy.end()) return std::unexpected(std::string(kNoSuchRecord));
    if (auto changed = change(*found); !changed) return changed;
    if (auto saved = save_history(state_->data_folder, copy); !saved) return saved;
    state_->records = std::move(copy);
  }
  if (ctx.notify_changed) ctx.notify_changed();
  return {};
}

std::expected<void, std::string> History::restart(const Context& ctx, std::string_view id, std::string raw,
                                                  std::vector<std::string> prompt_names) {
  return update(ctx, id, [&](Record& r) -> std::expected<void, std::string> {
    r.raw = std::move(raw);
    r.ai = prompt_names.empty() ? AiState::Off : AiState::Pending;
    r.prompt_names = std::move(prompt_names);
    r.delivery = DeliveryState::Pending;
    r.enhanced.reset();
    r.ai_code.reset();
    r.delivery_code.reset();
    return {};
  });
}

std::expected<void, std::string> History::set_ai(const Context& ctx, std::string_view id, const AiUpdate& update_) {
  return update(ctx, id, [&](Record& r) -> std::expected<void, std::string> {
    apply_ai_update(r, update_);
    return {};
  });
}

std::expected<void, std::string> History::set_delivery(const Context& ctx, std::string_view id, DeliveryState state,
                                                       std::optional<std::string> code) {
  return update(ctx, id, [&](Record& r) -> std::expected<void, std::string> {
    r.delivery = state;
    r.delivery_code = std::move(code);
    return {};
  });
}

std::expected<void, std::string> History::clear(const Context& ctx) {
  std::expected<void, std::string> result;
  {
    std::lock_guard lock(mutex_);
    fs::path folder;
    if (state_) {
      folder = state_->data_folder;
      state_.reset();
    } else {
      auto resolved = ctx.resolve_folder();
      if (!resolved) return std::unexpected(std::move(resolved.error()));
      folder = std::move(*resolved);
    }
    auto erased = erase_history(folder);
    auto images_erased = images::erase_images(folder);
    state_ = State{folder, {}};
    if (!erased) result = std::move(erased);
    else if (!images_erased) result = std::move(images_erased);
  }
  if (ctx.notify_changed) ctx.notify_changed();
  return result;
}

std::optional<fs::path> History::data_folder() const {
  std::lock_guard lock(mutex_);
  if (!state_) return std::nullopt;
  return state_->data_folder;
}

void warn_history_not_updated(const std::expected<void, std::string>& result) {
  if (!result)
    base::log::warn("app_lib::dictation_anywhere::pipeline", "[dictation-anywhere] history not updated: {}",
                    result.error());
}

void remove_dropped_images(const fs::path& data_folder, const std::vector<std::string>& ids) {
  for (const auto& id : ids) images::remove_images(data_folder, id);
}

}  // namespace app_lib::dictation_anywhere::history
