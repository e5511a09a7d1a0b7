#pragma once
// What the start-up scripts of the overlay, setup and pin windows share.
#include <string>

namespace app_lib::owner {

// Cancels the page's context menu unless it was opened on editable text: inside a textarea, an
// input that takes text, or an element whose contenteditable attribute is not "false".
const std::string& context_menu_script();

// A number as a script literal: the shortest decimal form that reads back to the same value,
// without a decimal point when the value is whole. A value that is not finite is written as
// null, which a script can read.
std::string script_number(double value);

// The logical value of a physical one: `value / scale`, a scale not greater than 0 taken as 1.
double logical(double value, double scale);

}  // namespace app_lib::owner
