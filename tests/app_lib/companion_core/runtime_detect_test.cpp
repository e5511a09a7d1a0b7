#include "app_lib/companion_core/runtime_detect.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "peers/agent_script.hpp"
#include "peers/temp_dir.hpp"

namespace app_lib::companion_core::runtime_detect {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

TEST(WindowsStyleSearch, EntriesExtensionsAndOrder) {
  peers::TempDir tools, node;
  // Extensions are appended as the list writes them; this host's names are case-sensitive.
  touch(node / "npm.CMD");
  touch(node / "claude.EXE");
  touch(node / "claude.CMD");
  touch(node / "claude");  // a name without extension never matches a file of exactly that name
  touch(node / "node.exe");
  touch(node / "node.exe.COM");
  fs::create_directory(tools / "codex.exe");
  touch(node / "codex.exe");
  touch(node / "tool.exe");
  touch(node / "tool.cmd");
  const std::string list = tools.path().string() + "; \"" + node.path().string() + "\" ;;";
  struct Case {
    const char* name;
    std::optional<std::string_view> pathext;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {"npm", std::nullopt, node / "npm.CMD"},
      {"claude", std::nullopt, node / "claude.EXE"},  // .COM, .EXE, .BAT, .CMD in that order
      {"node.exe", std::nullopt, node / "node.exe"},  // the name as given comes first
      {"codex.exe", std::nullopt, node / "codex.exe"},  // a folder never matches
      {"tool", " .cmd ; ; .exe ", node / "tool.cmd"},
      {"tool", "", std::nullopt},                  // no extensions: a bare name is never found
      {"tool.exe", "", node / "tool.exe"},         // a name with an extension is still tried
      {"missing", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = find_executable_windows_style(c.name, list, c.pathext);
    if (c.expected) EXPECT_EQ(found, c.expected->string()) << c.name;
    else EXPECT_FALSE(found) << c.name;
  }
}

TEST(HostSearch, ColonListAndTheExecuteBit) {
  peers::TempDir a, b;
  touch(a / "claude");  // not executable
  peers::write_agent_script(b.path(), "claude", "exit 0");
  const std::string list = a.path().string() + "::" + b.path().string();
  EXPECT_EQ(find_executable_on_path("claude", list), (b / "claude").string());
  EXPECT_FALSE(find_executable_on_path("claude.exe", list));
  EXPECT_FALSE(find_executable_on_path("claude", a.path().string()));
}

TEST(Starter, OverrideVariableAndTheProgramsOwnFolder) {
  const fs::path exe = "/opt/korvel/korvel-desktop";
  EXPECT_EQ(starter_opencode_path("/x/opencode", "/env/opencode", exe), "/x/opencode");
  EXPECT_EQ(starter_opencode_path("", "/env/opencode", exe), "/env/opencode");
  EXPECT_EQ(starter_opencode_path(std::nullopt, "", exe), "");
  EXPECT_EQ(starter_opencode_path(std::nullopt, std::nullopt, exe),
            "/opt/korvel/resources/opencode-x86_64/bin/opencode");
  EXPECT_FALSE(starter_opencode_path(std::nullopt, std::nullopt, std::nullopt));
  EXPECT_TRUE(starter_opencode_path(std::nullopt).has_value());

  for (auto [value, expected] : {std::pair<const char*, bool>{"true", true}, {"TRUE", true}, {"1", true},
                                 {"True", false}, {"yes", false}, {"", false}})
    EXPECT_EQ(starter_only(std::string_view(value)), expected) << value;
  EXPECT_FALSE(starter_only(std::nullopt));
}

}  // namespace
}  // namespace app_lib::companion_core::runtime_detect
