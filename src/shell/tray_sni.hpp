#pragma once
// The real tray of a Linux desktop: one tray icon of the shell published on the session bus as a
// StatusNotifierItem, with its menu as a com.canonical.dbusmenu object, and registered with the
// org.kde.StatusNotifierWatcher whenever one runs (at start or later). The icon, tooltip, title
// and menu follow the shell's tray model; pointer events on the icon reach the tray listeners and
// menu clicks reach the menu listeners, exactly as the model's own clicks do.
//
// Threads: the bus connection is used only by the publisher's own thread. The model is read
// through the shell (any thread); clicks are handed to `post` (by default the shell's main
// thread). Stopping joins the thread and releases the bus name.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/app.hpp"

namespace shell {

class SniTray {
 public:
  struct Options {
    std::string tray_id = "main";
    // The item's `Id` property: the application's name on the desktop.
    std::string item_id = "korvel";
    // The bus to publish on; none: the session bus of DBUS_SESSION_BUS_ADDRESS.
    std::optional<std::string> bus_address;
    // Runs a click's handling; none: posted to the shell's main thread.
    std::function<void(std::function<void()>)> post;
  };

  // Connects, takes the item's bus name and exports the item and its menu. Fails when no session
  // bus can be reached or the name cannot be taken. Without a watcher the item waits for one and
  // logs that once.
  static std::expected<std::unique_ptr<SniTray>, std::string> start(App app, Options options);
  ~SniTray();
  SniTray(const SniTray&) = delete;
  SniTray& operator=(const SniTray&) = delete;

  // The item's well-known bus name ("org.kde.StatusNotifierItem-<pid>-<n>").
  const std::string& bus_name() const;
  // True once a watcher accepted the item.
  bool registered() const;

  struct Impl;

 private:
  explicit SniTray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The dbusmenu form of a label: "_" marks a mnemonic there, so a literal one is doubled.
std::string dbusmenu_label(std::string_view text);

}  // namespace shell
