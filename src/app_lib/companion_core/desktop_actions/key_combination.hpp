#pragma once
// A key combination as the key parser produces it: the Ctrl, Alt, Shift and Win flags and one
// key. Shared by the key press checks and the code that sends keys.
#include <cstdint>
#include <string>
#include <variant>

namespace app_lib::companion_core::desktop_actions {

enum class NamedKey : std::uint8_t {
  Enter, Tab, Escape, Backspace, Delete, Space, Up, Down, Left, Right, Home, End, PageUp, PageDown, Insert
};
struct FunctionKey {
  std::uint8_t number = 1;  // 1 to 20
  bool operator==(const FunctionKey&) const = default;
};
struct LetterKey {
  char letter = 'A';  // held as a capital
  bool operator==(const LetterKey&) const = default;
};
struct DigitKey {
  char digit = '0';
  bool operator==(const DigitKey&) const = default;
};
struct SymbolKey {
  char32_t symbol = U'.';
  bool operator==(const SymbolKey&) const = default;
};
using Key = std::variant<NamedKey, FunctionKey, LetterKey, DigitKey, SymbolKey>;

struct KeyCombination {
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool win = false;
  Key key = NamedKey::Enter;
  bool operator==(const KeyCombination&) const = default;
};

// The key's own label: "Enter", "F5", "S", "7", ";".
std::string key_label(const Key& key);
// "Ctrl", "Alt", "Shift", "Win" as set, then the key's label, joined by "+": Ctrl+Shift+S.
std::string key_combination_label(const KeyCombination& combination);

}  // namespace app_lib::companion_core::desktop_actions
