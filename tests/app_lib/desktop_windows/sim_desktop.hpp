#pragma once
// A simulated desktop with helpers to add processes and ordinary application windows.
#include <functional>
#include <memory>
#include <string>

#include "platform/desktop/simulated.hpp"

namespace desktop_test {

using platform::desktop::Rect;
using platform::desktop::Simulated;
using platform::desktop::WindowFacts;
using platform::desktop::WindowHandle;

struct SimDesktop {
  std::shared_ptr<Simulated> sim = std::make_shared<Simulated>();
  Simulated& d = *sim;

  void process(std::uint32_t pid, std::string name) {
    d.set_process(pid, Simulated::Process{"/usr/bin/" + name, name});
  }
  // A shown, titled, top-level window above all others.
  WindowHandle window(std::uint32_t pid, std::string title, Rect frame = Rect{0, 0, 800, 600},
                      const std::function<void(WindowFacts&)>& tweak = {}) {
    WindowFacts f;
    f.pid = pid;
    f.visible = true;
    f.cloaked = false;
    f.title = std::move(title);
    f.frame = frame;
    if (tweak) tweak(f);
    return d.add_window(std::move(f));
  }
};

}  // namespace desktop_test
