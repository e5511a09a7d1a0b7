#include "app_lib/dictation_anywhere/pipeline.hpp"

#include <algorithm>


namespace app_lib::dictation_anywhere::pipeline::flights {

void Signal::set() {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard guard(lock_);
    if (set_) return;
    set_ = true;
    wake.swap(waiters_);
  }
  for (auto& w : wake) w();
}

bool Signal::is_set() const {
  std::lock_guard guard(lock_);
  return set_;
}

void Signal::on_set(std::function<void()> wake) {
  {
    std::lock_guard guard(lock_);
    if (!set_) {
      waiters_.push_back(std::move(wake));
      return;
    }
  }
  wake();
}

namespace {

void drop_marks_of(std::deque<StopMark>& marks, std::string_view recording_id) {
  std::erase_if(marks, [&](const StopMark& m) { return m.recording_id == recording_id; });
}

}  // namespace

std::expected<void, std::string> mark_stop(Pipeline& pipeline, std::string recording_id,
                                           const ForegroundAtStop& foreground) {
  if (auto ok = check_recording_id(recording_id); !ok) return ok;
  pipeline.with([&](Pipeline::Parts& parts) {
    drop_marks_of(parts.stop_marks, recording_id);
    if (parts.stop_marks.size() >= kMaxStopMarks) parts.stop_marks.pop_front();
    parts.stop_marks.push_back(StopMark{std::move(recording_id), foreground});
  });
  return {};
}

std::expected<void, std::string> discard_attachments(Pipeline& pipeline, std::string_view recording_id) {
  if (auto ok = check_recording_id(recording_id); !ok) return ok;
  pipeline.with([&](Pipeline::Parts& parts) {
    if (auto it = parts.attachment_sets.find(std::string(recording_id)); it != parts.attachment_sets.end()) {
      auto set = std::move(it->second);
      parts.attachment_sets.erase(it);
      set->cancelled.set();
    }
    // The running delivery keeps its entry: it sees the cancellation and ends itself.
    if (auto it = parts.deliveries.find(std::string(recording_id)); it != parts.deliveries.end()) {
      it->second->cancel_polish.set();
      it->second->cancel_delivery.set();
    }
    if (parts.active && parts.active->recording_id == recording_id) parts.active.reset();
    drop_marks_of(parts.stop_marks, recording_id);
    if (std::find(parts.discarded.begin(), parts.discarded.end(), recording_id) != parts.discarded.end()) return;
    if (parts.discarded.size() >= kMaxDiscarded) parts.discarded.pop_front();
    parts.discarded.emplace_back(recording_id);
  });
  return {};
}

void keep_result(Pipeline& pipeline, DeliveryOutcome result) {
  pipeline.with([&](Pipeline::Parts& parts) {
    std::erase_if(parts.results, [&](const KeptResult& k) { return k.recording_id == result.recording_id; });
    if (parts.results.size() >= kMaxKeptResults) parts.results.pop_front();
    std::string id = result.recording_id;
    parts.results.push_back(KeptResult{std::move(id), std::move(result)});
  });
}

std::optional<DeliveryOutcome> kept_result(Pipeline& pipeline, std::string_view recording_id) {
  return pipeline.with([&](Pipeline::Parts& parts) -> std::optional<DeliveryOutcome> {
    for (const auto& k : parts.results)
      if (k.recording_id == recording_id) return k.result;
    return std::nullopt;
  });
}

bool was_discarded(Pipeline& pipeline, std::string_view recording_id) {
  return pipeline.with([&](Pipeline::Parts& parts) {
    return std::find(parts.discarded.begin(), parts.discarded.end(), recording_id) != parts.discarded.end();
  });
}

}  // namespace app_lib::dictation_anywhere::pipeline::flights
