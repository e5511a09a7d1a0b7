#include "app_lib/companion_core/desktop_secret_fields.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>

#include "base/text/utf8.hpp"

namespace app_lib::companion_core::desktop_secret_fields {

using windows_ui_tree::UiTreeNode;

namespace {

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }

std::string unicode_lower(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// The joined texts as the word test reads them: camel case split, lower-cased, hyphens and
// underscores made spaces, "card verification code" made "card code".
std::string normalise(const std::vector<std::string>& texts) {
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) joined += ' ';
    joined += texts[i];
  }
  std::string split;
  char previous = ' ';
  for (char c : joined) {
    if (ascii_upper(c) && ascii_lower(previous)) split += ' ';
    split += c;
    previous = c;
  }
  const std::string lower = unicode_lower(base::text::decode_utf8_lossy(split));
  std::string spaced;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    if (lower[i] == '-' || lower[i] == '_') {
      if (spaced.empty() || (lower[i - 1] != '-' && lower[i - 1] != '_')) spaced += ' ';
      continue;
    }
    spaced += lower[i];
  }
  constexpr std::string_view kCard = "card verification code";
  std::vector<std::size_t> hits;
  for (std::size_t pos = spaced.find(kCard); pos != std::string::npos; pos = spaced.find(kCard, pos + kCard.size())) {
    if (is_whole_word_match(spaced, pos, kCard.size()).first) hits.push_back(pos);
  }
  for (auto it = hits.rbegin(); it != hits.rend(); ++it) spaced.replace(*it, kCard.size(), "card code");
  return spaced;
}

bool has_whole_word(std::string_view text, std::string_view word, std::string_view not_followed_by = {}) {
  for (std::size_t pos = text.find(word); pos != std::string_view::npos; pos = text.find(word, pos + 1)) {
    auto [whole, end] = is_whole_word_match(text, pos, word.size());
    if (!whole) continue;
    if (!not_followed_by.empty() && text.substr(end).starts_with(not_followed_by)) continue;
    return true;
  }
  return false;
}

bool has_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (base::text::is_white_space(base::text::next_code_point(text, pos))) return true;
  }
  return false;
}

}  // namespace

std::pair<bool, std::size_t> is_whole_word_match(std::string_view text, std::size_t start, std::size_t length) {
  const std::size_t end = start + length;
  const bool starts = start == 0 || !word_char(text[start - 1]);
  const bool ends = end >= text.size() || !word_char(text[end]);
  return {starts && ends, end};
}

bool secret_words(const std::vector<std::string>& texts) {
  if (texts.empty()) return false;
  static constexpr std::array<std::string_view, 13> kWords = {
      "password",    "passwd",      "pwd",        "passcode",    "otp",         "one time code",    "one time passcode",
      "verification code", "api key", "access token", "secret key", "private key", "recovery code"};
  const std::string text = normalise(texts);
  if (std::ranges::any_of(kWords, [&](std::string_view w) { return has_whole_word(text, w); })) return true;
  return has_whole_word(text, "pin", " code");
}

bool is_text_entry_role(std::string_view role) {
  static constexpr std::array<std::string_view, 7> kRoles = {"Edit",       "ComboBox",    "Document",     "AXTextArea",
                                                             "AXComboBox", "AXTextField", "AXSearchField"};
  return std::ranges::find(kRoles, role) != kRoles.end();
}

std::optional<std::string> secret_text_refusal(const std::vector<std::string>& texts) {
  if (secret_words(texts)) return std::string(kFieldTextSecret);
  return std::nullopt;
}

bool value_redacted(const UiTreeNode& node) {
  if (desktop_semantics_uia::is_secret_node(node)) return true;
  if (is_text_entry_role(node.control_type) && node.automation_id) return secret_words({*node.automation_id});
  return false;
}

std::optional<std::string> element_title(const UiTreeNode& node) { return desktop_semantics_uia::display_name(node); }

std::vector<std::string> supported_actions(const UiTreeNode& node) {
  std::vector<std::string> out;
  for (const auto& a : node.actions) {
    if (a != "reveal" || node.offscreen) out.push_back(a);
  }
  return out;
}

desktop_semantics_uia::SemanticElement build_semantic_element(const UiTreeNode& node, std::string id,
                                                              std::optional<std::uint64_t> parent, bool withhold_bounds,
                                                              std::optional<std::string> label) {
  using desktop_semantics_uia::clip_text;
  desktop_semantics_uia::SemanticElement e;
  e.id = std::move(id);
  e.parent = parent;
  e.role = node.control_type;
  e.is_secure = desktop_semantics_uia::is_secret_node(node);
  e.value_redacted = value_redacted(node);
  const bool may_show_value = !e.value_redacted && is_text_entry_role(node.control_type);
  e.title = element_title(node);
  if (!e.title) e.label = std::move(label);
  if (!e.is_secure && node.help_text) e.description = clip_text(*node.help_text, 240);
  if (may_show_value && node.value) {
    e.value = clip_text(*node.value, 8192);
    if (e.value && node.control_type == "Document" && !has_white_space(*e.value) &&
        (e.value->find("://") != std::string::npos || e.value->starts_with("about:"))) {
      e.value.reset();
    }
  }
  if (node.bounds && node.bounds->width > 0 && node.bounds->height > 0 && !node.offscreen && !withhold_bounds) {
    e.bounds = desktop_semantics_uia::SemanticBounds{node.bounds->x, node.bounds->y, node.bounds->width, node.bounds->height};
  }
  e.supported_actions = supported_actions(node);
  e.enabled = node.enabled.value_or(true);
  e.focused = node.focused.value_or(false);
  e.selected = node.selected;
  e.toggle_state = node.toggle_state;
  e.expand_state = node.expand_state;
  return e;
}

}  // namespace app_lib::companion_core::desktop_secret_fields
