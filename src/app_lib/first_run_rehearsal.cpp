#include "app_lib/first_run_rehearsal.hpp"

namespace app_lib::first_run_rehearsal {

RehearsalValues FirstRunRehearsal::snapshot() const {
  std::lock_guard lock(m_);
  return v_;
}

void FirstRunRehearsal::update(const std::function<void(RehearsalValues&)>& change) {
  std::lock_guard lock(m_);
  RehearsalValues copy = v_;
  change(copy);  // an exception leaves the stored values as they were
  v_ = copy;
}

}  // namespace app_lib::first_run_rehearsal
