#pragma once
// The copy command of the dictation history: the original or the polished text of a record,
// followed by its recordings block, put on the clipboard again. Changes nothing in the history.
#include <expected>
#include <functional>
#include <string>

#include "app_lib/dictation_anywhere/history.hpp"

namespace app_lib::dictation_anywhere {

// Errors: the history's loading error, "unknown_record", "no_improved_text", "no_text", "clipboard".
std::expected<void, std::string> copy_history_text(history::History& history, const history::Context& ctx,
                                                   const std::string& history_id, bool improved,
                                                   const std::function<bool(const std::string&)>& write_text);

}  // namespace app_lib::dictation_anywhere
