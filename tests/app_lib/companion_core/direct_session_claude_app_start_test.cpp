#include "app_lib/companion_core/direct_session_claude_app_start.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app_lib/companion_core/direct_session_claude_app_brief.hpp"
#include "app_lib/companion_core/direct_session_claude_transcript.hpp"
#include "peers/temp_dir.hpp"

namespace app_lib::companion_core::direct_session_claude_app_start {
namespace {

namespace fs = std::filesystem;
namespace brief = direct_session_claude_app_brief;
namespace transcript = direct_session_claude_transcript;

const std::string kDigest(64, 'a');

TEST(SessionRef, AcceptsUuidFormsAsWritten) {
  struct Case {
    Value data;
    std::optional<std::string> ref;
  } cases[] = {
      {{{"session_ref", "6f1c2a10-8d0e-4a8b-9a57-0c1d2e3f4a5b"}}, "6f1c2a10-8d0e-4a8b-9a57-0c1d2e3f4a5b"},
      {{{"session_ref", "{6F1C2A10-8D0E-4A8B-9A57-0C1D2E3F4A5B}"}}, "{6F1C2A10-8D0E-4A8B-9A57-0C1D2E3F4A5B}"},
      {{{"session_ref", "urn:uuid:6f1c2a10-8d0e-4a8b-9a57-0c1d2e3f4a5b"}}, "urn:uuid:6f1c2a10-8d0e-4a8b-9a57-0c1d2e3f4a5b"},
      {{{"session_ref", "6f1c2a108d0e4a8b9a570c1d2e3f4a5b"}}, "6f1c2a108d0e4a8b9a570c1d2e3f4a5b"},
      {{{"session_ref", "6f1c2a10-8d0e"}}, std::nullopt},
      {{{"session_ref", ""}}, std::nullopt},
      {{{"session_ref", "my start"}}, std::nullopt},
      {{{"session_ref", " 6f1c2a10-8d0e-4a8b-9a57-0c1d2e3f4a5b"}}, std::nullopt},
      {{{"session_ref", "6f1c2a10-8d0e4-a8b-9a57-0c1d2e3f4a5b"}}, std::nullopt},
      {{{"session_ref", "{6f1c2a10-8d0e-4a8b-9a57-0c1d2e3f4a5b"}}, std::nullopt},
      {{{"session_ref", "6f1c2a10-8d0e-4a8b-9a57-0c1d2e3f4a5g"}}, std::nullopt},
      {{{"session_ref", 7}}, std::nullopt},
      {Value::array(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(session_ref(c.data), c.ref) << c.data.dump();
}

TEST(ProjectFolderName, ReplacesEverythingButAsciiLettersAndDigits) {
  EXPECT_EQ(project_folder_name("C:\\Users\\dev\\repo"), "C--Users-dev-repo");
  EXPECT_EQ(project_folder_name("D:\\work\\my_app.old"), "D--work-my-app-old");
  EXPECT_EQ(project_folder_name("/home/d\u00e9v/\U0001F600x"), "-home-d-v---x");
  EXPECT_EQ(project_folder_name(""), "");
  EXPECT_EQ(project_folder_name(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(project_folder_name(std::string(199, 'a') + "\U0001F600"), std::nullopt);
}

TEST(TranscriptLocation, PathAndCanonicalFolder) {
  peers::TempDir tmp{"app-start"};
  fs::create_directories(tmp / "repo");
  fs::create_directory_symlink(tmp / "repo", tmp / "link");
  const std::string real = fs::canonical(tmp / "repo").string();
  EXPECT_EQ(transcript::canonical_folder((tmp / "link").string()), real);
  EXPECT_EQ(transcript::canonical_folder((tmp / "repo").string() + "/."), real);
  EXPECT_EQ(transcript::canonical_folder("/no/such/folder/x"), "/no/such/folder/x");
  EXPECT_EQ(transcript::transcript_path("/c", "/w/r", "s1"), fs::path("/c/projects/-w-r/s1.jsonl"));
  EXPECT_EQ(transcript::transcript_path("/c", "/" + std::string(200, 'r'), "s1"), std::nullopt);
}

class FromRequest : public ::testing::Test {
 protected:
  Value request() const {
    return {{"session_ref", ref}, {"cwd", repo.string()}, {"prompt_sha256", kDigest}, {"since", 1767225600.25}};
  }
  peers::TempDir tmp{"app-start"};
  fs::path repo = tmp / "repo";
  std::string ref = "{6F1C2A10-8D0E-4A8B-9A57-0C1D2E3F4A5B}";
};

TEST_F(FromRequest, BuildsTheRecord) {
  auto start = pending_start_from_request(request(), "/cfg");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->session_ref, ref);
  EXPECT_EQ(start->config_dir, fs::path("/cfg"));
  EXPECT_EQ(start->cwd, repo.string());
  EXPECT_EQ(start->needles,
            (std::vector<StartNeedle>{StartNeedle::of_sha256(kDigest),
                                      StartNeedle::of_text("Read the task brief in .korvel/briefs/" + ref +
                                                           ".md and do what it says.")}));
  EXPECT_EQ(start->since.time_since_epoch(), std::chrono::milliseconds(1767225600250));
  EXPECT_FALSE(start->brief_path) << "no brief file";

  const auto file = repo / ".korvel" / "briefs" / (ref + ".md");
  EXPECT_EQ(brief::brief_path(repo.string(), ref), file);
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "brief";
  EXPECT_EQ(pending_start_from_request(request(), "/cfg")->brief_path, file);

  Value whole = request();
  whole["since"] = 1767225600;
  EXPECT_TRUE(pending_start_from_request(whole, "/cfg"));
}

TEST_F(FromRequest, RefusesIncompleteRequests) {
  struct Case {
    const char* key;
    Value value;  // null: the key is removed
  } cases[] = {
      {"session_ref", "not-a-uuid"},
      {"cwd", "relative/repo"},
      {"cwd", "//server/share"},
      {"cwd", nullptr},
      {"prompt_sha256", std::string(63, 'a')},
      {"prompt_sha256", std::string(65, 'a')},
      {"since", "1767225600"},
      {"since", 0},
      {"since", -5.5},
      {"since", nullptr},
      {"since", 1e300},
  };
  for (const auto& c : cases) {
    Value data = request();
    if (c.value.is_null()) data.erase(c.key);
    else data[c.key] = c.value;
    EXPECT_FALSE(pending_start_from_request(data, "/cfg")) << data.dump();
  }
}

TEST(PendingClaims, OneSearchPerSessionRef) {
  PendingAppStart start;
  start.session_ref = "0b0f6a7e-0000-4000-8000-000000000001";
  ASSERT_TRUE(brief::pending_briefs(start));
  EXPECT_FALSE(brief::pending_briefs(start));
  brief::release_pending(start.session_ref);
  brief::release_pending(start.session_ref);  // not claimed: nothing happens
  {
    auto again = brief::pending_briefs(start);
    ASSERT_TRUE(again);
    brief::PendingClaim claim(again->session_ref);
    EXPECT_FALSE(brief::pending_briefs(start));
  }
  EXPECT_TRUE(brief::pending_briefs(start));
  brief::release_pending(start.session_ref);
}

TEST(ExcludeLine, AddsTheLineOnce) {
  peers::TempDir tmp{"app-start"};
  struct Case {
    std::optional<std::string> before;
    std::string after;
  } cases[] = {
      {std::nullopt, ".korvel/\n"},
      {"", ".korvel/\n"},
      {"*.log", "*.log\n.korvel/\n"},
      {"*.log\n", "*.log\n.korvel/\n"},
      {"  .korvel/  \n", "  .korvel/  \n"},
      {".korvel\n", ".korvel\n.korvel/\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto file = tmp / std::to_string(n++) / "info" / "exclude";
    if (c.before) {
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << *c.before;
    }
    ASSERT_TRUE(brief::ensure_exclude_line(file)) << n;
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.after) << n;
  }
  const auto bad = tmp / "bad";
  std::ofstream(bad, std::ios::binary) << "\xff\xfe";
  EXPECT_FALSE(brief::ensure_exclude_line(bad));
}

}  // namespace
}  // namespace app_lib::companion_core::direct_session_claude_app_start
