// The rules the Claude app drive applies to what another application's accessibility tree says:
// a snapshot built from the input (parent links of any value, loops included, names and values
// from a small vocabulary and from the input itself) through the composer, folder and prompt
// rules and the diagnostic lists. No rule may hang, crash or answer an index outside the
// snapshot.
#include <string>
#include <vector>

#include "app_lib/companion_core/direct_session_claude_app_drive.hpp"
#include "base/text/utf8.hpp"
#include "fuzz_support.hpp"

namespace {

namespace drive = app_lib::companion_core::direct_session_claude_app_drive;

const char* const kWords[] = {"", "Send", "send now", "Sending", "repo", "Folder: repo", "repo-x", "fix the bug",
                              "  fix\nthe bug ", "REPO", "\xC3\xA9repo", "Claude"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::discard_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte counts the elements (at most 64), five bytes each: parent (0xff: none), kind,
  // flags, name word, value word; the rest of the input is the folder name.
  if (size == 0) return 0;
  drive::Snapshot snapshot;
  const std::size_t count = data[0] % 65;
  std::size_t at = 1;
  for (; at + 5 <= size && snapshot.size() < count; at += 5) {
    drive::AppElement e;
    if (data[at] != 0xff) e.parent = data[at] % 80;  // may point past the end or at itself
    e.kind = static_cast<drive::ElementKind>(data[at + 1] % 4);
    e.has_keyboard_focus = data[at + 2] & 1;
    e.is_password = data[at + 2] & 2;
    e.name = kWords[data[at + 3] % std::size(kWords)];
    e.value = kWords[data[at + 4] % std::size(kWords)];
    snapshot.push_back(std::move(e));
  }
  const std::string folder = base::text::decode_utf8_lossy(fuzz::text(data + at, size - at));
  const auto composer = drive::find_composer(snapshot);
  fuzz::check(!composer || *composer < snapshot.size(), "a composer outside the snapshot");
  for (std::size_t i = 0; i < snapshot.size(); ++i) {
    (void)drive::in_task_folder(snapshot, i, folder);
    if (composer) (void)drive::near_composer(snapshot, *composer, i);
  }
  const auto field = drive::find_prompt_field(snapshot, "fix the bug");
  fuzz::check(!field || *field < snapshot.size(), "a prompt field outside the snapshot");
  (void)drive::prompt_ready(snapshot, field, folder);
  const auto d = drive::diagnostics(snapshot, composer);
  fuzz::check(d.labels_near.size() <= 20 && d.buttons.size() <= 40, "diagnostic lists over their bounds");
  (void)drive::last_word(folder);
  (void)drive::collapse_whitespace(folder);
  return 0;
}
