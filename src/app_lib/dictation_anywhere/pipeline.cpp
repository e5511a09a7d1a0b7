#include "app_lib/dictation_anywhere/pipeline.hpp"

#include <algorithm>
#include <charconv>

#include "base/json/record.hpp"
#include "base/log.hpp"

namespace app_lib::dictation_anywhere::pipeline::flights {

namespace {

constexpr std::string_view kFlightsTarget = "app_lib::dictation_anywhere::pipeline::flights";

void drop_marks_of(std::deque<StopMark>& marks, std::string_view recording_id) {
  std::erase_if(marks, [&](const StopMark& m) { return m.recording_id == recording_id; });
}

bool holds(const std::deque<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

const DeliveryOutcome* finished_of(const Pipeline::State& state, std::string_view id) {
  for (const auto& outcome : state.finished)
    if (outcome.recording_id == id) return &outcome;
  return nullptr;
}

TakenImages take_staged(StagedSet set) {
  TakenImages taken;
  for (auto& [index, image] : set.images) {
    if (image.preview) taken.preview_positions.push_back(taken.pngs.size());
    taken.pngs.push_back(std::move(image.png));
  }
  return taken;
}

}  // namespace

// ---- the guard ----

FlightGuard::FlightGuard(FlightGuard&& other) noexcept { *this = std::move(other); }

FlightGuard& FlightGuard::operator=(FlightGuard&& other) noexcept {
  if (this == &other) return *this;
  release();
  recording_id = std::move(other.recording_id);
  staged = std::move(other.staged);
  skip = std::move(other.skip);
  cancel = std::move(other.cancel);
  attachment_job = std::move(other.attachment_job);
  stop_target = std::move(other.stop_target);
  pipeline_ = std::exchange(other.pipeline_, nullptr);
  outcome_ = std::move(other.outcome_);
  return *this;
}

FlightGuard::~FlightGuard() { release(); }

void FlightGuard::release() {
  if (auto* pipeline = std::exchange(pipeline_, nullptr)) pipeline->release(*this);
  // Joined calls still waiting see the cell closed without an outcome.
  if (auto outcome = std::move(outcome_)) outcome->close();
}

void Pipeline::release(FlightGuard& guard) {
  std::shared_ptr<AttachmentJob> job;
  {
    std::lock_guard lock(mutex_);
    state_.flights.erase(guard.recording_id);
    if (auto it = state_.attachment_jobs.find(guard.recording_id); it != state_.attachment_jobs.end()) {
      job = std::move(it->second);
      state_.attachment_jobs.erase(it);
    }
  }
  if (job) job->cancel.signal_cancel();
}

RetryClaim::~RetryClaim() {
  if (!pipeline_) return;
  std::lock_guard lock(pipeline_->mutex_);
  pipeline_->state_.retrying.erase(id_);
}

// ---- admission and completion ----

std::expected<FlightStart, std::string> Pipeline::begin(const std::string& recording_id,
                                                        const std::vector<ScreenRecording>& recordings,
                                                        const std::optional<std::string>& folder, bool late) {
  std::lock_guard lock(mutex_);
  if (const auto* done = finished_of(state_, recording_id)) return Finished{*done};
  if (!late && holds(state_.cancelled, recording_id)) return std::unexpected(std::string(kDeliveryCancelled));
  if (auto it = state_.flights.find(recording_id); it != state_.flights.end()) return Joined{it->second.outcome};
  if (!validate_screen_recordings(recordings, folder)) return std::unexpected(std::string(kInvalidScreenRecordings));

  FlightGuard guard;
  guard.recording_id = recording_id;
  for (auto it = state_.stop_marks.begin(); it != state_.stop_marks.end(); ++it) {
    if (it->recording_id != recording_id) continue;
    guard.stop_target = it->target;
    state_.stop_marks.erase(it);
    break;
  }
  if (state_.staged && state_.staged->recording_id == recording_id) {
    guard.staged = take_staged(std::move(*state_.staged));
    state_.staged.reset();
  }
  guard.outcome_ = std::make_shared<OutcomeCell>();
  if (auto it = state_.attachment_jobs.find(recording_id); it != state_.attachment_jobs.end()) {
    guard.attachment_job = it->second;
    guard.attachment_job->claimed = true;
  }
  state_.flights.emplace(recording_id, FlightEntry{guard.skip, guard.cancel, guard.outcome_});
  guard.pipeline_ = this;
  return Started{std::move(guard)};
}

void Pipeline::finish(FlightGuard guard, DeliveryOutcome outcome) {
  {
    std::lock_guard lock(mutex_);
    if (state_.finished.size() >= kMaxFinished) state_.finished.pop_front();
    state_.finished.push_back(outcome);
    state_.flights.erase(guard.recording_id);
    state_.attachment_jobs.erase(guard.recording_id);
  }
  guard.pipeline_ = nullptr;  // its entries are gone: the release only drops its members
  if (guard.outcome_) guard.outcome_->publish(std::move(outcome));
  guard.release();
}

void Pipeline::skip_polish(std::string_view recording_id) {
  std::lock_guard lock(mutex_);
  auto it = state_.flights.find(std::string(recording_id));
  if (it == state_.flights.end()) return;
  it->second.skip.signal_cancel();
  base::log::info(kFlightsTarget, "[dictation-anywhere] skip recording={}", recording_id);
}

void Pipeline::add_cancelled(State& state, const std::string& id) {
  if (holds(state.cancelled, id)) return;
  if (state.cancelled.size() >= kMaxCancelled) state.cancelled.pop_front();
  state.cancelled.push_back(id);
}

void Pipeline::supersede_pending() {
  std::vector<std::shared_ptr<AttachmentJob>> cancelled;
  {
    std::lock_guard lock(mutex_);
    state_.staged.reset();
    for (auto it = state_.attachment_jobs.begin(); it != state_.attachment_jobs.end();) {
      if (state_.flights.contains(it->first)) {
        ++it;
        continue;
      }
      const std::string id = it->first;
      cancelled.push_back(std::move(it->second));
      it = state_.attachment_jobs.erase(it);
      drop_marks_of(state_.stop_marks, id);
      add_cancelled(state_, id);
    }
  }
  for (auto& job : cancelled) job->cancel.signal_cancel();
}

void Pipeline::cancel_attachment_job(const std::string& recording_id) {
  std::shared_ptr<AttachmentJob> job;
  {
    std::lock_guard lock(mutex_);
    auto it = state_.attachment_jobs.find(recording_id);
    if (it == state_.attachment_jobs.end()) return;
    job = std::move(it->second);
    state_.attachment_jobs.erase(it);
  }
  job->cancel.signal_cancel();
}

// ---- stop marks, discards, retries ----

std::expected<void, std::string> Pipeline::mark_stop(std::string recording_id, std::optional<StopTarget> target) {
  if (auto ok = check_recording_id(recording_id); !ok) return ok;
  std::lock_guard lock(mutex_);
  drop_marks_of(state_.stop_marks, recording_id);
  while (state_.stop_marks.size() >= kMaxStopMarks) state_.stop_marks.pop_front();
  state_.stop_marks.push_back(StopMark{std::move(recording_id), target});
  return {};
}

std::expected<void, std::string> Pipeline::discard(std::string_view recording_id) {
  if (auto ok = check_recording_id(recording_id); !ok) return ok;
  const std::string id(recording_id);
  std::shared_ptr<AttachmentJob> job;
  {
    std::lock_guard lock(mutex_);
    if (auto it = state_.attachment_jobs.find(id); it != state_.attachment_jobs.end()) {
      job = std::move(it->second);
      state_.attachment_jobs.erase(it);
    }
    // The running delivery keeps its entry: it sees the cancel and ends itself.
    if (auto it = state_.flights.find(id); it != state_.flights.end()) {
      it->second.skip.signal_cancel();
      it->second.cancel.signal_cancel();
    }
    if (state_.staged && state_.staged->recording_id == id) state_.staged.reset();
    drop_marks_of(state_.stop_marks, id);
    add_cancelled(state_, id);
  }
  if (job) job->cancel.signal_cancel();
  return {};
}

std::expected<RetryClaim, std::string> Pipeline::claim_retry(std::string history_id) {
  std::lock_guard lock(mutex_);
  if (!state_.retrying.insert(history_id).second) return std::unexpected(std::string("busy"));
  return RetryClaim(*this, std::move(history_id));
}

// ---- attachment routes ----


std::expected<std::shared_ptr<AttachmentJob>, std::string> Pipeline::begin_attachments(const AttachmentRequest& request) {
  if (auto ok = check_recording_id(request.recording_id); !ok) return std::unexpected(ok.error());
  if (!request.auto_paste) return nullptr;
  if (!validate_screen_recordings(request.screen_recordings, request.screen_recording_folder)) {
    return std::unexpected(std::string(kInvalidScreenRecordings));
  }
  const std::string& id = request.recording_id;
  std::lock_guard lock(mutex_);
  if (holds(state_.cancelled, id)) return std::unexpected(std::string(kDeliveryCancelled));
  if (state_.attachment_jobs.contains(id)) return nullptr;
  if (state_.flights.contains(id) || finished_of(state_, id)) return std::unexpected(std::string(kAlreadyDelivering));
  const StopMark* mark = nullptr;
  for (const auto& m : state_.stop_marks)
    if (m.recording_id == id) mark = &m;
  if (!mark || !mark->target) return nullptr;
  if (state_.attachment_jobs.size() >= kMaxAttachmentJobs) return std::unexpected(std::string(kAttachmentsBusy));
  TakenImages taken;
  if (state_.staged && state_.staged->recording_id == id) {
    taken = take_staged(std::move(*state_.staged));
    state_.staged.reset();
  }
  if (taken.pngs.empty() && request.screen_recordings.empty()) return nullptr;
  auto job = std::make_shared<AttachmentJob>();
  job->recording_id = id;
  job->images = std::move(taken);
  job->screen_recordings = request.screen_recordings;
  job->screen_recording_folder = request.screen_recording_folder;
  job->stop_target = mark->target;
  state_.attachment_jobs.emplace(id, job);
  return job;
}

// ---- image staging ----

std::optional<std::uint64_t> parse_unsigned_header(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::expected<std::uint64_t, std::string> parse_stage_deadline(std::string_view text) {
  auto value = parse_unsigned_header(text);
  if (!value || *value > kMaxStageDeadline) return std::unexpected(std::string("invalid_stage_deadline"));
  return *value;
}

bool header_chars_ok(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const std::vector<std::uint8_t>& bytes) {
  static constexpr std::uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  if (bytes.size() < 24 || !std::equal(std::begin(kSignature), std::end(kSignature), bytes.begin())) return std::nullopt;
  if (std::string_view(reinterpret_cast<const char*>(bytes.data()) + 12, 4) != "IHDR") return std::nullopt;
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(bytes[at]) << 24) | (std::uint32_t(bytes[at + 1]) << 16) | (std::uint32_t(bytes[at + 2]) << 8) |
           std::uint32_t(bytes[at + 3]);
  };
  const auto width = be32(16), height = be32(20);
  if (width == 0 || height == 0) return std::nullopt;
  return std::pair{width, height};
}

std::expected<void, std::string> Pipeline::stage_image(const std::string& recording_id, std::uint64_t index,
                                                       std::vector<std::uint8_t> body,
                                                       std::optional<std::uint64_t> deadline, bool preview,
                                                       std::optional<std::uint64_t> now_ms) {
  if (auto ok = check_recording_id(recording_id); !ok) return ok;
  if (deadline && *deadline > kMaxStageDeadline) return std::unexpected(std::string("invalid_stage_deadline"));
  if (index > kMaxImageIndex) return std::unexpected(std::string("too_many_images"));
  if (body.size() > kMaxStagedBytes) return std::unexpected(std::string("too_large"));
  auto size = png_size(body);
  if (!size) return std::unexpected(std::string("not_an_image"));
  if (size->first > kMaxStagedSide || size->second > kMaxStagedSide) return std::unexpected(std::string("too_large"));
  auto png = std::make_shared<const std::vector<std::uint8_t>>(std::move(body));

  std::lock_guard lock(mutex_);
  if (deadline && (!now_ms || *now_ms >= *deadline)) return std::unexpected(std::string("stage_expired"));
  if (state_.attachment_jobs.contains(recording_id) || holds(state_.cancelled, recording_id) ||
      state_.flights.contains(recording_id) || finished_of(state_, recording_id)) {
    return std::unexpected(std::string(kAlreadyDelivering));
  }
  if (deadline && (state_.stop_marks.empty() || state_.stop_marks.back().recording_id != recording_id)) {
    return std::unexpected(std::string("stage_superseded"));
  }
  if (!state_.staged || state_.staged->recording_id != recording_id) state_.staged = StagedSet{recording_id, {}};
  state_.staged->images[index] = StagedImage{std::move(png), preview};
  return {};
}

std::expected<void, std::string> stage_image(Pipeline& pipeline, StageRequest request,
                                             std::optional<std::uint64_t> now_ms) {
  if (!request.body) return std::unexpected(std::string("not_an_image"));
  std::optional<std::uint64_t> index;
  if (request.index && header_chars_ok(*request.index)) index = parse_unsigned_header(*request.index);
  if (!index) return std::unexpected(std::string("invalid_image_index"));
  std::optional<std::uint64_t> deadline;
  if (request.expires_at_ms) {
    if (!header_chars_ok(*request.expires_at_ms)) return std::unexpected(std::string("invalid_stage_deadline"));
    auto parsed = parse_stage_deadline(*request.expires_at_ms);
    if (!parsed) return std::unexpected(parsed.error());
    deadline = *parsed;
  }
  bool preview = false;
  if (request.kind) {
    if (!header_chars_ok(*request.kind) || *request.kind != "recording-preview") {
      return std::unexpected(std::string("invalid_image_kind"));
    }
    preview = true;
  }
  std::string recording_id;
  if (request.recording_id && header_chars_ok(*request.recording_id)) recording_id = *request.recording_id;
  return pipeline.stage_image(recording_id, *index, std::move(*request.body), deadline, preview, now_ms);
}

}  // namespace app_lib::dictation_anywhere::pipeline::flights
