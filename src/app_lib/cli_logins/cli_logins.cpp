#include "app_lib/cli_logins/cli_logins.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <system_error>

#include "base/fs/atomic_write.hpp"
#include "base/fs/file.hpp"
#include "app_lib/cli_logins/login_remove.hpp"
#include "app_lib/cli_logins/login_status.hpp"
#include "base/json/text.hpp"
#include "base/text/utf8.hpp"
#include "base/text/uuid.hpp"
#include "app_lib/auth_token/auth_token.hpp"
#include "app_lib/companion_core/exact_close/records.hpp"
#include "platform/known_folders.hpp"

namespace app_lib::cli_logins {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// The list is a few hundred bytes per login; anything near this is not a list this program wrote.
constexpr std::size_t kListBound = 16 * 1024 * 1024;

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

bool valid_cli(const std::string& cli) {
  if (cli.empty()) return false;
  for (char c : cli)
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  return true;
}

std::optional<std::string> text_member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<CliLogin> checked_login(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  auto id = text_member(element, "id");
  auto cli = text_member(element, "cli");
  auto name = text_member(element, "name");
  auto created = text_member(element, "created_at");
  if (!id || !cli || !name || !created) return std::nullopt;
  auto uuid = base::text::parse_uuid(*id);
  if (!uuid || uuid->canonical() != *id || !valid_cli(*cli)) return std::nullopt;
  auto trimmed = validate_name(*name);
  if (!trimmed || *trimmed != *name || !companion_core::exact_close::is_rfc3339_date_time(*created)) return std::nullopt;
  return CliLogin{*id, *cli, *name, *created};
}

// Holds the folder, not the application: the runner that keeps this lives in the application's
// own state.
class AppLoginFolders final : public companion_core::cli_runner::cli_login_env::LoginFolders {
 public:
  explicit AppLoginFolders(std::expected<fs::path, std::string> data_dir) : data_dir_(std::move(data_dir)) {}
  std::expected<fs::path, std::string> app_data_dir() const override { return data_dir_; }
  std::expected<fs::path, std::string> login_config_dir(const fs::path& data_dir, std::string_view cli,
                                                        std::string_view id) const override {
    return cli_logins::login_config_dir(data_dir, cli, id);
  }

 private:
  std::expected<fs::path, std::string> data_dir_;
};

}  // namespace

std::expected<fs::path, std::string> app_data_dir(const shell::App& app) {
  auto local = platform::known_folders().app_local_data_dir(app.config().identifier);
  if (!local) return std::unexpected(local.error());
  return auth_token::channel_scoped_path(app, *local);
}

std::expected<std::string, std::string> validate_name(std::string_view name) {
  const std::string_view trimmed = base::text::trim_white_space(name);
  if (trimmed.empty() || !base::text::is_valid_utf8(trimmed) || base::text::char_count(trimmed) > 80)
    return std::unexpected(std::string(kInvalidName));
  std::size_t pos = 0;
  while (pos < trimmed.size())
    if (is_control(base::text::next_code_point(trimmed, pos))) return std::unexpected(std::string(kInvalidName));
  return std::string(trimmed);
}

std::expected<std::vector<CliLogin>, std::string> read_logins(const fs::path& data_dir) {
  auto bytes = base::fs::read_file(data_dir / kListFile, kListBound);
  if (!bytes) {
    if (bytes.error().kind == base::fs::ReadFailure::Kind::NotFound) return std::vector<CliLogin>{};
    if (bytes.error().kind == base::fs::ReadFailure::Kind::TooLarge) return std::unexpected(std::string(kDamaged));
    return std::unexpected(std::string(kCannotRead) + bytes.error().message);
  }
  return parse_logins(*bytes);
}

std::expected<std::vector<CliLogin>, std::string> parse_logins(std::string_view text) {
  auto parsed = base::json::parse(text);
  if (!parsed || !parsed->is_array()) return std::unexpected(std::string(kDamaged));
  std::vector<CliLogin> logins;
  for (const Json& element : *parsed) {
    auto login = checked_login(element);
    if (!login) return std::unexpected(std::string(kDamaged));
    logins.push_back(std::move(*login));
  }
  return logins;
}

std::expected<CliLogin, std::string> find_login(const fs::path& data_dir, std::string_view id) {
  auto logins = read_logins(data_dir);
  if (!logins) return std::unexpected(logins.error());
  for (auto& login : *logins)
    if (login.id == id) return std::move(login);
  return std::unexpected(std::string(kNoSuchLogin));
}

std::expected<fs::path, std::string> login_config_dir(const fs::path& data_dir, std::string_view cli,
                                                      std::string_view id) {
  auto logins = read_logins(data_dir);
  if (!logins) return std::unexpected(logins.error());
  for (const auto& login : *logins) {
    if (login.cli != cli || login.id != id) continue;
    // The id is a canonical UUID (checked on reading), so it is one plain folder name.
    const fs::path folder = data_dir / kFoldersName / login.id;
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return folder;
    break;
  }
  return std::unexpected(std::string(companion_core::cli_runner::cli_login_env::kLoginMissingText));
}

namespace {

std::mutex& change_lock() {
  static auto* lock = new std::mutex();
  return *lock;
}

std::expected<void, std::string> save_logins(const fs::path& data_dir, const std::vector<CliLogin>& logins) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return std::unexpected(std::string(kCannotSave) + ec.message());
  // Pretty-printed, two spaces a level, in the order of adding.
  base::json::Ordered list = base::json::Ordered::array();
  for (const auto& login : logins) {
    base::json::Ordered entry;
    lib::json_write(entry, login);
    list.push_back(std::move(entry));
  }
  if (auto saved = base::fs::write_file_atomically(data_dir / kListFile, list.dump(2)); !saved)
    return std::unexpected(std::string(kCannotSave) + saved.error());
  return {};
}

}  // namespace

std::expected<std::vector<CliLogin>, std::string> cli_logins_list(std::string_view window_label,
                                                                  const std::expected<fs::path, std::string>& data_dir) {
  if (!settings_window(window_label)) return std::unexpected(std::string(kSettingsOnly));
  if (!data_dir) return std::unexpected(data_dir.error());
  return read_logins(*data_dir);
}

std::expected<CliLogin, std::string> add_login(std::string_view window_label,
                                               const std::expected<fs::path, std::string>& data_dir,
                                               std::string_view cli, std::string_view name, std::string created_at) {
  if (!settings_window(window_label)) return std::unexpected(std::string(kSettingsOnly));
  if (cli != "claude_cli") return std::unexpected(std::string(kOnlyClaude));
  auto trimmed = validate_name(name);
  if (!trimmed) return std::unexpected(trimmed.error());
  if (!data_dir) return std::unexpected(data_dir.error());
  auto uuid = base::text::random_uuid();
  if (!uuid) return std::unexpected(std::string(kCannotCreateFolder) + std::generic_category().message(uuid.error()));
  std::lock_guard lock(change_lock());
  auto logins = read_logins(*data_dir);
  if (!logins) return std::unexpected(logins.error());
  CliLogin login{uuid->canonical(), std::string(cli), std::move(*trimmed), std::move(created_at)};
  const fs::path folder = *data_dir / kFoldersName / login.id;
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  if (!ec && !fs::create_directory(folder, ec) && !ec) ec = std::make_error_code(std::errc::file_exists);
  if (ec) return std::unexpected(std::string(kCannotCreateFolder) + ec.message());
  fs::permissions(folder, fs::perms::owner_all, ec);
  logins->push_back(login);
  if (auto saved = save_logins(*data_dir, *logins); !saved) {
    fs::remove_all(folder, ec);
    return std::unexpected(saved.error());
  }
  return login;
}

std::expected<CliLogin, std::string> rename_login(std::string_view window_label,
                                                  const std::expected<fs::path, std::string>& data_dir,
                                                  std::string_view id, std::string_view name) {
  if (!settings_window(window_label)) return std::unexpected(std::string(kSettingsOnly));
  auto trimmed = validate_name(name);
  if (!trimmed) return std::unexpected(trimmed.error());
  if (!data_dir) return std::unexpected(data_dir.error());
  std::lock_guard lock(change_lock());
  auto logins = read_logins(*data_dir);
  if (!logins) return std::unexpected(logins.error());
  for (auto& login : *logins) {
    if (login.id != id) continue;
    login.name = std::move(*trimmed);
    CliLogin changed = login;
    if (auto saved = save_logins(*data_dir, *logins); !saved) return std::unexpected(saved.error());
    return changed;
  }
  return std::unexpected(std::string(kNoSuchLogin));
}

std::expected<void, std::string> remove_login(const fs::path& data_dir, std::string_view id) {
  std::lock_guard lock(change_lock());
  auto logins = read_logins(data_dir);
  if (!logins) return std::unexpected(logins.error());
  auto it = std::find_if(logins->begin(), logins->end(), [&](const CliLogin& login) { return login.id == id; });
  if (it == logins->end()) return std::unexpected(std::string(kNoSuchLogin));
  std::error_code ec;
  fs::remove_all(data_dir / kFoldersName / it->id, ec);
  if (ec) return std::unexpected(std::string(kCannotDeleteFolder) + ec.message());
  logins->erase(it);
  return save_logins(data_dir, *logins);
}

std::shared_ptr<const companion_core::cli_runner::cli_login_env::LoginFolders> login_folders(const shell::App& app) {
  return std::make_shared<AppLoginFolders>(app_data_dir(app));
}

}  // namespace app_lib::cli_logins
