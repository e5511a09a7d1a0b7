#include "app_lib/screen_recording.hpp"

#include <thread>

#include "app_lib/attention_gesture/strokes.hpp"
#include "app_lib/lib/setup.hpp"
#include "app_lib/screen_recording_files.hpp"
#include "app_lib/screenshot_encoding.hpp"
#include "app_lib/windows_screenshot.hpp"
#include "base/log.hpp"
#include "base/text/uuid.hpp"

namespace app_lib::screen_recording {

namespace {

constexpr std::string_view kLog = "app_lib::screen_recording";

struct Store {
  std::mutex mutex;
  std::vector<SessionRef> sessions;
  std::optional<RecordingContext> context;
  SessionRef active;
  std::atomic<bool> hold{false};
  std::atomic<bool> recording_active{false};
  std::mutex env_mutex;
  Environment env;
  std::optional<shell::App> app;
};

Store& store() {
  static auto* s = new Store();
  return *s;
}

Environment environment() {
  auto& s = store();
  std::lock_guard lock(s.env_mutex);
  return s.env;
}

std::optional<shell::App> app_handle() {
  auto& s = store();
  std::lock_guard lock(s.env_mutex);
  return s.app;
}

Instant now() {
  auto env = environment();
  return env.now ? env.now() : std::chrono::steady_clock::now();
}

std::shared_ptr<platform::desktop::Desktop> desktop() {
  auto env = environment();
  return env.desktop ? env.desktop : platform::desktop::system_desktop();
}

void spawn(std::function<void()> body) {
  auto env = environment();
  if (env.spawn) {
    env.spawn(std::move(body));
    return;
  }
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    base::log::error(kLog, "failed to spawn thread: {}", e.what());
  }
}

void tell_recording_stopped(const SessionRef& session) {
  if (!session) return;
  auto env = environment();
  if (env.recording_stopped) env.recording_stopped(session->event.clip_id);
  else attention_gesture::process_strokes().end_stroke_for_clip(session->event.clip_id);
}

// Sets the stop flag; the one who changed it sends "processing" while no result is written.
void request_stop(const SessionRef& session) {
  if (session->stop_requested->exchange(true)) return;
  std::lock_guard lock(session->mutex);
  if (!session->result) {
    ScreenRecordingEvent processing = session->event;
    processing.phase = "processing";
    emit_recording_event(processing);
  }
}

SessionRef take_active_locked(Store& s) {
  SessionRef taken = std::move(s.active);
  s.active.reset();
  s.recording_active = false;
  return taken;
}

bool has_result(const SessionRef& session) {
  std::lock_guard lock(session->mutex);
  return session->result.has_value();
}

std::string new_clip_id() {
  auto uuid = base::text::random_uuid();
  if (uuid) return uuid->canonical();
  // The system's generator failed: a time-based id is still unique within this process.
  return "00000000-0000-4000-8000-" +
         fmt::format("{:012x}", static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) &
                                    0xFFFFFFFFFFFFull);
}

std::tm local_now() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

}  // namespace

nlohmann::ordered_json to_json(const CaptureScreen& s) {
  return nlohmann::ordered_json{{"index", s.index},           {"displayId", s.display_id},
                                {"scaleFactor", s.scale_factor}, {"originX", s.origin_x},
                                {"originY", s.origin_y},       {"widthPoints", s.width_points},
                                {"heightPoints", s.height_points}, {"widthPx", s.width_px},
                                {"heightPx", s.height_px},     {"scaledWidth", s.scaled_width},
                                {"scaledHeight", s.scaled_height}};
}

std::vector<CaptureScreen> capture_screens(const std::vector<windows_displays::DisplayRecord>& displays) {
  std::vector<CaptureScreen> out;
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const auto& d = displays[i];
    const double scale = windows_displays::sanitized_scale(d.scale_factor);
    auto [sw, sh] = screenshot_encoding::fit_to_dimension(static_cast<std::uint32_t>(std::max(d.width, 0)),
                                                          static_cast<std::uint32_t>(std::max(d.height, 0)),
                                                          windows_screenshot::kScopeMaxDimension);
    out.push_back(CaptureScreen{static_cast<std::uint32_t>(i), d.id, scale, d.x / scale, d.y / scale, d.width / scale,
                                d.height / scale, static_cast<std::uint32_t>(std::max(d.width, 0)),
                                static_cast<std::uint32_t>(std::max(d.height, 0)), sw, sh});
  }
  return out;
}

nlohmann::ordered_json to_json(const RecordingFrame& f) {
  nlohmann::ordered_json out{{"tMs", f.t_ms}, {"dataUrl", f.data_url}};
  if (f.path) out["path"] = *f.path;
  return out;
}

nlohmann::ordered_json to_json(const ScreenRecordingEvent& e) {
  nlohmann::ordered_json out{{"phase", e.phase},         {"attentionSessionId", e.attention_session_id},
                             {"clipId", e.clip_id},      {"displayId", e.display_id},
                             {"startedMs", e.started_ms}, {"screen", to_json(e.screen)}};
  if (e.duration_ms) out["durationMs"] = *e.duration_ms;
  if (e.path) out["path"] = *e.path;
  if (!e.frames.empty()) {
    auto frames = nlohmann::ordered_json::array();
    for (const auto& f : e.frames) frames.push_back(to_json(f));
    out["frames"] = std::move(frames);
  }
  if (e.error) out["error"] = *e.error;
  return out;
}

void set_environment(Environment environment) {
  auto& s = store();
  std::lock_guard lock(s.env_mutex);
  s.env = std::move(environment);
}

void set_app(shell::App app) {
  auto& s = store();
  std::lock_guard lock(s.env_mutex);
  s.app = std::move(app);
}

void emit_recording_event(const ScreenRecordingEvent& event) {
  auto env = environment();
  if (env.emit) {
    env.emit(event);
    return;
  }
  if (!app_handle()) return;
  if (const auto* sender = lib::screen_recording_sender()) (void)sender->send(to_json(event));
}

bool hold_active() { return store().hold.load(); }
bool recording_active() { return store().recording_active.load(); }

std::optional<std::string> active_clip_id() {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  if (!s.active) return std::nullopt;
  return s.active->event.clip_id;
}

bool start_recording() {
  auto& s = store();
  if (s.hold.load()) return true;
  auto pointer = desktop()->cursor_position();
  if (!pointer) return false;
  SessionRef started;
  {
    std::lock_guard lock(s.mutex);
    if (s.hold.load()) return true;
    if (!s.context) return false;
    const auto& ctx = *s.context;
    const CaptureScreen* screen = nullptr;
    for (const auto& d : ctx.displays) {
      const double left = d.origin_x * d.scale_factor, top = d.origin_y * d.scale_factor;
      if (pointer->x >= left && pointer->x < left + d.width_px && pointer->y >= top && pointer->y < top + d.height_px) {
        screen = &d;
        break;
      }
    }
    if (screen == nullptr) return false;
    while (s.sessions.size() >= kStoreLimit) {
      auto it = std::ranges::find_if(s.sessions, [&](const SessionRef& r) {
        return r->event.attention_session_id != ctx.attention_session_id && has_result(r);
      });
      if (it == s.sessions.end()) break;
      s.sessions.erase(it);
    }
    s.hold = true;
    ScreenRecordingEvent event;
    event.phase = "starting";
    event.attention_session_id = ctx.attention_session_id;
    event.clip_id = new_clip_id();
    const Instant at = now();
    event.started_ms = at > ctx.started
                           ? static_cast<std::uint64_t>(
                                 std::chrono::duration_cast<std::chrono::milliseconds>(at - ctx.started).count())
                           : 0;
    event.screen = *screen;
    event.display_id = screen->display_id;
    const auto of_session = std::ranges::count_if(s.sessions, [&](const SessionRef& r) {
      return r->event.attention_session_id == ctx.attention_session_id && !r->discarded.load();
    });
    if (of_session >= static_cast<std::ptrdiff_t>(kRecordingsPerSession) || s.sessions.size() >= kStoreLimit) {
      event.phase = "error";
      event.error = std::string(s.sessions.size() >= kStoreLimit ? kStillFinalizing : kMaxRecordings);
      emit_recording_event(event);
      return true;
    }
    auto session = std::make_shared<RecordingSession>();
    session->event = event;
    session->created = at;
    s.active = session;
    s.sessions.push_back(session);
    s.recording_active = true;
    emit_recording_event(session->event);
    started = session;
  }
  spawn([started] { run_recording(started); });
  return true;
}

void stop_session(const SessionRef& session) {
  auto& s = store();
  SessionRef taken;
  {
    std::lock_guard lock(s.mutex);
    if (s.active == session) taken = take_active_locked(s);
  }
  request_stop(session);
  tell_recording_stopped(taken);
}

bool stop_active_recording() {
  auto& s = store();
  SessionRef taken;
  bool held = false;
  {
    std::lock_guard lock(s.mutex);
    held = s.hold.exchange(false);
    taken = take_active_locked(s);
    if (taken) request_stop(taken);
  }
  tell_recording_stopped(taken);
  return held;
}

void interrupt_active_recording() {
  auto& s = store();
  SessionRef taken;
  {
    std::lock_guard lock(s.mutex);
    taken = take_active_locked(s);
    if (taken) request_stop(taken);
  }
  tell_recording_stopped(taken);
}

void stop_recordings_for_exit() {
  interrupt_active_recording();
  std::vector<SessionRef> all;
  {
    auto& s = store();
    std::lock_guard lock(s.mutex);
    all = s.sessions;
  }
  const auto deadline = std::chrono::steady_clock::now() + kExitWait;
  for (const auto& session : all) {
    std::unique_lock lock(session->mutex);
    if (!session->result_ready.wait_until(lock, deadline, [&] { return session->result.has_value(); })) return;
  }
}

void announce_recording(const std::string& clip_id) {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  auto it = std::ranges::find_if(s.sessions, [&](const SessionRef& r) { return r->event.clip_id == clip_id; });
  if (it == s.sessions.end() || (*it)->stop_requested->load()) return;
  ScreenRecordingEvent recording = (*it)->event;
  recording.phase = "recording";
  emit_recording_event(recording);
}

void duration_watchdog(const SessionRef& session) {
  const Instant deadline = session->created + kRecordingLimit;
  while (now() < deadline && !session->stop_requested->load()) std::this_thread::sleep_for(kWatchdogPoll);
  if (!session->stop_requested->load()) stop_session(session);
}

void run_recording(const SessionRef& session) {
  std::variant<ScreenRecordingEvent, std::string> outcome = std::string();
  auto app = app_handle();
  auto env = environment();
  if (session->discarded.load()) {
    outcome = std::string(kRemoved);
  } else if (!app && !env.recordings_folder) {
    outcome = std::string(kNotInitialized);
  } else {
    auto destination = env.recordings_folder ? screen_recording_files::create_destination(
                                                   env.recordings_folder(), session->event.clip_id, local_now())
                                             : screen_recording_files::create_destination(*app, session->event.clip_id);
    if (!destination) {
      outcome = std::move(destination.error());
    } else {
      spawn([session] { duration_watchdog(session); });
      windows_screen_recording::RecordingRequest request{session->event.clip_id,
                                                         destination->working_folder / "recording.mp4",
                                                         windows_screen_recording::kMaxDurationMs,
                                                         session->event.display_id};
      auto d = desktop();
      auto record = env.record ? env.record : windows_screen_recording::record_display;
      auto output = record(*d, std::move(request), session->stop_requested, &announce_recording);
      if (!output) {
        outcome = std::move(output.error());
      } else {
        auto saved = screen_recording_files::finalize_recording(std::move(*destination), session->event,
                                                                std::move(*output));
        if (saved) {
          outcome = std::move(*saved);
        } else {
          outcome = std::move(saved.error());
        }
      }
    }
  }
  session->stop_requested->store(true);
  ScreenRecordingEvent publish;
  if (auto* done = std::get_if<ScreenRecordingEvent>(&outcome)) {
    publish = *done;
  } else {
    publish = session->event;
    publish.phase = "error";
    publish.error = std::get<std::string>(outcome);
    publish.frames.clear();
    base::log::warn(kLog, "screen recording {} failed: {}", session->event.clip_id, *publish.error);
  }
  stop_session(session);
  {
    std::lock_guard lock(session->mutex);
    session->result = std::move(outcome);
  }
  session->result_ready.notify_all();
  emit_recording_event(publish);
  if (session->discarded.load()) {
    auto& s = store();
    std::lock_guard lock(s.mutex);
    std::erase(s.sessions, session);
  }
}

void set_recording_context(std::optional<std::string> attention_session_id, Instant started) {
  auto& s = store();
  SessionRef taken;
  {
    std::lock_guard lock(s.mutex);
    const std::optional<std::string> current =
        s.context ? std::optional<std::string>(s.context->attention_session_id) : std::nullopt;
    auto fresh = [&]() -> std::optional<RecordingContext> {
      if (!attention_session_id) return std::nullopt;
      return RecordingContext{*attention_session_id, capture_screens(windows_displays::list_displays(*desktop())), started};
    };
    if (current == attention_session_id) {
      s.context = fresh();
      return;
    }
    taken = take_active_locked(s);
    if (taken) request_stop(taken);
    s.context = fresh();
    const Instant at = now();
    std::erase_if(s.sessions, [&](const SessionRef& r) {
      const bool other = !attention_session_id || r->event.attention_session_id != *attention_session_id;
      return other && has_result(r) && at - r->created >= kContextPruneAge;
    });
  }
  tell_recording_stopped(taken);
}

std::expected<void, std::string> discard_recordings(const std::vector<std::string>& clip_ids) {
  if (clip_ids.size() > 64) return std::unexpected(std::string("Too many screen recordings to discard"));
  auto& s = store();
  SessionRef taken;
  {
    std::lock_guard lock(s.mutex);
    for (const auto& r : s.sessions) {
      if (std::ranges::find(clip_ids, r->event.clip_id) == clip_ids.end()) continue;
      r->discarded = true;
      request_stop(r);
    }
    if (s.active && s.active->discarded.load()) taken = take_active_locked(s);
    std::erase_if(s.sessions, [](const SessionRef& r) { return r->discarded.load() && has_result(r); });
  }
  tell_recording_stopped(taken);
  return {};
}

std::vector<SessionRef> sessions_to_finish(const std::vector<std::string>& ids) {
  auto& s = store();
  SessionRef taken;
  std::vector<SessionRef> out;
  {
    std::lock_guard lock(s.mutex);
    auto belongs = [&](const SessionRef& r) { return std::ranges::find(ids, r->event.attention_session_id) != ids.end(); };
    if (s.active && belongs(s.active)) {
      taken = take_active_locked(s);
      request_stop(taken);
    }
    for (const auto& r : s.sessions) {
      if (belongs(r) && !r->discarded.load()) out.push_back(r);
    }
  }
  tell_recording_stopped(taken);
  return out;
}

std::expected<std::vector<ScreenRecordingEvent>, std::string> collect_finished(const std::vector<SessionRef>& sessions,
                                                                               std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::vector<ScreenRecordingEvent> out;
  for (const auto& session : sessions) {
    std::unique_lock lock(session->mutex);
    if (!session->result_ready.wait_until(lock, deadline, [&] { return session->result.has_value(); })) {
      return std::unexpected(std::string("Screen recording is still finalizing; retry sending"));
    }
    if (const auto* done = std::get_if<ScreenRecordingEvent>(&*session->result)) {
      out.push_back(*done);
    } else {
      ScreenRecordingEvent failed = session->event;
      failed.phase = "error";
      failed.error = std::get<std::string>(*session->result);
      out.push_back(std::move(failed));
    }
  }
  auto& s = store();
  std::lock_guard lock(s.mutex);
  std::erase_if(s.sessions, [&](const SessionRef& r) { return std::ranges::find(sessions, r) != sessions.end(); });
  return out;
}

std::vector<SessionRef> sessions() {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  return s.sessions;
}

void reset_for_tests() {
  auto& s = store();
  {
    std::lock_guard lock(s.mutex);
    s.sessions.clear();
    s.context.reset();
    s.active.reset();
    s.hold = false;
    s.recording_active = false;
  }
  std::lock_guard lock(s.env_mutex);
  s.env = Environment{};
  s.app.reset();
}

}  // namespace app_lib::screen_recording
