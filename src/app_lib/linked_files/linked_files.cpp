#include "app_lib/linked_files/linked_files.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "base/async/clock.hpp"
#include "base/fs/file.hpp"
#include "base/json/record.hpp"

namespace app_lib::linked_files {

namespace fs = std::filesystem;

constexpr auto json_record(const Link*) {
  using T = Link;
  namespace j = base::json;
  return j::record<T>("Link", j::field<&T::path>("path"), j::field<&T::linked_at>("linked_at"),
                      j::field<&T::frame_id>("frame_id"));
}

KORVEL_JSON_HOOKS(Link)

std::expected<LinksTable, std::string> parse_links(std::string_view text) {
  auto doc = base::json::Document::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  LinksTable table;
  try {
    // A repeated account or link id: the later entry wins.
    for (const auto& account : base::json::expect_object((*doc)->root())) {
      AccountLinks& links = table[std::string(account.key)];
      links.clear();
      for (const auto& link : base::json::expect_object(account.value)) {
        Link read;
        json_read(link.value, read);
        links[std::string(link.key)] = std::move(read);
      }
    }
  } catch (const base::json::ReadError& e) {
    return std::unexpected(e.message);
  }
  return table;
}

std::string serialize_links(const LinksTable& table) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [account, links] : table) {
    nlohmann::ordered_json entries = nlohmann::ordered_json::object();
    for (const auto& [id, link] : links) {
      nlohmann::ordered_json one;
      json_write(one, link);
      entries[id] = std::move(one);
    }
    out[account] = std::move(entries);
  }
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

fs::path with_extension(const fs::path& file, std::string_view extension) {
  fs::path out = file;
  out.replace_extension(extension);
  return out;
}

}  // namespace

std::expected<LinksTable, std::string> load_store(const fs::path& file) {
  auto text = base::fs::read_file(file, 64 * 1024 * 1024);
  if (!text) {
    if (text.error().kind == base::fs::ReadFailure::Kind::NotFound) return LinksTable{};
    if (text.error().kind != base::fs::ReadFailure::Kind::TooLarge) return std::unexpected(std::string(kFailed));
  }
  auto table = text ? parse_links(*text) : std::unexpected(std::string("too large"));
  if (!table) {
    std::error_code ec;
    fs::rename(file, with_extension(file, ".json.corrupt"), ec);
    return LinksTable{};
  }
  return std::move(*table);
}

Result save_store(const fs::path& file, const LinksTable& table) {
  const std::string text = serialize_links(table);
  const fs::path partial = with_extension(file, ".json.partial");
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::string(kFailed));
  const bool written = base::fs::write_all(fd, text) && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) return std::unexpected(std::string(kFailed));
  if (::rename(partial.c_str(), file.c_str()) != 0) return std::unexpected(std::string(kFailed));
  return {};
}

LinkedFiles::LinkedFiles() : LinkedFiles(Options{}) {}

LinkedFiles::LinkedFiles(Options options)
    : options_(std::move(options)), clock_(options_.clock ? options_.clock : &base::async::real_clock()) {}

std::expected<fs::path, std::string> LinkedFiles::links_path() const {
  auto folder = options_.folder ? options_.folder() : std::nullopt;
  if (!folder) return std::unexpected(std::string(kFailed));
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return std::unexpected(std::string(kFailed));
  return *folder / "linked-files.json";
}

Result LinkedFiles::ensure_loaded(const fs::path& file) {
  if (loaded_) return {};
  auto table = load_store(file);
  if (!table) return std::unexpected(std::move(table.error()));
  links_ = std::move(*table);
  loaded_ = true;
  return {};
}

std::expected<std::string, std::string> LinkedFiles::lookup_path(const std::string& account,
                                                                 const std::string& link_id,
                                                                 const std::string& frame_id) {
  auto file = links_path();
  if (!file) return std::unexpected(std::move(file.error()));
  std::lock_guard lock(links_mutex_);
  if (auto ok = ensure_loaded(*file); !ok) return std::unexpected(std::move(ok.error()));
  auto a = links_.find(account);
  if (a == links_.end()) return std::unexpected(std::string(kUnknownLink));
  auto l = a->second.find(link_id);
  if (l == a->second.end() || !l->second.frame_id || *l->second.frame_id != frame_id)
    return std::unexpected(std::string(kUnknownLink));
  return l->second.path;
}

Result LinkedFiles::bind_frame(const std::string& account, const std::string& link_id, const std::string& frame_id) {
  auto file = links_path();
  if (!file) return std::unexpected(std::move(file.error()));
  std::lock_guard lock(links_mutex_);
  if (auto ok = ensure_loaded(*file); !ok) return ok;
  auto a = links_.find(account);
  if (a == links_.end()) return std::unexpected(std::string(kUnknownLink));
  auto l = a->second.find(link_id);
  if (l == a->second.end()) return std::unexpected(std::string(kUnknownLink));
  if (!l->second.frame_id) {
    l->second.frame_id = frame_id;
    return save_store(*file, links_);
  }
  if (*l->second.frame_id == frame_id) return {};
  return std::unexpected(std::string(kUnknownLink));
}

Result LinkedFiles::upsert_link(const std::string& account, const std::string& link_id,
                                std::optional<std::string> frame_id, std::string path,
                                std::optional<dropped_files::OpenFile> handle) {
  auto file = links_path();
  if (!file) return std::unexpected(std::move(file.error()));  // a given handle closes with `handle`
  const auto wall = clock_->system_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall).count();
  Link link{std::move(path), ms > 0 ? static_cast<std::uint64_t>(ms) : 0, std::move(frame_id)};
  {
    std::lock_guard lock(links_mutex_);
    if (auto ok = ensure_loaded(*file); !ok) return ok;
    AccountLinks& links = links_[account];
    if (auto old = links.find(link_id); old != links.end()) {
      if (!old->second.frame_id || !link.frame_id || *old->second.frame_id != *link.frame_id)
        return std::unexpected(std::string(kUnknownLink));
    }
    links[link_id] = std::move(link);
    while (links.size() > kLinksPerAccount) {
      auto oldest = links.begin();
      for (auto it = links.begin(); it != links.end(); ++it)
        if (it->second.linked_at < oldest->second.linked_at) oldest = it;  // ties: the first id in order
      links.erase(oldest);
    }
    if (auto saved = save_store(*file, links_); !saved) return saved;
  }
  std::lock_guard lock(pending_mutex_);
  purge_pending();
  if (handle) pending_.insert_or_assign(link_id, std::pair(std::move(*handle), clock_->now()));
  else pending_.erase(link_id);
  return {};
}

void LinkedFiles::purge_pending() {
  const auto now = clock_->now();
  std::erase_if(pending_, [&](const auto& item) { return now - item.second.second > kPendingLife; });
}

std::optional<dropped_files::OpenFile> LinkedFiles::take_pending_handle(const std::string& link_id) {
  std::lock_guard lock(pending_mutex_);
  purge_pending();
  auto it = pending_.find(link_id);
  if (it == pending_.end()) return std::nullopt;
  auto handle = std::move(it->second.first);
  pending_.erase(it);
  return handle;
}

}  // namespace app_lib::linked_files
