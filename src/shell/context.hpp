#pragma once
// The context record the shell is built from: configuration, package information, embedded
// assets, the permission catalogue and the resolved command-access table.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/window.hpp"

namespace shell {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // pre-release part without the '-', empty when none
  std::string build;  // build part without the '+', empty when none
  std::string to_string() const;
  bool operator==(const SemVer&) const = default;
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]", numbers without leading zeros.
std::expected<SemVer, std::string> parse_semver(std::string_view text);

// An absolute URL split into its parts; `text` is the normalised form.
struct Url {
  std::string text;
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;
  bool operator==(const Url&) const = default;
};

std::expected<Url, std::string> parse_url(std::string_view text);

// The web user interface compiled into the program: file path ("/index.html") to its
// Brotli-compressed bytes, and the content-security hashes of inline scripts and styles.
struct AssetTable {
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> assets;
  std::vector<std::string> csp_hashes;
  const std::vector<std::uint8_t>* find(std::string_view path) const;
};

struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

struct AssetProtocol {
  bool enable = false;
  std::vector<std::string> scope;
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  Url dev_url;
  std::filesystem::path frontend_dist;
  std::vector<std::string> bundle_icons;
  std::vector<WindowOptions> windows;  // windows the shell opens by itself
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  AssetProtocol asset_protocol;
  bool with_global_api = false;  // a global script object in pages
  nlohmann::json plugins = nlohmann::json::object();
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// ---- permission catalogue ----

struct Permission {
  std::string identifier;
  std::vector<std::string> allow_commands;
  std::vector<std::string> deny_commands;
  std::optional<std::vector<nlohmann::json>> scope_allow;
  std::optional<std::vector<nlohmann::json>> scope_deny;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;
};

struct Manifest {
  PermissionSet default_set;
  std::map<std::string, Permission> permissions;
};

// Facility key ("core:window", "opener", ...) to its manifest, ordered by key.
using PermissionCatalogue = std::map<std::string, Manifest>;

// ---- resolved access table ----

enum class Origin { Local, Remote };

struct ResolvedCommand {
  Origin origin = Origin::Local;
  std::vector<std::string> windows;   // window-label glob patterns, sorted
  std::vector<std::string> webviews;  // webview-label glob patterns, sorted
  std::optional<std::uint32_t> scope_id;
};

struct ScopeLists {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct AccessTable {
  bool has_app_acl = false;  // false: the program's own commands are not checked against the table
  // Command key ("plugin:window|show") to its entries.
  std::map<std::string, std::vector<ResolvedCommand>, std::less<>> allowed_commands;
  std::map<std::string, std::vector<ResolvedCommand>, std::less<>> denied_commands;
  std::map<std::uint32_t, ScopeLists> command_scopes;
  std::map<std::string, ScopeLists, std::less<>> global_scopes;  // by facility name
};

struct Context {
  Config config;
  PackageInfo package;
  AssetTable assets;
  PermissionCatalogue catalogue;
  AccessTable access;
  Icon default_window_icon;
};

}  // namespace shell
