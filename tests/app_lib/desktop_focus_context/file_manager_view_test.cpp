#include "app_lib/desktop_focus_context/file_manager_view.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace focus = app_lib::desktop_focus_context;

// A description like the desktop paths give: plain names only; "*.md" items describe.
struct FakeDescribe {
  std::vector<std::string> asked;
  std::expected<std::optional<std::string>, std::string> operator()(std::string_view folder, std::string_view item) {
    asked.emplace_back(item);
    if (item.empty() || item == "." || item == ".." || item.find_first_of("/\\") != std::string_view::npos)
      return std::unexpected("not an item name");
    if (item.ends_with(".md")) return std::string(folder) + "/" + std::string(item) + " is a note";
    return std::nullopt;
  }
};

TEST(FileManagerView, Outcomes) {
  struct Case {
    const char* name;
    focus::FileManagerState state;
    std::optional<std::string> item;
    const char* expected;
    std::vector<std::string> asked;
  };
  using Items = std::vector<std::string>;
  const Case cases[] = {
      {"not a file manager", std::nullopt, "a.md", R"({"file_manager":false})", {}},
      {"empty list", focus::FileManager{"/d", Items{}}, std::nullopt, R"({"file_manager":true,"resolved":false})", {}},
      {"absent list", focus::FileManager{"/d", std::nullopt}, std::nullopt, R"({"file_manager":true,"resolved":false})",
       {}},
      {"unknown folder", focus::FileManager{std::nullopt, Items{"a.md"}}, std::nullopt,
       R"({"file_manager":true,"resolved":false})", {}},
      {"first describing item", focus::FileManager{"/d", Items{"a.txt", "b.md", "c.md"}}, std::nullopt,
       R"({"file_manager":true,"reason":"/d/b.md is a note","resolved":true})", {"a.txt", "b.md"}},
      {"nothing describes", focus::FileManager{"/d", Items{"a.txt", "b.txt"}}, std::nullopt,
       R"({"file_manager":true,"reason":null,"resolved":true})", {"a.txt", "b.txt"}},
      {"given name beats an empty list", focus::FileManager{"/d", Items{}}, "x.md",
       R"({"file_manager":true,"reason":"/d/x.md is a note","resolved":true})", {"x.md"}},
      {"given name, list not looked at", focus::FileManager{"/d", Items{"a.md"}}, "x.txt",
       R"({"file_manager":true,"reason":null,"resolved":true})", {"x.txt"}},
      {"rejected name stops", focus::FileManager{"/d", Items{"a/b", "c.md"}}, std::nullopt,
       R"({"file_manager":true,"resolved":false})", {"a/b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDescribe fake;
    const auto view = focus::file_manager_view(c.state, c.item, std::ref(fake));
    EXPECT_EQ(view.dump(), c.expected);
    EXPECT_EQ(fake.asked, c.asked);
  }
}

}  // namespace
