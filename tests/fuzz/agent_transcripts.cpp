// Agent transcripts the program reads back: the input is cut at "\n--\n" into a Claude Code root
// session's transcript, a worker's transcript, and a Codex thread's transcript as it is when it
// is opened and the lines appended after that. The Claude ones are read for the resume index, the
// worker's runs and the restored workers; the Codex one is written to a file below a test home,
// opened for the thread "thread-1" and scanned once for the receipts of relayed controls, each of
// which names that thread and a turn.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "app_lib/companion_core/cli_runner/claude_transcripts.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/native_transcript.hpp"
#include "base/json/text.hpp"
#include "fuzz_support.hpp"

namespace cnh = app_lib::companion_core::cli_runner::claude_native_history;
namespace nt = app_lib::companion_core::cli_runner::codex_transport;

namespace {

std::filesystem::path home;

void write_file(const std::filesystem::path& path, std::string_view bytes, bool append) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0600);
  if (fd < 0) fuzz::fail("cannot write the transcript file");
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) fuzz::fail("cannot write the transcript file");
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::discard_logs();
  char name[] = "/tmp/korvel-fuzz-transcripts-XXXXXX";
  if (::mkdtemp(name) == nullptr) fuzz::fail("no temporary folder");
  home = std::filesystem::canonical(name);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto pieces = fuzz::split(fuzz::text(data, size), "\n--\n");
  const auto piece = [&](std::size_t i) { return i < pieces.size() ? pieces[i] : std::string_view(); };

  // Claude Code.
  const std::string root = "root-1";
  const auto index = cnh::build_resume_index(piece(0), root);
  for (const auto& [native_id, uses] : index.resumes) {
    for (const auto& use : uses) {
      if (auto ordinal = cnh::resume_ordinal(index, native_id, use)) fuzz::check(*ordinal >= 2, "a resumed run before the second");
    }
  }
  cnh::JsonLineCursor cursor(piece(0));
  for (int i = 0; i < 64; ++i) {
    auto record = cursor.next();
    if (!record) break;
    fuzz::check(record->is_object(), "a transcript line that is no object");
    (void)cnh::record_in_scope(*record, root, std::string("a1"));
    std::vector<std::string> texts;
    if (auto content = record->find("content"); content != record->end()) cnh::collect_text_blocks(*content, texts);
  }
  for (std::uint32_t run = 1; run <= 3; ++run) {
    const auto outcome = cnh::read_worker_segment(piece(1), root, "a1", run);
    if (outcome.kind != cnh::WorkerRunOutcome::Kind::FinalAnswer) fuzz::check(outcome.text.empty(), "a text without a final answer");
  }
  if (auto restored = base::json::parse(piece(1))) {
    for (const auto& record : cnh::restored_worker_records(*restored, "exec-1")) {
      fuzz::check(record["parent_execution_id"] == "exec-1", "a worker of another execution");
    }
  }

  // Codex.
  const auto path = home / "rollout-1.jsonl";
  write_file(path, piece(2), false);
  auto reader = nt::read_transcript_header(path.string(), "thread-1", home.string(), std::nullopt);
  if (reader) {
    write_file(path, piece(3), true);
    if (auto receipts = reader->scan()) {
      for (const auto& receipt : *receipts) {
        fuzz::check(receipt["threadId"] == "thread-1" && receipt["turnId"].is_string(), "a receipt of another thread");
      }
    }
  }
  return 0;
}
