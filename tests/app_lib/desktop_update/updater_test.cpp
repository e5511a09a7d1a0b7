// Updates against a loopback update server: the manifest reader, the proof that a package is the
// published one (size, SHA-256 and a minisign signature made here with a key of the test's own),
// the update commands' slots and generation, the Preview list and pin, and the installer start.
#include <sodium.h>

#include <fstream>
#include <future>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "app_lib/desktop_update/update_commands.hpp"
#include "app_lib/desktop_update/updater.hpp"
#include "app_lib/lib/commands/command_test_app.hpp"
#include "app_lib/release_channel/preview_version.hpp"
#include "base/async/runtime.hpp"
#include "shell/key_value_store.hpp"
#include "base/text/base64.hpp"
#include "peers/scoped_env.hpp"
#include "peers/temp_dir.hpp"
#include "peers/test_server.hpp"
#include "peers/wait.hpp"

namespace {

namespace du = app_lib::desktop_update;
namespace up = app_lib::desktop_update::updater;
namespace pv = app_lib::release_channel::preview_version;
using app_lib::lib::PreviewVersion;
using app_lib::release_channel::Channel;
using nlohmann::json;
using namespace std::chrono_literals;

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string b64(std::string_view raw) { return base::text::base64_encode(raw); }
std::string raw(const unsigned char* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// A minisign signing key made for the test.
struct SigningKey {
  SigningKey() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk.data(), sk.data());
    randombytes_buf(id.data(), id.size());
  }
  std::string setting() const {
    const std::string key_line = b64("Ed" + raw(id.data(), 8) + raw(pk.data(), 32));
    return b64("untrusted comment: minisign public key\n" + key_line + "\n");
  }
  std::string sign(std::string_view message, std::string comment = "timestamp:1 file:package") const {
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         sk.data());
    std::string both = raw(sig.data(), sig.size()) + comment;
    std::array<unsigned char, crypto_sign_BYTES> global{};
    crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(both.data()), both.size(),
                         sk.data());
    return "untrusted comment: signature\n" + b64("Ed" + raw(id.data(), 8) + raw(sig.data(), sig.size())) +
           "\ntrusted comment: " + comment + "\n" + b64(raw(global.data(), global.size())) + "\n";
  }
  std::array<unsigned char, 32> pk{};
  std::array<unsigned char, 64> sk{};
  std::array<unsigned char, 8> id{};
};

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> d{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
  std::string out;
  for (auto b : d) out += fmt::format("{:02x}", b);
  return out;
}

json manifest(const std::string& version, const std::string& url, std::string_view package,
              const std::optional<std::string>& signature) {
  json entry{{"url", url}, {"size", package.size()}, {"sha256", sha256_hex(package)}};
  if (signature) entry["signature"] = b64(*signature);
  return {{"version", version}, {"notes", "Fixes"}, {"platforms", {{std::string(up::platform_key()), entry}}}};
}

TEST(UpdateManifest, OnlyACompleteManifestWithOnePackageReads) {
  const SigningKey key;
  const std::string pkg = "package";
  const json good = manifest("1.2.3", "https://u.example/p", pkg, key.sign(pkg));
  const std::string platform(up::platform_key());
  struct Case {
    const char* name;
    std::function<std::string()> text;
    bool ok;
  };
  const auto with = [&](std::function<void(json&)> change) {
    return [=] {
      json m = good;
      change(m);
      return m.dump();
    };
  };
  const auto entry_dump = good["platforms"][platform].dump();
  const std::vector<Case> cases = {
      {"sound", with([](json&) {}), true},
      {"negative size", with([&](json& m) { m["platforms"][platform]["size"] = -5; }), false},
      {"fractional size", with([&](json& m) { m["platforms"][platform]["size"] = 7.5; }), false},
      {"size as text", with([&](json& m) { m["platforms"][platform]["size"] = "7"; }), false},
      {"zero size", with([&](json& m) { m["platforms"][platform]["size"] = 0; }), false},
      {"digest not hex", with([&](json& m) { m["platforms"][platform]["sha256"] = std::string(64, 'g'); }), false},
      {"digest upper case", with([&](json& m) { m["platforms"][platform]["sha256"] = std::string(64, 'A'); }), false},
      {"digest too short", with([&](json& m) { m["platforms"][platform]["sha256"] = std::string(63, 'a'); }), false},
      {"no signature", with([&](json& m) { m["platforms"][platform].erase("signature"); }), false},
      {"relative address", with([&](json& m) { m["platforms"][platform]["url"] = "/p"; }), false},
      {"file address", with([&](json& m) { m["platforms"][platform]["url"] = "file:///etc/passwd"; }), false},
      {"no entry for this computer", with([&](json& m) { m["platforms"].erase(platform); }), false},
      {"version not a version", with([](json& m) { m["version"] = "1.2"; }), false},
      {"duplicate top-level key", [&] { return R"({"version":"1.2.3","version":"9.9.9",)" + good.dump().substr(1); },
       false},
      {"duplicate nested key",
       [&] {
         return R"({"version":"1.2.3","platforms":{")" + platform + R"(":)" + entry_dump.substr(0, entry_dump.size() - 1) +
                R"(,"size":1}}})";
       },
       false},
      {"HTML", [] { return std::string("<html>maintenance</html>"); }, false},
      {"nested too deep", [] { return std::string(200, '[') + std::string(200, ']'); }, false},
  };
  for (const auto& c : cases) {
    auto read = up::read_manifest(c.text(), up::platform_key());
    EXPECT_EQ(read.has_value(), c.ok) << c.name << ": " << (read ? "read" : read.error());
  }
}

TEST(PackageProof, OnlyTheSignedPublishedBytesPass) {
  const SigningKey key;
  const SigningKey other;
  auto pub = up::read_public_key(key.setting());
  ASSERT_TRUE(pub) << pub.error();
  const std::string pkg = "the installer bytes";
  const auto package = [&](std::string signature) {
    return up::Package{"https://u.example/p", pkg.size(), sha256_hex(pkg), std::move(signature)};
  };
  struct Case {
    const char* name;
    up::Package package;
    std::string bytes;
    std::string_view error;  // empty: verified
  };
  std::string tampered_comment = key.sign(pkg);
  tampered_comment.replace(tampered_comment.find("timestamp:1"), 11, "timestamp:2");
  const std::vector<Case> cases = {
      {"published", package(key.sign(pkg)), pkg, {}},
      {"truncated", package(key.sign(pkg)), pkg.substr(1), up::kWrongSize},
      {"longer", package(key.sign(pkg)), pkg + "x", up::kWrongSize},
      {"other bytes of the same size", package(key.sign(pkg)), std::string(pkg.size(), 'x'), up::kWrongDigest},
      {"unsigned", package(""), pkg, up::kNotSigned},
      {"signed by another key", package(other.sign(pkg)), pkg, up::kBadSignature},
      {"signature of other bytes", package(key.sign("something else")), pkg, up::kBadSignature},
      {"trusted comment changed", package(tampered_comment), pkg, up::kBadSignature},
      {"signature not a signature file", package("hello"), pkg, up::kBadSignature},
  };
  for (const auto& c : cases) {
    auto verified = up::verify_package(*pub, c.package, bytes_of(c.bytes));
    EXPECT_EQ(verified ? std::string_view() : std::string_view(verified.error()), c.error) << c.name;
  }
  EXPECT_FALSE(up::read_public_key("not a key"));
}

// The update commands against the loopback server.
class Updates : public testing::Test {
 protected:
  void SetUp() override {
    app_.manage<du::DesktopUpdate>(state_);
    auto settings = std::make_shared<du::UpdateInstallSettings>();
    settings->install.folder = dir_ / "install";
    settings->install.start = [this](const std::vector<std::string>& argv) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex_);
      started_.push_back(argv);
      std::ifstream in(argv.at(0), std::ios::binary);
      started_bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (fail_start_) return std::unexpected(std::string("no installer"));
      return {};
    };
    app_.manage<du::UpdateInstallSettings>(settings);
    app_.listen(std::string(du::kForgottenEvent), [this](const shell::Event&) { ++forgotten_; });
    server_.set_http_handler([this](const peers::HttpRequest& r) {
      std::unique_lock lock(mutex_);
      auto it = files_.find(r.target);
      if (it == files_.end()) return peers::HttpResponse::text("", 404);
      auto reply = it->second;
      if (r.target == "/pkg" && hold_package_) {
        auto hold = *hold_package_;
        lock.unlock();
        package_asked_ = true;
        hold.wait();
      }
      return reply;
    });
  }
  shell::App make_app() {
    shell::Context ctx = command_test::test_context();
    ctx.config.plugins["updater"]["pubkey"] = key_.setting();
    ctx.package.version = shell::SemVer{1, 0, 0, "", ""};
    shell::App app(ctx);
    app.set_dispatcher(&app_lib::lib::invoke_handler);
    shell::WindowOptions o;
    o.label = "main";
    EXPECT_TRUE(app.create_window(o));
    return app;
  }
  void serve(const std::string& path, peers::HttpResponse r) {
    std::lock_guard lock(mutex_);
    files_.insert_or_assign(path, std::move(r));
  }
  // The production manifest offering `version` with `package`, signed as `signature` says.
  void publish(const std::string& version, const std::string& package, std::optional<std::string> signature = {},
               std::optional<std::string> served = {}) {
    if (!signature) signature = key_.sign(package);
    serve("/linux/latest-models.json", peers::HttpResponse::json(manifest(version, server_.http_url("/pkg"), package,
                                                                           signature->empty() ? std::nullopt
                                                                                              : signature)));
    serve("/pkg", peers::HttpResponse::text(served.value_or(package), 200, "application/octet-stream"));
  }
  std::string run(std::string command, json args = json::object()) {
    auto f = app_.invoke("main", std::move(command), std::move(args));
    if (f.wait_for(peers::kWaitTimeout) != std::future_status::ready) throw peers::WaitTimeout("no answer");
    return command_test::text(f.get());
  }
  std::vector<std::vector<std::string>> started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

  peers::TempDir dir_;
  peers::TestServer server_;
  peers::ScopedEnv data_{"XDG_DATA_HOME", (dir_ / "data").string()};
  peers::ScopedEnv config_{"XDG_CONFIG_HOME", (dir_ / "config").string()};
  peers::ScopedEnv update_server_{"KORVEL_UPDATE_SERVER", server_.http_url("/")};
  SigningKey key_;
  std::shared_ptr<du::DesktopUpdate> state_ = std::make_shared<du::DesktopUpdate>();
  shell::App app_ = make_app();
  std::mutex mutex_;
  std::map<std::string, peers::HttpResponse> files_;
  std::optional<std::shared_future<void>> hold_package_;
  std::atomic<bool> package_asked_{false};
  std::vector<std::vector<std::string>> started_;
  std::string started_bytes_;
  bool fail_start_ = false;
  std::atomic<int> forgotten_{0};
};

TEST_F(Updates, CheckDownloadInstallRunsTheVerifiedInstallerByItsArguments) {
  const std::string pkg = "#!/bin/sh\necho installed\n";
  publish("1.1.0", pkg);
  EXPECT_EQ(run("desktop_update_check"), R"({"version":"1.1.0","body":"Fixes","critical":false})");
  EXPECT_EQ(run("desktop_update_download", {{"version", "1.1.0"}}), "null");
  EXPECT_EQ(run("desktop_update_install", {{"version", "1.1.0"}}), "null");
  ASSERT_EQ(started().size(), 1u);
  EXPECT_EQ(started()[0][0], (dir_ / "install" / "korvel-installer-1.1.0").string());
  EXPECT_EQ(started()[0].at(1).rfind("--korvel-update-for=", 0), 0u);
  EXPECT_EQ(started_bytes_, pkg);
  EXPECT_EQ(run("desktop_update_install", {{"version", "1.1.0"}}), "error: That update is not downloaded yet.");
}

TEST_F(Updates, APackageThatIsNotThePublishedOneIsRefusedAndNothingIsInstalled) {
  const std::string pkg = "#!/bin/sh\necho installed\n";
  const SigningKey other;
  struct Case {
    const char* name;
    std::optional<std::string> signature;  // "": unsigned
    std::optional<std::string> served;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unsigned", "", {}, ""},  // refused by the check already
      {"signed by another key", other.sign(pkg), {}, "error: " + std::string(up::kBadSignature)},
      {"truncated", {}, pkg.substr(0, 5), "error: " + std::string(up::kWrongSize)},
      {"oversized", {}, pkg + std::string(4096, 'x'), "error: " + std::string(up::kWrongSize)},
      {"replaced", {}, std::string(pkg.size(), '#'), "error: " + std::string(up::kWrongDigest)},
  };
  for (const auto& c : cases) {
    publish("1.1.0", pkg, c.signature, c.served);
    const std::string checked = run("desktop_update_check");
    if (c.signature && c.signature->empty()) {
      EXPECT_EQ(checked, "error: " + std::string(up::kNotSigned)) << c.name;
      continue;
    }
    ASSERT_EQ(checked, R"({"version":"1.1.0","body":"Fixes","critical":false})") << c.name;
    EXPECT_EQ(run("desktop_update_download", {{"version", "1.1.0"}}), c.error) << c.name;
    EXPECT_EQ(run("desktop_update_fetch"), c.error) << c.name;
    EXPECT_FALSE(state_->downloaded()) << c.name;
    EXPECT_EQ(run("desktop_update_install", {{"version", "1.1.0"}}), "error: That update is not downloaded yet.");
  }
  EXPECT_TRUE(started().empty());
}

TEST_F(Updates, SlotsAndGenerationKeepOnlyWhatTheWebUiWasShown) {
  publish("1.1.0", "pkg-a");
  // A version that differs only in a build suffix is another version; the found slot is used up.
  EXPECT_NE(run("desktop_update_check"), "null");
  EXPECT_EQ(run("desktop_update_download", {{"version", "1.1.0+b"}}), "error: " + std::string(du::kNoLongerAvailable));
  EXPECT_EQ(run("desktop_update_download", {{"version", "1.1.0"}}), "error: " + std::string(du::kNoLongerAvailable));

  // A forget (the Preview pin changed) drops what was found and tells the web UI.
  EXPECT_NE(run("desktop_update_check"), "null");
  du::forget_update(app_);
  EXPECT_EQ(forgotten_.load(), 1);
  EXPECT_EQ(run("desktop_update_download", {{"version", "1.1.0"}}), "error: " + std::string(du::kNoLongerAvailable));

  // Fetch with nothing newer leaves the earlier download in place.
  EXPECT_EQ(run("desktop_update_fetch"), R"({"version":"1.1.0","body":"Fixes","critical":false})");
  publish("1.0.0", "pkg-b");
  EXPECT_EQ(run("desktop_update_fetch"), "null");
  EXPECT_EQ(run("desktop_update_check"), "null");
  ASSERT_TRUE(state_->downloaded());
  EXPECT_EQ(state_->downloaded()->first.version, "1.1.0");
  EXPECT_EQ(run("desktop_update_install", {{"version", "1.2.0"}}), "error: That update is not downloaded yet.");
  EXPECT_FALSE(state_->downloaded());  // a wrong install used it up too
}

TEST_F(Updates, AForgetDuringADownloadDropsThePackage) {
  publish("1.1.0", "pkg-a");
  EXPECT_NE(run("desktop_update_check"), "null");
  std::promise<void> release;
  hold_package_ = release.get_future().share();
  auto downloading = app_.invoke("main", "desktop_update_download", json{{"version", "1.1.0"}});
  peers::wait_until([&] { return package_asked_.load(); }, "the package request");
  du::forget_update(app_);
  release.set_value();
  ASSERT_EQ(downloading.wait_for(peers::kWaitTimeout), std::future_status::ready);
  EXPECT_EQ(command_test::text(downloading.get()), "error: The Preview version changed. Check again.");
  EXPECT_FALSE(state_->downloaded());
}

TEST_F(Updates, AFailedInstallerStartLeavesNoFileBehind) {
  fail_start_ = true;
  publish("1.1.0", "pkg-a");
  EXPECT_NE(run("desktop_update_fetch"), "null");
  EXPECT_EQ(run("desktop_update_install", {{"version", "1.1.0"}}), "error: no installer");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "install" / "korvel-installer-1.1.0"));
}

TEST_F(Updates, TheDefaultStartRunsTheInstallerAsAChildWithoutAShell) {
  const auto out = dir_ / "ran.txt";
  // Arguments with spaces and quotes reach the installer as they are: no shell reads them.
  const std::string pkg = "#!/bin/sh\nprintf '%s|' \"$@\" > '" + out.string() + "'\n";
  auto pub = up::read_public_key(key_.setting());
  ASSERT_TRUE(pub);
  const json m = manifest("1.1.0", "https://u.example/p", pkg, key_.sign(pkg));
  const du::Update update{"1.1.0", std::nullopt, m};
  up::InstallSettings settings;
  settings.folder = dir_ / "real";
  ASSERT_TRUE(up::install(update, bytes_of(pkg), *pub, settings));
  peers::wait_until([&] { return std::filesystem::exists(out) && std::filesystem::file_size(out) > 0; },
                    "the installer's output");
  std::ifstream in(out);
  const std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(args.rfind("--korvel-update-for=", 0), 0u);
  EXPECT_TRUE(args.ends_with("|"));
  EXPECT_EQ(std::count(args.begin(), args.end(), '|'), 1);
}

TEST(PreviewOrder, ValidVersionsNoneBelowProductionNewestFirstStable) {
  const auto v = [](std::string version, std::string title) { return PreviewVersion{version, "d", title}; };
  const auto ordered = pv::order_versions({v("1.3.9", "a"), v("1.5.0", "b"), v("1.4.0", "c"), v("1.5", "d"),
                                           v("1.5.0-rc", "e"), v("1.5.0", "f")},
                                          app_lib::release_channel::Version{1, 4, 0});
  std::vector<std::string> titles;
  for (const auto& e : ordered) titles.push_back(e.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"b", "f", "c"}));
  EXPECT_EQ(pv::order_versions({v("0.0.1", "old")}, std::nullopt).size(), 1u);
}

TEST_F(Updates, ThePreviewListIsCappedAndAPinnedCheckUsesItsOwnFeed) {
  const auto list_of = [](std::vector<std::string> versions) {
    json list = json::array();
    for (const auto& ver : versions) list.push_back({{"version", ver}, {"pub_date", "2026-01-01"}, {"title", ver}});
    return json{{"versions", list}};
  };
  const auto list = [&] {
    auto r = base::async::default_runtime().block_on(pv::list_preview_versions(true));
    return r ? std::to_string(r->size()) : "error: " + r.error();
  };
  EXPECT_EQ(list(), "error: " + std::string(pv::kNonePublished));
  serve("/preview/linux/versions.json", peers::HttpResponse::json(list_of({"0.9.0", "1.2.0"})));
  EXPECT_EQ(list(), "2");  // no production manifest: every version
  serve("/preview/linux/versions.json", peers::HttpResponse::json(json{{"versions", json::array()}}));
  EXPECT_EQ(list(), "0");
  serve("/preview/linux/versions.json", peers::HttpResponse::text(R"({"versions":[{"version":"1.0.0","version":"1.0.1","pub_date":"d","title":"t"}]})"));
  EXPECT_EQ(list().rfind("error: ", 0), 0u);

  // Exactly the cap is read, one byte more is too large.
  std::string doc = list_of({"1.2.0"}).dump();
  doc.insert(doc.size() - 1, std::string(pv::kMaxDocumentBytes - doc.size(), ' '));
  serve("/preview/linux/versions.json", peers::HttpResponse::text(doc));
  EXPECT_EQ(list(), "1");
  serve("/preview/linux/versions.json", peers::HttpResponse::text(doc + " "));
  EXPECT_EQ(list(), "error: " + std::string(pv::kTooLarge));

  // A pin that is listed checks its own feed and is offered even though it is older.
  publish("1.0.0", "prod");
  serve("/preview/linux/versions.json", peers::HttpResponse::json(list_of({"1.2.0", "1.0.0"})));
  const std::string pkg = "pinned";
  serve("/preview/linux/feeds/1.0.0.json",
        peers::HttpResponse::json(manifest("1.0.0", server_.http_url("/pkg"), pkg, key_.sign(pkg))));
  const auto check = [&](std::optional<std::string> pin) {
    auto r = base::async::default_runtime().block_on(pv::check_update(app_, Channel::Preview, pin, true));
    if (!r) return "error: " + r.error();
    return *r ? (*r)->version : std::string("none");
  };
  EXPECT_EQ(check("1.0.0"), "none");  // the pinned version is the running one
  serve("/preview/linux/feeds/1.2.0.json",
        peers::HttpResponse::json(manifest("1.2.0", server_.http_url("/pkg"), pkg, key_.sign(pkg))));
  EXPECT_EQ(check("1.2.0"), "1.2.0");
  serve("/preview/linux/latest-unified.json",
        peers::HttpResponse::json(manifest("1.3.0", server_.http_url("/pkg"), pkg, key_.sign(pkg))));
  // A pin that is no longer listed is let go: the Preview manifest decides.
  EXPECT_EQ(check("0.9.0"), "1.3.0");
  EXPECT_GE(forgotten_.load(), 1);
  EXPECT_EQ(check(std::nullopt), "1.3.0");
  auto local = base::async::default_runtime().block_on(pv::check_update(app_, Channel::Local, std::nullopt, true));
  EXPECT_EQ(local ? "" : local.error(), pv::kNoSelfUpdate);
}

}  // namespace

namespace {

TEST_F(Updates, APinIsKeptOnlyForAListedVersionAndABadRequestLetsItGo) {
  serve("/preview/linux/versions.json",
        peers::HttpResponse::json(json{{"versions", {{{"version", "1.2.0"}, {"pub_date", "d"}, {"title", "t"}}}}}));
  const auto pin = [&](std::optional<std::string> version, Channel channel = Channel::Preview) {
    auto r = base::async::default_runtime().block_on(pv::pin_version(app_, channel, version));
    return r ? std::string("null") : "error: " + r.error();
  };
  const auto stored = [&] {
    auto path = app_lib::release_channel::store_path(app_);
    auto store = shell::key_value_stores(app_).open(*path);
    auto v = (*store)->get("preview_version");
    return v ? v->dump() : std::string("none");
  };
  EXPECT_EQ(pin("1.2.0", Channel::Production), "error: " + std::string(pv::kOnlyPreviewPins));
  EXPECT_EQ(pin("1.2.0"), "null");
  EXPECT_EQ(stored(), "\"1.2.0\"");
  const int forgotten = forgotten_.load();
  EXPECT_GE(forgotten, 1);
  EXPECT_EQ(pin("1.1.0"), "error: " + std::string(pv::kCannotInstall));  // a version, but not listed
  EXPECT_EQ(stored(), "none");
  ASSERT_EQ(pin("1.2.0"), "null");
  EXPECT_EQ(pin("1.2"), "error: " + std::string(pv::kCannotInstall));  // not a version
  EXPECT_EQ(stored(), "none");
  ASSERT_EQ(pin("1.2.0"), "null");
  EXPECT_EQ(pin(std::nullopt), "null");
  EXPECT_EQ(stored(), "none");
  EXPECT_GT(forgotten_.load(), forgotten);
}

}  // namespace
