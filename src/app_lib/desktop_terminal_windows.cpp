#include "app_lib/desktop_terminal_windows.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace app_lib::desktop_terminal_windows {

namespace {

// Window classes, lower case.
constexpr std::array<std::string_view, 6> kPrimaryOnly = {"xterm", "uxterm", "urxvt", "rxvt", "urxvt-unicode", "aterm"};
constexpr std::array<std::string_view, 26> kClipboardChord = {
    "gnome-terminal", "gnome-terminal-server", "org.gnome.terminal", "org.gnome.console", "kgx", "ptyxis",
    "xfce4-terminal", "konsole", "qterminal", "lxterminal", "mate-terminal", "terminator", "tilix", "kitty",
    "alacritty", "org.wezfurlong.wezterm", "wezterm", "foot", "st", "st-256color", "terminology", "sakura",
    "guake", "tilda", "deepin-terminal", "roxterm"};

}  // namespace

TerminalPaste terminal_paste(const platform::desktop::WindowFacts& facts) {
  std::string name = facts.class_name;
  std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (std::ranges::find(kPrimaryOnly, name) != kPrimaryOnly.end()) return TerminalPaste::primary_only;
  if (std::ranges::find(kClipboardChord, name) != kClipboardChord.end()) return TerminalPaste::clipboard_chord;
  return TerminalPaste::not_terminal;
}

}  // namespace app_lib::desktop_terminal_windows
