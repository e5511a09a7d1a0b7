#include "app_lib/cursor_control/cursor_control.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "base/text/uuid.hpp"

namespace app_lib::cursor_control {
namespace {

constexpr std::string_view kLog = "app_lib::cursor_control";

class QueueEmitter final : public Emitter {
 public:
  explicit QueueEmitter(shell::App app) : app_(std::move(app)) {}
  void emit(nlohmann::ordered_json payload) noexcept override {
    try {
      event_queue().push(app_, std::move(payload));
    } catch (...) {
      // A failure to emit is ignored; the change stands.
    }
  }

 private:
  shell::App app_;
};

std::string new_request_id() {
  if (auto uuid = base::text::random_uuid()) return uuid->canonical();
  // No system randomness: an id that is still unique within the process.
  static std::atomic<std::uint64_t> fallback{0};
  return "00000000-0000-4000-8000-" + fmt::format("{:012x}", ++fallback);
}

// Delivers the queued events once the caller has left the state's lock.
struct DeliverAfter {
  ~DeliverAfter() { event_queue().deliver(); }
};

}  // namespace

CancelFlag new_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

void EventQueue::push(shell::App app, nlohmann::ordered_json payload) {
  std::lock_guard lock(mutex_);
  queued_.emplace_back(std::move(app), std::move(payload));
}

void EventQueue::deliver() {
  for (;;) {
    std::optional<std::pair<shell::App, nlohmann::ordered_json>> next;
    {
      std::lock_guard lock(mutex_);
      if (delivering_ || queued_.empty()) return;
      delivering_ = true;
      next.emplace(std::move(queued_.front()));
      queued_.pop_front();
    }
    if (auto sent = next->first.emit(kCursorControlEvent, next->second); !sent)
      base::log::debug(kLog, "cursor control event not delivered: {}", sent.error());
    std::lock_guard lock(mutex_);
    delivering_ = false;
  }
}

EventQueue& event_queue() {
  static EventQueue* queue = new EventQueue();
  return *queue;
}

std::shared_ptr<Emitter> app_emitter(const shell::App& app) { return std::make_shared<QueueEmitter>(app); }

std::string_view phase_text(Phase phase) {
  switch (phase) {
    case Phase::active: return "active";
    case Phase::confirm: return "confirm";
    case Phase::idle: return "idle";
  }
  return "idle";
}

nlohmann::ordered_json event_payload(const CursorControlRequest& r) {
  const auto coordinate = [](double v) { return std::isfinite(v) ? nlohmann::ordered_json(v) : nullptr; };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["requestId"] = r.request_id;
  out["executionId"] = r.execution_id;
  out["phase"] = phase_text(r.phase);
  out["action"] = r.action;
  out["x"] = coordinate(r.x);
  out["y"] = coordinate(r.y);
  out["displayId"] = r.display_id;
  out["revision"] = r.revision;
  out["pointer"] = r.pointer;
  return out;
}

// ---- guards ----

ForegroundClaim::ForegroundClaim(std::shared_ptr<CursorControlState> state, CancelFlag flag)
    : state_(std::move(state)), flag_(std::move(flag)) {}
ForegroundClaim::ForegroundClaim(ForegroundClaim&& other) noexcept
    : state_(std::move(other.state_)), flag_(std::move(other.flag_)) {}
ForegroundClaim::~ForegroundClaim() {
  if (state_) state_->release_claim(flag_);
}

RequestGuard::RequestGuard(std::shared_ptr<CursorControlState> state, std::string request_id, bool keep)
    : state_(std::move(state)), request_id_(std::move(request_id)), keep_(keep) {}
RequestGuard::RequestGuard(RequestGuard&& other) noexcept
    : state_(std::move(other.state_)), request_id_(std::move(other.request_id_)), keep_(other.keep_) {}
RequestGuard::~RequestGuard() {
  if (state_) state_->settle(request_id_, keep_);
}

// ---- the state ----

CursorControlState::CursorControlState(base::async::Clock& clock, boost::asio::any_io_executor executor,
                                       EmitterFactory emitters)
    : clock_(clock), executor_(std::move(executor)), emitters_(std::move(emitters)) {}

bool CursorControlState::is_paused(std::string_view execution_id) const {
  return std::ranges::find(paused_, execution_id) != paused_.end();
}

void CursorControlState::pause(std::string_view execution_id) {
  if (is_paused(execution_id)) return;
  if (paused_.size() >= kMaxPausedExecutions) paused_.pop_front();
  paused_.emplace_back(execution_id);
}

void CursorControlState::emit_change(Phase phase) {
  ++counter_;
  current_->phase = phase;
  current_->revision = counter_;
  if (current_->emitter) current_->emitter->emit(event_payload(*current_));
}

void CursorControlState::end_current(bool with_pause) {
  if (!current_) {
    ++counter_;
    return;
  }
  if (current_->cancel_token) current_->cancel_token->store(true);
  if (with_pause) pause(current_->execution_id);
  emit_change(Phase::idle);
  current_.reset();
}

void CursorControlState::stop_foreground() {
  if (!foreground_) return;
  auto taken = std::move(*foreground_);
  foreground_.reset();
  if (taken.cancel) taken.cancel->store(true);
  pause(taken.execution_id);
}

CursorControlRequest& CursorControlState::open_request(const shell::App& app, std::string_view execution_id,
                                                       std::string_view action) {
  CursorControlRequest request;
  request.request_id = new_request_id();
  request.execution_id = std::string(execution_id);
  request.action = std::string(action);
  request.emitter = emitters_ ? emitters_(app) : nullptr;
  current_ = std::move(request);
  return *current_;
}

void CursorControlState::start_watchdog(const std::string& request_id) {
  std::weak_ptr<CursorControlState> weak = weak_from_this();
  base::async::Clock& clock = clock_;
  auto watchdog = [](std::weak_ptr<CursorControlState> weak, base::async::Clock& clock,
                     std::string id) -> boost::asio::awaitable<void> {
    auto sleep = clock.sleep_for(kRequestLifetime);
    co_await std::move(sleep);
    if (auto state = weak.lock()) state->expire(id);
  };
  base::async::spawn(executor_, watchdog(std::move(weak), clock, request_id), kLog);
}

void CursorControlState::expire(const std::string& request_id) {
  DeliverAfter deliver;
  std::lock_guard lock(mutex_);
  if (!current_ || current_->request_id != request_id) return;
  end_current(false);
}

std::expected<void, std::string> CursorControlState::check_execution_not_paused(std::string_view execution_id) const {
  std::lock_guard lock(mutex_);
  if (is_paused(execution_id)) return std::unexpected(std::string(kPausedText));
  return {};
}

std::expected<std::string, std::string> CursorControlState::begin_action(const shell::App& app,
                                                                         std::string_view execution_id,
                                                                         std::string_view action,
                                                                         std::uint32_t display_id, CancelFlag cancel) {
  DeliverAfter deliver;
  std::lock_guard lock(mutex_);
  if (is_paused(execution_id)) return std::unexpected(std::string(kPausedText));
  if (current_) {
    if (current_->execution_id != execution_id || current_->cancel_token)
      return std::unexpected(std::string(kPendingText));
    current_->cancel_token = std::move(cancel);
    current_->action = std::string(action);
    emit_change(Phase::active);
    return current_->request_id;
  }
  auto& request = open_request(app, execution_id, action);
  request.display_id = display_id;
  request.cancel_token = std::move(cancel);
  emit_change(Phase::active);
  start_watchdog(request.request_id);
  return request.request_id;
}

std::expected<Confirmation, std::string> CursorControlState::ask_confirmation(const shell::App& app,
                                                                              std::string_view execution_id,
                                                                              std::string_view action,
                                                                              CancelFlag cancel,
                                                                              const PointerPosition& pointer) {
  DeliverAfter deliver;
  std::lock_guard lock(mutex_);
  if (is_paused(execution_id)) return std::unexpected(std::string(kPausedText));
  if (current_ && current_->execution_id == execution_id && !current_->cancel_token) {
    if (current_->pointer) {
      current_->cancel_token = std::move(cancel);
      current_->action = std::string(action);
      return Confirmation{current_->request_id, true};
    }
    end_current(false);
  }
  if (current_) return std::unexpected(std::string(kPendingText));
  auto& request = open_request(app, execution_id, action);
  request.x = pointer.x;
  request.y = pointer.y;
  request.display_id = pointer.display_id;
  request.pointer = true;
  request.cancel_token = std::move(cancel);
  emit_change(Phase::confirm);
  start_watchdog(request.request_id);
  return Confirmation{request.request_id, false};
}

std::expected<void, std::string> CursorControlState::overlay_ready(std::string_view request_id,
                                                                   std::uint32_t display_id) {
  std::lock_guard lock(mutex_);
  if (!current_) return std::unexpected(std::string(kRequestEndedText));
  if (current_->request_id != request_id || current_->display_id != display_id)
    return std::unexpected(std::string(kOtherRequestText));
  if (!current_->pointer) return {};
  if (!current_->allowed) return std::unexpected(std::string(kNotApprovedText));
  current_->ready = true;
  return {};
}

std::expected<void, std::string> CursorControlState::overlay_respond(std::string_view request_id,
                                                                     std::uint32_t display_id, bool allow,
                                                                     bool always_allow,
                                                                     const std::optional<PointerPosition>& pointer) {
  DeliverAfter deliver;
  std::lock_guard lock(mutex_);
  if (!current_) return std::unexpected(std::string(kRequestEndedText));
  if (current_->request_id != request_id || current_->display_id != display_id)
    return std::unexpected(std::string(kOtherRequestText));
  if (current_->allowed) return std::unexpected(std::string(kAlreadyAnsweredText));
  if (!allow) {
    end_current(true);
    return {};
  }
  if (!pointer || pointer->display_id != display_id) return std::unexpected(std::string(kOtherDisplayText));
  if (always_allow) return std::unexpected(std::string(kPersistentPointerText));
  current_->x = pointer->x;
  current_->y = pointer->y;
  current_->allowed = true;
  emit_change(Phase::active);
  return {};
}

void CursorControlState::settle(std::string_view request_id, bool keep) {
  DeliverAfter deliver;
  std::lock_guard lock(mutex_);
  if (!current_ || current_->request_id != request_id) return;
  if (keep) {
    current_->cancel_token.reset();
    emit_change(Phase::active);
    return;
  }
  end_current(false);
}

void CursorControlState::finish_request(bool with_pause) {
  DeliverAfter deliver;
  std::lock_guard lock(mutex_);
  end_current(with_pause);
}

bool CursorControlState::stop_all() {
  DeliverAfter deliver;
  std::lock_guard lock(mutex_);
  const bool found = foreground_.has_value() || current_.has_value();
  stop_foreground();
  end_current(true);
  return found;
}

std::expected<void, std::string> CursorControlState::stop_request(std::string_view window_label,
                                                                  std::string_view request_id) {
  if (!window_label.starts_with("display-")) return std::unexpected(std::string(kDesktopWindowText));
  DeliverAfter deliver;
  std::lock_guard lock(mutex_);
  if (!current_ || current_->request_id != request_id) return std::unexpected(std::string(kRequestEndedText));
  stop_foreground();
  end_current(true);
  return {};
}

std::expected<void, std::string> CursorControlState::stop_execution(std::string_view window_label,
                                                                    std::string_view execution_id) {
  if (!window_label.starts_with("display-")) return std::unexpected(std::string(kDesktopWindowText));
  const std::string id(base::text::trim_white_space(execution_id));
  if (id.empty()) return std::unexpected(std::string(kExecutionIdText));
  DeliverAfter deliver;
  std::lock_guard lock(mutex_);
  if (foreground_ && foreground_->execution_id == id) stop_foreground();
  if (current_ && current_->execution_id == id) end_current(true);
  pause(id);
  return {};
}

void CursorControlState::release_execution(std::string_view execution_id) {
  DeliverAfter deliver;
  std::lock_guard lock(mutex_);
  if (current_ && current_->execution_id == execution_id) end_current(false);
  std::erase(paused_, execution_id);
}

void CursorControlState::end_presentation_request(std::string_view execution_id) {
  DeliverAfter deliver;
  std::lock_guard lock(mutex_);
  if (!current_ || current_->execution_id != execution_id || current_->pointer) return;
  if (current_->cancel_token && !current_->cancel_token->load()) return;
  end_current(false);
}

void CursorControlState::reset() {
  DeliverAfter deliver;
  std::lock_guard lock(mutex_);
  if (foreground_) {
    auto taken = std::move(*foreground_);
    foreground_.reset();
    if (taken.cancel) taken.cancel->store(true);
  }
  end_current(false);
  paused_.clear();
}

std::expected<ForegroundClaim, std::string> CursorControlState::claim_foreground(std::string_view execution_id,
                                                                                 CancelFlag cancel) {
  std::lock_guard lock(mutex_);
  if (is_paused(execution_id)) return std::unexpected(std::string(kPausedText));
  if (foreground_) return std::unexpected(std::string(kForegroundBusyText));
  foreground_ = Foreground{std::string(execution_id), cancel};
  return ForegroundClaim(shared_from_this(), std::move(cancel));
}

void CursorControlState::release_claim(const CancelFlag& flag) {
  std::lock_guard lock(mutex_);
  if (foreground_ && foreground_->cancel == flag) foreground_.reset();
}

std::optional<nlohmann::ordered_json> CursorControlState::snapshot() const {
  std::lock_guard lock(mutex_);
  if (!current_) return std::nullopt;
  return event_payload(*current_);  // the object the request's last event carried
}

std::optional<PointerView> CursorControlState::pointer_view() const {
  std::lock_guard lock(mutex_);
  if (!current_) return std::nullopt;
  return PointerView{current_->allowed, current_->ready, current_->cancel_token, current_->phase};
}

std::optional<CursorControlRequest> CursorControlState::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

std::vector<std::string> CursorControlState::paused() const {
  std::lock_guard lock(mutex_);
  return {paused_.begin(), paused_.end()};
}

std::uint64_t CursorControlState::change_counter() const {
  std::lock_guard lock(mutex_);
  return counter_;
}

const std::shared_ptr<CursorControlState>& process_state() {
  static const auto* state = new std::shared_ptr<CursorControlState>(
      std::make_shared<CursorControlState>(base::async::real_clock(), base::async::default_runtime().executor()));
  return *state;
}

}  // namespace app_lib::cursor_control
