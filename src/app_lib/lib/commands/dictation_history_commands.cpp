// The dictation history, the vocabulary, the spoken languages and the polish switch as the web
// UI reaches them.
#include "app_lib/companion_core/dictation_polish/host.hpp"
#include "app_lib/dictation_anywhere/copy.hpp"
#include "app_lib/dictation_anywhere/history.hpp"
#include "app_lib/dictation_anywhere/recordings.hpp"
#include "app_lib/dictation_spoken_languages/spoken_languages.hpp"
#include "app_lib/dictation_vocabulary/classify.hpp"
#include "app_lib/dictation_vocabulary/spell_check.hpp"
#include "app_lib/dictation_vocabulary/text_edit.hpp"
#include "app_lib/dictation_vocabulary/tokens.hpp"
#include "app_lib/dictation_vocabulary/vocabulary.hpp"
#include "app_lib/lib/commands/define.hpp"
#include "app_lib/lib/commands/define_async.hpp"
#include "app_lib/lib/commands/modules.hpp"
#include "base/json/record.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "platform/desktop/desktop.hpp"

namespace app_lib::lib::commands {

enum class Which { original, improved };
constexpr auto json_choices(const Which*) { return base::json::choices("original", "improved"); }

namespace {

namespace da = dictation_anywhere;
namespace dv = dictation_vocabulary;
namespace dp = companion_core::dictation_polish;
using Answer = std::expected<nlohmann::ordered_json, std::string>;

Answer dictation_anywhere_history(shell::App app, std::shared_ptr<da::history::History> history) {
  auto records = history->list(da::history::app_context(app));
  if (!records) return std::unexpected(std::move(records.error()));
  return da::records_json(*records);
}

std::expected<void, std::string> clear_dictation_history(shell::App app, std::shared_ptr<da::history::History> history) {
  return history->clear(da::history::app_context(app));
}

bool write_clipboard_text(const std::string& text) {
  auto desktop = platform::desktop::system_desktop();
  return desktop && desktop->set_clipboard_text(text).has_value();
}

}  // namespace

namespace {

std::expected<void, std::string> dictation_anywhere_copy(shell::App app, std::shared_ptr<da::history::History> history,
                                                         std::string history_id, Which which) {
  return da::copy_history_text(*history, da::history::app_context(app), history_id, which == Which::improved,
                           &write_clipboard_text);
}

std::expected<void, std::string> dictation_anywhere_fix_word(shell::App app,
                                                             std::shared_ptr<da::history::History> history,
                                                             std::string history_id, std::uint64_t from,
                                                             std::uint64_t to, std::string word) {
  return dv::text_edit::fix_word(*history, da::history::app_context(app), history_id, from, to, word);
}

void set_dictation_vocabulary(std::shared_ptr<dv::DictationVocabulary> vocabulary, std::vector<dv::VocabularyWord> words) {
  dv::set_vocabulary(*vocabulary, words);
}

Answer dictation_vocabulary_learned_context(std::string text, std::uint64_t from, std::uint64_t to) {
  auto context = dv::tokens::learned_context(text, from, to);
  if (!context) return std::unexpected(std::string(dv::tokens::kInvalidWordRange));
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["heard"] = context->heard;
  out["left"] = context->left;
  out["right"] = context->right;
  return out;
}

void set_spoken_languages(std::optional<std::vector<std::string>> languages) {
  dictation_spoken_languages::set(languages);
}

void set_dictation_anywhere_active(std::shared_ptr<dp::PolishHost> host, bool active, std::uint8_t prompt_keys) {
  dp::host::set_active(*host, active, prompt_keys);
}

}  // namespace

namespace {

std::expected<bool, std::string> classify_heard_as_command(std::string text, std::optional<std::string> locale) {
  return dv::classify_heard_as(text, locale, dv::spell_check::system_service());
}

}  // namespace

void register_dictation_history_commands(CommandTable& table) {
  using History = da::history::History;
  table.add(sync("dictation_anywhere_history", &dictation_anywhere_history, AppHandle{}, State<History>{"history"}));
  table.add(in_dispatcher("dictation_anywhere_clear_history", &clear_dictation_history, AppHandle{},
                          State<History>{"history"}));
  table.add(sync("dictation_anywhere_copy", &dictation_anywhere_copy, AppHandle{}, State<History>{"history"},
                 Json<std::string>{"historyId"}, Json<Which>{"which", "Which"}));
  table.add(sync("dictation_anywhere_fix_word", &dictation_anywhere_fix_word, AppHandle{}, State<History>{"history"},
                 Json<std::string>{"historyId"}, Json<std::uint64_t>{"from"}, Json<std::uint64_t>{"to"},
                 Json<std::string>{"word"}));
  table.add(sync("set_dictation_vocabulary", &set_dictation_vocabulary, State<dv::DictationVocabulary>{"vocabulary"},
                 Json<std::vector<dv::VocabularyWord>>{"words", "list of VocabularyWord", nlohmann::json::array()}));
  table.add(in_dispatcher("dictation_vocabulary_learned_context", &dictation_vocabulary_learned_context,
                          Json<std::string>{"text"}, Json<std::uint64_t>{"from"}, Json<std::uint64_t>{"to"}));
  table.add(async("classify_heard_as", &classify_heard_as_command, Json<std::string>{"text"},
                  Json<std::optional<std::string>>{"locale"}));
  table.add(sync("set_spoken_languages", &set_spoken_languages, Json<std::optional<std::vector<std::string>>>{"languages"}));
  table.add(sync("set_dictation_anywhere_active", &set_dictation_anywhere_active, State<dp::PolishHost>{"host"},
                 Json<bool>{"active"}, Json<std::uint8_t>{"promptKeys"}));
}

}  // namespace app_lib::lib::commands
