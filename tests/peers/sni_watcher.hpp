#pragma once
// A StatusNotifierWatcher and tray host for tests, on a given bus: it owns the name
// org.kde.StatusNotifierWatcher, accepts RegisterStatusNotifierItem calls and records the items,
// and reads and drives an item the way a desktop's tray does (its properties, its dbusmenu
// layout, clicks on menu entries and on the icon). Replies come back as JSON: strings, numbers
// and booleans as themselves, arrays and structures as arrays, dictionaries as objects, variants
// as their content. Its own thread answers the watcher's calls; the reading calls block.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace peers {

class SniWatcher {
 public:
  // Connects to the bus at `address`; `own_name` false leaves the watcher name free until
  // take_name(). Throws std::runtime_error when the bus cannot be reached.
  explicit SniWatcher(const std::string& address, bool own_name = true);
  ~SniWatcher();
  SniWatcher(const SniWatcher&) = delete;
  SniWatcher& operator=(const SniWatcher&) = delete;

  void take_name();
  // The services registered so far, in order.
  std::vector<std::string> items() const;
  // Waits for the first registration (throws WaitTimeout at its bound).
  std::string wait_for_item() const;

  nlohmann::json property(const std::string& service, const std::string& path, const std::string& interface,
                          const std::string& name) const;
  nlohmann::json item_property(const std::string& service, const std::string& name) const;
  // The whole menu: [revision, [id, {properties}, [children...]]].
  nlohmann::json layout(const std::string& service, const std::string& menu_path) const;
  // Sends the dbusmenu event "clicked" to entry `id`; an error reply is thrown as runtime_error.
  void click(const std::string& service, const std::string& menu_path, std::int32_t id) const;
  // Calls Activate (left click) or ContextMenu on the item.
  void activate(const std::string& service, const std::string& method, std::int32_t x, std::int32_t y) const;
  // How many signals of this member the item sent since the watcher connected.
  int signals_seen(const std::string& member) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The id of the first menu entry whose "label" is `label` in a layout from SniWatcher::layout
// (searching submenus too); -1 when none.
std::int32_t menu_entry_id(const nlohmann::json& layout, const std::string& label);

}  // namespace peers
