#pragma once
// Tray icons and their menus, as a model that the program builds and tests read.
#include <optional>
#include <string>
#include <vector>

#include "shell/context.hpp"

namespace shell {

struct MenuItem {
  enum class Kind { Normal, Check, Separator, Submenu };
  std::string id;
  std::string text;
  Kind kind = Kind::Normal;
  bool enabled = true;
  bool checked = false;
  std::optional<std::string> accelerator;
  std::vector<MenuItem> items;  // entries of a submenu
};

struct TrayIcon {
  std::string id;
  std::optional<Icon> icon;
  std::optional<std::string> tooltip;
  std::optional<std::string> title;
  bool visible = true;
  bool show_menu_on_left_click = true;
  std::optional<Rect> rect;  // where the desktop shows the icon, when it says

  std::vector<MenuItem> menu;
};

// The user clicked the tray icon.
struct TrayEvent {
  enum class Kind { Click, DoubleClick };
  enum class Button { Left, Right, Middle };
  std::string id;
  Kind kind = Kind::Click;
  Button button = Button::Left;
  bool pressed = true;  // the button went down (false: it was released)
  Position position;
  std::optional<Rect> rect;  // the icon's rectangle on the screen, when the desktop says
};

// Finds a menu item by id anywhere in the tree (submenus included).
MenuItem* find_menu_item(std::vector<MenuItem>& menu, std::string_view id);
const MenuItem* find_menu_item(const std::vector<MenuItem>& menu, std::string_view id);

}  // namespace shell
