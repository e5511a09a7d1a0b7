// Codex transcript receipts: the refusals of the header read (paths, home, links, identity) and
// the scans of appended lines (receipts, partial lines, turn ids, bounds), on files in a temp
// folder.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app_lib/companion_core/cli_runner/codex_transport/native_transcript.hpp"
#include "peers/temp_dir.hpp"

namespace native_transcript_test {

using nlohmann::json;
namespace fs = std::filesystem;
namespace ct = app_lib::companion_core::cli_runner::codex_transport;

const std::string kThread = "thr-1";

void append(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}
std::string header(const std::string& thread = kThread) {
  return json{{"type", "session_meta"}, {"payload", {{"id", thread}}}}.dump() + "\n";
}
std::string call(const std::string& id, const std::string& name = "followup_task", const std::string& ns = "collaboration") {
  return json{{"type", "response_item"},
              {"payload", {{"type", "function_call"}, {"namespace", ns}, {"name", name}, {"call_id", id}}}}
             .dump() + "\n";
}
std::string output(const std::string& id, std::optional<std::string> turn = std::nullopt) {
  json payload = {{"type", "function_call_output"}, {"call_id", id}};
  if (turn) payload["internal_chat_message_metadata_passthrough"] = {{"turn_id", *turn}};
  return json{{"type", "response_item"}, {"payload", payload}}.dump() + "\n";
}

TEST(NativeTranscript, HeaderRefusals) {
  peers::TempDir dir;
  const fs::path home = dir.path() / "home";
  fs::create_directories(home / "sessions");
  const fs::path good = home / "sessions" / "t.jsonl";
  append(good, header());
  EXPECT_TRUE(ct::read_transcript_header(good.string(), kThread, home.string(), std::nullopt));

  append(home / "sessions" / "t.JSONL", header());
  fs::create_directories(home / "dir.jsonl");
  fs::create_symlink(good, home / "sessions" / "link.jsonl");
  const fs::path outside = dir.path() / "elsewhere" / "o.jsonl";
  fs::create_directories(outside.parent_path());
  append(outside, header());
  fs::create_directory_symlink(outside.parent_path(), home / "linked");
  append(home / "sessions" / "other.jsonl", header("thr-2"));
  append(home / "sessions" / "nolf.jsonl", R"({"type":"session_meta"})");
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {(home / "sessions" / "t.JSONL").string(), std::string(ct::kInvalidTranscriptPath)},
      {"sessions/t.jsonl", std::string(ct::kInvalidTranscriptPath)},
      {(home / "dir.jsonl").string(), std::string(ct::kInvalidTranscriptPath)},
      {(home / "sessions" / "link.jsonl").string(), std::string(ct::kInvalidTranscriptPath)},
      {(home / "sessions" / ".." / ".." / "elsewhere" / "o.jsonl").string(), std::string(ct::kOutsideHome)},
      {(home / "linked" / "o.jsonl").string(), std::string(ct::kOutsideHome)},
      {(home / "sessions" / "other.jsonl").string(), std::string(ct::kIdentityMismatch)},
      {(home / "sessions" / "nolf.jsonl").string(), std::string(ct::kHeaderBound)},
  };
  for (const auto& c : cases) {
    auto reader = ct::read_transcript_header(c.path, kThread, home.string(), std::nullopt);
    ASSERT_FALSE(reader) << c.path;
    EXPECT_EQ(reader.error(), c.error) << c.path;
  }
  // Without a configured home any absolute path with the right header is accepted.
  EXPECT_TRUE(ct::read_transcript_header((home / "linked" / "o.jsonl").string(), kThread, std::nullopt, std::nullopt));
}

TEST(NativeTranscript, ScansOnlyAppendedCompleteLines) {
  peers::TempDir dir;
  const fs::path path = dir.path() / "t.jsonl";
  append(path, header() + call("before"));
  auto reader = ct::read_transcript_header(path.string(), kThread, std::nullopt, std::string("turn-open"));
  ASSERT_TRUE(reader) << reader.error();
  append(path, output("before") + call("c1") + call("x", "other_tool") + output("x") + call("y", "followup_task", "other") +
                   R"({"type":"turn_context","payload":)");
  auto receipts = reader->scan();
  ASSERT_TRUE(receipts);
  ASSERT_EQ(receipts->size(), 1u);  // only the call opened after the transcript
  EXPECT_EQ((*receipts)[0]["turnId"], "turn-open");
  EXPECT_EQ((*receipts)[0]["threadId"], kThread);
  EXPECT_EQ((*receipts)[0]["item"]["call_id"], "c1");
  append(path, R"({"turn_id":"turn-2"}})" "\n" + output("c1") + output("c1", std::string("turn-meta")));
  receipts = reader->scan();
  ASSERT_TRUE(receipts);
  ASSERT_EQ(receipts->size(), 2u);
  EXPECT_EQ((*receipts)[0]["turnId"], "turn-2");  // the partial turn_context line, read whole
  EXPECT_EQ((*receipts)[1]["turnId"], "turn-meta");
}

TEST(NativeTranscript, BoundsCloseTheTranscript) {
  peers::TempDir dir;
  const fs::path path = dir.path() / "t.jsonl";
  append(path, header());
  auto reader = ct::read_transcript_header(path.string(), kThread, std::nullopt, std::string("t"));
  ASSERT_TRUE(reader);
  std::string calls;
  for (int i = 0; i < 513; ++i) calls += call("c" + std::to_string(i));
  append(path, calls);
  EXPECT_EQ(reader->scan().error(), ct::kCallBound);

  auto grown = ct::read_transcript_header(path.string(), kThread, std::nullopt, std::string("t"));
  ASSERT_TRUE(grown);
  append(path, std::string(ct::kTranscriptScanBound, ' ') + "\n");
  EXPECT_EQ(grown->scan().error(), ct::kTruncated);
  auto shrunk = ct::read_transcript_header(path.string(), kThread, std::nullopt, std::string("t"));
  ASSERT_TRUE(shrunk);
  fs::resize_file(path, 10);
  EXPECT_EQ(shrunk->scan().error(), ct::kTruncated);
}

}  // namespace native_transcript_test
