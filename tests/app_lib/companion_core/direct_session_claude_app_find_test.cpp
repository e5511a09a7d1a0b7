#include "app_lib/companion_core/direct_session_claude_app_find.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app_lib/companion_core/direct_session_claude_app_brief.hpp"
#include "app_lib/companion_core/direct_session_claude_transcript.hpp"
#include "peers/temp_dir.hpp"
#include "app_lib/shared/model_assets/digest.hpp"

namespace app_lib::companion_core::direct_session_claude_app_find {
namespace {

namespace fs = std::filesystem;
namespace app_start = direct_session_claude_app_start;
using namespace std::chrono_literals;
using SystemTime = std::chrono::system_clock::time_point;

const std::string kRef = "6f1c2a10-8d0e-4a8b-9a57-0c1d2e3f4a5b";

Value prompt_line(Value content, std::string entrypoint = "claude-desktop") {
  return Value{{"type", "user"},
               {"entrypoint", std::move(entrypoint)},
               {"message", {{"role", "user"}, {"content", std::move(content)}}}};
}

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(repo);
    canonical = direct_session_claude_transcript::canonical_folder(repo.string());
    key = *app_start::project_folder_name(canonical);
  }

  // Writes a transcript into the project folder `folder` (the checkout's own by default) with
  // the given lines and last-write time `since` + `age`.
  fs::path transcript(const std::string& id, const std::vector<Value>& lines, std::chrono::seconds age = 1s,
                      std::string folder = {}) {
    const auto dir = config / "projects" / (folder.empty() ? key : folder);
    fs::create_directories(dir);
    const auto path = dir / (id + ".jsonl");
    std::ofstream out(path, std::ios::binary);
    for (const auto& l : lines) out << l.dump() << "\n";
    out.close();
    const auto when = std::chrono::file_clock::from_sys(since + age);
    fs::last_write_time(path, std::chrono::time_point_cast<fs::file_time_type::duration>(when));
    return path;
  }

  std::optional<FoundAppSession> scan(std::set<std::string> excluded = {}) {
    std::vector<StartNeedle> needles = {StartNeedle::of_text(direct_session_claude_app_brief::brief_prompt(kRef))};
    return scan_transcripts(config, canonical, needles, since, excluded);
  }

  peers::TempDir tmp{"app-find"};
  fs::path config = tmp / "claude";
  fs::path repo = tmp / "work" / "my_repo.x";
  std::string canonical;
  std::string key;
  SystemTime since = SystemTime{std::chrono::seconds(1'767'225'600)};
  std::string brief = direct_session_claude_app_brief::brief_prompt(kRef);
};

TEST_F(ScanTest, TakesTheNewestDesktopTranscriptWithTheStartsPrompt) {
  transcript("terminal", {prompt_line(brief, "cli")}, 9s);
  transcript("older", {Value{{"type", "summary"}}, prompt_line(brief)}, 2s);
  transcript("newer", {prompt_line(brief)}, 4s);
  transcript("other-prompt", {prompt_line("something else")}, 8s);
  transcript("notes", {prompt_line(brief)}, 7s);
  fs::rename(config / "projects" / key / "notes.jsonl", config / "projects" / key / "notes.txt");
  auto found = scan();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->session_id, "newer");
  EXPECT_EQ(found->cwd, canonical);
  EXPECT_EQ(found->transcript, config / "projects" / key / "newer.jsonl");

  EXPECT_EQ(scan({"newer"})->session_id, "older") << "an attached session is never the new one";
}

TEST_F(ScanTest, FilesWrittenBeforeTheStartLessFiveSecondsAreIgnored) {
  transcript("early", {prompt_line(brief)}, -6s);
  EXPECT_FALSE(scan());
  transcript("just-before", {prompt_line(brief)}, -3s);
  EXPECT_EQ(scan()->session_id, "just-before");
}

TEST_F(ScanTest, FirstGenuinePromptDecides) {
  // Entries that are not genuine prompts are passed over; the first genuine one decides.
  transcript("a", {Value{{"type", "user"}, {"isMeta", true}, {"entrypoint", "claude-desktop"},
                         {"message", {{"content", brief}}}},
                   Value{{"type", "user"}, {"parent_tool_use_id", "t1"}, {"entrypoint", "claude-desktop"},
                         {"message", {{"content", brief}}}},
                   Value{{"type", "user"}, {"origin", {{"kind", "task-notification"}}},
                         {"entrypoint", "claude-desktop"}, {"message", {{"content", brief}}}},
                   prompt_line("   "),
                   prompt_line(Value::array({{{"type", "text"}, {"text", "Read the task brief in "}},
                                             {{"type", "image"}},
                                             {{"type", "text"}, {"text", ".korvel/briefs/" + kRef + ".md and do what it says."}}}))});
  EXPECT_EQ(scan()->session_id, "a");
  transcript("b", {prompt_line("first"), prompt_line(brief)}, 5s);
  EXPECT_EQ(scan()->session_id, "a") << "b's first prompt is another one";
}

TEST_F(ScanTest, PromptForms) {
  const std::string reminders = "  <system-reminder>x</system-reminder>\n <system-reminder>y</system-reminder>\n" + brief;
  const std::string pasted = "<pasted_content id=\"p1\">" + brief + "</pasted_content id=\"p1\">";
  const std::string spaced = "Read the task brief\nin  .korvel/briefs/" + kRef + ".md   and do what it says.";
  for (const auto& text : {reminders, pasted, spaced}) {
    peers::TempDir other{"app-find-config"};
    config = other.path();
    transcript("s", {prompt_line(text)});
    EXPECT_TRUE(scan()) << text;
  }
  const std::string two = pasted + pasted;
  peers::TempDir last{"app-find-config"};
  config = last.path();
  transcript("s", {prompt_line(two)});
  EXPECT_FALSE(scan());
}

TEST_F(ScanTest, DigestNeedleIsTakenOverTheCollapsedText) {
  transcript("s", {prompt_line("  Fix   the\nbug ")});
  std::string digest = shared::model_assets::sha256_hex("Fix the bug");
  for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::vector<StartNeedle> needles = {StartNeedle::of_sha256(digest)};
  EXPECT_TRUE(scan_transcripts(config, canonical, needles, since, {}));
  needles = {StartNeedle::of_sha256(digest.substr(1))};
  EXPECT_FALSE(scan_transcripts(config, canonical, needles, since, {}));
}

TEST_F(ScanTest, WorktreeFolderNeedsItsOwnCwd) {
  const std::string worktree = key + "--claude-worktrees-w1";
  const std::string worktree_cwd = canonical + "/.claude/worktrees/w1";
  ASSERT_EQ(*app_start::project_folder_name(worktree_cwd), worktree);
  transcript("plain", {prompt_line(brief)}, 2s, worktree);
  EXPECT_FALSE(scan()) << "a worktree prompt without its own cwd";
  auto line = prompt_line(brief);
  line["cwd"] = worktree_cwd;
  transcript("with-cwd", {line}, 3s, worktree);
  auto found = scan();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->session_id, "with-cwd");
  EXPECT_EQ(found->cwd, worktree_cwd);
  transcript("unrelated", {prompt_line(brief)}, 4s, key + "-other");
  EXPECT_EQ(scan()->session_id, "with-cwd");
}

TEST_F(ScanTest, NothingWithoutAFolderOrForAnOverlongKey) {
  EXPECT_FALSE(scan()) << "no projects folder";
  std::vector<StartNeedle> needles = {StartNeedle::of_text(brief)};
  EXPECT_FALSE(scan_transcripts(config, "/" + std::string(200, 'a'), needles, since, {}));
}

TEST_F(ScanTest, PromptBeyondTheFirst64KibIsNotSeen) {
  Value filler{{"type", "summary"}, {"text", std::string(kHeadBytes, 'x')}};
  transcript("late", {filler, prompt_line(brief)});
  EXPECT_FALSE(scan());
}

TEST(PromptText, Rules) {
  EXPECT_EQ(strip_system_reminders(" <system-reminder>a</system-reminder> \n hi"), "hi");
  EXPECT_EQ(strip_system_reminders("<system-reminder>open only"), "<system-reminder>open only");
  EXPECT_EQ(strip_system_reminders("hi <system-reminder>a</system-reminder>"), "hi <system-reminder>a</system-reminder>");
  EXPECT_EQ(unwrap_pasted_content(" <pasted_content id=\"a\"> in </pasted_content id=\"a\">\n"), " in ");
  EXPECT_EQ(unwrap_pasted_content("<pasted_content id=\"a\">x</pasted_content id=\"b\">"),
            "<pasted_content id=\"a\">x</pasted_content id=\"b\">");
  EXPECT_EQ(collapse_white_space("\u00a0 a\t\nb  c \u2003"), "a b c");
  EXPECT_EQ(content_text(Value::array({{{"type", "text"}, {"text", "a"}}, {{"type", "text"}, {"text", 1}},
                                       {{"type", "tool_result"}, {"text", "x"}}, {{"type", "text"}, {"text", "b"}}})),
            "ab");
  EXPECT_EQ(content_text(Value(3)), "");
}

}  // namespace
}  // namespace app_lib::companion_core::direct_session_claude_app_find
