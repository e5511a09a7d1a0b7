#pragma once
// Reading a browser window whose page tree is still being built: Chromium and Firefox build their
// accessibility tree only once a client asks, so a first walk often finds an empty page. A browser
// window is walked again every 150 ms until its page shows content or 3 s have passed; a window
// that ran out of time recently is read once and reported as still warming until a read finds it
// ready. On this platform the browser is also asked to turn its accessibility on (the desktop
// session's accessibility status), once per process.
//
// Threads: read_with_warming blocks its caller (a blocking worker). The warm-up list may be used
// from any thread; its lock is held only for a look-up or an update, never during a walk or a wait.
#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <string>
#include <vector>

#include "app_lib/windows_ui_tree.hpp"

namespace app_lib::companion_core::desktop_semantics_uia_warming {

using platform::desktop::WindowHandle;

class WarmUpList {
 public:
  static WarmUpList& global();
  bool contains(WindowHandle window) const;
  // Drops the window, then adds it again at the end when it is still warming (the oldest entry
  // goes when 64 are held).
  void settle(WindowHandle window, bool warming);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<WindowHandle> windows_;  // oldest first
};

inline constexpr std::size_t kWarmUpListSize = 64;

struct WarmedRead {
  windows_ui_tree::UiTreeRead read;
  bool accessibility_warming = false;
};

// A browser window (its own class names or, on X11, its frame's window class) whose page
// document is still empty.
bool is_browser_window(const std::vector<windows_ui_tree::UiTreeNode>& rows);
bool still_warming(const std::vector<windows_ui_tree::UiTreeNode>& rows);

std::expected<WarmedRead, std::string> read_with_warming(platform::desktop::Desktop& desktop, WindowHandle window,
                                                         windows_ui_tree::ReadLimits limits,
                                                         const windows_ui_tree::StopDescending& stop, bool evidence,
                                                         WarmUpList& list);

}  // namespace app_lib::companion_core::desktop_semantics_uia_warming
