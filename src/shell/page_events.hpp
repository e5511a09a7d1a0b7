#pragma once
// Observers of what the pages receive: every event, once for each window it reaches, in the
// order the pages got them. The application keeps one set as managed state, and its event
// delivery calls the set under the shell's lock, so the order observers see is the pages' order.
// An observer must therefore only record what it sees: never block, never call back into the App.
// Any thread may add or remove observers.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/window.hpp"

namespace shell {

class App;

class PageEventObservers {
 public:
  using Observer = std::function<void(std::string_view label, const PageEvent& event)>;

  // The application's set, made (and managed) on first use.
  static std::shared_ptr<PageEventObservers> of(App& app);

  std::uint64_t add(Observer observer);
  void remove(std::uint64_t id);
  // Called by the shell for each page an event reaches. Observers' exceptions are swallowed
  // unlogged: a log sink may itself emit events.
  void deliver(std::string_view label, const PageEvent& event) const;

 private:
  mutable std::mutex m_;
  std::uint64_t next_id_ = 1;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<const Observer>>> observers_;
};

}  // namespace shell
