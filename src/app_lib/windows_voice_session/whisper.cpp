// The live on-device session: the microphone's attachment, the routing of each chunk to the echo
// lane or the local framer, the live batches and the wind-down at the stop.
#include <algorithm>

#include "app_lib/mic_capture/capture_lifecycle.hpp"
#include "app_lib/voice_runtime.hpp"
#include "app_lib/windows_voice_session/session.hpp"
#include "base/log.hpp"

namespace app_lib::windows_voice_session {

namespace lsa = live_segment_audio;
namespace wel = windows_echo_lane;

namespace {

void lane_off_line(HandsFree& hands_free, std::string_view reason) {
  hands_free.runtime().debug_append("voice", fmt::format("windows echo lane off reason={}", reason));
}

mic_capture::OnLost lost_notice(const std::shared_ptr<HandsFree>& hands_free, std::string capture_id) {
  return [weak = std::weak_ptr<HandsFree>(hands_free), capture_id = std::move(capture_id)] {
    auto self = weak.lock();
    if (!self) return;
    nlohmann::json payload = {{"state", "error"}, {"code", "audio_route_lost"},
                              {"message", "The microphone was disconnected while recording."}};
    {
      std::lock_guard lock(self->mutex);
      if (!self->session || self->session->capture_id != capture_id) return;
      merge_envelope(payload, voice_event_envelope(*self->session, VoiceEventKind::State));
    }
    (void)self->runtime().emit("voice-state", payload);
  };
}

mic_capture::LiveFeed open_feed(HandsFree& hands_free, const mic_capture::InputChoice& device, mic_capture::OnLost on_lost) {
  if (hands_free.parts().open_feed) return hands_free.parts().open_feed(device, std::move(on_lost));
  return windows_voice_session_whisper::open_whisper_capture(hands_free.runtime(), device, mic_capture::CapturePurpose::Feed,
                                                             nullptr, std::move(on_lost));
}

// One 10 ms frame cut by the local framer (session lock held).
void local_frame(HandsFree& hands_free, VoiceSession& s, std::span<const float> frame) {
  const std::uint64_t audio_seq = s.segment_frame_count++;
  bool clean = false;
  if (s.engine == Engine::Whisper) {
    clean = s.segmenter.append(s.active_segment_id, frame, false, std::nullopt, hands_free.runtime().clock().tick_ms());
  }
  if (s.stop_phase == StopPhase::Running && s.live_segment_worker) {
    local_vad::submit_vad_frame(hands_free.runtime(), *s.live_segment_worker, s.capture_id, s.active_segment_id, frame, false,
                                audio_seq, clean);
  }
}

}  // namespace

std::optional<mic_capture::VoiceSessionAttachment> attach_voice_session(HandsFree& hands_free) {
  std::optional<wel::LaneHandle> old_lane;
  std::lock_guard lock(hands_free.mutex);
  if (!hands_free.session || hands_free.session->stop_phase != StopPhase::Running) return std::nullopt;
  auto& s = *hands_free.session;
  s.app = true;
  if (!s.live_segment_worker) {
    local_vad::VadDetectorParts parts;
    parts.runtime = hands_free.runtime().shared_from_this();
    parts.spawn = hands_free.parts().spawn_vad;
    parts.deliver = [weak = hands_free.weak_from_this(), capture_id = s.capture_id](const nlohmann::json& payload) {
      if (auto self = weak.lock()) deliver_vad_result(*self, capture_id, payload);
    };
    s.live_segment_worker = local_vad::start_local_vad(s.capture_id, std::move(parts));
    old_lane = std::move(s.echo_lane);
    if (hands_free.parts().start_lane) s.echo_lane.emplace(hands_free.parts().start_lane(s.capture_id));
    else s.echo_lane.emplace(start_echo_lane(hands_free, s.capture_id));
  }
  const std::uint64_t generation = s.echo_lane_generation++;
  std::optional<std::uint64_t> binding;
  if (s.engine == Engine::WindowsSpeech) binding = s.active_segment_id;
  auto sink = std::make_shared<std::function<void(std::span<const float>, std::uint32_t)>>(
      [weak = hands_free.weak_from_this(), capture_id = s.capture_id, binding, generation](std::span<const float> samples,
                                                                                          std::uint32_t rate) {
        if (auto self = weak.lock()) handle_feed_chunk(*self, capture_id, binding, generation, samples, rate);
      });
  return mic_capture::VoiceSessionAttachment{std::move(sink), s.capture_id};
}

std::expected<void, std::string> start_whisper_session(HandsFree& hands_free) {
  std::unique_lock transition(hands_free.transition_lock());
  if (hands_free.parts().ensure_wake_stopped) {
    if (auto stopped = hands_free.parts().ensure_wake_stopped(); !stopped) return stopped;
  }
  std::string capture_id;
  mic_capture::InputChoice device;
  {
    std::lock_guard lock(hands_free.mutex);
    if (!hands_free.session || hands_free.session->engine != Engine::Whisper ||
        hands_free.session->stop_phase != StopPhase::Running) {
      return {};
    }
    hands_free.session->app = true;
    capture_id = hands_free.session->capture_id;
    device = hands_free.session->input_device_id;
  }
  auto feed = open_feed(hands_free, device, lost_notice(hands_free.shared_from_this(), capture_id));
  nlohmann::json payload;
  std::optional<mic_capture::LiveFeed> replaced;
  {
    std::lock_guard lock(hands_free.mutex);
    if (!hands_free.session || hands_free.session->capture_id != capture_id ||
        hands_free.session->stop_phase != StopPhase::Running) {
      return {};  // the new feed is dropped, which stops it
    }
    auto& s = *hands_free.session;
    replaced = std::move(s.feed);
    s.feed = std::move(feed);
    if (s.local_stream) {
      s.segmenter.reset();
      if (auto open_stream = hands_free.parts().open_segment_stream) s.segmenter.set_feed_factory(open_stream);
    }
    payload = {{"state", "recording"}, {"engine", engine_word(s)}};
    merge_envelope(payload, voice_event_envelope(s, VoiceEventKind::State));
  }
  replaced.reset();
  (void)hands_free.runtime().emit("voice-state", payload);
  return {};
}

void handle_feed_chunk(HandsFree& hands_free, const std::string& capture_id, std::optional<std::uint64_t> segment_binding,
                       std::uint64_t lane_generation, std::span<const float> samples, std::uint32_t sample_rate) {
  std::optional<LiveBatch> batch;
  {
    std::lock_guard lock(hands_free.mutex);
    if (!hands_free.session) return;
    auto& s = *hands_free.session;
    if (s.capture_id != capture_id || s.stop_phase == StopPhase::Finished || !s.echo_lane) return;
    if (segment_binding && *segment_binding != s.active_segment_id) return;
    bool may_send = true;
    if (s.pending_commit && s.engine != Engine::WindowsSpeech) {
      if (s.echo_lane->try_send(wel::LaneCommit{*s.pending_commit})) s.pending_commit.reset();
      else may_send = false;
    }
    if (!s.local_framer && may_send &&
        s.echo_lane->try_send(wel::LaneChunk{std::vector<float>(samples.begin(), samples.end()), lane_generation,
                                             s.active_segment_id, sample_rate})) {
      return;
    }
    if (!s.local_framer) {
      s.local_framer.emplace();
      s.local_framer->generation = lane_generation;
    }
    auto& framer = *s.local_framer;
    if (framer.generation != lane_generation) {
      framer.generation = lane_generation;
      framer.cutter.reset(sample_rate);
    }
    framer.cutter.push(samples, sample_rate);
    while (framer.cutter.has_frame()) {
      const auto frame = framer.cutter.pop();
      local_frame(hands_free, s, frame);
    }
    if (!s.lane_bypass_reported) {
      s.lane_bypass_reported = true;
      s.echo_lane->shared().bypassed = true;
      const bool final = s.stop_phase == StopPhase::Stopping && s.engine == Engine::Whisper && s.feed_released;
      // The lane and this side share the report: each lane logs "off" once.
      const bool report = s.echo_lane->shared().report_off();
      batch = take_live_batch(s, std::nullopt, final);
      if (report) lane_off_line(hands_free, "lane_failed");
    }
  }
  if (batch) feed_live_audio(hands_free.shared_from_this(), std::move(*batch));
}

std::optional<LiveBatch> take_live_batch(VoiceSession& s, std::optional<std::uint64_t> until, bool final) {
  if (s.engine == Engine::WindowsSpeech) return std::nullopt;
  std::vector<CommitMark> taken;
  auto keep = s.commit_marks.begin();
  for (; keep != s.commit_marks.end(); ++keep) {
    if (until && keep->segment_id > *until) break;
  }
  taken.assign(s.commit_marks.begin(), keep);
  s.commit_marks.erase(s.commit_marks.begin(), keep);
  if (!until) s.pending_commit.reset();
  if (final) {
    if (s.stop_mark) taken.push_back(*s.stop_mark);
    s.stop_mark.reset();
    s.stop_phase = StopPhase::Finished;
    s.echo_lane.reset();
  }
  LiveBatch batch{s.capture_id, {}, s.live_options, final};
  for (const auto& mark : taken) batch.segments.push_back(s.segmenter.take_segment(mark.segment_id, mark.at));
  return batch;
}

std::optional<LiveBatch> release_feed(VoiceSession& s) {
  if (s.engine == Engine::Whisper) s.feed_released = true;
  if (!s.echo_lane || s.echo_lane->shared().bypassed.load() || s.echo_lane->shared().ended.load()) {
    return take_live_batch(s, std::nullopt, true);
  }
  s.echo_lane.reset();  // the lane's ended output takes the final batch
  return std::nullopt;
}

void wind_down_feed(const std::shared_ptr<HandsFree>& hands_free, std::optional<mic_capture::LiveFeed> feed,
                    std::string capture_id) {
  if (feed) {
    if (feed->stop) feed->stop->store(true);
    if (feed->closed_state) {
      auto closed = mic_capture_lifecycle::wait_capture_closed(hands_free->runtime(), *feed->closed_state, kFeedReleaseWait);
      if (!closed) base::log::warn(kWhisperTarget, "live whisper: the feed did not release in time ({})", closed.error());
    }
    feed.reset();
  }
  std::optional<LiveBatch> batch;
  {
    std::lock_guard lock(hands_free->mutex);
    if (hands_free->session && hands_free->session->capture_id == capture_id &&
        hands_free->session->stop_phase == StopPhase::Stopping) {
      batch = release_feed(*hands_free->session);
    }
  }
  if (batch) feed_live_audio(hands_free, std::move(*batch));
}

void handle_lane_frame(HandsFree& hands_free, const std::string& capture_id, LaneFrame frame) {
  std::lock_guard lock(hands_free.mutex);
  if (!hands_free.session) return;
  auto& s = *hands_free.session;
  if (s.capture_id != capture_id || s.stop_phase == StopPhase::Finished) return;
  bool clean = false;
  if (s.engine == Engine::WindowsSpeech) {
    if (s.stop_phase != StopPhase::Running) return;
  } else {
    const auto tick = hands_free.runtime().clock().tick_ms();
    if (s.local_framer) clean = s.segmenter.append(frame.segment_id, {}, frame.settled, std::nullopt, tick);
    else clean = s.segmenter.append(frame.segment_id, frame.samples, frame.settled, frame.levels, tick);
    if (s.stop_phase != StopPhase::Running) return;
  }
  if (frame.segment_id != s.active_segment_id || s.local_framer) return;
  const std::uint64_t audio_seq = s.segment_frame_count++;
  if (s.live_segment_worker) {
    local_vad::submit_vad_frame(hands_free.runtime(), *s.live_segment_worker, s.capture_id, frame.segment_id, frame.samples,
                                frame.settled, audio_seq, clean);
  }
}

void handle_lane_commit(HandsFree& hands_free, const std::string& capture_id, std::uint64_t segment_id) {
  std::optional<LiveBatch> batch;
  {
    std::lock_guard lock(hands_free.mutex);
    if (!hands_free.session || hands_free.session->capture_id != capture_id ||
        hands_free.session->stop_phase == StopPhase::Finished) {
      return;
    }
    batch = take_live_batch(*hands_free.session, segment_id, false);
  }
  if (batch) feed_live_audio(hands_free.shared_from_this(), std::move(*batch));
}

void handle_lane_ended(HandsFree& hands_free, const std::string& capture_id) {
  std::optional<LiveBatch> batch;
  {
    std::lock_guard lock(hands_free.mutex);
    if (!hands_free.session || hands_free.session->capture_id != capture_id ||
        hands_free.session->stop_phase == StopPhase::Finished) {
      return;
    }
    auto& s = *hands_free.session;
    const bool final = s.stop_phase == StopPhase::Stopping && s.engine == Engine::Whisper && s.feed_released;
    batch = take_live_batch(s, std::nullopt, final);
  }
  if (batch) feed_live_audio(hands_free.shared_from_this(), std::move(*batch));
}

std::expected<void, std::string> switch_input_device(HandsFree& hands_free, const WindowsEngine& windows,
                                                     const std::optional<std::string>& input_device_id) {
  auto checked = dictation_engine_windows::validate_locale(std::nullopt, input_device_id, std::nullopt);
  if (!checked) return std::unexpected(checked.error());
  const auto selection = checked->input_device;
  std::string capture_id;
  {
    std::lock_guard lock(hands_free.mutex);
    if (!hands_free.session || hands_free.session->stop_phase != StopPhase::Running) {
      return std::unexpected(std::string(kNotStarted));
    }
    auto& s = *hands_free.session;
    if (s.input_device_id == selection) return {};
    s.input_device_id = selection;
    if (s.engine == Engine::WindowsSpeech) {
      if (s.transcript_seen || !s.finalizing_segment_ids.empty() || !s.app) return {};
      s.suppress_next_final = true;
    } else if (!s.app) {
      return {};
    }
    capture_id = s.capture_id;
  }
  bool windows_session = false;
  {
    std::lock_guard lock(hands_free.mutex);
    windows_session = hands_free.session && hands_free.session->engine == Engine::WindowsSpeech;
  }
  if (windows_session) {
    emit_capture_state(hands_free, false, capture_id);
    if (!windows.stop || !windows.start) return std::unexpected(std::string("dictation engine is not running"));
    if (auto stopped = windows.stop(); !stopped) return std::unexpected(stopped.error());
    std::optional<std::string> engine, locale;
    mic_capture::InputChoice device;
    {
      std::lock_guard lock(hands_free.mutex);
      if (!hands_free.session || hands_free.session->stop_phase != StopPhase::Running) {
        return std::unexpected(std::string(kNotStarted));
      }
      engine = hands_free.session->engine_name;
      locale = hands_free.session->locale;
      device = hands_free.session->input_device_id;
    }
    if (auto started = windows.start(engine, locale, device); !started) return std::unexpected(started.error());
    emit_capture_state(hands_free, true, capture_id);
    return {};
  }
  std::unique_lock transition(hands_free.transition_lock());
  if (hands_free.parts().ensure_wake_stopped) {
    if (auto stopped = hands_free.parts().ensure_wake_stopped(); !stopped) return stopped;
  }
  std::optional<mic_capture::LiveFeed> old;
  mic_capture::InputChoice device;
  {
    std::lock_guard lock(hands_free.mutex);
    if (!hands_free.session || hands_free.session->capture_id != capture_id ||
        hands_free.session->stop_phase != StopPhase::Running || hands_free.session->engine != Engine::Whisper) {
      return {};
    }
    old = std::move(hands_free.session->feed);
    hands_free.session->feed.reset();
    device = hands_free.session->input_device_id;
  }
  emit_capture_state(hands_free, false, capture_id);
  if (old) {
    if (old->stop) old->stop->store(true);
    if (old->closed_state) {
      auto closed = mic_capture_lifecycle::wait_capture_closed(hands_free.runtime(), *old->closed_state, kFeedReleaseWait);
      if (!closed) base::log::warn(kWhisperTarget, "live whisper: the old feed did not release in time ({})", closed.error());
    }
    old.reset();
  }
  auto feed = open_feed(hands_free, device, lost_notice(hands_free.shared_from_this(), capture_id));
  std::optional<mic_capture::LiveFeed> replaced;
  {
    std::lock_guard lock(hands_free.mutex);
    if (!hands_free.session || hands_free.session->capture_id != capture_id ||
        hands_free.session->stop_phase != StopPhase::Running || hands_free.session->engine != Engine::Whisper) {
      return {};  // the new feed is dropped, which stops it
    }
    replaced = std::move(hands_free.session->feed);
    hands_free.session->feed = std::move(feed);
  }
  replaced.reset();
  emit_capture_state(hands_free, true, capture_id);
  return {};
}

}  // namespace app_lib::windows_voice_session
