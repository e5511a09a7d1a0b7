#pragma once
// The updater: reads an update manifest, downloads the package it names and proves the package is
// the published one before anything uses it (its size, its SHA-256 digest and a minisign Ed25519
// signature made with the key of the build's `updater.pubkey` setting), then hands the package's
// installer over by its argument vector.
//
// Manifest (JSON object, no key twice anywhere):
//   {"version": "1.2.3", "notes": "...", "pub_date": "...", "critical": true,
//    "platforms": {"linux-x86_64": {"url": "https://...", "size": 123, "sha256": "<64 hex>",
//                                   "signature": "<base64 of the minisign signature file>"}}}
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_lib/desktop_update/desktop_update.hpp"

namespace shell {
class App;
}

namespace app_lib::desktop_update::updater {

inline constexpr std::size_t kMaxManifestBytes = 262'144;
inline constexpr std::uint64_t kMaxPackageBytes = 1ull << 30;

inline constexpr std::string_view kNotSigned = "The update package is not signed.";
inline constexpr std::string_view kBadSignature = "The update package's signature does not verify.";
inline constexpr std::string_view kWrongSize = "The update package does not have its published size.";
inline constexpr std::string_view kWrongDigest = "The update package does not match its published digest.";
inline constexpr std::string_view kBadKey = "The updater's public key is not usable.";

// This computer's entry in a manifest's "platforms".
std::string_view platform_key();

// The package of a manifest for one platform.
struct Package {
  std::string url;          // absolute http(s)
  std::uint64_t size = 0;   // bytes, 1 to kMaxPackageBytes
  std::string sha256;       // 64 lower-case hexadecimal digits
  std::string signature;    // the minisign signature file's text
};

struct Manifest {
  std::string version;
  std::optional<std::string> notes;
  Package package;
};

// The manifest's version, notes and this platform's package; an error text for anything that is
// not such a manifest (a key twice, a negative or fractional size, a digest that is not hex, a
// relative address, no entry for this platform...).
std::expected<Manifest, std::string> read_manifest(std::string_view text, std::string_view platform);

// A minisign public key: the setting is the base64 of the public-key file (comment line and key
// line), or the key line alone.
struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};
std::expected<PublicKey, std::string> read_public_key(std::string_view setting);

// The signature file against the bytes: its algorithm ("Ed", or "ED" over the BLAKE2b-512 of the
// bytes), key id, signature and the global signature over the trusted comment.
std::expected<void, std::string> verify_signature(const PublicKey& key, std::string_view signature_file,
                                                  std::span<const std::uint8_t> bytes);
// Size, then digest, then signature.
std::expected<void, std::string> verify_package(const PublicKey& key, const Package& package,
                                                std::span<const std::uint8_t> bytes);

// Whether a candidate version is offered, given the running version.
using VersionRule = std::function<bool(std::string_view running, std::string_view candidate)>;
// The default: newer than the running version.
bool newer_version(std::string_view running, std::string_view candidate);

struct Settings {
  std::string endpoint;
  std::chrono::milliseconds timeout{30'000};
  VersionRule rule;  // empty: newer_version
  std::string running_version;
  std::string platform{platform_key()};
};

// Reads the endpoint's manifest: an update when the rule accepts its version, else none.
boost::asio::awaitable<std::expected<std::optional<Update>, std::string>> check(Settings settings);

// Downloads the update's package and verifies it; on any failure the bytes are dropped.
boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> download(
    const Update& update, const PublicKey& key, std::chrono::milliseconds timeout = std::chrono::minutes(10));

// What an install runs on: the folder the installer is written to and how it is started.
struct InstallSettings {
  std::filesystem::path folder;  // empty: a new private folder under the temporary directory
  // Starts the installer (argv[0] its path); empty: a detached child process.
  std::function<std::expected<void, std::string>(const std::vector<std::string>& argv)> start;
};
// Verifies the bytes again, writes them as a private executable file and starts it with the
// arguments that tell it which program to replace. The file is removed when the start fails.
std::expected<void, std::string> install(const Update& update, std::span<const std::uint8_t> bytes,
                                         const PublicKey& key, const InstallSettings& settings);

// The public key of the application's configuration.
std::expected<PublicKey, std::string> configured_key(const shell::App& app);

}  // namespace app_lib::desktop_update::updater
