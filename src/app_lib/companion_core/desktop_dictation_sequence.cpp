#include "app_lib/companion_core/desktop_dictation_sequence.hpp"

#include <pthread.h>

#include <algorithm>
#include <thread>

namespace app_lib::companion_core::desktop_dictation_sequence {
namespace {

std::size_t digest_of(const std::string& text) { return std::hash<std::string>{}(text); }

std::thread spawn_thread(std::function<void()> loop) {
  return std::thread([loop = std::move(loop)] {
    pthread_setname_np(pthread_self(), "dictation-image");
    loop();
  });
}

}  // namespace

SequenceWorker::SequenceWorker(std::shared_ptr<platform::desktop::Desktop> desktop, Spawn spawn)
    : desktop_(std::move(desktop)), spawn_(spawn ? std::move(spawn) : Spawn(spawn_thread)) {}

SequenceWorker::~SequenceWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

SequenceWorker& SequenceWorker::global() {
  // Lives for the process: its thread runs until the very end.
  static auto* worker = new SequenceWorker(platform::desktop::system_desktop());
  return *worker;
}

bool SequenceWorker::start_worker() {
  std::lock_guard lock(mutex_);
  if (started_) return true;
  try {
    thread_ = spawn_([this] { loop(); });
  } catch (...) {
    return false;  // left unstarted: the next use tries again
  }
  started_ = true;
  return true;
}

bool SequenceWorker::send(Job job) {
  if (!start_worker()) return false;
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  wake_.notify_one();
  return true;
}

void SequenceWorker::loop() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;  // queued checks are dropped: their senders see no answer
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    run(job);
  }
}

void SequenceWorker::run(Job& job) {
  if (auto* record = std::get_if<RecordTrackedField>(&job)) {
    Entry entry{record->process_id, record->window, record->field, record->field ? digest_of(record->field->value) : 0};
    std::erase(order_, record->tracking_id);
    order_.push_back(record->tracking_id);
    entries_.insert_or_assign(record->tracking_id, std::move(entry));
    while (order_.size() > kTrackedEntries) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
    return;
  }
  auto& check = std::get<TrackedFieldCheck>(job);
  bool answer = false;
  if (auto it = entries_.find(check.tracking_id); it != entries_.end()) {
    const auto& entry = it->second;
    if (!entry.field) {
      answer = true;
    } else if (desktop_) {
      auto now = desktop_text_windows::read_focused_text_target(*desktop_, entry.process_id, entry.window);
      answer = now && now->runtime_id == entry.field->runtime_id && now->window == entry.window &&
               digest_of(now->value) == entry.digest;
    }
  }
  if (check.reply) check.reply->set_value(answer);
}

}  // namespace app_lib::companion_core::desktop_dictation_sequence
