#include "app_lib/desktop_update/updater.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>
#include <sodium.h>

#include "app_lib/lib/generated_context.hpp"
#include "app_lib/release_channel/version.hpp"
#include "base/json/text.hpp"
#include "base/log.hpp"
#include "base/net/http.hpp"
#include "base/net/url.hpp"
#include "base/process/process.hpp"
#include "base/text/base64.hpp"
#include "shell/app.hpp"

namespace app_lib::desktop_update::updater {
namespace {

constexpr std::string_view kLog = "app_lib::desktop_update";

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Parses JSON text, refusing an object that names a key twice.
std::expected<nlohmann::json, std::string> parse_unique(std::string_view text) {
  std::vector<std::set<std::string>> keys;
  bool duplicate = false;
  nlohmann::json::parser_callback_t cb = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) keys.emplace_back();
    if (event == E::object_end && !keys.empty()) keys.pop_back();
    if (event == E::key && !keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) duplicate = true;
    return true;
  };
  if (auto deep = base::json::first_too_deep(text))
    return std::unexpected(fmt::format("the update manifest is not JSON: {} at {}", base::json::kTooDeep, *deep));
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text, cb);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("the update manifest is not JSON: {}", e.what()));
  }
  if (duplicate) return fail("the update manifest names a key twice");
  return doc;
}

bool lower_hex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::expected<Manifest, std::string> read_value(const nlohmann::json& doc, std::string_view platform) {
  if (!doc.is_object()) return fail("the update manifest is not an object");
  Manifest m;
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_string()) return fail("the update manifest has no version");
  m.version = version->get<std::string>();
  if (!release_channel::parse_version(m.version)) return fail("the update manifest's version is not a version");
  if (auto notes = doc.find("notes"); notes != doc.end() && !notes->is_null()) {
    if (!notes->is_string()) return fail("the update manifest's notes are not text");
    m.notes = notes->get<std::string>();
  }
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) return fail("the update manifest lists no platforms");
  auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end() || !entry->is_object())
    return std::unexpected(fmt::format("the update manifest has no package for {}", platform));
  const auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = entry->find(key);
    if (it == entry->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto url = text_of("url");
  if (!url) return fail("the update package has no address");
  auto parsed = base::net::parse_url(*url);
  if (!parsed || parsed->websocket()) return fail("the update package's address is not an http(s) address");
  m.package.url = *url;
  auto size = entry->find("size");
  if (size == entry->end() || !size->is_number_unsigned()) return fail("the update package's size is not a count of bytes");
  m.package.size = size->get<std::uint64_t>();
  if (m.package.size == 0 || m.package.size > kMaxPackageBytes) return fail("the update package's size is out of range");
  auto digest = text_of("sha256");
  if (!digest || digest->size() != 64 || !lower_hex(*digest)) return fail("the update package's digest is not SHA-256 hex");
  m.package.sha256 = *digest;
  auto signature = text_of("signature");
  if (!signature || signature->empty()) return fail(kNotSigned);
  auto decoded = base::text::base64_decode(*signature);
  if (!decoded) return fail(kBadSignature);
  m.package.signature.assign(decoded->begin(), decoded->end());
  return m;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::string_view platform_key() {
#if defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-x86_64";
#endif
}

std::expected<Manifest, std::string> read_manifest(std::string_view text, std::string_view platform) {
  if (text.size() > kMaxManifestBytes) return fail("the update manifest is too large");
  auto doc = parse_unique(text);
  if (!doc) return std::unexpected(doc.error());
  return read_value(*doc, platform);
}

std::expected<PublicKey, std::string> read_public_key(std::string_view setting) {
  std::string key_line(setting);
  if (auto decoded = base::text::base64_decode(setting)) {
    const std::string text(decoded->begin(), decoded->end());
    if (text.starts_with("untrusted comment:")) {
      auto lines = lines_of(text);
      if (lines.size() < 2) return fail(kBadKey);
      key_line = std::string(lines[1]);
    }
  }
  auto raw = base::text::base64_decode(key_line);
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') return fail(kBadKey);
  PublicKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

std::expected<void, std::string> verify_signature(const PublicKey& key, std::string_view signature_file,
                                                  std::span<const std::uint8_t> bytes) {
  if (!sodium_ready()) return fail(kBadSignature);
  auto lines = lines_of(signature_file);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: "))
    return fail(kBadSignature);
  auto sig = base::text::base64_decode(lines[1]);
  auto global = base::text::base64_decode(lines[3]);
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES) return fail(kBadSignature);
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  if (!prehashed && !((*sig)[0] == 'E' && (*sig)[1] == 'd')) return fail(kBadSignature);
  if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2)) return fail(kBadSignature);
  const unsigned char* signature = sig->data() + 10;
  int verified = -1;
  if (prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), bytes.data(), bytes.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(signature, digest.data(), digest.size(), key.key.data());
  } else {
    verified = crypto_sign_verify_detached(signature, bytes.data(), bytes.size(), key.key.data());
  }
  if (verified != 0) return fail(kBadSignature);
  // The trusted comment is signed together with the signature.
  const std::string_view comment = lines[2].substr(std::string_view("trusted comment: ").size());
  std::vector<unsigned char> signed_comment(signature, signature + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(), key.key.data()) != 0)
    return fail(kBadSignature);
  return {};
}

std::expected<void, std::string> verify_package(const PublicKey& key, const Package& package,
                                                std::span<const std::uint8_t> bytes) {
  if (bytes.size() != package.size) return fail(kWrongSize);
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(bytes.data(), bytes.size(), digest.data());
  if (hex(digest) != package.sha256) return fail(kWrongDigest);
  if (package.signature.empty()) return fail(kNotSigned);
  return verify_signature(key, package.signature, bytes);
}

bool newer_version(std::string_view running, std::string_view candidate) {
  auto r = release_channel::parse_version(running);
  auto c = release_channel::parse_version(candidate);
  return r && c && *c > *r;
}

boost::asio::awaitable<std::expected<std::optional<Update>, std::string>> check(Settings settings) {
  base::net::RequestOptions options;
  options.timeout = settings.timeout;
  options.max_body_bytes = kMaxManifestBytes;
  options.max_redirects = 0;
  auto asking = base::net::request("GET", settings.endpoint, {{"Accept", "application/json"}}, {}, options);
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(fmt::format("Could not check for updates: {}", answer.error().text()));
  if (answer->status == 204) co_return std::optional<Update>{};
  if (!answer->ok())
    co_return std::unexpected(fmt::format("Could not check for updates: the update server answered {}", answer->status));
  auto manifest = read_manifest(answer->body, settings.platform);
  if (!manifest) co_return std::unexpected(manifest.error());
  const bool offered = settings.rule ? settings.rule(settings.running_version, manifest->version)
                                     : newer_version(settings.running_version, manifest->version);
  if (!offered) co_return std::optional<Update>{};
  co_return Update{manifest->version, manifest->notes, base::json::parse_outside_or_discarded(answer->body)};
}

boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> download(
    const Update& update, const PublicKey& key, std::chrono::milliseconds timeout) {
  auto manifest = read_value(update.raw_json, platform_key());
  if (!manifest) co_return std::unexpected(manifest.error());
  base::net::RequestOptions options;
  options.timeout = timeout;
  options.max_body_bytes = manifest->package.size;  // a longer package is refused while it arrives
  options.max_redirects = 0;
  auto fetching = base::net::request("GET", manifest->package.url, {{"Accept", "application/octet-stream"}}, {},
                                     options);
  auto answer = co_await std::move(fetching);
  if (!answer) {
    if (answer.error().kind == base::net::ErrorKind::TooLarge) co_return std::unexpected(std::string(kWrongSize));
    co_return std::unexpected(answer.error().text());
  }
  if (!answer->ok())
    co_return std::unexpected(fmt::format("`Download request failed with status: {} {}`", answer->status,
                                          base::net::status_reason(answer->status)));
  std::vector<std::uint8_t> bytes(answer->body.begin(), answer->body.end());
  answer->body.clear();
  if (auto verified = verify_package(key, manifest->package, bytes); !verified) {
    base::log::warn(kLog, "desktop update: refused the package of {}: {}", update.version, verified.error());
    co_return std::unexpected(verified.error());
  }
  co_return bytes;
}

std::expected<void, std::string> install(const Update& update, std::span<const std::uint8_t> bytes,
                                         const PublicKey& key, const InstallSettings& settings) {
  auto manifest = read_value(update.raw_json, platform_key());
  if (!manifest) return std::unexpected(manifest.error());
  if (auto verified = verify_package(key, manifest->package, bytes); !verified) return verified;

  std::error_code ec;
  std::filesystem::path folder = settings.folder;
  if (folder.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path(ec) / "korvel-update-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return fail("Could not prepare the update.");
    folder = pattern;
  } else {
    std::filesystem::create_directories(folder, ec);
    ::chmod(folder.c_str(), 0700);
  }
  const std::filesystem::path installer = folder / ("korvel-installer-" + manifest->version);
  std::filesystem::remove(installer, ec);
  {
    std::ofstream out(installer, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::filesystem::remove(installer, ec);
      return fail("Could not prepare the update.");
    }
  }
  ::chmod(installer.c_str(), 0700);
  // The file on disk is what runs: it must still be the verified package.
  {
    std::ifstream in(installer, std::ios::binary);
    std::vector<std::uint8_t> written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (auto again = verify_package(key, manifest->package, written); !again) {
      std::filesystem::remove(installer, ec);
      return again;
    }
  }
  std::vector<std::string> argv = {installer.string(), "--korvel-update-for=" + std::to_string(::getpid())};
  std::expected<void, std::string> started;
  if (settings.start) {
    started = settings.start(argv);
  } else {
    base::process::Command cmd(argv);
    cmd.search_path = false;
    cmd.kill_on_parent_death = false;  // it replaces this program after it ends
    cmd.stdio(base::process::Stdio::Null, base::process::Stdio::Null, base::process::Stdio::Null);
    auto child = base::process::spawn(cmd);
    if (!child) started = std::unexpected("Could not start the installer: " + child.error());
    else child->detach();
  }
  if (!started) std::filesystem::remove(installer, ec);
  return started;
}

std::expected<PublicKey, std::string> configured_key(const shell::App& app) {
  const nlohmann::json& plugins = app.config().plugins;
  std::string setting(lib::kDefaultUpdaterPubkey);
  if (auto u = plugins.find("updater"); u != plugins.end() && u->is_object())
    if (auto k = u->find("pubkey"); k != u->end() && k->is_string()) setting = k->get<std::string>();
  return read_public_key(setting);
}

}  // namespace app_lib::desktop_update::updater
