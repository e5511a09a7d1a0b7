// The installed application a name chooses, and the candidates a refusal lists.
#include "app_lib/lib/app_candidates.hpp"

#include <gtest/gtest.h>

namespace {

using app_lib::lib::AppRecord;
using app_lib::lib::choose_app_by_name;

std::string outcome(const std::vector<AppRecord>& apps, std::string_view query) {
  auto chosen = choose_app_by_name(apps, query, [&](std::size_t i) { return apps[i].is_running; });
  return chosen ? "chose " + std::to_string(*chosen) : chosen.error();
}

TEST(AppByName, OneMatchOnePackageOrTheCandidates) {
  const AppRecord notepad_a{"Notepad", "notepad.desktop", "/usr/share/applications/a/notepad.desktop", false};
  const AppRecord notepad_b{"Notepad", "notepad.desktop", "/usr/share/applications/b/notepad.desktop", true};
  const AppRecord term_a{"Terminal", "xterm.desktop", "xterm.desktop", false};
  const AppRecord term_b{"Terminal", "kitty.desktop", "", false};
  struct Case {
    const char* what;
    std::vector<AppRecord> apps;
    std::string query;
    std::string outcome;
  } cases[] = {
      {"by name, case aside", {term_a, notepad_a}, "notepad", "chose 1"},
      {"by bundle id", {term_a, term_b}, "kitty.desktop", "chose 1"},
      {"one package twice: the running entry", {notepad_a, notepad_b}, "notepad", "chose 1"},
      {"one package twice, none running: the first", {notepad_a, notepad_a}, "notepad", "chose 0"},
      {"two packages of one name",
       {term_a, term_b},
       "terminal",
       R"(app_candidates: [{"name":"Terminal","bundle_id":"xterm.desktop"},{"name":"Terminal","bundle_id":"kitty.desktop"}])"},
      {"several entries without a bundle id",
       {{"Notes", std::nullopt, "/a", true}, {"Notes", std::nullopt, "/b", false}},
       "notes",
       R"(app_candidates: [{"name":"Notes","path":"/a"},{"name":"Notes","path":"/b"}])"},
      {"nothing installed", {}, "no\"tes\n", R"(no app found matching "no\"tes\n")"},
      {"a prefix is no match", {notepad_a}, "note",
       R"(app_candidates: [{"name":"Notepad","bundle_id":"notepad.desktop","path":"/usr/share/applications/a/notepad.desktop"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome(c.apps, c.query), c.outcome);
  }
}

TEST(AppByName, ARefusalListsTheFirstEight) {
  std::vector<AppRecord> apps;
  for (int i = 0; i < 30; ++i) apps.push_back({"App " + std::to_string(i), "app" + std::to_string(i), "", false});
  const std::string text = outcome(apps, "missing");
  ASSERT_TRUE(text.starts_with("app_candidates: [")) << text;
  const auto list = nlohmann::json::parse(text.substr(std::string("app_candidates: ").size()));
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list[0]["name"], "App 0");
  EXPECT_EQ(list[7]["name"], "App 7");
}

}  // namespace
