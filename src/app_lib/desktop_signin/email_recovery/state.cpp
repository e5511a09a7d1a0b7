#include "app_lib/desktop_signin/email_recovery/state.hpp"

#include <chrono>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app_lib/auth_token/auth_token.hpp"
#include "app_lib/desktop_signin/desktop_signin.hpp"
#include "app_lib/windows_credential_store.hpp"
#include "base/fs/file.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::desktop_signin::email_recovery::state {
namespace {

constexpr std::string_view kRecoveryLog = "app_lib::desktop_signin::email_recovery::state";
namespace wcs = app_lib::windows_credential_store;

std::unexpected<std::string> update_failed() { return std::unexpected(std::string(kUpdateFailed)); }

bool identifier_text(std::string_view text, std::size_t min, std::size_t max) {
  if (text.size() < min || text.size() > max) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
    if (!ok) return false;
  }
  return true;
}

std::uint64_t system_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::optional<std::string> optional_text(const nlohmann::json& doc, const char* key, bool& ok) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) ok = false;
  return ok ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
}

// Creates `temp` (failing when it exists), writes the state, flushes it and renames it onto `target`.
bool write_marker_file(const std::filesystem::path& temp, const std::filesystem::path& target, std::string_view state) {
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = base::fs::write_all(fd, state) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  std::error_code ec;
  if (ok) std::filesystem::rename(temp, target, ec);
  if (!ok || ec) {
    std::filesystem::remove(temp, ec);
    return false;
  }
  return true;
}

}  // namespace

bool Pending::matches(std::string_view api_address, std::uint64_t now) const {
  return api_url == api_address && now < expires_at && identifier_text(state, 16, 128) &&
         identifier_text(verifier, 43, 128);
}

std::string pending_text(const Pending& p) {
  nlohmann::ordered_json doc;
  doc["kind"] = p.kind == PendingKind::reset ? "reset" : "verification";
  doc["api_url"] = p.api_url;
  doc["email"] = p.email;
  doc["state"] = p.state;
  doc["verifier"] = p.verifier;
  doc["continuation"] = p.continuation ? nlohmann::ordered_json(*p.continuation) : nlohmann::ordered_json(nullptr);
  doc["code"] = p.code ? nlohmann::ordered_json(*p.code) : nlohmann::ordered_json(nullptr);
  doc["reset_requested"] = p.reset_requested;
  doc["expires_at"] = p.expires_at;
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<Pending> read_pending(std::string_view text) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  Pending p;
  for (const char* key : {"kind", "api_url", "email", "state", "verifier"}) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
  }
  const std::string& kind = doc["kind"].get_ref<const std::string&>();
  if (kind == "verification") p.kind = PendingKind::verification;
  else if (kind == "reset") p.kind = PendingKind::reset;
  else return std::nullopt;
  p.api_url = doc["api_url"].get<std::string>();
  p.email = doc["email"].get<std::string>();
  p.state = doc["state"].get<std::string>();
  p.verifier = doc["verifier"].get<std::string>();
  bool ok = true;
  p.continuation = optional_text(doc, "continuation", ok);
  p.code = optional_text(doc, "code", ok);
  if (!ok) return std::nullopt;
  if (auto it = doc.find("reset_requested"); it != doc.end()) {
    if (!it->is_boolean()) return std::nullopt;
    p.reset_requested = it->get<bool>();
  }
  auto expires = doc.find("expires_at");
  if (expires == doc.end() || !expires->is_number_unsigned()) return std::nullopt;
  p.expires_at = expires->get<std::uint64_t>();
  return p;
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += (c >= 0xF0) ? 2 : 1;
  }
  return units;
}

bool same_state(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char acc = 0;
  for (std::size_t i = 0; i < a.size(); ++i) acc |= static_cast<unsigned char>(a[i] ^ b[i]);
  return acc == 0;
}

std::expected<std::filesystem::path, std::string> state_file_path(const shell::App& app) {
  const auto s = auth_token::storage(app);
  auto folder = s.folders.app_local_data_dir(s.identifier);
  if (!folder) return update_failed();
  return auth_token::channel_scoped_path(s.preview, *folder) / kMarkerFile;
}

EmailRecovery::EmailRecovery(Clock clock) : clock_(clock ? std::move(clock) : Clock(&system_now)) {}

std::expected<std::optional<Pending>, std::string> EmailRecovery::load_persisted(const shell::App& app) {
  auto path = state_file_path(app);
  if (!path) return std::unexpected(path.error());
  // One byte past the limit is enough to know a file is too large to be a marker.
  auto marker = base::fs::read_file(*path, kMaxMarkerBytes);
  if (!marker) {
    if (marker.error().kind == base::fs::ReadFailure::Kind::NotFound) return std::nullopt;
    if (marker.error().kind == base::fs::ReadFailure::Kind::TooLarge) return std::nullopt;
    return update_failed();
  }
  if (!base::text::is_valid_utf8(*marker)) return update_failed();
  const auto s = auth_token::storage(app);
  if (!s.credentials) return update_failed();
  auto secret = wcs::read_secret(*s.credentials, auth_token::credential_service(s), kSecretKey);
  if (!secret) return update_failed();
  if (!*secret) return std::nullopt;
  auto record = read_pending((*secret)->secret);
  if (!record) return update_failed();
  if (!same_state(*marker, record->state)) return std::nullopt;
  return record;
}

std::expected<void, std::string> EmailRecovery::save_persisted(const shell::App& app, const Pending& pending) {
  const std::string text = pending_text(pending);
  if (utf16_length(text) > kMaxRecordUtf16) return update_failed();
  const auto s = auth_token::storage(app);
  if (!s.credentials) return update_failed();
  if (!wcs::write_secret(*s.credentials, auth_token::credential_service(s), kSecretKey, text)) return update_failed();
  auto path = state_file_path(app);
  if (!path) return std::unexpected(path.error());
  const auto folder = path->parent_path();
  if (folder.empty()) return update_failed();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec || !std::filesystem::is_directory(folder, ec)) return update_failed();
  if (!write_marker_file(folder / (random_token() + ".tmp"), *path, pending.state)) return update_failed();
  return {};
}

std::expected<void, std::string> EmailRecovery::clear_persisted(const shell::App& app) {
  bool marker_removed = false;
  if (auto path = state_file_path(app)) {
    std::error_code ec;
    const bool existed = std::filesystem::remove(*path, ec);
    if (!ec && !existed) return {};  // no marker: nothing persisted, the credential is left
    marker_removed = !ec;
  }
  const auto s = auth_token::storage(app);
  const bool secret_deleted =
      s.credentials && wcs::delete_secret(*s.credentials, auth_token::credential_service(s), kSecretKey).has_value();
  if (secret_deleted || marker_removed) return {};
  return update_failed();
}

std::expected<void, std::string> EmailRecovery::discard(const shell::App& app) {
  pending_.reset();
  loaded_ = true;
  return clear_persisted(app);
}

std::expected<void, std::string> EmailRecovery::refresh(const shell::App& app, std::uint64_t now) {
  if (loaded_) {
    if (pending_ && now >= pending_->expires_at) {
      expired_email_ = pending_->email;
      return discard(app);
    }
    return {};
  }
  auto loaded = load_persisted(app);
  if (!loaded) return std::unexpected(loaded.error());
  loaded_ = true;
  if (auto& p = *loaded) {
    const bool incomplete = p->kind == PendingKind::verification ? !p->continuation : (!p->code && !p->reset_requested);
    if (now >= p->expires_at || incomplete) {
      expired_email_ = p->email;
      return discard(app);
    }
  }
  pending_ = std::move(*loaded);
  return {};
}

std::expected<Pending, std::string> EmailRecovery::begin(const shell::App& app, PendingKind kind,
                                                         std::string_view api_address, std::string_view email) {
  std::lock_guard lock(mutex_);
  const std::uint64_t now = clock_();
  auto token = auth_token::load_token(app);
  if (!token) return std::unexpected(token.error());
  if (*token) return std::unexpected(std::string(kSignedIn));
  const auto blank = " \t\n\r\f\v";
  std::string_view trimmed = email;
  trimmed.remove_prefix(std::min(trimmed.find_first_not_of(blank), trimmed.size()));
  trimmed = trimmed.substr(0, trimmed.find_last_not_of(blank) + 1);
  Pending p;
  p.kind = kind;
  p.api_url = std::string(api_address);
  p.email = std::string(trimmed);
  p.state = random_token();
  p.verifier = pkce_verifier();
  p.expires_at = now + (kind == PendingKind::verification ? kVerificationSeconds : kResetSeconds);
  if (auto cleaned = discard(app); !cleaned) return std::unexpected(cleaned.error());
  expired_email_.reset();
  if (auto saved = save_persisted(app, p); !saved) return std::unexpected(saved.error());
  pending_ = p;
  return p;
}

std::expected<void, std::string> EmailRecovery::update(const shell::App& app, const Pending& next) {
  std::lock_guard lock(mutex_);
  const std::uint64_t now = clock_();
  auto token = auth_token::load_token(app);
  if (!token) return std::unexpected(token.error());
  if (auto refreshed = refresh(app, now); !refreshed) return refreshed;
  if (*token || !pending_ || !same_state(next.state, pending_->state) || now >= pending_->expires_at)
    return std::unexpected(std::string(kChanged));
  if (pending_->code && next.code != pending_->code) return std::unexpected(std::string(kSecondLink));
  if (auto saved = save_persisted(app, next); !saved) return saved;
  pending_ = next;
  return {};
}

std::expected<std::optional<Pending>, std::string> EmailRecovery::current(const shell::App& app,
                                                                          std::string_view api_address) {
  std::lock_guard lock(mutex_);
  const std::uint64_t now = clock_();
  auto token = auth_token::load_token(app);
  if (!token) return std::unexpected(token.error());
  if (*token) {
    (void)discard(app);
    return std::nullopt;
  }
  if (auto refreshed = refresh(app, now); !refreshed) return std::unexpected(refreshed.error());
  if (!pending_) return std::nullopt;
  if (pending_->matches(api_address, clock_())) return pending_;
  return std::nullopt;
}

std::expected<void, std::string> EmailRecovery::clear(const shell::App& app) {
  std::lock_guard lock(mutex_);
  return discard(app);
}

void EmailRecovery::discard_if_state(const shell::App& app, std::string_view state) {
  std::lock_guard lock(mutex_);
  if (pending_ && same_state(pending_->state, state)) (void)discard(app);
}

std::expected<void, std::string> EmailRecovery::check_expected(const shell::App& app, const std::string& expected,
                                                               std::uint64_t now) {
  auto token = auth_token::load_token(app);
  if (!token) return std::unexpected(token.error());
  if (auto refreshed = refresh(app, now); !refreshed) return refreshed;
  if (*token || !pending_ || !same_state(pending_->state, expected) || now >= pending_->expires_at)
    return std::unexpected(std::string(kChanged));
  return {};
}


std::expected<void, std::string> EmailRecovery::finish_locked(const shell::App& app,
                                                              const std::optional<std::string>& expected_state) {
  const std::uint64_t now = clock_();
  if (expected_state)
    if (auto checked = check_expected(app, *expected_state, now); !checked) return checked;
  auto cleaned = discard(app);
  if (!cleaned) {
    base::log::warn(kRecoveryLog, "email recovery: persistent cleanup failed: {}", cleaned.error());
    if (expected_state) return cleaned;
  }
  return {};
}

std::expected<void, std::string> EmailRecovery::finish(const shell::App& app,
                                                       const std::optional<std::string>& expected_state) {
  std::lock_guard lock(mutex_);
  return finish_locked(app, expected_state);
}

std::expected<void, std::string> EmailRecovery::finish_and_store_token(const shell::App& app,
                                                                       const std::optional<std::string>& expected_state,
                                                                       std::string_view token) {
  std::lock_guard lock(mutex_);
  if (auto finished = finish_locked(app, expected_state); !finished) return finished;
  return auth_token::store_token(app, token);
}

std::expected<void, std::string> EmailRecovery::finish_and_store_token(const shell::App& app, std::string_view token) {
  return finish_and_store_token(app, std::nullopt, token);
}

std::expected<void, std::string> EmailRecovery::forget_for_sign_out(const shell::App& app) {
  std::lock_guard lock(mutex_);
  auto cleaned = discard(app);
  auth_token::remove_stored_token(app);
  if (!cleaned) base::log::warn(kRecoveryLog, "email recovery: persistent cleanup failed: {}", cleaned.error());
  return cleaned;
}

std::optional<std::string> EmailRecovery::expired_email() const {
  std::lock_guard lock(mutex_);
  return expired_email_;
}

}  // namespace app_lib::desktop_signin::email_recovery::state
