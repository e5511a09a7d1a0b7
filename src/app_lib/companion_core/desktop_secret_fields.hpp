#pragma once
// What an agent may see of another application's field: the secret-word test over the texts that
// name a field, the text-entry roles, the field-text refusal, and the semantic element built from
// a read element with its secrets withheld (no title, description or value for a secure field; no
// value where a text-entry field's automation id names a secret).
//
// Pure functions; any thread.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_lib/companion_core/desktop_semantics_uia.hpp"
#include "app_lib/windows_ui_tree.hpp"

namespace app_lib::companion_core::desktop_secret_fields {

// Whether the match [start, start + length) of `text` is a whole word (word characters: ASCII
// letters, digits and "_"), and where it ends.
std::pair<bool, std::size_t> is_whole_word_match(std::string_view text, std::size_t start, std::size_t length);
// The texts, joined, name a secret ("txtPassword", "one-time code", "PIN"; not "PIN code").
bool secret_words(const std::vector<std::string>& texts);
// "Edit", "ComboBox", "Document", "AXTextArea", "AXComboBox", "AXTextField", "AXSearchField".
bool is_text_entry_role(std::string_view role);
inline constexpr std::string_view kFieldTextSecret = "field_text_secret: this field holds a secret; its text stays in the app";
std::optional<std::string> secret_text_refusal(const std::vector<std::string>& texts);
// Secure, or a text-entry field whose automation id names a secret.
bool value_redacted(const windows_ui_tree::UiTreeNode& node);

// The name clipped to 240 characters; none for a password or otherwise secure field.
std::optional<std::string> element_title(const windows_ui_tree::UiTreeNode& node);
// The action words, "reveal" only for an off-screen element.
std::vector<std::string> supported_actions(const windows_ui_tree::UiTreeNode& node);
// The element as a snapshot shows it. `label` is kept only when there is no title.
desktop_semantics_uia::SemanticElement build_semantic_element(const windows_ui_tree::UiTreeNode& node, std::string id,
                                                              std::optional<std::uint64_t> parent, bool withhold_bounds,
                                                              std::optional<std::string> label);

}  // namespace app_lib::companion_core::desktop_secret_fields
