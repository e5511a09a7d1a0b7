// The text of "git worktree list --porcelain" as workspace inspection reads it: decoded as git's
// output is decoded, then turned into the answer's worktree entries, which must be well-formed
// and serialisable.
#include <string>

#include "app_lib/companion_core/workspace_state.hpp"
#include "base/text/utf8.hpp"
#include "fuzz_support.hpp"

namespace wi = app_lib::companion_core::workspace_inspect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Raw bytes must not break the parser either.
  (void)wi::parse_worktrees(fuzz::text(data, size));

  const std::string text = base::text::decode_utf8_lossy(fuzz::text(data, size));
  const auto entries = wi::parse_worktrees(text);
  fuzz::check(entries.is_array(), "worktrees not an array");
  for (const auto& entry : entries) {
    fuzz::check(entry.is_object() && entry.size() == 3, "an entry with other members");
    fuzz::check(entry["path"].is_string(), "a path that is not text");
    fuzz::check(text.find(entry["path"].get<std::string>()) != std::string::npos, "a path not in the listing");
    fuzz::check(entry["branch"].is_null() || entry["branch"].is_string(), "a branch that is not text");
    fuzz::check(entry["detached"].is_boolean(), "detached not a flag");
  }
  (void)entries.dump();
  return 0;
}
