#pragma once
// Opening links in browsers: through the desktop's link handler or a chosen browser program,
// then watching that browser's top-level windows for a few seconds to tell whether the link
// opened a new window or a tab in one that was there. Blocking (it polls the window list):
// run it off the runtime's workers.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/desktop.hpp"
#include "shell/opener.hpp"

namespace app_lib::companion_core::korvel_browser {
struct BrowserDescriptor;
}

namespace app_lib::windows_browser {

enum class OpenedAs { tab, window, undetermined };

struct OpenedBrowser {
  std::string name;  // the browser's display name, or "the default browser"
  platform::desktop::WindowHandle window = 0;  // meaningful unless undetermined
  OpenedAs opened_as = OpenedAs::undetermined;
  bool placed = false;
};

// One of the browser's top-level windows as a look at the window list sees it.
struct BrowserWindow {
  platform::desktop::WindowHandle handle = 0;
  std::string title;
  bool foreground = false;
};

// How the windows seen now compare with those seen before opening (`late`: at least 1.2 s have
// passed). A window not there before is a new window; else a foreground window that was there
// with another title took the link as a tab; else, when late, the foreground window did. None:
// not decided yet.
struct Recognised {
  OpenedAs opened_as = OpenedAs::undetermined;
  platform::desktop::WindowHandle window = 0;
  friend bool operator==(const Recognised&, const Recognised&) = default;
};
std::optional<Recognised> classify_opened_window(const std::vector<BrowserWindow>& before,
                                                 const std::vector<BrowserWindow>& now, bool late);

// The same decision when a frame is asked for (the window to place): a window not there before is
// a new window; else, when late, the foreground window took the link as a tab.
std::optional<Recognised> classify_framed_window(const std::vector<BrowserWindow>& before,
                                                 const std::vector<BrowserWindow>& now, bool late);

// Hands the URL to `program` (argv: the program, then the URL with every backslash written as
// "%5C"), or without a program to the desktop's link handler.
std::expected<void, std::string> open_url_with(const std::string& url, const std::optional<std::string>& program,
                                               const shell::UrlOpener& opener);

// The name windows of a program are told by: the catalogue browser's full name for a known
// program, else the program's file name.
std::string program_display_name(const std::string& exe);

// Opens the URL in `program` (else in the default browser's program, else through the link
// handler alone) and recognises the window it went to, polling every 100 ms for up to 6 s.
std::expected<OpenedBrowser, std::string> open_in_browser(const std::string& url,
                                                          const std::optional<std::string>& program,
                                                          platform::desktop::Desktop& desktop,
                                                          const shell::UrlOpener& opener);

// The same, with the window of a new browser window placed on `frame` (its visible frame, in
// global pixels); a link that went into a tab moves nothing. `placed` tells whether it moved.
std::expected<OpenedBrowser, std::string> open_in_browser(const std::string& url,
                                                          const std::optional<platform::desktop::Rect>& frame,
                                                          const std::optional<std::string>& program,
                                                          platform::desktop::Desktop& desktop,
                                                          const shell::UrlOpener& opener);
// Brings a minimised window back without activating it and places its frame on `frame`, neither
// activating nor raising it; "could not move the window: ..." otherwise.
std::expected<void, std::string> move_window_to_frame(platform::desktop::Desktop& desktop,
                                                      platform::desktop::WindowHandle window,
                                                      platform::desktop::Rect frame);
// The frame a minimised window comes back to, when the desktop knows it.
std::optional<platform::desktop::Rect> restored_frame(platform::desktop::Desktop& desktop,
                                                      platform::desktop::WindowHandle window);

// Opens the URL in a catalogue browser's installed program: false when it is not installed.
std::expected<bool, std::string> open_with_catalogue_browser(
    const companion_core::korvel_browser::BrowserDescriptor& row, const std::string& url,
    const std::vector<std::filesystem::path>& roots, platform::desktop::Desktop& desktop,
    const shell::UrlOpener& opener);

// The desktop link opener's outcome, as the agent is told it.
struct OpenLinkOutcome {
  std::string app_name;
  std::optional<std::string> window_id;
  std::optional<std::string> opened_as;  // "tab", "window", or none when undetermined
  bool placed = false;
  std::optional<std::string> note;  // why a window asked to be placed was not
};
// The outcome of an open: the recognised window's id as the window list gives it.
OpenLinkOutcome link_outcome(const OpenedBrowser& opened, platform::desktop::Desktop& desktop);
// Opens the URL in the browser a name stands for (the installed-browser lookup and its errors),
// or in the default browser without a name.
std::expected<OpenLinkOutcome, std::string> open_link_in_browser(const std::string& url,
                                                                 const std::optional<std::string>& browser_name,
                                                                 platform::desktop::Desktop& desktop,
                                                                 const shell::UrlOpener& opener);
// The same with the new window placed on `frame`, and the note when it could not be.
std::expected<OpenLinkOutcome, std::string> open_link_in_browser(const std::string& url,
                                                                 const std::optional<std::string>& browser_name,
                                                                 const std::optional<platform::desktop::Rect>& frame,
                                                                 platform::desktop::Desktop& desktop,
                                                                 const shell::UrlOpener& opener);
// The note for a requested frame that was not taken: by how the link opened.
std::optional<std::string> placement_note(const OpenedBrowser& opened, bool frame_requested);

}  // namespace app_lib::windows_browser
