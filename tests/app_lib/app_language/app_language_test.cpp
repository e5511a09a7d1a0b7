#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "app_lib/app_language.hpp"
#include "base/log.hpp"
#include "shell/app.hpp"

namespace {

namespace lang = app_lib::app_language;
using lang::AppLanguage;
using lang::MenuEntryKind;

// A menu entry that records its texts, or refuses them.
class FakeEntry final : public lang::MenuEntry {
 public:
  explicit FakeEntry(std::string id, bool refuse = false) : id_(std::move(id)), refuse_(refuse) {}
  std::string id() const override { return id_; }
  std::expected<void, std::string> set_text(MenuEntryKind, std::string_view text) override {
    if (refuse_) return std::unexpected(std::string("entry destroyed"));
    texts.emplace_back(text);
    return {};
  }
  std::vector<std::string> texts;

 private:
  std::string id_;
  bool refuse_;
};

std::string table_text(std::uint8_t index, lang::TextId id) {
  static const char* names[] = {"en", "de", "zh"};
  return std::string(names[index]) + ":" + std::to_string(id);
}

// The language and the register are process-wide: each test starts in English, installs its own
// surfaces and registers entries with ids of its own.
class AppLanguageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lang::set_app_language("en"));
    lang::set_native_surfaces({
        .localized_text = table_text,
        .relabel_shortcut_items = [this] { ++shortcut_relabels; },
        .set_icon_language = [this](std::uint8_t index) { icon_languages.push_back(index); },
        .request_jump_list_refresh = [this] { ++jump_list_requests; },
    });
    base::log::set_sink([this](const base::log::Record& r) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(base::log::level_name(r.level)) + " " + std::string(r.target) + " " +
                       std::string(r.message));
    });
  }
  void TearDown() override {
    base::log::set_sink({});
    lang::set_native_surfaces({});
    (void)lang::set_app_language("en");
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool logged(const std::string& line) {
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }

  int shortcut_relabels = 0;
  int jump_list_requests = 0;
  std::vector<std::uint8_t> icon_languages;

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(AppLanguageTest, SameLanguageDoesNothing) {
  auto entry = std::make_shared<FakeEntry>("same-1");
  lang::register_relabel_entry(MenuEntryKind::Item, entry, {.text_id = 3});
  EXPECT_TRUE(lang::set_app_language("en"));
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(entry->texts.empty());
  EXPECT_EQ(jump_list_requests, 0);

  EXPECT_TRUE(lang::set_app_language("de"));
  EXPECT_TRUE(lang::set_app_language("de"));
  EXPECT_EQ(entry->texts, std::vector<std::string>{"de:3"});
  EXPECT_EQ(jump_list_requests, 1);
  // Entries of other tests may warn; the change itself is logged once.
  const auto all = lines();
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& l) { return l.starts_with("INFO"); }), 1);
  EXPECT_TRUE(logged("INFO app_lib::app_language app language: de"));
}

TEST_F(AppLanguageTest, UnknownCodesFailAndChangeNothing) {
  struct Case {
    std::string code;
    std::string error;
  };
  const Case cases[] = {
      {"EN", R"(unknown app language "EN")"},
      {"en-US", R"(unknown app language "en-US")"},
      {"de ", R"(unknown app language "de ")"},
      {"", R"(unknown app language "")"},
      {"a\"b\\c\n\t\x01", R"(unknown app language "a\"b\\c\n\t\u{1}")"},
  };
  for (const auto& c : cases) {
    auto result = lang::set_app_language(c.code);
    ASSERT_FALSE(result) << c.code;
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_EQ(lang::current(), AppLanguage::English);
  EXPECT_EQ(jump_list_requests, 0);
  EXPECT_TRUE(lines().empty());
}

TEST_F(AppLanguageTest, ChineseRelabelsEveryNativeSurfaceOnce) {
  auto fixed = std::make_shared<FakeEntry>("zh-fixed");
  auto computed = std::make_shared<FakeEntry>("zh-computed");
  lang::register_relabel_entry(MenuEntryKind::Check, fixed, {.text_id = 0});
  lang::register_relabel_entry(
      MenuEntryKind::Item, computed,
      {.text_id = 34, .label = [](lang::TextId id) { return table_text(lang::current_index(), id) + " (Ctrl+K)"; }});

  ASSERT_TRUE(lang::set_app_language("zh"));
  EXPECT_EQ(lang::current(), AppLanguage::Chinese);
  EXPECT_EQ(lang::current_code(), "zh");
  EXPECT_EQ(fixed->texts, std::vector<std::string>{"zh:0"});
  EXPECT_EQ(computed->texts, std::vector<std::string>{"zh:34 (Ctrl+K)"});
  EXPECT_EQ(shortcut_relabels, 1);
  EXPECT_EQ(icon_languages, std::vector<std::uint8_t>{2});
  EXPECT_EQ(jump_list_requests, 1);
}

TEST_F(AppLanguageTest, RefusingEntryDoesNotStopTheOthers) {
  auto before = std::make_shared<FakeEntry>("fail-before");
  auto broken = std::make_shared<FakeEntry>("fail-broken", true);
  auto after = std::make_shared<FakeEntry>("fail-after");
  auto throwing = std::make_shared<FakeEntry>("fail-throwing");
  lang::register_relabel_entry(MenuEntryKind::Item, before, {.text_id = 1});
  lang::register_relabel_entry(MenuEntryKind::Icon, broken, {.text_id = 2});
  lang::register_relabel_entry(
      MenuEntryKind::Submenu, throwing,
      {.text_id = 4, .label = [](lang::TextId) -> std::string { throw std::runtime_error("label failed"); }});
  lang::register_relabel_entry(MenuEntryKind::Predefined, after, {.text_id = 3});

  ASSERT_TRUE(lang::set_app_language("de"));
  EXPECT_EQ(before->texts, std::vector<std::string>{"de:1"});
  EXPECT_EQ(after->texts, std::vector<std::string>{"de:3"});
  EXPECT_TRUE(logged("WARN app_lib::app_language app language: relabel fail-broken failed: entry destroyed"));
  EXPECT_TRUE(logged("WARN app_lib::app_language app language: relabel fail-throwing failed: label failed"));
  EXPECT_EQ(jump_list_requests, 1);
}

TEST_F(AppLanguageTest, TrayMenuEntriesOfTheShell) {
  shell::Context context;
  context.config.identifier = "example.test.desktop";
  shell::App app(context);
  shell::TrayIcon tray;
  tray.id = "main-tray";
  tray.menu = {{.id = "about", .text = "About Korvel"},
               {.id = "more", .text = "More", .kind = shell::MenuItem::Kind::Submenu,
                .items = {{.id = "workspace", .text = "Show Workspace"}}}};
  app.set_tray(tray);
  lang::register_relabel_entry(MenuEntryKind::Predefined,
                               std::make_shared<lang::TrayMenuEntry>(app, "main-tray", "about"), {.text_id = 0});
  lang::register_relabel_entry(MenuEntryKind::Item,
                               std::make_shared<lang::TrayMenuEntry>(app, "main-tray", "workspace"), {.text_id = 34});
  lang::register_relabel_entry(MenuEntryKind::Item,
                               std::make_shared<lang::TrayMenuEntry>(app, "main-tray", "tray-gone-item"),
                               {.text_id = 5});

  ASSERT_TRUE(lang::set_app_language("de"));
  const auto relabelled = app.tray("main-tray");
  ASSERT_TRUE(relabelled);
  EXPECT_EQ(shell::find_menu_item(relabelled->menu, "about")->text, "de:0");
  EXPECT_EQ(shell::find_menu_item(relabelled->menu, "workspace")->text, "de:34");
  EXPECT_TRUE(logged("WARN app_lib::app_language app language: relabel tray-gone-item failed: menu item "
                     "tray-gone-item not found"));
}

TEST_F(AppLanguageTest, WithoutTrayTextsFixedEntriesAreSkipped) {
  lang::set_native_surfaces({});
  auto entry = std::make_shared<FakeEntry>("no-texts");
  lang::register_relabel_entry(MenuEntryKind::Item, entry, {.text_id = 7});
  ASSERT_TRUE(lang::set_app_language("zh"));
  EXPECT_TRUE(entry->texts.empty());
  EXPECT_TRUE(logged("WARN app_lib::app_language app language: relabel no-texts failed: no localized texts"));
  EXPECT_EQ(lang::current_index(), 2);
}

}  // namespace
