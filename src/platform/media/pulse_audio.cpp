// The per-application audio streams of the sound server: PulseAudio's (or PipeWire's PulseAudio
// service's) sink inputs through libpulse. Each call opens its own connection, runs a private
// main loop until its operation is done or its deadline passes, and closes it again, so nothing
// is shared between threads and a server that stops answering costs a caller at most the deadline.
#include "platform/media/media_sessions.hpp"

#include <pulse/pulseaudio.h>

#include "platform/pulse_library.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <system_error>

#include <fmt/format.h>

namespace platform::media {

namespace {

using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 1s;
constexpr auto kOperationTimeout = 2s;
constexpr auto kPeakTimeout = 3s;

// One connection to the server with its own main loop.
class Connection {
 public:
  Connection() {
    auto loaded = load_pulse();
    if (!loaded) {
      load_error_ = loaded.error();
      return;
    }
    loop_ = pa().pa_mainloop_new();
    if (loop_) context_ = pa().pa_context_new(pa().pa_mainloop_get_api(loop_), "korvel");
  }
  ~Connection() {
    if (context_) {
      pa().pa_context_disconnect(context_);
      pa().pa_context_unref(context_);
    }
    if (loop_) pa().pa_mainloop_free(loop_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects to the default server (PULSE_SERVER, or the user's runtime folder), without
  // starting one. The error names why.
  std::expected<void, std::string> connect(std::chrono::milliseconds timeout) {
    if (!load_error_.empty()) return std::unexpected(load_error_);
    if (!context_) return std::unexpected(std::string("could not create a sound server client"));
    if (pa().pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return std::unexpected(std::string(pa().pa_strerror(pa().pa_context_errno(context_))));
    }
    const bool settled = run_until(timeout, [this] {
      const auto state = pa().pa_context_get_state(context_);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (pa().pa_context_get_state(context_) == PA_CONTEXT_READY) return {};
    if (!settled) return std::unexpected(std::string("the sound server did not answer in time"));
    return std::unexpected(std::string(pa().pa_strerror(pa().pa_context_errno(context_))));
  }

  // Runs the loop until `done` holds, the connection fails or `timeout` passes; true when done.
  bool run_until(std::chrono::milliseconds timeout, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (pa().pa_context_get_state(context_) == PA_CONTEXT_FAILED ||
          pa().pa_context_get_state(context_) == PA_CONTEXT_TERMINATED) {
        return false;
      }
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (pa().pa_mainloop_prepare(loop_, static_cast<int>(std::min<std::int64_t>(left.count(), 100'000))) < 0) return false;
      if (pa().pa_mainloop_poll(loop_) < 0) return false;
      if (pa().pa_mainloop_dispatch(loop_) < 0) return false;
    }
    return true;
  }

  // Waits for an operation; the operation is cancelled when it does not finish in time.
  std::expected<void, std::string> wait(pa_operation* op, std::chrono::milliseconds timeout = kOperationTimeout) {
    if (!op) return std::unexpected(error());
    const bool done = run_until(timeout, [op] { return pa().pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (!done) pa().pa_operation_cancel(op);
    pa().pa_operation_unref(op);
    if (!done) return std::unexpected(std::string("the sound server did not answer in time"));
    return {};
  }

  std::string error() const { return pa().pa_strerror(pa().pa_context_errno(context_)); }
  pa_context* context() const { return context_; }

 private:
  std::string load_error_;  // the library could not be loaded
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

// What the program reads of one sink input.
struct StreamInfo {
  std::uint32_t index = PA_INVALID_INDEX;
  std::uint32_t sink = PA_INVALID_INDEX;
  std::string binary;
  std::string pid;
  pa_cvolume volume{};
  bool mute = false;
  bool corked = false;
  bool has_volume = false;
  bool volume_writable = false;
};

StreamInfo stream_of(const pa_sink_input_info& info) {
  StreamInfo s;
  s.index = info.index;
  s.sink = info.sink;
  if (const char* v = pa().pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_BINARY)) s.binary = v;
  if (const char* v = pa().pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_ID)) s.pid = v;
  s.volume = info.volume;
  s.mute = info.mute != 0;
  s.corked = info.corked != 0;
  s.has_volume = info.has_volume != 0;
  s.volume_writable = info.volume_writable != 0;
  return s;
}

// The executable's path: the process's own link when it can be read (a process of this user on
// this host), else the binary name the client gave.
std::string executable_path(const StreamInfo& s) {
  if (!s.pid.empty() && std::all_of(s.pid.begin(), s.pid.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/" + s.pid + "/exe", ec);
    if (!ec && !target.empty()) return target.string();
  }
  return s.binary;
}

double average(const pa_cvolume& volume) {
  if (!pa().pa_cvolume_valid(&volume)) return 0.0;
  return static_cast<double>(pa().pa_cvolume_avg(&volume)) / PA_VOLUME_NORM;
}

class PulseAudioSessions final : public AudioSessions {
 public:
  std::expected<std::vector<AudioSessionEntry>, std::string> list() override {
    Connection c;
    if (auto up = c.connect(kConnectTimeout); !up) {
      return std::unexpected("audio device enumerator is unavailable: " + up.error());
    }
    std::map<std::uint32_t, std::string> sinks;  // by index: the server's order
    auto on_sink = [](pa_context*, const pa_sink_info* info, int eol, void* data) {
      if (eol == 0 && info) (*static_cast<std::map<std::uint32_t, std::string>*>(data))[info->index] = info->name ? info->name : "";
    };
    if (auto done = c.wait(pa().pa_context_get_sink_info_list(c.context(), on_sink, &sinks)); !done) {
      return std::unexpected("could not read the audio sessions: " + done.error());
    }
    std::vector<StreamInfo> streams;
    auto on_input = [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
      if (eol == 0 && info) static_cast<std::vector<StreamInfo>*>(data)->push_back(stream_of(*info));
    };
    if (auto done = c.wait(pa().pa_context_get_sink_input_info_list(c.context(), on_input, &streams)); !done) {
      return std::unexpected("could not read the audio sessions: " + done.error());
    }
    std::vector<AudioSessionEntry> out;
    for (const auto& [index, name] : sinks) {
      for (const auto& s : streams) {
        if (s.sink != index) continue;
        out.push_back({fmt::format("{}|{}%{}", name, executable_path(s), s.pid), s.index});
      }
    }
    return out;
  }

  std::optional<std::expected<double, std::string>> master_volume(const AudioSessionEntry& entry) override {
    auto s = read(entry);
    if (!s) return std::unexpected(s.error());
    if (!s->has_volume) return std::nullopt;
    // A muted stream is silent whatever its level.
    return s->mute ? 0.0 : average(s->volume);
  }

  std::expected<void, std::string> set_master_volume(const AudioSessionEntry& entry, float level) override {
    Connection c;
    if (auto up = c.connect(kConnectTimeout); !up) return std::unexpected(up.error());
    auto s = read(c, entry);
    if (!s) return std::unexpected(s.error());
    if (!s->has_volume || !s->volume_writable) return std::unexpected(std::string("the stream's volume cannot be set"));
    const double clamped = std::isnan(level) ? 0.0 : std::clamp(static_cast<double>(level), 0.0, 1.0);
    pa_cvolume volume = s->volume;
    pa().pa_cvolume_set(&volume, s->volume.channels, static_cast<pa_volume_t>(std::lround(clamped * PA_VOLUME_NORM)));
    struct Result {
      bool done = false;
      bool ok = false;
    } result;
    auto on_done = [](pa_context*, int success, void* data) {
      auto* r = static_cast<Result*>(data);
      r->done = true;
      r->ok = success != 0;
    };
    auto op = pa().pa_context_set_sink_input_volume(c.context(), s->index, &volume, on_done, &result);
    if (auto done = c.wait(op); !done) return std::unexpected(done.error());
    if (!result.ok) return std::unexpected(c.error());
    return {};
  }

  bool has_volume(const AudioSessionEntry& entry) override {
    auto s = read(entry);
    return s && s->has_volume;
  }

  std::optional<bool> active(const AudioSessionEntry& entry) override {
    auto s = read(entry);
    if (!s) return std::nullopt;
    return !s->corked;
  }

  bool has_meter(const AudioSessionEntry& entry) override { return read(entry).has_value(); }

  // The stream's peak over a short window, read from a peak-detecting record stream on it.
  std::optional<std::expected<double, std::string>> peak(const AudioSessionEntry& entry) override {
    Connection c;
    if (auto up = c.connect(kConnectTimeout); !up) return std::unexpected(up.error());
    auto s = read(c, entry);
    if (!s) return std::unexpected(s.error());
    if (s->mute || s->corked) return 0.0;
    const pa_sample_spec format{PA_SAMPLE_FLOAT32NE, 25, 1};
    pa_stream* stream = pa().pa_stream_new(c.context(), "peak", &format, nullptr);
    if (!stream) return std::unexpected(c.error());
    struct Reading {
      bool got = false;
      double peak = 0.0;
    } reading;
    pa().pa_stream_set_monitor_stream(stream, s->index);
    auto on_read = [](pa_stream* p, std::size_t, void* data) {
      auto* r = static_cast<Reading*>(data);
      const void* bytes = nullptr;
      std::size_t size = 0;
      if (pa().pa_stream_peek(p, &bytes, &size) < 0) return;
      // Only the level is looked at; the samples themselves are neither kept nor logged.
      if (bytes && size >= sizeof(float)) {
        for (std::size_t at = 0; at + sizeof(float) <= size; at += sizeof(float)) {
          float v = 0;
          std::memcpy(&v, static_cast<const char*>(bytes) + at, sizeof v);
          if (std::isfinite(v)) r->peak = std::max(r->peak, static_cast<double>(std::fabs(v)));
        }
        r->got = true;
      }
      if (size > 0) pa().pa_stream_drop(p);
    };
    pa().pa_stream_set_read_callback(stream, on_read, &reading);
    pa_buffer_attr attr;
    attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = sizeof(float);
    // The sink's monitor source carries the stream when a monitor stream is set on it.
    std::uint32_t monitor = PA_INVALID_INDEX;
    auto on_sink = [](pa_context*, const pa_sink_info* info, int eol, void* data) {
      if (eol == 0 && info) *static_cast<std::uint32_t*>(data) = info->monitor_source;
    };
    if (auto done = c.wait(pa().pa_context_get_sink_info_by_index(c.context(), s->sink, on_sink, &monitor)); !done) {
      pa().pa_stream_unref(stream);
      return std::unexpected(done.error());
    }
    const std::string source = fmt::format("{}", monitor);
    std::expected<double, std::string> out = std::unexpected(std::string("the stream's level could not be read"));
    if (pa().pa_stream_connect_record(stream, monitor == PA_INVALID_INDEX ? nullptr : source.c_str(), &attr,
                                 static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_PEAK_DETECT |
                                                                PA_STREAM_ADJUST_LATENCY)) == 0) {
      // The first level comes after the sink's latency: a few milliseconds on a sound card, up
      // to two seconds on a virtual sink.
      c.run_until(kPeakTimeout, [&] {
        return reading.got || !PA_STREAM_IS_GOOD(pa().pa_stream_get_state(stream));
      });
      if (reading.got) out = std::min(reading.peak, 1.0);
      pa().pa_stream_disconnect(stream);
    }
    pa().pa_stream_unref(stream);
    return out;
  }

 private:
  std::expected<StreamInfo, std::string> read(const AudioSessionEntry& entry) {
    Connection c;
    if (auto up = c.connect(kConnectTimeout); !up) return std::unexpected(up.error());
    return read(c, entry);
  }

  std::expected<StreamInfo, std::string> read(Connection& c, const AudioSessionEntry& entry) {
    if (entry.key > PA_INVALID_INDEX) return std::unexpected(std::string("the stream is gone"));
    std::optional<StreamInfo> found;
    auto on_input = [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
      if (eol == 0 && info) *static_cast<std::optional<StreamInfo>*>(data) = stream_of(*info);
    };
    auto op = pa().pa_context_get_sink_input_info(c.context(), static_cast<std::uint32_t>(entry.key), on_input, &found);
    if (auto done = c.wait(op); !done) return std::unexpected(done.error());
    if (!found) return std::unexpected(std::string("the stream is gone"));
    return *found;
  }
};

}  // namespace

std::shared_ptr<AudioSessions> pulse_audio_sessions() {
  Connection c;
  if (!c.connect(kConnectTimeout)) return nullptr;
  return std::make_shared<PulseAudioSessions>();
}

std::expected<std::vector<RecordingStream>, std::string> pulse_recording_streams() {
  Connection c;
  if (auto up = c.connect(kConnectTimeout); !up) return std::unexpected(up.error());
  std::map<std::uint32_t, bool> monitors;  // source index -> records an output's monitor
  auto on_source = [](pa_context*, const pa_source_info* info, int eol, void* data) {
    if (eol == 0 && info) (*static_cast<std::map<std::uint32_t, bool>*>(data))[info->index] = info->monitor_of_sink != PA_INVALID_INDEX;
  };
  if (auto done = c.wait(pa().pa_context_get_source_info_list(c.context(), on_source, &monitors)); !done) {
    return std::unexpected("could not read the recording streams: " + done.error());
  }
  struct Raw {
    StreamInfo info;
    std::uint32_t source = PA_INVALID_INDEX;
  };
  std::vector<Raw> raw;
  auto on_output = [](pa_context*, const pa_source_output_info* info, int eol, void* data) {
    if (eol != 0 || !info) return;
    Raw r;
    if (const char* v = pa().pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY)) r.info.binary = v;
    if (const char* v = pa().pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID)) r.info.pid = v;
    r.info.corked = info->corked != 0;
    r.source = info->source;
    static_cast<std::vector<Raw>*>(data)->push_back(std::move(r));
  };
  if (auto done = c.wait(pa().pa_context_get_source_output_info_list(c.context(), on_output, &raw)); !done) {
    return std::unexpected("could not read the recording streams: " + done.error());
  }
  std::vector<RecordingStream> out;
  for (const auto& r : raw) {
    RecordingStream s;
    s.executable = executable_path(r.info);
    if (!r.info.pid.empty() && r.info.pid.size() < 19 &&
        std::all_of(r.info.pid.begin(), r.info.pid.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      s.pid = std::stoll(r.info.pid);
    }
    s.corked = r.info.corked;
    auto m = monitors.find(r.source);
    s.from_monitor = m != monitors.end() && m->second;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace platform::media
