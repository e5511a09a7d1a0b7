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

void SequenceWorker::record(const std::string& id, Entry entry) {
  std::erase(order_, id);
  order_.push_back(id);
  entries_.insert_or_assign(id, std::move(entry));
  while (order_.size() > kTrackedEntries) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
}

std::optional<desktop_text_windows::FocusedFieldText> SequenceWorker::read_now(const Entry& entry) {
  if (!desktop_) return std::nullopt;
  return desktop_text_windows::read_focused_text_target(*desktop_, entry.process_id, entry.window);
}

void SequenceWorker::run(Job& job) {
  if (auto* field = std::get_if<RecordTrackedField>(&job)) {
    record(field->tracking_id,
           Entry{field->process_id, field->window, field->field, field->field ? digest_of(field->field->value) : 0});
    return;
  }
  if (auto* stop = std::get_if<StopRegistration>(&job)) {
    if (stop->target && !entries_.contains(stop->tracking_id)) {
      const auto [pid, window] = *stop->target;
      std::optional<desktop_text_windows::FocusedFieldText> field;
      if (desktop_) field = desktop_text_windows::read_focused_text_target(*desktop_, pid, window);
      record(stop->tracking_id, Entry{pid, window, field, field ? digest_of(field->value) : 0});
    }
    if (stop->reply) stop->reply->set_value(1);
    return;
  }
  if (auto* confirm = std::get_if<InputConfirm>(&job)) {
    bool answer = false;
    if (auto it = entries_.find(confirm->tracking_id); it != entries_.end()) {
      const auto& entry = it->second;
      if (!entry.field) {
        answer = true;
      } else if (auto now = read_now(entry)) {
        answer = now->runtime_id == entry.field->runtime_id && now->window == entry.window;
      }
    }
    if (confirm->reply) confirm->reply->set_value(answer);
    return;
  }
  if (auto* finish = std::get_if<SequenceFinish>(&job)) {
    entries_.erase(finish->tracking_id);
    std::erase(order_, finish->tracking_id);
    if (finish->reply) finish->reply->set_value(1);
    return;
  }
  auto& check = std::get<TrackedFieldCheck>(job);
  bool answer = false;
  if (auto it = entries_.find(check.tracking_id); it != entries_.end()) {
    const auto& entry = it->second;
    if (!entry.field) {
      answer = true;
    } else if (auto now = read_now(entry)) {
      answer = now->runtime_id == entry.field->runtime_id && now->window == entry.window &&
               digest_of(now->value) == entry.digest;
    }
  }
  if (check.reply) check.reply->set_value(answer);
}

}  // namespace app_lib::companion_core::desktop_dictation_sequence
