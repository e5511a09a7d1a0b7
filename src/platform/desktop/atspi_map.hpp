#pragma once
// How AT-SPI2's vocabulary maps onto the control types and patterns of the readers (see the
// table in atspi_tree.cpp).
#include <cstdint>
#include <string>

namespace platform::desktop {

// The UI Automation control type id for an AT-SPI role (a multi-line text is a Document).
int atspi_control_type(std::uint32_t role, bool multi_line);

// GTK 4 (4.8) names a button after its label twice over ("Save Save", "7 7"): the name once. Any
// other name is unchanged.
std::string once_named(std::string name);

}  // namespace platform::desktop
