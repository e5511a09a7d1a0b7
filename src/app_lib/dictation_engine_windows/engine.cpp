#include "app_lib/dictation_engine_windows/engine.hpp"

#include <fstream>

#include "app_lib/dictation_catalogue/default_engine.hpp"
#include "app_lib/windows_voice_session/session.hpp"
#include "app_lib/lib/activity_register.hpp"
#include "app_lib/voice_runtime.hpp"
#include "app_lib/windows_stt/windows_stt.hpp"
#include "app_lib/whisper_stt/wake_handover.hpp"
#include "base/log.hpp"

namespace app_lib::dictation_engine_windows {

// ---- replies and the channel ----

ReplySender::~ReplySender() {
  if (!slot_) return;
  std::lock_guard lock(slot_->mutex);
  if (!slot_->answer) slot_->dropped = true;
  slot_->changed.notify_all();
}

void ReplySender::send(std::expected<void, std::string> answer) {
  if (!slot_) return;
  std::lock_guard lock(slot_->mutex);
  if (!slot_->answer) slot_->answer = std::move(answer);
  slot_->changed.notify_all();
}

bool EngineChannel::send(EngineCommand command) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  queue_.push_back(std::move(command));
  changed_.notify_one();
  return true;
}

std::optional<EngineCommand> EngineChannel::receive() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  if (closed_) return std::nullopt;
  auto c = std::move(queue_.front());
  queue_.pop_front();
  return c;
}

void EngineChannel::close() {
  std::deque<EngineCommand> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
    changed_.notify_all();
  }
}

bool EngineChannel::receiver_gone() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::shared_ptr<EngineChannel> WindowsStt::channel() const {
  std::lock_guard lock(mutex_);
  return channel_;
}

WindowsStt::~WindowsStt() {
  std::shared_ptr<EngineChannel> channel;
  {
    std::lock_guard lock(mutex_);
    channel = channel_;
  }
  if (channel) channel->close();
  if (thread_.joinable()) thread_.join();
}

// ---- the engine thread ----

std::expected<void, std::string> ensure_engine_thread(WindowsStt& state, const std::shared_ptr<SpeechApp>& app) {
  std::shared_ptr<EngineChannel> channel;
  {
    std::lock_guard lock(state.mutex_);
    if (state.channel_) return {};
    channel = std::make_shared<EngineChannel>();
    state.channel_ = channel;
    auto shared = std::make_shared<windows_stt::RecogniserShared>();
    shared->app = app;
    shared->commands = channel;
    state.thread_ = std::thread([channel, shared] { windows_stt::run_engine_worker(channel, shared); });
  }
  channel->send(Warm{remembered_locale(*app)});
  return {};
}

std::expected<void, std::string> send_engine_command(WindowsStt& state, EngineCommand command) {
  auto channel = state.channel();
  if (!channel) return std::unexpected(std::string(kNotRunning));
  if (!channel->send(std::move(command))) return std::unexpected(std::string(kStopped));
  return {};
}

namespace {

std::expected<void, std::string> wait_reply(const SpeechApp& app, const std::shared_ptr<ReplySlot>& slot,
                                            std::chrono::nanoseconds bound, std::string_view missed) {
  auto& clock = app.runtime->clock();
  std::unique_lock lock(slot->mutex);
  const bool done = clock.wait_until(lock, slot->changed, clock.now() + bound,
                                     [&] { return slot->answer.has_value() || slot->dropped; });
  if (!done || !slot->answer) return std::unexpected(std::string(missed));
  return *slot->answer;
}

}  // namespace

std::expected<void, std::string> prepare_windows_speech(WindowsStt& state, const std::shared_ptr<SpeechApp>& app,
                                                        const std::optional<std::string>& locale) {
  if (auto r = ensure_engine_thread(state, app); !r) return r;
  auto slot = std::make_shared<ReplySlot>();
  if (auto sent = send_engine_command(state, PrepareLanguage{std::make_shared<ReplySender>(slot), locale}); !sent) {
    return sent;
  }
  return wait_reply(*app, slot, kPrepareWait, kPrepareTimedOut);
}

std::expected<void, std::string> release_microphone(WindowsStt& state, const std::shared_ptr<SpeechApp>& app) {
  if (auto r = ensure_engine_thread(state, app); !r) return r;
  auto slot = std::make_shared<ReplySlot>();
  if (auto sent = send_engine_command(state, ReleaseMicrophone{std::make_shared<ReplySender>(slot)}); !sent) return sent;
  return wait_reply(*app, slot, kReleaseMicrophoneWait, "Dictation did not release the microphone before wake startup.");
}

// ---- routing ----

void release_route(SpeechApp& app, std::string_view engine, const std::optional<std::string>& session_id) {
  if (!session_id) return;
  std::lock_guard lock(app.route_state_mutex);
  auto& r = app.routing;
  if (r.active_route && r.active_route->first == *session_id && r.active_route->second == engine) r.active_route.reset();
  if (r.pending_session == *session_id) r.pending_cancelled = true;
}

std::optional<std::string> remembered_locale(const SpeechApp& app) {
  if (!app.data_dir) return std::nullopt;
  std::ifstream in(*app.data_dir / kLocaleFile, std::ios::binary);
  if (!in) return std::nullopt;
  // A locale is short; a file far longer than one is not a locale.
  std::string text(256, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return valid_locale_text(text);
}

std::expected<std::string, std::string> start_dictation(WindowsStt& state, const std::shared_ptr<SpeechApp>& app,
                                                        DictationStartRequest request) {
  std::lock_guard transition(app->transition_lock);
  if (auto wake = windows_voice_session_whisper::ensure_wake_stopped(*app->runtime); !wake) {
    return std::unexpected(wake.error());
  }
  auto& od = app->on_device;
  if (od.active && od.active()) return std::string(kWhisper);
  std::string engine;
  if (request.engine) {
    engine = *request.engine;
  } else {
    engine = app->default_engine ? app->default_engine() : dictation_default::default_engine();
  }
  if (engine == kWhisper && od.usable && od.usable() && od.start) {
    auto started = od.start(request.locale, request.session_id, request.input_device_id);
    if (started) return started;
    if (request.engine) return std::unexpected(started.error());
    base::log::warn(kLogTarget, "dictation: the on-device engine did not start ({}); using Windows dictation", started.error());
  }
  if (auto r = ensure_engine_thread(state, app); !r) return std::unexpected(r.error());
  std::optional<std::string> locale = request.locale;
  if (locale && locale->size() == 4 && windows_stt::locales_match(locale, std::string("auto"))) locale.reset();
  auto resolved = resolve_windows_locale(*app, locale);
  if (!resolved) return std::unexpected(resolved.error());
  if (auto prepared = prepare_windows_speech(state, app, *resolved); !prepared) return std::unexpected(prepared.error());
  if (auto sent = send_engine_command(state, Start{*resolved, request.session_id, request.input_device_id}); !sent) {
    return std::unexpected(sent.error());
  }
  return std::string(kSystem);
}

void release_early_capture_after_start(voice_runtime::VoiceRuntime& runtime, const std::expected<std::string, std::string>& result) {
  if (result && *result == kWhisper) return;
  std::optional<voice_runtime::EarlyCapture> waiting;
  {
    std::lock_guard lock(runtime.early_capture_mutex);
    auto& record = runtime.early_capture;
    if (result) {
      record.expected_device.reset();
      record.start_seen = false;
      record.press_time.reset();
    }
    waiting = std::exchange(record.waiting, std::nullopt);
  }
  // Dropped here, after the lock: its feed closes the capture.
}

namespace {
void close_early_capture(voice_runtime::VoiceRuntime& runtime) {
  std::optional<voice_runtime::EarlyCapture> waiting;
  std::lock_guard lock(runtime.early_capture_mutex);
  waiting = std::exchange(runtime.early_capture.waiting, std::nullopt);
}
}  // namespace

std::expected<std::string, std::string> route_start_dictation(WindowsStt& state, const std::shared_ptr<SpeechApp>& app,
                                                              const std::string& session_id, DictationStartRequest request) {
  // A one-shot dictation ends the record of an earlier hands-free capture.
  if (app->hands_free) windows_voice_session::clear_session(*app->hands_free);
  std::lock_guard routing(app->routing_lock);
  {
    std::lock_guard lock(app->route_state_mutex);
    if (app->routing.active_route) return app->routing.active_route->second;
    app->routing.pending_session = session_id;
    app->routing.pending_cancelled = false;
  }
  auto result = start_dictation(state, app, std::move(request));
  release_early_capture_after_start(*app->runtime, result);
  std::lock_guard lock(app->route_state_mutex);
  auto pending = std::exchange(app->routing.pending_session, std::nullopt);
  if (pending && result && !app->routing.pending_cancelled) app->routing.active_route.emplace(*pending, *result);
  return result;
}

std::expected<void, std::string> route_stop_dictation(WindowsStt& state, const std::shared_ptr<SpeechApp>& app) {
  std::lock_guard routing(app->routing_lock);
  close_early_capture(*app->runtime);
  std::optional<std::pair<std::string, std::string>> route;
  {
    std::lock_guard lock(app->route_state_mutex);
    route = std::exchange(app->routing.active_route, std::nullopt);
  }
  auto& od = app->on_device;
  const bool on_device = (route && route->second == kWhisper) || (od.active && od.active());
  if (on_device) return od.wind_down ? od.wind_down() : std::expected<void, std::string>{};
  if (auto r = ensure_engine_thread(state, app); !r) return r;
  return send_engine_command(state, Stop{});
}

void stop_at_exit(WindowsStt& state, const std::shared_ptr<SpeechApp>& app) {
  if (state.running()) {
    (void)send_engine_command(state, Stop{});
    app->runtime->clock().sleep_for(kExitPause);
  }
  if (app->on_device.stop_at_exit) app->on_device.stop_at_exit();
}

// ---- the commands ----

std::expected<std::string, std::string> start_dictation_command(std::string_view window_label, WindowsStt& state,
                                                                const std::shared_ptr<SpeechApp>& app,
                                                                const std::string& session_id,
                                                                const std::optional<std::string>& engine,
                                                                const std::optional<std::string>& input_device_id,
                                                                const std::optional<std::string>& locale) {
  auto args = validate_locale(engine, input_device_id, locale);
  if (!args) return std::unexpected(args.error());
  auto result = route_start_dictation(state, app, session_id,
                                      DictationStartRequest{args->engine, args->locale, args->input_device, session_id});
  if (result) lib::set_activity_slot(lib::Activity::Dictation, window_label, true);
  return result;
}

std::expected<void, std::string> stop_dictation_command(WindowsStt& state, const std::shared_ptr<SpeechApp>& app) {
  lib::clear_activity_slot(lib::Activity::Dictation);
  return route_stop_dictation(state, app);
}

}  // namespace app_lib::dictation_engine_windows
