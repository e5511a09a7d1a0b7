#include "app_lib/agent_voice/agent_voice.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "app_lib/voice_runtime.hpp"
#include "base/process/process.hpp"

namespace app_lib::agent_voice {

using namespace std::chrono_literals;
using nlohmann::json;
namespace avw = agent_voice_worker;

namespace {

std::string dash(const std::optional<std::string>& v) { return v ? *v : std::string("-"); }

std::string quoted(const std::string& text) {
  try {
    return json(text).dump();
  } catch (const json::exception&) {
    return "\"<encode failed>\"";
  }
}

void remove_file(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

bool is_true(const json& v, const char* key) {
  if (!v.is_object()) return false;
  auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string> string_member(const json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

}  // namespace

AgentVoice::AgentVoice(std::shared_ptr<voice_runtime::VoiceRuntime> runtime, Options options)
    : runtime_(std::move(runtime)), options_(std::move(options)) {
  output_ = std::make_shared<audio_playback::AudioOutput>(runtime_);
  avw::AgentVoiceWorker::Options w;
  // The sequence is the process-wide reply-voice request generation the prepared clips use.
  w.sequence = std::shared_ptr<std::atomic<std::uint64_t>>(std::shared_ptr<void>(), &lib::reply_voice_generation());
  w.preferred_languages = options_.preferred_languages;
  w.stderr_line = options_.helper_stderr;
  worker_ = std::make_shared<avw::AgentVoiceWorker>(runtime_, std::move(w));
}

AgentVoice::~AgentVoice() {
  std::lock_guard lock(playback_mutex_);
  release(playback_);
}

std::uint64_t AgentVoice::sequence() const { return lib::reply_voice_generation().load(); }

void AgentVoice::log(std::string_view line) const { runtime_->debug_append("voice", line); }

std::expected<std::filesystem::path, std::string> AgentVoice::temp_dir() {
  std::lock_guard lock(temp_mutex_);
  if (temp_ready_) return *temp_ready_;
  std::filesystem::path dir;
  if (options_.temp_dir) {
    dir = *options_.temp_dir;
  } else {
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    dir = base / fmt::format("korvel-voice-{}", ::getuid());
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected("open voice folder: " + base::process::os_error_text(errno));
  }
  struct stat st{};
  // Only a real folder of this user that nobody else may enter holds reply audio.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected("open voice folder: " + base::process::os_error_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    return std::unexpected("open voice folder: " + dir.string() + " is not a folder of this user");
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected("open voice folder: " + base::process::os_error_text(errno));
  }
  temp_ready_ = dir;
  return dir;
}

// ---- sequence, cancel, duplicates ----

std::expected<std::uint64_t, std::string> AgentVoice::supersede(std::string_view reason) {
  const std::uint64_t seq = lib::reply_voice_generation().fetch_add(1) + 1;
  hold_generation_.fetch_add(1);
  paused_.store(false);
  log(fmt::format("agent voice supersede reason={} request_seq={}", reason, seq));
  if (auto stopped = stop_current_playback(); !stopped) return std::unexpected(stopped.error());
  return seq;
}

std::expected<std::uint64_t, std::string> AgentVoice::cancel_audio(std::string_view reason) {
  const std::uint64_t seq = lib::reply_voice_generation().fetch_add(1) + 1;
  lib::take_prepared_voice();
  hold_generation_.fetch_add(1);
  paused_.store(false);
  log(fmt::format("agent voice cancel reason={} request_seq={}", reason, seq));
  worker_->cancel_current();
  if (auto stopped = stop_current_playback(); !stopped) return std::unexpected(stopped.error());
  return seq;
}

std::expected<void, std::string> AgentVoice::cancel(std::optional<std::string> reason) {
  auto seq = cancel_audio(reason.value_or("explicit"));
  if (!seq) return std::unexpected(seq.error());
  return {};
}

void AgentVoice::log_tts_pipeline(std::string_view message) { log(fmt::format("agent voice pipeline {}", message)); }

bool AgentVoice::is_duplicate(const SpeakRequest& r) {
  const std::uint64_t seq = sequence();
  std::lock_guard lock(last_speak_mutex_);
  return last_speak_ && last_speak_->request_seq == seq && last_speak_->text == r.text && last_speak_->voice == r.voice &&
         last_speak_->streaming == r.streaming;
}

void AgentVoice::forget_speak(std::uint64_t request_seq) {
  std::lock_guard lock(last_speak_mutex_);
  if (last_speak_ && last_speak_->request_seq == request_seq) last_speak_.reset();
}

std::expected<std::string, std::string> AgentVoice::speak(const SpeakRequest& r) {
  const std::size_t text_len = r.text.size();
  if (is_duplicate(r)) {
    if (r.prepared_id) lib::discard_prepared_voice(*r.prepared_id);
    log(fmt::format("agent voice speak deduped voice={} text_len={} execution_id={} tts_source={} text={}", r.voice,
                    text_len, dash(r.execution_id), dash(r.tts_source), quoted(r.text)));
    return std::string("cancelled");
  }
  std::shared_ptr<lib::ChunkQueue> clip;
  std::expected<std::uint64_t, std::string> seq = std::unexpected(std::string());
  if (r.prepared_id) {
    auto taken = lib::take_matching_prepared_voice(*r.prepared_id, r.text, r.voice);
    if (taken) {
      clip = std::move(*taken);
      seq = supersede("lookahead");
    } else {
      lib::discard_prepared_voice(*r.prepared_id);
      seq = cancel_audio("new_prompt");
    }
  } else {
    seq = cancel_audio("new_prompt");
  }
  if (!seq) {
    if (clip) clip->close();
    return std::unexpected(seq.error());
  }
  const std::uint64_t request_seq = *seq;
  log(fmt::format(
      "agent voice speak text request_seq={} voice={} streaming={} text_len={} execution_id={} tts_source={} "
      "utterance_id={} text={}",
      request_seq, r.voice, r.streaming, text_len, dash(r.execution_id), dash(r.tts_source), dash(r.utterance_id),
      quoted(r.text)));
  {
    std::lock_guard lock(last_speak_mutex_);
    last_speak_ = LastSpeak{r.text, r.voice, request_seq, r.streaming};
  }
  const auto start = std::chrono::steady_clock::now();
  std::expected<std::string, std::string> result = std::unexpected(std::string());
  try {
    result = clip ? play_prepared_clip(std::move(clip), request_seq, r.utterance_id)
                  : synthesize_stream(r.text, r.voice, request_seq, r.utterance_id, r.streaming);
  } catch (const std::exception& e) {
    result = std::unexpected(fmt::format("korvel voice task: {}", e.what()));
  }
  const auto ms = ms_since(start);
  if (result) {
    log(fmt::format("agent voice speak ready voice={} text_len={} duration_ms={} request_seq={} execution_id={} "
                    "tts_source={} state={}",
                    r.voice, text_len, ms, request_seq, dash(r.execution_id), dash(r.tts_source), *result));
  } else {
    log(fmt::format("agent voice speak failed voice={} text_len={} duration_ms={} request_seq={} execution_id={} "
                    "tts_source={} error={}",
                    r.voice, text_len, ms, request_seq, dash(r.execution_id), dash(r.tts_source), result.error()));
  }
  forget_speak(request_seq);
  return result;
}

// ---- the current reply playback ----

void AgentVoice::release(std::optional<ReplyPlayback>& playback) {
  if (!playback) return;
  playback->playback.reset();  // sets stop and joins the player
  remove_file(playback->path);
  playback.reset();
}

std::optional<std::uint64_t> AgentVoice::current_playback_seq() {
  std::lock_guard lock(playback_mutex_);
  if (!playback_) return std::nullopt;
  return playback_->request_seq;
}

std::expected<AgentVoice::Start, std::string> AgentVoice::start_playback(const std::filesystem::path& path,
                                                                          std::uint64_t request_seq) {
  while (paused_.load() && sequence() == request_seq) std::this_thread::sleep_for(20ms);
  if (sequence() != request_seq) {
    remove_file(path);
    return Start::NotStarted;
  }
  auto clip = audio_playback::load_wav_file(path);
  if (!clip) return std::unexpected(clip.error());
  auto playback = output_->start_clip(std::move(*clip));
  if (!playback) return std::unexpected(playback.error());
  std::optional<ReplyPlayback> old;
  {
    std::lock_guard lock(playback_mutex_);
    if (sequence() != request_seq) {
      (*playback).reset();
      remove_file(path);
      return Start::NotStarted;
    }
    if (playback_) {
      log(fmt::format("agent voice replacing playback request_seq={}", request_seq));
      release(playback_);
    }
    if (paused_.load()) (*playback)->set_pause(true);
    playback_ = ReplyPlayback{path, std::move(*playback), request_seq};
  }
  return Start::Started;
}

std::expected<bool, std::string> AgentVoice::wait_playback_slot(const std::filesystem::path& path,
                                                                std::uint64_t request_seq) {
  for (;;) {
    std::this_thread::sleep_for(10ms);
    std::optional<ReplyPlayback> done;
    {
      std::lock_guard lock(playback_mutex_);
      if (!playback_ || playback_->request_seq != request_seq || playback_->path != path) return false;
      if (!playback_->playback->finished()) continue;
      done = std::exchange(playback_, std::nullopt);
    }
    remove_file(done->path);
    done->playback.reset();
    return true;
  }
}

std::expected<void, std::string> AgentVoice::stop_current_playback() {
  std::lock_guard lock(playback_mutex_);
  release(playback_);
  return {};
}

void AgentVoice::emit_voice_state(const std::optional<std::string>& utterance_id, std::string_view state) {
  if (!utterance_id) return;
  (void)runtime_->emit("korvel-agent-voice-state", json{{"utteranceId", *utterance_id}, {"state", state}});
}

// ---- synthesis ----

std::expected<std::string, std::string> AgentVoice::synthesize_stream(const std::string& text, const std::string& voice,
                                                                      std::uint64_t request_seq,
                                                                      const std::optional<std::string>& utterance_id,
                                                                      bool streaming) {
  if (!avw::known_voice(voice)) return std::unexpected(std::string(kUnknownVoice));
  if (blank(text)) return std::unexpected(std::string(kEmptyText));
  auto dir = temp_dir();
  const auto pid = ::getpid();

  if (!streaming) {
    if (!dir) return std::unexpected(dir.error());
    const auto file = *dir / fmt::format("korvel-agent-voice-{}-{}.wav", pid, request_seq);
    auto written = worker_->synthesize_to_file(text, voice, file, request_seq);
    if (!written) return std::unexpected(written.error());
    if (sequence() != request_seq) {
      remove_file(*written);
      emit_voice_state(utterance_id, "cancelled");
      return std::string("cancelled");
    }
    auto started = start_playback(*written, request_seq);
    if (!started) return std::unexpected(started.error());
    if (*started == Start::NotStarted) {
      emit_voice_state(utterance_id, "cancelled");
      return std::string("cancelled");
    }
    emit_voice_state(utterance_id, "started");
    auto waited = wait_playback_slot(*written, request_seq);
    if (!waited) {
      emit_voice_state(utterance_id, "error");
      return std::unexpected(waited.error());
    }
    emit_voice_state(utterance_id, *waited ? "finished" : "cancelled");
    return std::string(*waited ? "finished" : "cancelled");
  }

  enum class Outcome { Finished, Cancelled, Error };
  Outcome outcome = Outcome::Finished;
  std::string error;
  const auto start = std::chrono::steady_clock::now();
  std::uint32_t chunk_counter = 0;
  struct Pending {
    std::filesystem::path path;
    std::uint32_t index;
  };
  std::optional<Pending> pending;
  bool started = false;

  std::string line;
  if (!dir) {
    outcome = Outcome::Error;
    error = dir.error();
  } else {
    const std::string prefix = (*dir / fmt::format("korvel-agent-voice-{}-{}-", pid, request_seq)).string();
    try {
      line = json{{"kind", "synthesize_stream"}, {"text", text}, {"voice", voice}, {"outputPrefix", prefix}}.dump();
    } catch (const json::exception& e) {
      outcome = Outcome::Error;
      error = fmt::format("encode Korvel voice request: {}", e.what());
    }
  }

  for (int attempt = 0; attempt < 2 && !line.empty(); ++attempt) {
    if (sequence() != request_seq) {
      outcome = Outcome::Cancelled;
      break;
    }
    std::optional<avw::AgentVoiceWorker::Foreground> foreground;
    foreground.emplace(*worker_);
    auto lock = worker_->lock_helper();
    auto helper = worker_->spawn_helper();
    if (!helper) {
      outcome = Outcome::Error;
      error = helper.error();
      break;
    }
    std::vector<std::string> languages;
    bool chunk_handled = false;
    std::optional<avw::HelperFailure> failure;
    bool ended = false;  // finished, cancelled or error decided
    auto sent = worker_->send_request(line, avw::RequestClass::Speech, true, request_seq);
    if (!sent) {
      failure = sent.error();
    } else if (*sent == avw::AgentVoiceWorker::Sent::Refused) {
      outcome = Outcome::Cancelled;
      ended = true;
    }
    // The chunk stage stopped (Cancelled) or failed (Error, with its text): abandon the reply.
    auto abandon = [&](Outcome why, std::string text) {
      worker_->cancel_current();
      if (auto drained = worker_->finish_request(**helper); !drained) {
        failure = drained.error();
        return;
      }
      outcome = why;
      error = std::move(text);
      ended = true;
    };
    while (!ended && !failure) {
      auto reply = worker_->next_reply(**helper);
      if (!reply) {
        failure = reply.error();
        break;
      }
      if (is_true(*reply, "cancelled")) {
        worker_->set_idle();
        outcome = Outcome::Cancelled;
        ended = true;
        break;
      }
      if (auto ok = avw::AgentVoiceWorker::reply_ok(*reply); !ok) {
        if (auto f = worker_->finish_request(**helper); !f) {
          failure = f.error();
          break;
        }
        outcome = Outcome::Error;
        error = ok.error();
        ended = true;
        break;
      }
      if (is_true(*reply, "done")) {
        if (auto f = worker_->finish_request(**helper); !f) {
          failure = f.error();
          break;
        }
        outcome = Outcome::Finished;
        ended = true;
        break;
      }
      auto chunk = string_member(*reply, "outputPath");
      if (!chunk) continue;
      chunk_handled = true;
      if (auto lang = string_member(*reply, "lang"); lang && std::find(languages.begin(), languages.end(), *lang) == languages.end()) {
        languages.push_back(*lang);
      }
      const std::uint32_t index = chunk_counter;
      if (chunk_counter != UINT32_MAX) ++chunk_counter;
      log(fmt::format("agent voice chunk ready request_seq={} chunk_index={} elapsed_ms={}", request_seq, index,
                      ms_since(start)));
      const std::filesystem::path path(*chunk);
      if (sequence() != request_seq) {
        remove_file(path);
        abandon(Outcome::Cancelled, {});
        break;
      }
      if (pending) {
        auto previous = std::exchange(pending, std::nullopt);
        auto waited = wait_playback_slot(previous->path, request_seq);
        if (!waited) {
          remove_file(path);
          abandon(Outcome::Error, waited.error());
          break;
        }
        log(fmt::format("agent voice playback finished request_seq={} chunk_index={} elapsed_ms={} ok={}", request_seq,
                        previous->index, ms_since(start), *waited));
        if (!*waited) {
          remove_file(path);
          abandon(Outcome::Cancelled, {});
          break;
        }
      }
      auto begun = start_playback(path, request_seq);
      if (!begun) {
        abandon(Outcome::Error, begun.error());
        break;
      }
      if (*begun == Start::NotStarted) {
        abandon(Outcome::Cancelled, {});
        break;
      }
      log(fmt::format("agent voice playback started request_seq={} chunk_index={} elapsed_ms={}", request_seq, index,
                      ms_since(start)));
      if (!started) {
        emit_voice_state(utterance_id, "started");
        started = true;
      }
      pending = Pending{path, index};
    }
    bool retry = false;
    if (failure) {
      const bool was_cancelling = worker_->retire_helper();
      if (was_cancelling || sequence() != request_seq) {
        outcome = Outcome::Cancelled;
      } else if (attempt == 1 || chunk_handled) {
        outcome = Outcome::Error;
        error = failure->text;
      } else {
        retry = true;
      }
    }
    worker_->record_warm_target(voice, languages);
    lock.unlock();
    foreground.reset();
    if (!retry) break;
  }

  std::optional<std::expected<bool, std::string>> last_wait;
  if (pending) {
    last_wait = wait_playback_slot(pending->path, request_seq);
    log(fmt::format("agent voice playback finished request_seq={} chunk_index={} elapsed_ms={} ok={}", request_seq,
                    pending->index, ms_since(start), *last_wait && **last_wait));
  }
  switch (outcome) {
    case Outcome::Cancelled:
      emit_voice_state(utterance_id, "cancelled");
      return std::string("cancelled");
    case Outcome::Error:
      emit_voice_state(utterance_id, "error");
      return std::unexpected(error);
    case Outcome::Finished:
      break;
  }
  if (last_wait && !*last_wait) {
    emit_voice_state(utterance_id, "error");
    return std::unexpected(last_wait->error());
  }
  if (last_wait && !**last_wait) {
    emit_voice_state(utterance_id, "cancelled");
    return std::string("cancelled");
  }
  emit_voice_state(utterance_id, "finished");
  return std::string("finished");
}

std::expected<std::string, std::string> AgentVoice::play_prepared_clip(std::shared_ptr<lib::ChunkQueue> queue,
                                                                       std::uint64_t request_seq,
                                                                       const std::optional<std::string>& utterance_id) {
  bool started = false;
  std::expected<std::string, std::string> result = std::string("finished");
  for (;;) {
    std::optional<lib::AudioChunk> chunk;
    std::optional<std::string> failed;
    bool finished = false;
    while (sequence() == request_seq) {
      auto look = queue->next(20ms);
      if (look.chunk) {
        chunk = std::move(look.chunk);
        break;
      }
      if (look.status == lib::ChunkQueue::Status::failed) {
        failed = look.error;
        break;
      }
      if (look.status == lib::ChunkQueue::Status::finished || queue->closed()) {
        finished = true;
        break;
      }
    }
    if (failed) {
      result = std::unexpected(*failed);
      break;
    }
    if (!chunk) {
      result = std::string(finished && sequence() == request_seq ? "finished" : "cancelled");
      break;
    }
    auto begun = start_playback(chunk->path, request_seq);
    if (!begun) {
      lib::discard_chunk(*chunk);
      result = std::unexpected(begun.error());
      break;
    }
    if (*begun == Start::NotStarted) {
      lib::discard_chunk(*chunk);
      result = std::string("cancelled");
      break;
    }
    if (!started) {
      emit_voice_state(utterance_id, "started");
      started = true;
    }
    auto waited = wait_playback_slot(chunk->path, request_seq);
    if (!waited) {
      result = std::unexpected(waited.error());
      break;
    }
    if (!*waited) {
      lib::discard_chunk(*chunk);
      result = std::string("cancelled");
      break;
    }
  }
  queue->close();
  emit_voice_state(utterance_id, result ? *result : std::string("error"));
  return result;
}

// ---- pause and resume ----

std::expected<void, std::string> AgentVoice::set_playback_paused(bool pause) {
  std::optional<std::uint64_t> seq;
  {
    std::lock_guard lock(playback_mutex_);
    const bool changed = paused_.exchange(pause) != pause;
    if (pause) {
      const std::uint64_t g = hold_generation_.fetch_add(1) + 1;
      try {
        std::thread([self = shared_from_this(), g] {
          self->runtime_->clock().sleep_for(6s);
          if (self->hold_generation_.load() != g) return;
          self->log("agent voice hold expired");
          (void)self->set_playback_paused(false);
        }).detach();
      } catch (const std::system_error&) {
      }
    }
    if (!changed) return {};
    if (!pause) hold_generation_.fetch_add(1);
    if (playback_) {
      playback_->playback->set_pause(pause);
      seq = playback_->request_seq;
    }
  }
  log(fmt::format("agent voice {} request_seq={}", pause ? "paused" : "resumed", seq ? std::to_string(*seq) : "-"));
  return {};
}

// ---- prepared speech ----

std::expected<void, std::string> AgentVoice::synthesize_prepared(const std::string& voice, const std::string& text,
                                                                 const std::string& prefix, std::uint64_t request_seq,
                                                                 const std::shared_ptr<lib::ChunkQueue>& queue,
                                                                 bool& cancelled) {
  cancelled = false;
  std::string line;
  try {
    line = json{{"kind", "synthesize_stream"}, {"text", text}, {"voice", voice}, {"outputPrefix", prefix}}.dump();
  } catch (const json::exception& e) {
    return std::unexpected(fmt::format("encode Korvel voice request: {}", e.what()));
  }
  std::vector<std::string> languages;
  bool delivered = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (sequence() != request_seq) {
      cancelled = true;
      return {};
    }
    avw::AgentVoiceWorker::Foreground foreground(*worker_);
    auto lock = worker_->lock_helper();
    auto helper = worker_->spawn_helper();
    if (!helper) return std::unexpected(helper.error());
    std::optional<avw::HelperFailure> failure;
    std::optional<std::expected<void, std::string>> result;
    auto sent = worker_->send_request(line, avw::RequestClass::Speech, true, request_seq);
    if (!sent) failure = sent.error();
    else if (*sent == avw::AgentVoiceWorker::Sent::Refused) {
      cancelled = true;
      result.emplace();
    }
    while (!result && !failure) {
      auto reply = worker_->next_reply(**helper);
      if (!reply) {
        failure = reply.error();
        break;
      }
      if (is_true(*reply, "cancelled")) {
        worker_->set_idle();
        cancelled = true;
        result.emplace();
        break;
      }
      if (auto ok = avw::AgentVoiceWorker::reply_ok(*reply); !ok) {
        if (auto f = worker_->finish_request(**helper); !f) {
          failure = f.error();
          break;
        }
        result = std::unexpected(ok.error());
        break;
      }
      if (is_true(*reply, "done")) {
        if (auto f = worker_->finish_request(**helper); !f) {
          failure = f.error();
          break;
        }
        result.emplace();
        break;
      }
      auto chunk = string_member(*reply, "outputPath");
      if (!chunk) continue;
      if (auto lang = string_member(*reply, "lang"); lang && std::find(languages.begin(), languages.end(), *lang) == languages.end()) {
        languages.push_back(*lang);
      }
      if (queue->enqueue(lib::AudioChunk{*chunk, 0})) {
        delivered = true;
        continue;
      }
      worker_->cancel_current();
      if (auto f = worker_->finish_request(**helper); !f) {
        failure = f.error();
        break;
      }
      cancelled = true;
      result.emplace();
    }
    bool retry = false;
    if (failure) {
      const bool was_cancelling = worker_->retire_helper();
      if (was_cancelling || sequence() != request_seq) {
        cancelled = true;
        result.emplace();
      } else if (attempt == 1 || delivered) {
        result = std::unexpected(failure->text);
      } else {
        retry = true;
      }
    }
    worker_->record_warm_target(voice, languages);
    if (!retry) return *result;
  }
  cancelled = true;
  return {};
}

std::expected<std::string, std::string> AgentVoice::prepare(const std::string& text, const std::string& voice) {
  if (blank(text) || !avw::known_voice(voice)) return std::unexpected(std::string(kInvalidPreparation));
  if (code_points(text) > kMaxPreparedChars) return std::unexpected(std::string(kPreparationTooLong));
  const std::uint64_t request_seq = sequence();
  const auto start = std::chrono::steady_clock::now();
  auto dir = temp_dir();
  if (!dir) return std::unexpected(dir.error());
  const std::string id = fmt::format("{}-{}", ::getpid(), prepared_counter_.fetch_add(1));
  auto queue = std::make_shared<lib::ChunkQueue>();
  if (!lib::store_prepared_voice_if_empty(lib::PreparedVoice{id, text, voice, request_seq, queue})) {
    return std::unexpected(std::string(kLookaheadOccupied));
  }
  const std::string prefix = (*dir / fmt::format("korvel-agent-voice-prepared-{}-", id)).string();
  try {
    std::thread([self = shared_from_this(), voice, text, prefix, request_seq, queue] {
      bool cancelled = false;
      auto done = self->synthesize_prepared(voice, text, prefix, request_seq, queue, cancelled);
      if (!done) queue->fail(done.error());
      else if (cancelled) queue->fail(std::string(kPreparationCancelled));
      else queue->finish();
      queue->fail(std::string(kPreparationStopped));  // changes nothing once an outcome is set
    }).detach();
  } catch (const std::system_error& e) {
    lib::discard_prepared_voice(id);
    return std::unexpected(fmt::format("Korvel voice preparation task: {}", e.what()));
  }
  // Wait for the first chunk, the outcome or a close.
  std::expected<void, std::string> first;
  for (;;) {
    const auto g = queue->glance(100ms);
    if (g.chunk || g.status == lib::ChunkQueue::Status::finished) break;
    if (g.status == lib::ChunkQueue::Status::failed) {
      first = std::unexpected(g.error);
      break;
    }
    if (g.closed) {
      first = std::unexpected(std::string(kPreparationCancelled));
      break;
    }
  }
  if (!first) {
    lib::discard_prepared_voice(id);
    return std::unexpected(first.error());
  }
  log(fmt::format("agent voice lookahead ready request_seq={} prepared_id={} text_len={} first_chunk_ms={}", request_seq,
                  id, text.size(), ms_since(start)));
  return id;
}

}  // namespace app_lib::agent_voice
