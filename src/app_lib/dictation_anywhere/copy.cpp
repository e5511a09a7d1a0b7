#include "app_lib/dictation_anywhere/copy.hpp"

#include "app_lib/dictation_anywhere/recordings.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::dictation_anywhere {

std::expected<void, std::string> copy_history_text(history::History& history, const history::Context& ctx,
                                                   const std::string& history_id, bool improved,
                                                   const std::function<bool(const std::string&)>& write_text) {
  auto record = history.get(ctx, history_id);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return std::unexpected(std::string("unknown_record"));
  const Record& r = **record;
  std::string base_text;
  if (improved) {
    if (!r.enhanced) return std::unexpected(std::string("no_improved_text"));
    base_text = *r.enhanced;
  } else {
    if (r.raw.empty() && r.screen_recordings.empty() && !r.screen_recording_folder)
      return std::unexpected(std::string("no_text"));
    base_text = r.raw;
  }
  const std::string text = recordings::append_recordings(base_text, r.screen_recordings, r.screen_recording_folder);
  const bool copied = write_text(text);
  base::log::info("app_lib::dictation_anywhere::pipeline", "[dictation-anywhere] copy history={} copied={} chars={}",
                  history_id, copied, base::text::char_count(text));
  if (!copied) return std::unexpected(std::string("clipboard"));
  return {};
}

}  // namespace app_lib::dictation_anywhere
