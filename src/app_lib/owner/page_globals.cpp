#include "app_lib/owner/page_globals.hpp"

#include <cmath>

#include <fmt/format.h>

namespace app_lib::owner {

const std::string& context_menu_script() {
  static const std::string script =
      "window.addEventListener('contextmenu', function (event) {"
      " var node = event.target;"
      " var element = node && node.nodeType === 1 ? node : node && node.parentElement;"
      " if (element && element.closest) {"
      " if (element.closest('textarea')) return;"
      " var input = element.closest('input');"
      " if (input && ['checkbox', 'radio', 'range', 'file', 'color', 'button', 'submit', 'reset', 'image']"
      ".indexOf(String(input.type).toLowerCase()) < 0) return;"
      " var editable = element.closest('[contenteditable]');"
      " if (editable && editable.getAttribute('contenteditable') !== 'false') return;"
      " }"
      " event.preventDefault();"
      " }, true);";
  return script;
}

std::string script_number(double value) {
  if (!std::isfinite(value)) return "null";
  return fmt::format("{}", value);
}

double logical(double value, double scale) { return value / (scale > 0 ? scale : 1.0); }

}  // namespace app_lib::owner
