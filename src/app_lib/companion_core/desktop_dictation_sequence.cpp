#include "app_lib/companion_core/desktop_dictation_sequence.hpp"

#include <pthread.h>

#include <algorithm>
#include <thread>

#include <openssl/sha.h>

#include "app_lib/hotkeys_windows/input_stamps.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::companion_core::desktop_dictation_sequence {
namespace {

std::thread spawn_thread(std::function<void()> loop) {
  return std::thread([loop = std::move(loop)] {
    pthread_setname_np(pthread_self(), "dictation-image");
    loop();
  });
}

// Whether `text` begins with the `length` bytes whose digest is `digest` (cut where a character
// begins).
bool begins_with(std::string_view text, std::size_t length, const Digest& digest) {
  if (length > text.size() || !base::text::is_char_boundary(text, length)) return false;
  return digest_of(text.substr(0, length)) == digest;
}

FieldIdentity identity_of(const desktop_text_windows::FocusedFieldText& snapshot) {
  return FieldIdentity{snapshot.process_id, snapshot.window, snapshot.runtime_id};
}

}  // namespace

Digest digest_of(std::string_view text) {
  Digest out{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

SequenceWorker::SequenceWorker(std::shared_ptr<platform::desktop::Desktop> desktop, Spawn spawn, InputSeen input_seen)
    : desktop_(std::move(desktop)),
      spawn_(spawn ? std::move(spawn) : Spawn(spawn_thread)),
      input_seen_(input_seen ? std::move(input_seen) : InputSeen([](std::chrono::steady_clock::duration) { return false; })) {}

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
  static auto* worker = new SequenceWorker(platform::desktop::system_desktop(), {},
                                           &hotkeys_windows_worker::input_seen_within);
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

std::optional<desktop_text_windows::FocusedFieldText> SequenceWorker::snapshot(std::uint32_t process_id,
                                                                               std::uint32_t window) {
  if (!desktop_) return std::nullopt;
  return desktop_text_windows::read_focused_text_target(*desktop_, process_id, window);
}

SequenceWorker::Entry* SequenceWorker::find(const std::string& id) {
  for (auto& e : entries_)
    if (e.id == id) return &e;
  return nullptr;
}

std::uint32_t SequenceWorker::begin(const std::string& id, std::optional<std::pair<std::uint32_t, std::uint32_t>> target,
                                    std::optional<desktop_text_windows::FocusedFieldText> given, bool given_snapshot) {
  std::optional<desktop_text_windows::FocusedFieldText> now;
  if (target) now = given_snapshot ? std::move(given) : snapshot(target->first, target->second);
  if (const auto* existing = find(id)) return existing->field ? existing->first_number : 1;
  Entry entry;
  entry.id = id;
  if (target) {
    entry.process_id = target->first;
    entry.window = target->second;
  }
  if (target && !now) {
    std::erase_if(recent_, [&](const RecentField& r) {
      return r.field.process_id == target->first && r.field.window == target->second;
    });
  }
  if (target && now) {
    const auto field = identity_of(*now);
    std::optional<std::uint32_t> continued;
    std::erase_if(recent_, [&](const RecentField& r) {
      if (r.field != field) return false;
      const bool kept = begins_with(now->value, r.length, r.digest);
      if (kept && now->caret_at_end && !continued) continued = r.next_number;
      return !kept;
    });
    entry.field = field;
    entry.first_number = continued.value_or(1);
    entry.start_length = now->value.size();
    entry.start_digest = digest_of(now->value);
    entry.start_at_end = now->caret_at_end;
  }
  if (entries_.size() >= kMaxSequences) entries_.pop_front();
  entries_.push_back(std::move(entry));
  return entries_.back().first_number;
}

bool SequenceWorker::check(const std::string& id, bool strict) {
  auto* entry = find(id);
  if (!entry) return false;
  if (!entry->field) return true;
  auto now = snapshot(entry->process_id, entry->window);
  if (!now || identity_of(*now) != *entry->field) return false;
  if (entry->mark && now->selection && desktop_) {
    // Changes of the delivery's own since the mark (the user touched nothing) move the mark on.
    const auto since = desktop_->now() - entry->mark->at;
    if (!input_seen_(since)) {
      entry->mark->digest = digest_of(now->value);
      entry->mark->length = now->value.size();
      entry->mark->selection = now->selection;
    }
  }
  if (entry->mark) {
    if (now->value.size() != entry->mark->length || digest_of(now->value) != entry->mark->digest) return false;
    if (now->selection != entry->mark->selection) return false;
  }
  const bool starts = begins_with(now->value, entry->start_length, entry->start_digest);
  if (entry->first_number != 1) {
    const bool continued = starts && now->caret_at_end;
    if (!continued || !strict) return continued;
  }
  if (strict) return entry->mark ? true : starts;
  return true;
}

bool SequenceWorker::mark(const std::string& id) {
  auto* entry = find(id);
  if (!entry) return false;
  if (!entry->field) return true;
  auto now = snapshot(entry->process_id, entry->window);
  if (!now || identity_of(*now) != *entry->field || !now->selection) return false;
  entry->mark = Mark{digest_of(now->value), now->value.size(), now->selection,
                     desktop_ ? desktop_->now() : std::chrono::steady_clock::now()};
  return true;
}

void SequenceWorker::finish(const std::string& id, const std::string& text, const std::string& alternative,
                            std::uint32_t count) {
  if (count != 0 && !text.empty()) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (desktop_) desktop_->sleep_for(std::chrono::milliseconds(80));
      auto* entry = find(id);
      if (!entry || !entry->field) break;
      auto now = snapshot(entry->process_id, entry->window);
      if (!now || identity_of(*now) != *entry->field) continue;
      const std::string& chosen = now->value.ends_with(alternative) ? alternative : text;
      if (chosen.empty() || !now->value.ends_with(chosen)) continue;
      bool ok = false;
      if (entry->start_at_end) {
        ok = begins_with(now->value, entry->start_length, entry->start_digest) &&
             now->value.size() >= entry->start_length + chosen.size();
      } else {
        ok = now->value.size() != entry->start_length || digest_of(now->value) != entry->start_digest;
      }
      if (!ok) continue;
      const std::uint64_t sum = std::uint64_t(entry->first_number) + count;
      const std::uint32_t next = sum >= kNumberingLimit ? 1 : static_cast<std::uint32_t>(sum);
      const FieldIdentity field = *entry->field;
      std::erase_if(recent_, [&](const RecentField& r) { return r.field == field; });
      if (recent_.size() >= kMaxRecentFields) recent_.pop_front();
      recent_.push_back(RecentField{field, now->value.size(), digest_of(now->value), next, now->caret_at_end});
      break;
    }
  }
  std::erase_if(entries_, [&](const Entry& e) { return e.id == id; });
}

void SequenceWorker::run(Job& job) {
  if (auto* field = std::get_if<RecordTrackedField>(&job)) {
    begin(field->tracking_id, std::pair{field->process_id, field->window}, field->field, true);
    return;
  }
  if (auto* stop = std::get_if<StopRegistration>(&job)) {
    const auto number = begin(stop->tracking_id, stop->target, std::nullopt, false);
    if (stop->reply) stop->reply->set_value(number);
    return;
  }
  if (auto* confirm = std::get_if<InputConfirm>(&job)) {
    const bool answer = mark(confirm->tracking_id);
    if (confirm->reply) confirm->reply->set_value(answer);
    return;
  }
  if (auto* done = std::get_if<SequenceFinish>(&job)) {
    finish(done->tracking_id, done->text, done->alternative, done->count);
    if (done->reply) done->reply->set_value(1);
    return;
  }
  auto& question = std::get<TrackedFieldCheck>(job);
  const bool answer = check(question.tracking_id, question.flag);
  if (question.reply) question.reply->set_value(answer);
}

}  // namespace app_lib::companion_core::desktop_dictation_sequence
