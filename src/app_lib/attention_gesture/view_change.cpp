#include "app_lib/attention_gesture/view_change.hpp"

#include <algorithm>
#include <limits>

namespace app_lib::attention_gesture {

ViewChange ViewChangeState::settle(const Pending& p, Clock::time_point at) {
  return {p.o.display, at, p.revision, p.o.x, p.o.y, p.o.is_click, true};
}

std::uint64_t ViewChangeState::next_revision() {
  if (revision_ < std::numeric_limits<std::uint64_t>::max()) ++revision_;
  return revision_;
}

std::optional<Clock::time_point> ViewChangeState::next_deadline() const {
  std::optional<Clock::time_point> d;
  if (scroll_) d = scroll_->o.at + kSettle;
  if (click_ && click_->released) d = d ? std::min(*d, click_->o.at + kSettle) : click_->o.at + kSettle;
  return d;
}

std::vector<ViewChange> ViewChangeState::on_pointer(const PointerObservation& o) {
  std::vector<ViewChange> out;
  if (scroll_) {
    if (o.action == PointerAct::Press || o.display != scroll_->o.display) {
      out.push_back(settle(*scroll_, o.at));
      scroll_.reset();
    } else if (o.at >= scroll_->o.at + kSettle) {
      out.push_back(settle(*scroll_, scroll_->o.at + kSettle));
      scroll_.reset();
    }
  }
  if (click_ && o.action != PointerAct::Release) {
    out.push_back(settle(*click_, o.at));
    click_.reset();
  }
  switch (o.action) {
    case PointerAct::Scroll:
      if (!scroll_) {
        scroll_ = Pending{o, next_revision(), false};
        out.push_back({o.display, o.at, scroll_->revision, o.x, o.y, o.is_click, false});
      } else {
        scroll_->o = o;
      }
      break;
    case PointerAct::Press:
      click_ = Pending{o, next_revision(), false};
      out.push_back({o.display, o.at, click_->revision, o.x, o.y, o.is_click, false});
      break;
    case PointerAct::Release:
      if (click_) {
        click_->o.at = o.at;
        click_->released = true;
      }
      break;
  }
  return out;
}

std::vector<ViewChange> ViewChangeState::on_tick(Clock::time_point t) {
  std::vector<ViewChange> out;
  if (scroll_ && t >= scroll_->o.at + kSettle) {
    out.push_back(settle(*scroll_, scroll_->o.at + kSettle));
    scroll_.reset();
  }
  if (click_ && click_->released && t >= click_->o.at + kSettle) {
    out.push_back(settle(*click_, click_->o.at + kSettle));
    click_.reset();
  }
  return out;
}

std::vector<ViewChange> ViewChangeState::on_session_changed(Clock::time_point t, const std::optional<std::string>& id,
                                                            std::uint8_t source) {
  std::vector<ViewChange> out;
  if (scroll_) out.push_back(settle(*scroll_, t));
  if (click_) out.push_back(settle(*click_, t));
  std::ranges::sort(out, {}, &ViewChange::revision);
  if (session_) stored_[source_ & 1] = revision_;
  scroll_.reset();
  click_.reset();
  revision_ = 0;
  source_ = source & 1;
  if (!id) {
    session_.reset();
    return out;
  }
  session_ = id;
  if (last_id_[source_] != id) {
    stored_[source_] = 0;
    last_id_[source_] = id;
  }
  revision_ = std::exchange(stored_[source_], 0);
  return out;
}

}  // namespace app_lib::attention_gesture
