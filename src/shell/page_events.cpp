#include "shell/page_events.hpp"

#include "shell/app.hpp"

namespace shell {

std::shared_ptr<PageEventObservers> PageEventObservers::of(App& app) {
  if (auto existing = app.try_state<PageEventObservers>()) return existing;
  app.manage(std::make_shared<PageEventObservers>());
  return app.try_state<PageEventObservers>();  // the first one managed, when two raced
}

std::uint64_t PageEventObservers::add(Observer observer) {
  std::lock_guard lock(m_);
  const auto id = next_id_++;
  observers_.emplace_back(id, std::make_shared<const Observer>(std::move(observer)));
  return id;
}

void PageEventObservers::remove(std::uint64_t id) {
  std::lock_guard lock(m_);
  std::erase_if(observers_, [id](const auto& o) { return o.first == id; });
}

void PageEventObservers::deliver(std::string_view label, const PageEvent& event) const {
  std::lock_guard lock(m_);
  for (const auto& [id, observer] : observers_) {
    try {
      (*observer)(label, event);
    } catch (...) {
    }
  }
}

}  // namespace shell
