#include "app_lib/desktop_consent/input_consent.hpp"

#include <array>
#include <chrono>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json/text.hpp"
#include "base/fs/atomic_write.hpp"
#include "base/log.hpp"
#include "platform/known_folders.hpp"

namespace app_lib::desktop_consent {
namespace {

constexpr std::string_view kConsentLog = "app_lib::desktop_input_consent";
constexpr std::array<std::string_view, 3> kFields = {"granted", "decided_at", "version"};

std::optional<InputConsent> from_values(const nlohmann::json& granted, const nlohmann::json& decided_at,
                                        const nlohmann::json& version) {
  if (!granted.is_boolean() || !decided_at.is_number_unsigned() || !version.is_number_unsigned()) return std::nullopt;
  const auto v = version.get<std::uint64_t>();
  if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return InputConsent{granted.get<bool>(), decided_at.get<std::uint64_t>(), static_cast<std::uint32_t>(v)};
}

}  // namespace

std::optional<InputConsent> parse_consent(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::nullopt;  // not JSON white space
  if (base::json::first_too_deep(bytes)) return std::nullopt;
  bool repeated = false;
  std::array<int, 3> seen{};
  const nlohmann::json::parser_callback_t watch = [&](int depth, nlohmann::json::parse_event_t event,
                                                      nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      for (std::size_t i = 0; i < kFields.size(); ++i)
        if (parsed.get_ref<const std::string&>() == kFields[i] && ++seen[i] > 1) repeated = true;
    }
    return true;
  };
  nlohmann::json value = nlohmann::json::parse(bytes.begin(), bytes.end(), watch, false);
  if (value.is_discarded() || repeated) return std::nullopt;
  if (value.is_array()) {
    if (value.size() != 3) return std::nullopt;
    return from_values(value[0], value[1], value[2]);
  }
  if (!value.is_object()) return std::nullopt;
  for (const auto field : kFields)
    if (!value.contains(field)) return std::nullopt;
  return from_values(value["granted"], value["decided_at"], value["version"]);
}

std::string serialise_consent(const InputConsent& consent) {
  return fmt::format("{{\n  \"granted\": {},\n  \"decided_at\": {},\n  \"version\": {}\n}}", consent.granted,
                     consent.decided_at, consent.version);
}

std::expected<std::filesystem::path, std::string> consent_path_in(
    const std::expected<std::filesystem::path, std::string>& folder) {
  if (!folder) return std::unexpected("no local app data directory: " + folder.error());
  std::error_code error;
  std::filesystem::create_directories(*folder, error);
  if (error) return std::unexpected("create local app data dir: " + error.message());
  return *folder / kConsentFileName;
}

std::optional<InputConsent> read_consent_in(const std::expected<std::filesystem::path, std::string>& folder) {
  const auto path = consent_path_in(folder);
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto consent = parse_consent(bytes.str());
  if (!consent || consent->version < kConsentVersion) return std::nullopt;
  return consent;
}

std::expected<void, std::string> write_consent_in(const std::expected<std::filesystem::path, std::string>& folder,
                                                  bool granted, std::uint64_t now_seconds) {
  const auto path = consent_path_in(folder);
  if (!path) return std::unexpected(path.error());
  const auto written =
      base::fs::write_file_atomically(*path, serialise_consent(InputConsent{granted, now_seconds, kConsentVersion}));
  if (!written) return std::unexpected("write consent: " + written.error());
  base::log::info(kConsentLog, "desktop input consent set to {}", granted);
  return {};
}

namespace {

std::expected<std::filesystem::path, std::string> local_data_folder(const shell::App& app) {
  return platform::known_folders().app_local_data_dir(app.config().identifier);
}

}  // namespace

std::expected<std::filesystem::path, std::string> consent_path(const shell::App& app) {
  return consent_path_in(local_data_folder(app));
}

std::optional<InputConsent> read_consent(const shell::App& app) { return read_consent_in(local_data_folder(app)); }

std::expected<void, std::string> write_consent(const shell::App& app, bool granted) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return write_consent_in(local_data_folder(app), granted, seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds));
}

bool consent_granted(const shell::App& app) {
  const auto consent = read_consent(app);
  return consent && consent->granted;
}

}  // namespace app_lib::desktop_consent
