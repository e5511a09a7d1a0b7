#include "app_lib/companion_core/desktop_keys.hpp"

#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text/echo.hpp"
#include "base/text/utf8.hpp"
#include "platform/desktop/desktop.hpp"

namespace app_lib::companion_core::desktop_keys {

namespace {

using desktop_actions::DigitKey;
using desktop_actions::FunctionKey;
using desktop_actions::Key;
using desktop_actions::LetterKey;
using desktop_actions::NamedKey;
using desktop_actions::SymbolKey;

constexpr std::string_view kMacKey =
    "Cmd is a Mac key; on Windows shortcuts use Ctrl, such as Ctrl+S, and the Windows key is Win";

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string quoted(std::string_view text) { return "\"" + base::text::echo_input(text) + "\""; }

constexpr std::pair<std::string_view, NamedKey> kNamed[] = {
    {"enter", NamedKey::Enter}, {"return", NamedKey::Enter}, {"tab", NamedKey::Tab}, {"esc", NamedKey::Escape},
    {"escape", NamedKey::Escape}, {"backspace", NamedKey::Backspace}, {"del", NamedKey::Delete},
    {"delete", NamedKey::Delete}, {"forwarddelete", NamedKey::Delete}, {"space", NamedKey::Space},
    {"up", NamedKey::Up}, {"arrowup", NamedKey::Up}, {"uparrow", NamedKey::Up}, {"down", NamedKey::Down},
    {"arrowdown", NamedKey::Down}, {"downarrow", NamedKey::Down}, {"left", NamedKey::Left},
    {"arrowleft", NamedKey::Left}, {"leftarrow", NamedKey::Left}, {"right", NamedKey::Right},
    {"arrowright", NamedKey::Right}, {"rightarrow", NamedKey::Right}, {"home", NamedKey::Home},
    {"end", NamedKey::End}, {"pgup", NamedKey::PageUp}, {"pageup", NamedKey::PageUp}, {"pgdn", NamedKey::PageDown},
    {"pagedown", NamedKey::PageDown}, {"ins", NamedKey::Insert}, {"insert", NamedKey::Insert},
};

// The names agents give the symbol keys. A symbol is pressed with the key of the layout that types
// it (Shift included), so any printable ASCII symbol is a key.
constexpr std::pair<std::string_view, char> kPunctuationWords[] = {
    {"equal", '='},        {"equals", '='},       {"minus", '-'},        {"hyphen", '-'},      {"dash", '-'},
    {"plus", '+'},         {"add", '+'},          {"quote", '\''},      {"apostrophe", '\''}, {"comma", ','},
    {"slash", '/'},        {"period", '.'},       {"dot", '.'},          {"backtick", '`'},    {"grave", '`'},
    {"semicolon", ';'},    {"colon", ':'},        {"backslash", '\\'},  {"asterisk", '*'},    {"star", '*'},
    {"multiply", '*'},     {"at", '@'},           {"hash", '#'},         {"numbersign", '#'},  {"dollar", '$'},
    {"percent", '%'},      {"caret", '^'},        {"ampersand", '&'},    {"underscore", '_'},  {"tilde", '~'},
    {"exclamation", '!'},  {"exclam", '!'},       {"question", '?'},     {"questionmark", '?'}, {"bar", '|'},
    {"pipe", '|'},         {"less", '<'},         {"greater", '>'},      {"doublequote", '"'}, {"quotedbl", '"'},
    {"parenleft", '('},    {"leftparen", '('},    {"parenright", ')'},   {"rightparen", ')'},  {"bracketleft", '['},
    {"leftbracket", '['},  {"bracketright", ']'}, {"rightbracket", ']'}, {"braceleft", '{'},   {"leftbrace", '{'},
    {"braceright", '}'},   {"rightbrace", '}'},   {"divide", '/'},
};

constexpr std::string_view kSymbols = "=-[]';\\,./`+*!@#$%^&()_{}|:\"<>?~";

std::optional<Key> key_of(std::string_view part) {
  const auto word = lower(part);
  for (const auto& [name, key] : kNamed) {
    if (word == name) return key;
  }
  if (word.size() >= 2 && word[0] == 'f') {
    unsigned number = 0;
    bool digits = true;
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (word[i] < '0' || word[i] > '9') {
        digits = false;
        break;
      }
      number = number * 10 + static_cast<unsigned>(word[i] - '0');
      if (number > 20) break;
    }
    if (digits) {
      if (number >= 1 && number <= 20) return FunctionKey{static_cast<std::uint8_t>(number)};
      return std::nullopt;
    }
  }
  if (word.size() == 1) {
    const char c = word[0];
    if (c >= 'a' && c <= 'z') return LetterKey{static_cast<char>(c - 'a' + 'A')};
    if (c >= '0' && c <= '9') return DigitKey{c};
    if (kSymbols.find(c) != std::string_view::npos) return SymbolKey{static_cast<char32_t>(c)};
  }
  for (const auto& [name, symbol] : kPunctuationWords) {
    if (word == name) return SymbolKey{static_cast<char32_t>(symbol)};
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::optional<Modifier>, std::string> check_platform_modifiers(std::string_view part) {
  const auto word = lower(part);
  if (word == "cmd" || word == "command") return std::unexpected(std::string(kMacKey));
  if (word == "ctrl" || word == "control") return Modifier::Ctrl;
  if (word == "alt" || word == "opt" || word == "option") return Modifier::Alt;
  if (word == "shift") return Modifier::Shift;
  if (word == "win" || word == "windows") return Modifier::Win;
  return std::optional<Modifier>{};
}

std::expected<KeyCombination, std::string> parse_key_combination(std::string_view text) {
  std::vector<std::string_view> parts;
  // "+" is the joiner and a key too: a trailing "+" after the joiner ("+", "Ctrl++") is the key.
  std::string_view joined = base::text::trim_white_space(text);
  bool plus_key = false;
  if (joined == "+") {
    plus_key = true;
    joined = {};
  } else if (joined.ends_with('+')) {
    const auto before = base::text::trim_white_space(joined.substr(0, joined.size() - 1));
    if (before.ends_with('+')) {
      plus_key = true;
      joined = before.substr(0, before.size() - 1);
    }
  }
  for (std::size_t start = 0; !(plus_key && joined.empty());) {
    const auto plus = joined.find('+', start);
    parts.push_back(
        base::text::trim_white_space(joined.substr(start, plus == std::string_view::npos ? plus : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (plus_key) parts.push_back("+");
  for (auto part : parts) {
    if (part.empty()) {
      return std::unexpected(quoted(text) +
                             " is not a key: name modifiers and then one key, joined by +, such as Ctrl+S or Shift+Tab");
    }
  }
  KeyCombination combination;
  auto flag = [&](Modifier m) -> bool& {
    switch (m) {
      case Modifier::Ctrl: return combination.ctrl;
      case Modifier::Alt: return combination.alt;
      case Modifier::Shift: return combination.shift;
      case Modifier::Win: break;
    }
    return combination.win;
  };
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto modifier = check_platform_modifiers(parts[i]);
    if (!modifier) return std::unexpected(modifier.error());
    if (!*modifier) {
      return std::unexpected(quoted(parts[i]) + " in " + quoted(text) + " is not a modifier; use Ctrl, Alt, Shift or Win");
    }
    bool& set = flag(**modifier);
    if (set) return std::unexpected(quoted(text) + " names the same modifier twice");
    set = true;
  }
  const auto last = parts.back();
  auto as_modifier = check_platform_modifiers(last);
  if (!as_modifier) return std::unexpected(as_modifier.error());
  if (*as_modifier) {
    return std::unexpected(quoted(text) + " names no key to press with its modifiers; add one, such as " +
                           std::string(last) + "+S");
  }
  auto key = key_of(last);
  if (!key) {
    return std::unexpected(quoted(last) +
                           " is not a key Korvel can press. Use Enter, Tab, Escape, Backspace, Delete, Space, Up, Down, "
                           "Left, Right, Home, End, PageUp, PageDown, Insert, F1-F20, a letter, a digit or one of = - "
                           "[ ] ' ; \\ , . / ` + * and the other printable symbols, or a symbol's name such as plus; "
                           "put text in a paste instead");
  }
  combination.key = *key;
  if (combination.key == Key{NamedKey::Delete} && combination.ctrl && combination.alt) {
    return std::unexpected(std::string("Windows accepts Ctrl+Alt+Delete from no program; ask the user to press it"));
  }
  return combination;
}

KeyChord key_chord(const KeyCombination& combination) {
  namespace ks = platform::desktop::keysym;
  KeyChord chord;
  if (combination.ctrl) chord.modifiers.push_back(ks::kControlL);
  if (combination.alt) chord.modifiers.push_back(ks::kAltL);
  if (combination.shift) chord.modifiers.push_back(ks::kShiftL);
  if (combination.win) chord.modifiers.push_back(ks::kSuperL);
  struct Visitor {
    std::uint32_t operator()(NamedKey k) const {
      switch (k) {
        case NamedKey::Enter: return ks::kReturn;
        case NamedKey::Tab: return ks::kTab;
        case NamedKey::Escape: return ks::kEscape;
        case NamedKey::Backspace: return ks::kBackSpace;
        case NamedKey::Delete: return ks::kDelete;
        case NamedKey::Space: return ks::kSpace;
        case NamedKey::Up: return ks::kUp;
        case NamedKey::Down: return ks::kDown;
        case NamedKey::Left: return ks::kLeft;
        case NamedKey::Right: return ks::kRight;
        case NamedKey::Home: return ks::kHome;
        case NamedKey::End: return ks::kEnd;
        case NamedKey::PageUp: return ks::kPageUp;
        case NamedKey::PageDown: return ks::kPageDown;
        case NamedKey::Insert: break;
      }
      return ks::kInsert;
    }
    std::uint32_t operator()(FunctionKey k) const { return ks::kF1 + static_cast<std::uint32_t>(k.number) - 1; }
    std::uint32_t operator()(LetterKey k) const { return static_cast<std::uint32_t>(k.letter - 'A' + 'a'); }
    std::uint32_t operator()(DigitKey k) const { return static_cast<std::uint32_t>(k.digit); }
    std::uint32_t operator()(SymbolKey k) const { return static_cast<std::uint32_t>(k.symbol); }
  };
  chord.key = std::visit(Visitor{}, combination.key);
  return chord;
}

std::expected<platform::desktop::LayoutKey, std::string> layout_key_for_char(platform::desktop::Desktop& desktop,
                                                                             char32_t character) {
  if (auto key = desktop.layout_key_for_char(character)) return *key;
  std::string text;
  base::text::append_utf8(text, character);
  return std::unexpected(fmt::format("no key for {} on this keyboard layout", text));
}

namespace {

// The key of the combination for a key keysym: a letter, a digit or a function key as that key,
// any other keysym as the symbol it types (`fallback` when it types none, as a dead key).
Key key_of_keysym(std::uint32_t sym, char32_t fallback) {
  namespace ks = platform::desktop::keysym;
  if (sym >= 'a' && sym <= 'z') return LetterKey{static_cast<char>(sym - 'a' + 'A')};
  if (sym >= 'A' && sym <= 'Z') return LetterKey{static_cast<char>(sym)};
  if (sym >= '0' && sym <= '9') return DigitKey{static_cast<char>(sym)};
  if (sym >= ks::kF1 && sym < ks::kF1 + 20) return FunctionKey{static_cast<std::uint8_t>(sym - ks::kF1 + 1)};
  if ((sym >= 0x21 && sym <= 0x7e) || (sym >= 0xa1 && sym <= 0xff)) return SymbolKey{static_cast<char32_t>(sym)};
  if (sym > 0x01000000u && sym <= 0x0110ffffu) return SymbolKey{static_cast<char32_t>(sym - 0x01000000u)};
  return SymbolKey{fallback};
}

}  // namespace

std::expected<KeyPlan, std::string> plan_key_press(platform::desktop::Desktop& desktop, const KeyCombination& combination) {
  KeyPlan plan;
  plan.effective = combination;
  std::optional<std::uint32_t> symbol_key;  // the layout's key of a symbol that stays a symbol
  if (const auto* symbol = std::get_if<SymbolKey>(&combination.key)) {
    auto key = layout_key_for_char(desktop, symbol->symbol);
    if (!key) return std::unexpected(std::move(key.error()));
    plan.effective.shift = plan.effective.shift || key->shift;
    plan.effective.key = key_of_keysym(key->base_keysym, symbol->symbol);
    plan.needs_altgr = key->altgr;
    if (std::holds_alternative<SymbolKey>(plan.effective.key)) symbol_key = key->base_keysym;
  }
  auto chord = key_chord(plan.effective);
  plan.modifier_keys = std::move(chord.modifiers);
  if (plan.needs_altgr) plan.modifier_keys.push_back(platform::desktop::keysym::kLevel3Shift);
  plan.main_key = symbol_key.value_or(chord.key);
  return plan;
}

}  // namespace app_lib::companion_core::desktop_keys
