// The channel's start-up script and restore, and the switch through the web UI's commands.
#include <gtest/gtest.h>

#include "app_lib/lib/commands/command_test_app.hpp"
#include "app_lib/release_channel/channel_switch.hpp"
#include "app_lib/release_channel/restore.hpp"
#include "base/fs/atomic_write.hpp"
#include "base/fs/file.hpp"
#include "peers/log_capture.hpp"
#include "peers/scoped_env.hpp"
#include "peers/temp_dir.hpp"
#include "shell/key_value_store.hpp"

namespace {

namespace rc = app_lib::release_channel;
using nlohmann::json;

std::string error_of(const std::expected<void, std::string>& r) { return r ? "(success)" : r.error(); }

constexpr std::string_view kGuard =
    R"(if(["korvel://localhost","http://korvel.localhost","https://korvel.localhost"].indexOf(window.location.origin)!==-1){)";

class ReleaseChannel : public testing::Test {
 protected:
  void SetUp() override { rc::restore::reset_cache_for_tests(); }
  void TearDown() override { rc::restore::reset_cache_for_tests(); }

  std::filesystem::path app_dir() const { return dir_ / "config" / "example.test.desktop"; }
  std::filesystem::path storage_dir() const { return app_dir() / "channel-storage"; }
  void write(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    ASSERT_TRUE(base::fs::write_file_atomically(path, text));
  }
  std::string read(const std::filesystem::path& path) {
    auto text = base::fs::read_file(path, 1 << 20);
    return text ? *text : "(missing)";
  }

  peers::TempDir dir_;
  peers::ScopedEnv config_{"XDG_CONFIG_HOME", (dir_ / "config").string()};
  peers::ScopedEnv data_{"XDG_DATA_HOME", (dir_ / "data").string()};
  peers::ScopedEnv origin_{"KORVEL_SERVICE_ORIGIN", "https://service.example"};
  shell::App app_ = command_test::make_app();
};

TEST_F(ReleaseChannel, StartUpScriptOfAProductionProcessWithoutRestore) {
  EXPECT_EQ(rc::channel_init_script(app_),
            std::string(kGuard) +
                R"(window.__KORVEL_CHANNEL__=Object.freeze({"apiOrigin":"https://service.example","channel":"production","debug":false,"restore":null});})");
}

TEST_F(ReleaseChannel, RestoreScriptText) {
  rc::restore::PendingRestore p{"m-1", "launch-1", {{"b", "x\"y"}, {"a", "1"}}};
  EXPECT_EQ(rc::restore::restore_script(p),
            R"((function(){try{var s=window.localStorage,k="korvel.release-channel-restore",id="m-1";)"
            R"(if((s.getItem(k)||"").split(" ")[0]===id)return;var e={"a":"1","b":"x\"y"};s.clear();)"
            R"(Object.keys(e).forEach(function(n){s.setItem(n,e[n]);});s.setItem(k,id+" "+"launch-1");}catch(_){}})();)");
}

TEST_F(ReleaseChannel, PendingRestoreGoesIntoEveryWindowUntilReportedFinished) {
  write(storage_dir() / "restore.json", R"( {"channel":"production","id":"abc-1"} )");
  write(storage_dir() / "production.json", R"({"k":"v"})");
  const std::string launch = rc::restore::launch_id();
  ASSERT_EQ(launch.size(), 36u);
  const std::string global =
      R"(window.__KORVEL_CHANNEL__=Object.freeze({"apiOrigin":"https://service.example","channel":"production","debug":false,"restore":{"id":"abc-1","launch":")" +
      launch + R"("}});)";
  const std::string script = rc::channel_init_script(app_);
  EXPECT_EQ(script, std::string(kGuard) + global +
                        rc::restore::restore_script({"abc-1", launch, {{"k", "v"}}}) + "}");
  // A second window of the process gets the same restore, even once the files changed.
  write(storage_dir() / "production.json", R"({"other":"1"})");
  EXPECT_EQ(rc::channel_init_script(app_), script);

  peers::LogCapture logs;
  EXPECT_EQ(command_test::text(command_test::call(app_, "release_channel_restored")), "null");
  EXPECT_FALSE(std::filesystem::exists(storage_dir() / "restore.json"));
  EXPECT_TRUE(std::filesystem::exists(storage_dir() / "production.json"));
  EXPECT_NE(rc::channel_init_script(app_).find(R"("restore":null)"), std::string::npos);
  // Reported again, with nothing left to end: still null, nothing logged.
  EXPECT_EQ(command_test::text(command_test::call(app_, "release_channel_restored")), "null");
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(ReleaseChannel, WhichMarkersAndSnapshotsRestore) {
  struct Case {
    const char* name;
    std::string marker;
    std::optional<std::string> snapshot;  // production.json, none: no file
    std::optional<std::map<std::string, std::string>> data;  // none: no restore
  };
  const std::string id65(65, 'a');
  const std::vector<Case> cases = {
      {"valid", R"({"channel":"production","id":"A-9"})", R"( {"a":"1"} )", {{{"a", "1"}}}},
      {"no snapshot: cleared", R"({"channel":"production","id":"A-9"})", std::nullopt, {{}}},
      {"other channel", R"({"channel":"preview","id":"A-9"})", R"({"a":"1"})", std::nullopt},
      {"unknown channel", R"({"channel":"PRODUCTION","id":"A-9"})", std::nullopt, std::nullopt},
      {"underscore in id", R"({"channel":"production","id":"a_b"})", std::nullopt, std::nullopt},
      {"65-character id", R"({"channel":"production","id":")" + id65 + "\"}", std::nullopt, std::nullopt},
      {"64-character id", R"({"channel":"production","id":")" + id65.substr(1) + "\"}", std::nullopt, {{}}},
      {"empty id", R"({"channel":"production","id":""})", std::nullopt, std::nullopt},
      {"repeated field", R"({"channel":"production","id":"a","id":"b"})", std::nullopt, std::nullopt},
      {"missing id", R"({"channel":"production"})", std::nullopt, std::nullopt},
      {"text after the object", R"({"channel":"production","id":"a"}x)", std::nullopt, std::nullopt},
      {"not json", "channel=production", std::nullopt, std::nullopt},
      {"snapshot with a number", R"({"channel":"production","id":"a"})", R"({"a":1})", std::nullopt},
      {"snapshot not an object", R"({"channel":"production","id":"a"})", R"(["a"])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rc::restore::reset_cache_for_tests();
    std::filesystem::remove_all(storage_dir());
    write(storage_dir() / "restore.json", c.marker);
    if (c.snapshot) write(storage_dir() / "production.json", *c.snapshot);
    auto pending = rc::restore::pending_restore(app_, rc::Channel::Production);
    ASSERT_EQ(pending.has_value(), c.data.has_value());
    if (pending) {
      EXPECT_EQ(pending->data, *c.data);
    }
    EXPECT_TRUE(std::filesystem::exists(storage_dir() / "restore.json"));  // never removed by reading
  }
}

TEST_F(ReleaseChannel, LoadingTheChannel) {
  write(app_dir() / "release-channel.json", R"({"channel":"preview","preview_version":"1.2.3"})");
  EXPECT_EQ(rc::load_channel(command_test::make_app()), rc::Channel::Preview);
  for (const char* stored : {R"({"channel":"PREVIEW"})", R"({"channel":"local"})", R"({"channel":1})", "{}"}) {
    write(app_dir() / "release-channel.json", stored);
    EXPECT_EQ(rc::load_channel(command_test::make_app()), rc::Channel::Production) << stored;
  }
  {
    write(app_dir() / "release-channel.json", "not json");
    peers::LogCapture logs;
    EXPECT_EQ(rc::load_channel(command_test::make_app()), rc::Channel::Production);
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_TRUE(logs.records()[0].message.starts_with("release channel: store unavailable, using production: "));
  }
  // A development build is local whatever the store says.
  write(app_dir() / "release-channel.json", R"({"channel":"preview"})");
  shell::Context dev = command_test::test_context();
  dev.config.identifier += ".local-dev";
  EXPECT_EQ(rc::load_channel(shell::App(dev)), rc::Channel::Local);
}

TEST_F(ReleaseChannel, SwitchSavesStorageLeavesMarkerRewritesStoreClosesWindowsAndRestarts) {
  write(app_dir() / "release-channel.json", R"({"channel":"production","preview_version":"1.2.3","other":true})");
  peers::LogCapture logs;
  json args = {{"channel", "preview"}, {"storage", {{"b", "2"}, {"a", "1"}}}};
  EXPECT_EQ(command_test::text(command_test::call(app_, "release_channel_switch", args, "setup")), "null");

  EXPECT_EQ(read(storage_dir() / "production.json"), R"({"a":"1","b":"2"})");
  auto marker = rc::restore::read_marker(read(storage_dir() / "restore.json"));
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->channel, rc::Channel::Preview);
  EXPECT_EQ(marker->id.size(), 36u);
  EXPECT_EQ(read(storage_dir() / "restore.json"), R"({"channel":"preview","id":")" + marker->id + "\"}");
  EXPECT_EQ(json::parse(read(app_dir() / "release-channel.json")), json::parse(R"({"channel":"preview","other":true})"));

  EXPECT_EQ(app_.window_labels(), std::vector<std::string>{"setup"});
  EXPECT_TRUE(app_.restart_requested());
  bool logged = false;
  for (const auto& r : logs.records())
    logged |= r.message == "release channel: switching production -> preview, restarting";
  EXPECT_TRUE(logged);
}

TEST_F(ReleaseChannel, SwitchesThatThisBuildCannotMake) {
  struct Case {
    rc::Channel current, target;
  };
  for (Case c : {Case{rc::Channel::Production, rc::Channel::Production}, Case{rc::Channel::Preview, rc::Channel::Preview},
                 Case{rc::Channel::Production, rc::Channel::Local}, Case{rc::Channel::Local, rc::Channel::Preview},
                 Case{rc::Channel::Local, rc::Channel::Production}}) {
    auto r = rc::channel_switch::switch_from(app_, "main", c.current, c.target, {{"a", "1"}});
    EXPECT_EQ(error_of(r), rc::channel_switch::kCannotSwitch);
  }
  EXPECT_EQ(command_test::text(command_test::call(app_, "release_channel_switch",
                                                  json{{"channel", "production"}, {"storage", json::object()}})),
            std::string("error: ") + std::string(rc::channel_switch::kCannotSwitch));
  EXPECT_FALSE(std::filesystem::exists(app_dir()));
  EXPECT_EQ(app_.window_labels().size(), 4u);
  EXPECT_FALSE(app_.restart_requested());
}

TEST_F(ReleaseChannel, ArgumentsThatDoNotReadChangeNothing) {
  for (const json& args : {json{{"channel", "PREVIEW"}, {"storage", json::object()}},
                           json{{"channel", "preview"}, {"storage", {{"a", 1}}}}}) {
    auto answer = command_test::text(command_test::call(app_, "release_channel_switch", args));
    EXPECT_TRUE(answer.starts_with("error: invalid args `")) << answer;
  }
  EXPECT_FALSE(std::filesystem::exists(app_dir()));
}

TEST_F(ReleaseChannel, AFailedStoreSavePutsTheStoreBackInMemory) {
  write(app_dir() / "release-channel.json", R"({"channel":"production","preview_version":"1.2.3"})");
  app_.manage(std::make_shared<shell::KeyValueStores>(
      [](const std::filesystem::path&, std::string_view) -> std::expected<void, std::string> {
        return std::unexpected(std::string("No space left on device"));
      }));
  auto r = rc::channel_switch::switch_from(app_, "main", rc::Channel::Production, rc::Channel::Preview, {{"a", "1"}});
  EXPECT_EQ(error_of(r), "Could not keep the new channel: No space left on device");

  auto store = shell::key_value_stores(app_).open(app_dir() / "release-channel.json");
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->get("channel"), json("production"));
  EXPECT_EQ((*store)->get("preview_version"), json("1.2.3"));
  // The files of the switch stay; the marker names the other channel, so this process ignores it.
  EXPECT_EQ(read(storage_dir() / "production.json"), R"({"a":"1"})");
  EXPECT_FALSE(rc::restore::pending_restore(app_, rc::Channel::Production));
  EXPECT_EQ(app_.window_labels().size(), 4u);
  EXPECT_FALSE(app_.restart_requested());
}

TEST_F(ReleaseChannel, SnapshotWriteFailureLeavesEverythingAsItWas) {
  // The snapshot's place is taken by a folder, so the atomic rename fails.
  std::filesystem::create_directories(storage_dir() / "production.json" / "x");
  auto r = rc::channel_switch::save_channel_data(storage_dir(), rc::Channel::Production, rc::Channel::Preview,
                                                 {{"a", "1"}}, "m");
  EXPECT_TRUE(error_of(r).starts_with("Could not save this channel's data: ")) << error_of(r);
  EXPECT_FALSE(std::filesystem::exists(storage_dir() / "restore.json"));
}

}  // namespace
