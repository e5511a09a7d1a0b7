#include "app_lib/companion_core/runtime_refresh.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "base/async/runtime.hpp"

#include "app_lib/companion_core/runtime_metadata.hpp"
#include "base/async/test_loop.hpp"
#include "base/fs/file.hpp"
#include "peers/agent_script.hpp"
#include "peers/log_capture.hpp"
#include "peers/scoped_env.hpp"
#include "peers/temp_dir.hpp"
#include "peers/test_server.hpp"

namespace app_lib::companion_core::runtime_refresh {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using runtime_metadata::Metadata;

// A home, a folder of agent scripts, a loop with a fake clock and a store whose frames are kept.
struct Fixture {
  peers::TempDir dir;
  fs::path bin = dir / "bin";
  peers::ScopedEnv home{"HOME", dir.path().string()};
  peers::ScopedEnv no_starter{"KORVEL_STARTER_OPENCODE_BIN", ""};
  peers::ScopedEnv all_programs{"KORVEL_FORCE_BUNDLED_OPENCODE_ONLY", std::nullopt};
  peers::ScopedEnv codex_home{"CODEX_HOME", (dir / "codex-home").string()};
  base::async::TestLoop loop;
  std::shared_ptr<RuntimeStore> store;
  std::vector<json> frames;
  WsSender sender = ws_client::sender::make_ws_sender();

  Fixture() {
    fs::create_directories(bin);
    runtime_detect::ProbeSettings settings;
    settings.clock = &loop.clock();
    store = std::make_shared<RuntimeStore>(settings);
    store->executor = loop.executor();
    store->send = [this](const WsSender&, json frame) -> boost::asio::awaitable<void> {
      frames.push_back(std::move(frame));
      co_return;
    };
    // npm answers no newest version without reaching a registry.
    script("npm", "exit 1");
  }
  fs::path script(const std::string& name, const std::string& body) { return peers::write_agent_script(bin, name, body); }
  std::string search(const std::string& tag = "") const {
    return bin.string() + ":/usr/bin:/bin" + (tag.empty() ? "" : ":/" + tag);
  }
  // Counts the lines of a file the scripts append to.
  std::size_t lines(const std::string& name) const {
    std::ifstream in(dir / name);
    std::size_t n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  }
  std::vector<std::string> log(const std::string& name) const {
    std::ifstream in(dir / name);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  bool pump(const std::function<bool()>& done) { return loop.pump_until(done, 20s); }
  // Waits until every run started has ended.
  bool settle() {
    return pump([&] { return store->runs() == 0; });
  }
  void refresh(const std::string& path, bool force = false, bool auth_only = false,
               std::optional<std::string> target = std::nullopt) {
    refresh_runtimes(store, sender, path, "", force, auth_only, std::move(target));
  }
};

// Writes a codex script that notes each call and, when `gate` is given, waits for that file.
std::string codex_body(const fs::path& dir, const std::string& gate = "") {
  const std::string wait = gate.empty() ? "" : "while [ ! -f " + (dir / gate).string() + " ]; do sleep 0.01; done; ";
  return "case \"$1\" in --version) echo \"$PATH\" >> " + (dir / "versions").string() +
         "; echo 'codex-cli 0.46.0';; login) " + wait + "echo x >> " + (dir / "status").string() + ";; esac";
}

TEST(RuntimeRefresh, PublishesOnlyOnceTheStoreIsPopulated) {
  Fixture f;
  f.loop.run(publish_runtimes(f.store, f.sender));
  EXPECT_TRUE(f.frames.empty());
  f.script("codex", codex_body(f.dir.path()));
  f.script("claude", "exit 1");
  f.script("opencode", "exit 1");
  peers::LogCapture logs;
  f.refresh(f.search());
  ASSERT_TRUE(f.settle());
  // The detection's frame, then the metadata pass's with the cached version.
  ASSERT_EQ(f.frames.size(), 2u);
  EXPECT_EQ(f.frames[0]["type"], "runtime.refreshed");
  const json& first = f.frames[0]["data"];
  EXPECT_EQ(first["default_runtime"], "claude_cli");
  EXPECT_EQ(first["available_runtimes"].size(), 3u);
  EXPECT_EQ(first["available_runtimes"][1]["version"], "");
  EXPECT_EQ(f.frames[1]["data"]["available_runtimes"][1]["version"], "codex-cli 0.46.0");
  EXPECT_EQ(f.frames[1]["data"]["available_models"]["codex_cli"].size(), 8u);
  EXPECT_EQ(f.frames[1]["data"]["available_models"]["claude_cli"].size(), 12u - 2u);
  EXPECT_TRUE(logs.has(base::log::Level::Info, kDetectTarget, "Runtime detection: 3 CLI(s) found"));
  auto cache = runtime_metadata::load_cache();
  EXPECT_EQ(cache.size(), 3u);
  for (const auto& [stamp, entry] : cache) EXPECT_TRUE(entry.model_catalog_checked) << stamp;

  // Everything fresh: a refresh publishes the detection only.
  f.frames.clear();
  f.refresh(f.search());
  ASSERT_TRUE(f.settle());
  EXPECT_EQ(f.frames.size(), 1u);
  EXPECT_EQ(f.lines("versions"), 1u);
}

TEST(RuntimeRefresh, MergesAndQueuesRequests) {
  Fixture f;
  f.script("codex", codex_body(f.dir.path(), "go"));
  f.refresh(f.search("one"), false, true);
  f.refresh(f.search("one"), true, true);   // equal to the current one: dropped, the force kept
  EXPECT_TRUE(f.store->force_metadata.load());
  f.store->force_metadata.store(false);
  f.refresh(f.search("two"), false, false);  // the one asking for metadata
  f.refresh(f.search("three"), false, true);
  f.refresh(f.search("two"), false, false);  // equal to a queued one: dropped
  f.refresh(f.search("four"), false, true);
  EXPECT_EQ(f.store->runs(), 1u);
  std::ofstream(f.dir / "go") << "";
  ASSERT_TRUE(f.settle());
  EXPECT_EQ(f.lines("status"), 4u);  // four detections, one after the other
  EXPECT_EQ(f.frames.size(), 5u);    // four detections and the metadata pass
  // One metadata pass, with the path of the request that asked for it.
  EXPECT_EQ(f.log("versions"), std::vector<std::string>{f.search("two")});
}

TEST(RuntimeRefresh, TargetedAuthOnlyRequests) {
  Fixture f;
  f.script("codex", codex_body(f.dir.path()));
  RuntimeStatus starter;
  starter.type = "opencode_cli";
  starter.runtime_id = "opencode_cli:korvel_starter";
  starter.managed = true;
  f.store->store_detected({starter}, f.store->generation());
  f.refresh(f.search(), false, true, "codex_cli");
  ASSERT_TRUE(f.settle());
  ASSERT_EQ(f.store->snapshot().size(), 2u);
  EXPECT_EQ(f.store->snapshot()[1].runtime_id, "codex_cli");
  EXPECT_EQ(f.lines("versions"), 0u);  // auth only: no metadata pass
  fs::remove(f.bin / "codex");
  f.refresh(f.search(), false, true, "codex_cli");
  ASSERT_TRUE(f.settle());
  ASSERT_EQ(f.store->snapshot().size(), 1u);  // the managed starter stays
  EXPECT_EQ(f.frames.size(), 2u);
  // auth_only with force_metadata: the pass runs anyway.
  f.script("codex", codex_body(f.dir.path()));
  f.refresh(f.search(), true, true, "codex_cli");
  ASSERT_TRUE(f.settle());
  EXPECT_EQ(f.lines("versions"), 1u);
  // An unknown kind with auth_only detects nothing and removes nothing managed.
  f.refresh(f.search(), false, true, "gemini_cli");
  ASSERT_TRUE(f.settle());
  EXPECT_EQ(f.store->snapshot().size(), 2u);
}

TEST(RuntimeRefresh, MetadataPassRunsExactlyOnceMore) {
  Fixture f;
  // Without a home nothing is cached, so every pass probes every record.
  peers::ScopedEnv no_home("HOME", std::nullopt);
  peers::ScopedEnv no_profile("USERPROFILE", std::nullopt);
  f.script("codex", "case \"$1\" in --version) echo x >> " + (f.dir / "versions").string() + "; while [ ! -f " +
                        (f.dir / "go").string() + " ]; do sleep 0.01; done; echo 0.1.0;; esac");
  RuntimeStatus codex;
  codex.type = codex.runtime_id = "codex_cli";
  codex.path = (f.bin / "codex").string();
  f.store->store_detected({codex}, f.store->generation());
  auto pass = f.loop.spawn(metadata_refresh(f.store, f.search()));
  ASSERT_TRUE(f.pump([&] { return f.lines("versions") == 1; }));
  auto second = f.loop.spawn(metadata_refresh(f.store, f.search("other")));
  auto third = f.loop.spawn(metadata_refresh(f.store, f.search("other")));
  EXPECT_TRUE(second.done());
  EXPECT_TRUE(third.done());
  std::ofstream(f.dir / "go") << "";
  ASSERT_TRUE(f.pump([&] { return pass.done(); }));
  EXPECT_EQ(f.lines("versions"), 2u);
  EXPECT_FALSE(f.store->metadata_running.load());
  EXPECT_TRUE(f.frames.empty());  // no link: nothing sent
}

TEST(RuntimeRefresh, ForcedPassesAndFreshEntries) {
  Fixture f;
  f.script("codex", codex_body(f.dir.path()));
  RuntimeStatus codex;
  codex.type = codex.runtime_id = "codex_cli";
  codex.path = (f.bin / "codex").string();
  RuntimeStatus gone = codex;
  gone.type = gone.runtime_id = "claude_cli";
  gone.path = (f.bin / "missing").string();  // no stamp: skipped
  f.store->store_detected({codex, gone}, f.store->generation());
  f.store->set_sender(f.sender);
  f.loop.run(metadata_refresh(f.store, f.search()));
  EXPECT_EQ(f.lines("versions"), 1u);
  EXPECT_EQ(f.frames.size(), 1u);
  f.loop.run(metadata_refresh(f.store, f.search()));
  EXPECT_EQ(f.lines("versions"), 1u);
  EXPECT_EQ(f.frames.size(), 1u);
  f.store->force_metadata.store(true);
  f.loop.run(metadata_refresh(f.store, f.search()));
  EXPECT_EQ(f.lines("versions"), 2u);
  EXPECT_FALSE(f.store->force_metadata.load());
  // A day later the entry is stale again.
  f.loop.clock().advance(std::chrono::seconds(86'400));
  f.loop.run(metadata_refresh(f.store, f.search()));
  EXPECT_EQ(f.lines("versions"), 3u);
  EXPECT_EQ(runtime_metadata::load_cache().size(), 1u);
}

TEST(RuntimeRefresh, ClaudeKeepsItsCachedModelsWhenTheProbeFindsNone) {
  Fixture f;
  const auto claude = f.script("claude", "case \"$1\" in --version) echo '2.1.290 (Claude Code)';; *) exit 1;; esac");
  RuntimeStatus record;
  record.type = record.runtime_id = "claude_cli";
  record.path = claude.string();
  const auto stamp = *runtime_metadata::file_stamp("claude_cli", claude);
  const std::vector<json> models{json{{"id", "claude-x"}}};
  runtime_metadata::save_cache({{stamp, Metadata{1, "old", std::nullopt, models, false}}});
  f.store->store_detected({record}, f.store->generation());
  f.store->set_sender(f.sender);
  f.loop.run(metadata_refresh(f.store, f.search()));  // model_catalog_checked false: stale
  auto cache = runtime_metadata::load_cache();
  ASSERT_EQ(cache.count(stamp), 1u);
  EXPECT_EQ(cache[stamp].models, models);
  EXPECT_EQ(cache[stamp].version, "2.1.290 (Claude Code)");
  EXPECT_TRUE(cache[stamp].model_catalog_checked);
  ASSERT_EQ(f.frames.size(), 1u);
  EXPECT_EQ(f.frames[0]["data"]["available_models"]["claude_cli"], json(models));
  EXPECT_EQ(f.frames[0]["data"]["available_runtimes"][0]["version"], "2.1.290 (Claude Code)");
}

TEST(RuntimeRefresh, GithubProbeHasATotalLimit) {
  Fixture f;
  peers::TestServer github;
  github.set_http_handler([](const peers::HttpRequest&) { return peers::HttpResponse::no_reply(); });
  runtime_detect::ProbeSettings settings;
  settings.clock = &f.loop.clock();
  settings.github_url = github.http_url("/repos/sst/opencode/releases/latest");
  auto store = std::make_shared<RuntimeStore>(settings);
  store->executor = f.loop.executor();
  const auto starter = f.script("starter", "echo 1.2.3; touch " + (f.dir / "printed").string());
  RuntimeStatus record;
  record.type = "opencode_cli";
  record.runtime_id = "opencode_cli:korvel_starter";
  record.path = starter.string();
  record.managed = true;
  store->store_detected({record}, store->generation());
  auto pass = f.loop.spawn(metadata_refresh(store, f.search()));
  // The version probe has ended; only the GitHub request's limit is left.
  ASSERT_TRUE(f.pump([&] { return fs::exists(f.dir / "printed") && f.loop.clock().sleepers() == 1; }));
  f.loop.advance(runtime_versions::kGithubLimit);
  ASSERT_TRUE(f.pump([&] { return pass.done(); }));
  EXPECT_FALSE(store->metadata_running.load());
  const auto cache = runtime_metadata::load_cache();
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.begin()->second.version, "1.2.3");
  EXPECT_EQ(cache.begin()->second.latest_version, std::nullopt);
  EXPECT_TRUE(cache.begin()->second.models.empty());
}

TEST(RuntimeRefresh, PeriodicDelays) {
  Fixture f;
  const auto codex = f.script("codex", "exit 0");
  const auto claude = f.script("claude", "exit 0");
  RuntimeStatus c;
  c.type = c.runtime_id = "codex_cli";
  c.path = codex.string();
  RuntimeStatus a = c;
  a.type = a.runtime_id = "claude_cli";
  a.path = claude.string();
  const std::uint64_t now = 1'000'000;
  EXPECT_EQ(next_refresh_delay({}, now), 60u);
  EXPECT_EQ(next_refresh_delay({c}, now), 60u);  // no entry
  runtime_metadata::Cache cache{{*runtime_metadata::file_stamp("codex_cli", codex), Metadata{now - 86'000, "", {}, {}, true}},
                                {*runtime_metadata::file_stamp("claude_cli", claude), Metadata{now, "", {}, {}, false}}};
  runtime_metadata::save_cache(cache);
  EXPECT_EQ(next_refresh_delay({c}, now), 400u);
  EXPECT_EQ(next_refresh_delay({c, a}, now), 60u);  // Claude without a checked catalogue
  EXPECT_EQ(next_refresh_delay({c}, now + 399), 1u);
  EXPECT_EQ(next_refresh_delay({c}, now + 400), 60u);
  RuntimeStatus missing = c;
  missing.path = (f.bin / "missing").string();
  EXPECT_EQ(next_refresh_delay({missing}, now), 60u);

  // The periodic task: nothing before the first delay, then a request each delay.
  f.script("claude", "exit 1");
  f.script("opencode", "exit 1");
  auto periodic = f.loop.spawn(periodic_refresh(f.store, f.sender, f.search(), ""));
  f.loop.advance(59s);
  EXPECT_TRUE(f.frames.empty());
  f.loop.advance(1s);
  ASSERT_TRUE(f.pump([&] { return !f.frames.empty(); }));
  EXPECT_FALSE(periodic.done());
  ASSERT_TRUE(f.settle());
}

TEST(RuntimeRefresh, OnboardingDetection) {
  Fixture f;
  reset_onboarding_cache();
  f.script("codex", codex_body(f.dir.path()));
  const RuntimePaths paths{f.search(), ""};
  auto call = [&](bool include_user, std::optional<std::string> target) {
    return f.loop.run(onboarding_detect_local_runtimes(f.store, paths, include_user, std::move(target)));
  };
  auto first = call(false, std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(json::parse(*first)["default_runtime"], "codex_cli");
  f.loop.clock().advance(200ms);
  EXPECT_EQ(call(false, std::nullopt), first);
  EXPECT_EQ(f.lines("status"), 1u);  // one detection
  call(true, std::nullopt);          // another include-user value: detected again
  EXPECT_EQ(f.lines("status"), 2u);
  EXPECT_TRUE(runtime_detect::user_runtimes_flag());
  f.loop.clock().advance(600ms);
  call(true, std::nullopt);
  EXPECT_EQ(f.lines("status"), 3u);
  EXPECT_TRUE(f.store->snapshot().empty());  // the whole-list path leaves the store alone
  EXPECT_TRUE(f.frames.empty());
  // Without a resource folder a call the cache cannot serve fails with its text.
  EXPECT_EQ(f.loop.run(onboarding_detect_local_runtimes(f.store, std::unexpected(std::string("resource directory unavailable: x")),
                                                        false, std::nullopt)),
            std::unexpected(std::string("resource directory unavailable: x")));
}

TEST(RuntimeRefresh, OnboardingTargetType) {
  Fixture f;
  reset_onboarding_cache();
  f.script("codex", codex_body(f.dir.path()));
  const RuntimePaths paths{f.search(), ""};
  auto call = [&](std::optional<std::string> target) {
    return f.loop.run(onboarding_detect_local_runtimes(f.store, paths, false, std::move(target)));
  };
  EXPECT_EQ(call("opencode"), std::unexpected(std::string("Unknown runtime type")));
  auto codex = call("codex_cli");
  ASSERT_TRUE(codex);
  const json summary = json::parse(*codex);
  EXPECT_EQ(summary["default_runtime"], "codex_cli");
  EXPECT_EQ(summary["available_runtimes"].size(), 1u);
  EXPECT_EQ(f.store->snapshot().size(), 1u);
  EXPECT_TRUE(f.frames.empty());  // no link yet, and the store is not populated
  f.store->set_sender(f.sender);
  f.store->store_detected(f.store->snapshot(), f.store->generation());
  EXPECT_EQ(call("opencode_cli"), std::string(R"({"available_runtimes":[],"default_runtime":""})"));
  EXPECT_EQ(f.frames.size(), 1u);
  EXPECT_EQ(call("codex_cli").has_value(), true);
  EXPECT_EQ(f.frames.size(), 2u);
  EXPECT_EQ(f.loop.run(onboarding_detect_local_runtimes(f.store, std::unexpected(std::string("resource directory unavailable: x")),
                                                        false, "codex_cli")),
            std::unexpected(std::string("resource directory unavailable: x")));
}

TEST(RuntimeRefresh, ConcurrentRequestsOnTheMultiThreadedRuntime) {
  Fixture f;
  f.script("codex", codex_body(f.dir.path()));
  base::async::Runtime runtime(base::async::Runtime::Options{4, 2, 0});
  auto store = std::make_shared<RuntimeStore>();
  store->executor = runtime.executor();
  std::mutex mutex;
  std::size_t sent = 0;
  store->send = [&](const WsSender&, json frame) -> boost::asio::awaitable<void> {
    std::lock_guard lock(mutex);
    EXPECT_EQ(frame["type"], "runtime.refreshed");
    ++sent;
    co_return;
  };
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i)
        refresh_runtimes(store, f.sender, f.search(std::to_string((t + i) % 3)), "", i % 7 == 0, i % 2 == 0,
                         i % 5 == 0 ? std::optional<std::string>("codex_cli") : std::nullopt);
    });
  }
  for (auto& c : callers) c.join();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while ((store->runs() > 0 || store->metadata_running.load()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(store->runs(), 0u) << "the refresh runs did not finish";
  EXPECT_FALSE(store->metadata_running.load());
  ASSERT_EQ(store->snapshot().size(), 1u);
  EXPECT_EQ(store->snapshot()[0].runtime_id, "codex_cli");
  {
    std::lock_guard lock(mutex);
    EXPECT_GE(sent, 1u);
  }
  // The slot is idle again: the next request starts a run of its own.
  EXPECT_TRUE(store->begin_request(RefreshRequest{"x", "", std::nullopt, false}));
  runtime.shutdown();
}

}  // namespace
}  // namespace app_lib::companion_core::runtime_refresh
