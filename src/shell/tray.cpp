#include "shell/tray.hpp"

namespace shell {

MenuItem* find_menu_item(std::vector<MenuItem>& menu, std::string_view id) {
  for (auto& item : menu) {
    if (item.id == id) return &item;
    if (auto* found = find_menu_item(item.items, id)) return found;
  }
  return nullptr;
}

const MenuItem* find_menu_item(const std::vector<MenuItem>& menu, std::string_view id) {
  return find_menu_item(const_cast<std::vector<MenuItem>&>(menu), id);
}

}  // namespace shell
