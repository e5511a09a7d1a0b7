#include "app_lib/debug_log.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <gtest/gtest.h>

#include "peers/temp_dir.hpp"

namespace app_lib::debug_log {
namespace {

using base::log::Level;
using base::log::Record;

constexpr LocalTime kTime{2025, 3, 14, 9, 41, 7, 512};

struct Captured {
  std::vector<std::string> stderr_lines;
  std::vector<std::pair<std::string, std::string>> events;  // event name, payload text
};

LoggerOptions capture_options(Captured& c) {
  return LoggerOptions{
      .clock = [] { return kTime; },
      .stderr_writer = [&c](std::string_view line) { c.stderr_lines.emplace_back(line); },
  };
}

Emitter capture_emitter(Captured& c) {
  return [&c](std::string_view event, const nlohmann::ordered_json& payload) {
    c.events.emplace_back(std::string(event), payload.dump());
  };
}

TEST(DebugLogTargets, AdmissionTable) {
  struct Case {
    std::string_view target;
    bool admitted;
  };
  const Case cases[] = {
      {"app_lib::companion_core", true},
      {"app_lib::companion_core::cli_runner::codex_transport", true},
      {"companion_core", true},
      {"companion_core_extra::x", true},
      {"app_lib::debug_log", true},
      {"app_lib::native_glass::blur", true},
      {"app_lib::windows_jump_list", true},
      {"app_lib::windows_", true},
      {"app_lib::windows", false},
      {"app_lib::window_restore", false},
      {"app_lib::hotkeys_windows", true},
      {"app_lib::hotkeys", false},
      {"app_lib::auth_token", true},
      {"app_lib::audio_playback", true},
      {"app_lib::mic_capture", true},
      {"app_lib::whisper_stt::live", true},
      {"app_lib::whisper_worker", true},
      {"app_lib::voice_assets", true},
      {"app_lib::app_language", false},
      {"app_lib::release_channel", false},
      {"App_lib::companion_core", false},
      {"shell::events", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(target_admitted(Level::Info, c.target), c.admitted) << c.target;
    EXPECT_EQ(target_admitted(Level::Trace, c.target), c.admitted) << c.target;
  }
}

TEST(DebugLogTargets, ModuleIsLastSegment) {
  EXPECT_EQ(module_of("app_lib::whisper_stt::live"), "live");
  EXPECT_EQ(module_of("app_lib::companion_core::cli_runner"), "cli_runner");
  EXPECT_EQ(module_of("companion_core"), "companion_core");
  EXPECT_EQ(module_of(""), "");
}

TEST(DebugLogFormat, Times) {
  EXPECT_EQ(format_time_of_day(kTime), "09:41:07.512");
  EXPECT_EQ(format_time_of_day(LocalTime{2025, 1, 1, 23, 5, 9, 7}), "23:05:09.007");
  EXPECT_EQ(format_date_time(kTime), "2025-03-14 09:41:07.512");
  EXPECT_EQ(format_date_time(LocalTime{987, 1, 2, 0, 0, 0, 0}), "0987-01-02 00:00:00.000");
}

TEST(DebugLogEntryJson, KeyOrderAndOptionalMetadata) {
  DebugLogEntry entry{7, "09:41:07.512", "warn", "cli_runner", "said \"hi\"\n", std::nullopt};
  EXPECT_EQ(to_json(entry).dump(),
            R"({"id":7,"timestamp":"09:41:07.512","level":"warn","module":"cli_runner",)"
            R"("message":"said \"hi\"\n"})");
  entry.metadata = nlohmann::ordered_json{{"z", 1}, {"a", 2}};
  EXPECT_EQ(to_json(entry).dump(),
            R"({"id":7,"timestamp":"09:41:07.512","level":"warn","module":"cli_runner",)"
            R"("message":"said \"hi\"\n","metadata":{"z":1,"a":2}})");
}

TEST(DebugLogLogger, WritesStderrLineEmitsAndKeeps) {
  Captured c;
  Logger logger(capture_options(c));
  ASSERT_TRUE(logger.set_emitter_once(capture_emitter(c)));
  EXPECT_FALSE(logger.set_emitter_once([](std::string_view, const nlohmann::ordered_json&) {}));

  logger.log_entry(Record{Level::Info, "app_lib::companion_core::cli_runner", "turn started"});
  logger.log_entry(Record{Level::Error, "companion_core", "boom"});
  logger.log_entry(Record{Level::Warn, "app_lib::whisper_stt::live", "w"});
  logger.log_entry(Record{Level::Debug, "", "ignored: no admitted target"});
  logger.log_entry(Record{Level::Info, "app_lib::app_language", "dropped"});
  logger.log_entry(Record{Level::Trace, "app_lib::debug_log", "above the maximum level"});
  logger.log_entry(Record{Level::Debug, "app_lib::debug_log", "d"});

  EXPECT_EQ(c.stderr_lines, (std::vector<std::string>{
                                "[09:41:07.512] [info] [cli_runner] turn started\n",
                                "[09:41:07.512] [error] [companion_core] boom\n",
                                "[09:41:07.512] [warn] [live] w\n",
                                "[09:41:07.512] [debug] [debug_log] d\n",
                            }));
  ASSERT_EQ(c.events.size(), 4u);
  for (const auto& [name, payload] : c.events) EXPECT_EQ(name, "debug-log");
  EXPECT_EQ(c.events[0].second,
            R"({"id":0,"timestamp":"09:41:07.512","level":"info","module":"cli_runner",)"
            R"("message":"turn started"})");
  EXPECT_EQ(c.events[3].second,
            R"({"id":3,"timestamp":"09:41:07.512","level":"debug","module":"debug_log",)"
            R"("message":"d"})");

  auto entries = logger.entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[1], (DebugLogEntry{1, "09:41:07.512", "error", "companion_core", "boom", {}}));
  EXPECT_EQ(entries[2].module, "live");
}

TEST(DebugLogLogger, WarningsOfOtherTargetsReachStandardErrorOnlyAndSecretsAreRedacted) {
  Captured c;
  Logger logger(capture_options(c));
  ASSERT_TRUE(logger.set_emitter_once(capture_emitter(c)));
  logger.log_entry(Record{Level::Warn, "app_lib::app_language", "no language"});
  logger.log_entry(Record{Level::Error, "platform::desktop", "gone"});
  logger.log_entry(Record{Level::Info, "platform::desktop", "dropped"});
  logger.log_entry(Record{Level::Warn, "app_lib::companion_core", "connect ws://h/?token=abc failed: Bearer xyz"});
  EXPECT_EQ(c.stderr_lines, (std::vector<std::string>{
                                "[09:41:07.512] [warn] [app_language] no language\n",
                                "[09:41:07.512] [error] [desktop] gone\n",
                                "[09:41:07.512] [warn] [companion_core] connect ws://h/?token=[redacted] failed: Bearer [redacted]\n",
                            }));
  ASSERT_EQ(c.events.size(), 1u);
  ASSERT_EQ(logger.entries().size(), 1u);
  EXPECT_EQ(logger.entries()[0].message, "connect ws://h/?token=[redacted] failed: Bearer [redacted]");
}

TEST(DebugLogLogger, WithoutEmitterOrWithFailingEmitterStillKeeps) {
  Captured c;
  Logger quiet(capture_options(c));
  quiet.log_entry(Record{Level::Info, "app_lib::mic_capture", "a"});
  EXPECT_EQ(quiet.entries().size(), 1u);
  EXPECT_EQ(c.stderr_lines.size(), 1u);

  Logger failing(capture_options(c));
  failing.set_emitter_once(
      [](std::string_view, const nlohmann::ordered_json&) { throw std::runtime_error("no window"); });
  failing.log_entry(Record{Level::Info, "app_lib::mic_capture", "b"});
  ASSERT_EQ(failing.entries().size(), 1u);
  EXPECT_EQ(failing.entries()[0].message, "b");
}

TEST(DebugLogLogger, RingKeepsNewest2000) {
  Captured c;
  Logger logger(LoggerOptions{.clock = [] { return kTime; }, .stderr_writer = [](std::string_view) {}});
  for (int i = 0; i < 2000; ++i) {
    logger.log_entry(Record{Level::Info, "app_lib::voice_assets", std::to_string(i)});
  }
  auto full = logger.entries();
  ASSERT_EQ(full.size(), 2000u);
  EXPECT_EQ(full.front().id, 0u);
  EXPECT_EQ(full.back().id, 1999u);

  logger.log_entry(Record{Level::Info, "app_lib::voice_assets", "2000"});
  auto after = logger.entries();
  ASSERT_EQ(after.size(), 2000u);
  EXPECT_EQ(after.front().id, 1u);
  EXPECT_EQ(after.front().message, "1");
  EXPECT_EQ(after.back().id, 2000u);
  for (std::size_t i = 0; i < after.size(); ++i) ASSERT_EQ(after[i].id, i + 1);

  for (int i = 0; i < 2500; ++i) logger.log_entry(Record{Level::Info, "app_lib::voice_assets", "x"});
  auto wrapped = logger.entries();
  ASSERT_EQ(wrapped.size(), 2000u);
  EXPECT_EQ(wrapped.front().id, 2501u);
  EXPECT_EQ(wrapped.back().id, 4500u);
}

TEST(DebugLogLogger, ConcurrentIdsStayUnique) {
  Logger logger(LoggerOptions{.clock = [] { return kTime; }, .stderr_writer = [](std::string_view) {}});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&logger] {
      for (int i = 0; i < 300; ++i) logger.log_entry(Record{Level::Info, "app_lib::auth_token", "m"});
    });
  }
  for (auto& th : threads) th.join();
  auto entries = logger.entries();
  ASSERT_EQ(entries.size(), 1200u);
  std::set<std::uint64_t> ids;
  for (const auto& e : entries) ids.insert(e.id);
  EXPECT_EQ(ids.size(), 1200u);
  EXPECT_EQ(*ids.rbegin(), 1199u);
}

// Counts how often it is formatted, to show that records of other targets are not formatted.
struct Counted {
  int* count;
};

}  // namespace
}  // namespace app_lib::debug_log

template <>
struct fmt::formatter<app_lib::debug_log::Counted> : fmt::formatter<std::string_view> {
  auto format(const app_lib::debug_log::Counted& c, format_context& ctx) const {
    ++*c.count;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace app_lib::debug_log {
namespace {

// The process-wide installation; one test, because the installed logger stays for the process.
TEST(DebugLogInstall, ProductionInstallsNothingThenPreviewInstallsOnce) {
  forget_installed_logger();  // what an earlier test of this process installed
  Captured c;
  install_logger(true, capture_emitter(c), capture_options(c));
  EXPECT_FALSE(base::log::has_sink());
  base::log::error("app_lib::companion_core", "lost");
  EXPECT_TRUE(get_debug_logs().empty());
  EXPECT_EQ(get_debug_logs_json().dump(), "[]");
  EXPECT_TRUE(c.events.empty());

  install_logger(false, capture_emitter(c), capture_options(c));
  EXPECT_TRUE(base::log::has_sink());
  EXPECT_EQ(base::log::max_level(), Level::Debug);

  int formatted = 0;
  base::log::info("app_lib::companion_core::cli_runner", "hello {}", 42);
  base::log::info("app_lib::app_language", "{}", Counted{&formatted});
  base::log::trace("app_lib::companion_core", "{}", Counted{&formatted});
  EXPECT_EQ(formatted, 0);
  base::log::debug("app_lib::debug_log", "{}", Counted{&formatted});
  EXPECT_EQ(formatted, 1);

  // A second installation keeps the ring, the emitter and the sink.
  Captured other;
  install_logger(false, capture_emitter(other), capture_options(other));
  base::log::warn("companion_core", "third");

  EXPECT_EQ(get_debug_logs_json().dump(),
            R"([{"id":0,"timestamp":"09:41:07.512","level":"info","module":"cli_runner","message":"hello 42"},)"
            R"({"id":1,"timestamp":"09:41:07.512","level":"debug","module":"debug_log","message":"counted"},)"
            R"({"id":2,"timestamp":"09:41:07.512","level":"warn","module":"companion_core","message":"third"}])");
  EXPECT_EQ(c.events.size(), 3u);
  EXPECT_TRUE(other.events.empty());
  EXPECT_TRUE(other.stderr_lines.empty());
  EXPECT_EQ(c.stderr_lines.back(), "[09:41:07.512] [warn] [companion_core] third\n");
  EXPECT_EQ(get_debug_logs().size(), 3u);  // reading keeps the entries
  forget_installed_logger();  // its sink writes to this test's captures
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(DebugLogChannelFile, LineFormat) {
  EXPECT_EQ(format_channel_line(kTime, "voice", "segment 3 done"),
            "2025-03-14 09:41:07.512 [voice] segment 3 done\n");
  EXPECT_EQ(format_channel_line(kTime, "webview", "a\r\nb\n"),
            "2025-03-14 09:41:07.512 [webview] a\r\nb\n\n");
}

TEST(DebugLogChannelFile, ChannelsShareOneFileInLogsFolder) {
  peers::TempDir tmp;
  auto local = tmp.path() / "local" / "com.korvel.app";
  ChannelLogFile file{local, "Korvel", [] { return kTime; }};
  ASSERT_EQ(file.path(), local / "logs" / "Korvel.log");

  append(file, "voice", "first");
  append(file, "webview", "second\nline");
  append(file, "extension-setup", "");
  EXPECT_EQ(read_file(local / "logs" / "Korvel.log"),
            "2025-03-14 09:41:07.512 [voice] first\n"
            "2025-03-14 09:41:07.512 [webview] second\nline\n"
            "2025-03-14 09:41:07.512 [extension-setup] \n");

  struct stat st{};
  ASSERT_EQ(::stat((local / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((local / "logs" / "Korvel.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DebugLogChannelFile, RecreatesDeletedFolderAndDefaultsProductName) {
  peers::TempDir tmp;
  ChannelLogFile file{tmp.path() / "app", "", [] { return kTime; }};
  append(file, "voice", "one");
  std::filesystem::remove_all(tmp.path() / "app");
  append(file, "voice", "two");
  EXPECT_EQ(read_file(tmp.path() / "app" / "logs" / "Korvel.log"),
            "2025-03-14 09:41:07.512 [voice] two\n");

  ChannelLogFile named{tmp.path() / "app", "Korvel Preview", [] { return kTime; }};
  append(named, "voice", "p");
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "app" / "logs" / "Korvel Preview.log"));
}

TEST(DebugLogChannelFile, FailuresDropTheLine) {
  peers::TempDir tmp;
  append(ChannelLogFile{std::nullopt, "Korvel", {}}, "voice", "nowhere");

  // The local data folder is a file: the logs folder cannot be made.
  std::ofstream(tmp.path() / "blocker") << "x";
  append(ChannelLogFile{tmp.path() / "blocker", "Korvel", {}}, "voice", "lost");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "blocker" / "logs"));

  // The log file is a folder: opening fails.
  std::filesystem::create_directories(tmp.path() / "app" / "logs" / "Korvel.log");
  append(ChannelLogFile{tmp.path() / "app", "Korvel", {}}, "voice", "lost");
  EXPECT_TRUE(std::filesystem::is_directory(tmp.path() / "app" / "logs" / "Korvel.log"));
}

}  // namespace
}  // namespace app_lib::debug_log
