#pragma once
// The one way out for the program's synthesised input: every key and pointer event leaves through
// send_input, which injects a list of events at once and notes when the program last injected
// input (the desktop's injection instant, read by the idle test).
#include <expected>
#include <span>
#include <string>

#include "platform/desktop/desktop.hpp"

namespace app_lib::windows_desktop_control {

// Injects the events in order. "the system accepted {} of {} input events; the session may be
// locked or a secure-desktop prompt may be up" when fewer were taken (those taken stay injected).
std::expected<void, std::string> send_input(platform::desktop::Desktop& desktop,
                                            std::span<const platform::desktop::InputEvent> events);

}  // namespace app_lib::windows_desktop_control
