// The built program run with `--korvel-prepare-models`: each test links the program into a folder
// of its own beside a prepared "resources" folder (the program finds its resources beside its
// own executable) and reads what it prints.
#include "peers/build_paths.hpp"
#include <gtest/gtest.h>

#include "app_lib/model_preparation/scenario.hpp"
#include "peers/child_process.hpp"
#include "peers/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using asset_fixture::read_all;
using asset_fixture::tree;
using Lines = std::vector<std::string>;

struct Result {
  int code = -1;
  Lines lines;
  std::string errors;
};

Lines split_lines(const std::string& text) {
  Lines out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();  // a last line without its line feed shows up
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (!text.empty() && text.back() != '\n') out.back() += "<no line feed>";
  return out;
}

// Progress lines before the last one of the same file depend on timing; the last one does not.
Lines without_intermediate_progress(const Lines& lines) {
  Lines out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const bool progress = lines[i].starts_with(R"({"downloaded":)");
    const bool next_progress = i + 1 < lines.size() && lines[i + 1].starts_with(R"({"downloaded":)");
    if (progress && next_progress) continue;
    out.push_back(lines[i]);
  }
  return out;
}

class PreparationBinary : public testing::Test {
 protected:
  PreparationBinary() {
    fs::create_directories(dir_ / "app");
    std::error_code ec;
    fs::create_hard_link(KORVEL_BINARY, program_, ec);
    if (ec) fs::copy_file(KORVEL_BINARY, program_);
  }

  Result launch(std::vector<std::string> args) {
    std::vector<std::string> argv{program_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    peers::ChildProcess child({.argv = argv,
                               .env = {{"XDG_CONFIG_HOME", (dir_ / "config").string()},
                                       {"XDG_DATA_HOME", (dir_ / "data").string()},
                                       {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
                                       {"LANGUAGE", "en_GB"}},
                               .cwd = dir_.path()});
    Result r;
    const std::string out = child.read_stdout_to_end(std::chrono::seconds(60));
    r.errors = child.read_stderr_to_end(std::chrono::seconds(60));
    r.code = child.wait(std::chrono::seconds(60));
    r.lines = split_lines(out);
    return r;
  }
  fs::path data() const { return dir_ / "config/ai.korvel.desktop"; }

  peers::TempDir dir_{"korvel-prepare"};
  fs::path program_ = dir_ / "app/korvel-desktop";
};

TEST_F(PreparationBinary, PreparesThenFindsNothingToDo) {
  scenario::Scenario scenario(dir_ / "app/resources");
  auto first = launch({"--korvel-prepare-models"});
  EXPECT_EQ(first.code, 0) << first.errors;
  EXPECT_EQ(without_intermediate_progress(first.lines),
            (Lines{std::string(scenario::kCheckingLine), std::string(scenario::kEnglishLine),
                   std::string(scenario::kEveDoneLine)}));
  EXPECT_EQ(first.errors, "");
  EXPECT_EQ(read_all(scenario.model_set_dir(data()) / ".complete"),
            app_lib::shared::model_assets::manifest_fingerprint(scenario.model_set()));
  EXPECT_EQ(read_all(data() / "voice-assets/pocket/en/voices/eve.safetensors"), scenario::kEve);

  auto second = launch({"--korvel-model-source=" + (dir_ / "old").string(), "--korvel-prepare-models"});
  EXPECT_EQ(second.code, 0) << second.errors;
  EXPECT_EQ(second.lines, Lines{std::string(scenario::kCheckingLine)});
  EXPECT_EQ(scenario.requests(), 1u);
}

TEST_F(PreparationBinary, ADamagedDownloadIsRefusedAndNotInstalled) {
  scenario::Scenario scenario(dir_ / "app/resources");
  scenario.replace(scenario.eve(), std::string(1500, 'x'));
  auto r = launch({"--korvel-prepare-models"});
  EXPECT_EQ(r.code, 1);
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines.back(), R"({"kind":"error","message":"A model file failed its checksum or size check"})");
  // Standard error ends with the failure's text, after the error the voice's preparation logged.
  EXPECT_TRUE(r.errors.ends_with("] [error] [pocket] pocket voice en: preparation failed: A model file failed its "
                                 "checksum or size check\nA model file failed its checksum or size check\n"))
      << r.errors;
  EXPECT_EQ(tree(data() / "voice-assets/pocket/en"), (Lines{".model-lock", "bundle.json"}));
}

TEST_F(PreparationBinary, BadArgumentsAndMissingResourcesEndWithOne) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--korvel-prepare-models", "--korvel-prepare-models"}, "Invalid model setup argument"},
      {{"--korvel-prepare-models", "--korvel-model-source=relative"}, "The previous model folder must be an absolute path"},
      // No "resources" folder beside this copy of the program.
      {{"--korvel-prepare-models"}, "The installed voice resources are unavailable"},
  };
  for (const auto& [args, message] : cases) {
    auto r = launch(args);
    EXPECT_EQ(r.code, 1) << message;
    EXPECT_EQ(r.lines, Lines{R"({"kind":"error","message":")" + message + R"("})"});
    EXPECT_EQ(r.errors, message + "\n");
  }
  EXPECT_FALSE(fs::exists(dir_ / "config"));
}

}  // namespace
