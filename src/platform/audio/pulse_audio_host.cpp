// The audio host on the sound server through libpulse's threaded main loop: sources are the input
// devices (their monitors are not), the default sink's monitor is its loopback, record streams run
// at the device's own format with 10 ms fragments (the server's default fragment adds seconds of
// latency), a subscription turns the server's device events into notifications, and a lost
// connection is made again every 250 ms until the server is back.
//
// Threads: the main loop's thread runs every libpulse callback, the data and error callbacks of
// the streams and the notification callback. Every other call takes the main loop's lock for its
// round trips and gives it back while it waits.
#include <pulse/pulseaudio.h>

#include "platform/pulse_library.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/audio/audio_host.hpp"

namespace platform::audio {

namespace {

using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 2s;
constexpr auto kReconnectWait = 4s;     // how long a call waits for a server that went away
constexpr auto kOperationTimeout = 2s;
constexpr pa_usec_t kReconnectPeriod = 250'000;
constexpr std::uint32_t kFragmentMs = 10;

std::optional<SampleFormat> format_of(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_U8: return SampleFormat::U8;
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW: return SampleFormat::I16;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE: return SampleFormat::F32;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE: return SampleFormat::I32;
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE: return SampleFormat::I24;
    default: return std::nullopt;
  }
}

std::optional<pa_sample_format_t> pa_format_of(SampleFormat f) {
  switch (f) {
    case SampleFormat::U8: return PA_SAMPLE_U8;
    case SampleFormat::I16: return PA_SAMPLE_S16NE;
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
    case SampleFormat::I32: return PA_SAMPLE_S32NE;
    case SampleFormat::I24: return PA_SAMPLE_S24NE;
    default: return std::nullopt;
  }
}

std::string prop(const pa_proplist* list, const char* key) {
  const char* v = list ? pa().pa_proplist_gets(list, key) : nullptr;
  return v ? v : "";
}

// The enumerator words the endpoint classification knows, from the bus the source hangs on.
std::string enumerator_of(const pa_proplist* list) {
  const std::string bus = prop(list, PA_PROP_DEVICE_BUS);
  if (bus == "usb") return "USB";
  if (bus == "bluetooth") return "BTHENUM";
  if (bus == "pci" || bus == "isa") return "HDAUDIO";
  if (bus == "firewire") return "1394";
  if (!bus.empty()) return bus;
  // No bus: a source made by a module (a null sink, a pipe, a tunnel): virtual.
  return "ROOT";
}

struct SourceRecord {
  std::string name;
  std::string description;
  EndpointInfo info;
  StreamConfig config;
  bool config_usable = false;
  bool monitor = false;
};

struct SinkRecord {
  std::string name;
  std::string description;
  std::string monitor_source;
  StreamConfig config;
  bool config_usable = false;
};

}  // namespace

class PulseAudioHost;

namespace {

class PulseStream;

}  // namespace

class PulseAudioHost final : public AudioHost, public std::enable_shared_from_this<PulseAudioHost> {
 public:
  PulseAudioHost() {
    if (auto loaded = load_pulse(); !loaded) {
      load_error_ = loaded.error();
      return;
    }
    loop_ = pa().pa_threaded_mainloop_new();
  }
  ~PulseAudioHost() override {
    if (!loop_) return;
    pa().pa_threaded_mainloop_stop(loop_);
    if (reconnect_timer_) loop_api()->time_free(reconnect_timer_);
    if (context_) {
      pa().pa_context_set_state_callback(context_, nullptr, nullptr);
      pa().pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa().pa_context_disconnect(context_);
      pa().pa_context_unref(context_);
    }
    pa().pa_threaded_mainloop_free(loop_);
  }

  std::expected<void, std::string> start() {
    if (!load_error_.empty()) return std::unexpected(load_error_);
    if (!loop_) return std::unexpected(std::string("could not create a sound server client"));
    if (pa().pa_threaded_mainloop_start(loop_) < 0) return std::unexpected(std::string("could not start the sound client"));
    {
      Lock lock(loop_);
      new_context();
    }
    if (!wait_connected(kConnectTimeout)) {
      Lock lock(loop_);
      return std::unexpected(last_error_.empty() ? std::string("the sound server did not answer in time") : last_error_);
    }
    return {};
  }

  std::expected<EndpointListing, std::string> capture_endpoints() override {
    auto sources = list_sources();
    if (!sources) return std::unexpected(sources.error());
    auto defaults = server_defaults();
    if (!defaults) return std::unexpected(defaults.error());
    EndpointListing out;
    for (const auto& s : *sources) {
      if (s.monitor) continue;
      out.endpoints.push_back(s.info);
      if (s.name == defaults->first) out.default_id = s.name;
    }
    return out;
  }

  std::expected<std::vector<std::shared_ptr<Device>>, std::string> input_devices() override;
  std::shared_ptr<Device> default_input_device() override;
  std::shared_ptr<Device> default_output_device() override;
  std::expected<std::vector<std::shared_ptr<Device>>, std::string> output_devices() override;

  std::expected<void, std::string> watch_devices(NotificationCallback callback) override {
    Lock lock(loop_);
    watcher_ = std::move(callback);
    return {};
  }

  // ---- used by the devices and streams ----
  struct Lock {
    explicit Lock(pa_threaded_mainloop* l) : loop(l) { pa().pa_threaded_mainloop_lock(loop); }
    ~Lock() { pa().pa_threaded_mainloop_unlock(loop); }
    pa_threaded_mainloop* loop;
  };

  pa_threaded_mainloop* loop() const { return loop_; }

  // Waits (without the lock) until the context is ready; false at the bound.
  bool wait_connected(std::chrono::steady_clock::duration bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!ready_.load()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Runs one operation under the lock and waits for it; the operation is made by `make` with the
  // context. The error names why it did not finish.
  std::expected<void, std::string> run(const std::function<pa_operation*(pa_context*)>& make) {
    if (!wait_connected(ever_ready_.load() ? kReconnectWait : kConnectTimeout)) {
      return std::unexpected(std::string("the sound server is not running"));
    }
    Lock lock(loop_);
    if (!context_ || pa().pa_context_get_state(context_) != PA_CONTEXT_READY) {
      return std::unexpected(std::string("the sound server is not running"));
    }
    pa_operation* op = make(context_);
    if (!op) return std::unexpected(std::string(pa().pa_strerror(pa().pa_context_errno(context_))));
    pa().pa_operation_set_state_callback(
        op, [](pa_operation*, void* l) { pa().pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0); }, loop_);
    const auto deadline = std::chrono::steady_clock::now() + kOperationTimeout;
    while (pa().pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (std::chrono::steady_clock::now() >= deadline) break;
      // The wait has no bound of its own: the reconnect timer's ticks and the operation's state
      // wake it.
      pa().pa_threaded_mainloop_unlock(loop_);
      std::this_thread::sleep_for(1ms);
      pa().pa_threaded_mainloop_lock(loop_);
    }
    const auto state = pa().pa_operation_get_state(op);
    if (state == PA_OPERATION_RUNNING) pa().pa_operation_cancel(op);
    pa().pa_operation_set_state_callback(op, nullptr, nullptr);
    pa().pa_operation_unref(op);
    if (state == PA_OPERATION_DONE) return {};
    if (state == PA_OPERATION_RUNNING) return std::unexpected(std::string("the sound server did not answer in time"));
    return std::unexpected(std::string("the sound server connection was lost"));
  }

  pa_context* context_locked() const { return context_; }

  std::expected<std::vector<SourceRecord>, std::string> list_sources() {
    std::vector<SourceRecord> out;
    auto on_source = [](pa_context*, const pa_source_info* i, int eol, void* data) {
      if (eol != 0 || !i) return;
      SourceRecord r;
      r.name = i->name ? i->name : "";
      r.description = i->description ? i->description : "";
      r.monitor = i->monitor_of_sink != PA_INVALID_INDEX;
      r.info.id = r.name;
      if (i->description) r.info.name = r.description;
      r.info.enumerator = enumerator_of(i->proplist);
      const std::string form = prop(i->proplist, PA_PROP_DEVICE_FORM_FACTOR);
      const std::string port = i->active_port && i->active_port->name ? i->active_port->name : "";
      r.info.microphone_form_factor = form == "internal" || form == "microphone" || port.find("mic") != std::string::npos;
      r.info.jacks_integrated = form == "internal" || port.find("internal") != std::string::npos;
      if (auto f = format_of(i->sample_spec.format)) {
        r.config = {i->sample_spec.rate, i->sample_spec.channels, *f};
        r.config_usable = true;
      }
      static_cast<std::vector<SourceRecord>*>(data)->push_back(std::move(r));
    };
    auto done = run([&](pa_context* c) { return pa().pa_context_get_source_info_list(c, on_source, &out); });
    if (!done) return std::unexpected("could not list audio endpoints: " + done.error());
    return out;
  }

  std::expected<std::vector<SinkRecord>, std::string> list_sinks() {
    std::vector<SinkRecord> out;
    auto on_sink = [](pa_context*, const pa_sink_info* i, int eol, void* data) {
      if (eol != 0 || !i) return;
      SinkRecord r;
      r.name = i->name ? i->name : "";
      r.description = i->description ? i->description : "";
      r.monitor_source = i->monitor_source_name ? i->monitor_source_name : "";
      if (auto f = format_of(i->sample_spec.format)) {
        r.config = {i->sample_spec.rate, i->sample_spec.channels, *f};
        r.config_usable = true;
      }
      static_cast<std::vector<SinkRecord>*>(data)->push_back(std::move(r));
    };
    auto done = run([&](pa_context* c) { return pa().pa_context_get_sink_info_list(c, on_sink, &out); });
    if (!done) return std::unexpected("could not list audio endpoints: " + done.error());
    return out;
  }

  // (default source, default sink)
  std::expected<std::pair<std::string, std::string>, std::string> server_defaults() {
    std::pair<std::string, std::string> out;
    auto on_info = [](pa_context*, const pa_server_info* i, void* data) {
      auto* o = static_cast<std::pair<std::string, std::string>*>(data);
      if (!i) return;
      o->first = i->default_source_name ? i->default_source_name : "";
      o->second = i->default_sink_name ? i->default_sink_name : "";
    };
    auto done = run([&](pa_context* c) { return pa().pa_context_get_server_info(c, on_info, &out); });
    if (!done) return std::unexpected("could not read the default devices: " + done.error());
    return out;
  }

 private:
  pa_mainloop_api* loop_api() const { return pa().pa_threaded_mainloop_get_api(loop_); }

  // Under the lock.
  void new_context() {
    if (context_) {
      pa().pa_context_set_state_callback(context_, nullptr, nullptr);
      pa().pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa().pa_context_disconnect(context_);
      pa().pa_context_unref(context_);
    }
    ready_.store(false);
    pa_proplist* props = pa().pa_proplist_new();
    pa().pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Korvel");
    context_ = pa().pa_context_new_with_proplist(loop_api(), "Korvel", props);
    pa().pa_proplist_free(props);
    if (!context_) {
      schedule_reconnect();
      return;
    }
    pa().pa_context_set_state_callback(context_, &PulseAudioHost::on_state, this);
    pa().pa_context_set_subscribe_callback(context_, &PulseAudioHost::on_event, this);
    if (pa().pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      last_error_ = pa().pa_strerror(pa().pa_context_errno(context_));
      schedule_reconnect();
    }
  }

  void schedule_reconnect() {
    if (reconnect_timer_) return;
    timeval tv;
    pa().pa_timeval_add(pa().pa_gettimeofday(&tv), kReconnectPeriod);
    reconnect_timer_ = loop_api()->time_new(
        loop_api(), &tv,
        [](pa_mainloop_api* api, pa_time_event* e, const timeval*, void* self) {
          auto* host = static_cast<PulseAudioHost*>(self);
          api->time_free(e);
          host->reconnect_timer_ = nullptr;
          host->new_context();
        },
        this);
  }

  static void on_state(pa_context* c, void* self) {
    auto* host = static_cast<PulseAudioHost*>(self);
    switch (pa().pa_context_get_state(c)) {
      case PA_CONTEXT_READY: {
        host->ready_.store(true);
        const bool again = host->ever_ready_.exchange(true);
        if (auto* op = pa().pa_context_subscribe(c,
                                            static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE |
                                                                                PA_SUBSCRIPTION_MASK_SINK |
                                                                                PA_SUBSCRIPTION_MASK_SERVER),
                                            nullptr, nullptr)) {
          pa().pa_operation_unref(op);
        }
        host->refresh_defaults(false);
        // A server that came back may hold other devices than the one that went away.
        if (again && host->watcher_) host->watcher_({DeviceNotification::Kind::StateChanged, Flow::Capture, Role::Console, ""});
        break;
      }
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        host->ready_.store(false);
        host->last_error_ = pa().pa_strerror(pa().pa_context_errno(c));
        host->schedule_reconnect();
        break;
      default:
        break;
    }
    pa().pa_threaded_mainloop_signal(host->loop_, 0);
  }

  static void on_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* self) {
    auto* host = static_cast<PulseAudioHost*>(self);
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto what = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
      host->refresh_defaults(true);
      return;
    }
    if (facility != PA_SUBSCRIPTION_EVENT_SOURCE && facility != PA_SUBSCRIPTION_EVENT_SINK) return;
    if (!host->watcher_) return;
    DeviceNotification n;
    n.flow = facility == PA_SUBSCRIPTION_EVENT_SOURCE ? Flow::Capture : Flow::Render;
    if (what == PA_SUBSCRIPTION_EVENT_NEW) n.kind = DeviceNotification::Kind::Added;
    else if (what == PA_SUBSCRIPTION_EVENT_REMOVE) n.kind = DeviceNotification::Kind::Removed;
    else n.kind = DeviceNotification::Kind::PropertyChanged;  // volume, mute, port: not a device change
    host->watcher_(n);
  }

  // Reads the server's defaults and tells the watcher which of them changed (on the loop thread).
  void refresh_defaults(bool notify) {
    auto on_info = [](pa_context*, const pa_server_info* i, void* self) {
      auto* host = static_cast<PulseAudioHost*>(self);
      if (!i) return;
      const std::string source = i->default_source_name ? i->default_source_name : "";
      const std::string sink = i->default_sink_name ? i->default_sink_name : "";
      const bool source_changed = source != host->default_source_;
      const bool sink_changed = sink != host->default_sink_;
      host->default_source_ = source;
      host->default_sink_ = sink;
      if (!host->notify_defaults_ || !host->watcher_) return;
      if (source_changed) host->watcher_({DeviceNotification::Kind::DefaultChanged, Flow::Capture, Role::Console, source});
      if (sink_changed) host->watcher_({DeviceNotification::Kind::DefaultChanged, Flow::Render, Role::Console, sink});
    };
    notify_defaults_ = notify;
    if (auto* op = pa().pa_context_get_server_info(context_, on_info, this)) pa().pa_operation_unref(op);
  }

  std::string load_error_;  // the library could not be loaded
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_time_event* reconnect_timer_ = nullptr;
  std::atomic<bool> ready_{false};
  std::atomic<bool> ever_ready_{false};
  std::string last_error_;
  NotificationCallback watcher_;
  std::string default_source_, default_sink_;
  bool notify_defaults_ = false;
};

namespace {

// Under the loop's lock: waits (at most 2 s) for the server to accept a connecting stream.
std::expected<void, std::string> await_stream_ready(pa_threaded_mainloop* loop, pa_context* context, pa_stream* stream) {
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (pa().pa_stream_get_state(stream) == PA_STREAM_CREATING) {
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(std::string("the sound server did not answer in time"));
    pa().pa_threaded_mainloop_unlock(loop);
    std::this_thread::sleep_for(1ms);
    pa().pa_threaded_mainloop_lock(loop);
  }
  if (pa().pa_stream_get_state(stream) != PA_STREAM_READY) {
    return std::unexpected(std::string(pa().pa_strerror(pa().pa_context_errno(context))));
  }
  return {};
}

// Starts a connected stream that was created corked.
std::expected<void, std::string> uncork(pa_threaded_mainloop* loop, pa_stream* stream) {
  PulseAudioHost::Lock lock(loop);
  if (!stream || pa().pa_stream_get_state(stream) != PA_STREAM_READY) {
    return std::unexpected(std::string("the stream is not connected"));
  }
  if (auto* op = pa().pa_stream_cork(stream, 0, nullptr, nullptr)) pa().pa_operation_unref(op);
  else return std::unexpected(std::string("the sound server refused to start the stream"));
  return {};
}

class PulseStream final : public Stream {
 public:
  PulseStream(std::shared_ptr<PulseAudioHost> host, DataCallback on_data, ErrorCallback on_error, StreamConfig config)
      : host_(std::move(host)), on_data_(std::move(on_data)), on_error_(std::move(on_error)), config_(config) {}

  ~PulseStream() override {
    PulseAudioHost::Lock lock(host_->loop());
    if (!stream_) return;
    pa().pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa().pa_stream_set_state_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa().pa_stream_get_state(stream_))) pa().pa_stream_disconnect(stream_);
    pa().pa_stream_unref(stream_);
  }

  // Under the loop's lock.
  std::expected<void, std::string> connect(pa_context* context, const std::string& source) {
    const auto format = pa_format_of(config_.format);
    if (!format) return std::unexpected("the sound server has no " + std::string(format_name(config_.format)) + " format");
    pa_sample_spec spec{*format, config_.sample_rate, static_cast<std::uint8_t>(config_.channels)};
    if (!pa().pa_sample_spec_valid(&spec)) {
      return std::unexpected(fmt::format("the sound server refuses {} Hz with {} channels", config_.sample_rate,
                                         config_.channels));
    }
    stream_ = pa().pa_stream_new(context, "Korvel capture", &spec, nullptr);
    if (!stream_) return std::unexpected(std::string(pa().pa_strerror(pa().pa_context_errno(context))));
    pa().pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    pa().pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa().pa_usec_to_bytes(kFragmentMs * PA_USEC_PER_MSEC, &spec));
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED |
                                                      PA_STREAM_DONT_MOVE | PA_STREAM_AUTO_TIMING_UPDATE |
                                                      PA_STREAM_INTERPOLATE_TIMING);
    if (pa().pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) {
      return std::unexpected(std::string(pa().pa_strerror(pa().pa_context_errno(context))));
    }
    return await_stream_ready(host_->loop(), context, stream_);
  }

  std::expected<void, std::string> play() override { return uncork(host_->loop(), stream_); }

 private:
  static void on_read(pa_stream* s, std::size_t, void* self) {
    auto* me = static_cast<PulseStream*>(self);
    const auto value_bytes = sample_bytes(me->config_.format);
    for (;;) {
      const void* data = nullptr;
      std::size_t size = 0;
      if (pa().pa_stream_peek(s, &data, &size) < 0 || size == 0) return;
      const auto now = std::chrono::steady_clock::now();
      if (data) {
        pa_usec_t latency = 0;
        int negative = 0;
        auto capture = now;
        if (pa().pa_stream_get_latency(s, &latency, &negative) == 0 && !negative) {
          // The latency covers what is still buffered after this fragment; its first frame is
          // older by the fragment's own length.
          const auto frames = size / (value_bytes * std::max<std::size_t>(me->config_.channels, 1));
          const auto span = std::chrono::microseconds(frames * 1'000'000ull / std::max(me->config_.sample_rate, 1u));
          capture = now - std::chrono::microseconds(latency) - span;
        }
        if (me->on_data_) me->on_data_(InputBuffer{me->config_.format, data, size / value_bytes, now, capture});
      }
      pa().pa_stream_drop(s);  // a hole (no data) is dropped as well
    }
  }

  static void on_state(pa_stream* s, void* self) {
    auto* me = static_cast<PulseStream*>(self);
    const auto state = pa().pa_stream_get_state(s);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
      if (me->on_error_ && !me->reported_) {
        me->reported_ = true;
        pa_context* c = pa().pa_stream_get_context(s);
        const int err = c ? pa().pa_context_errno(c) : 0;
        me->on_error_(err ? std::string(pa().pa_strerror(err)) : std::string("the stream ended"));
      }
    }
  }

  std::shared_ptr<PulseAudioHost> host_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  StreamConfig config_;
  pa_stream* stream_ = nullptr;
  bool reported_ = false;
};

// A playback stream: the server asks for bytes (the write callback on the loop's thread) and the
// render callback fills them. The target length is kept short (40 ms) so what is played follows
// what the callback writes without seconds of queue.
class PulsePlayback final : public Stream {
 public:
  PulsePlayback(std::shared_ptr<PulseAudioHost> host, RenderCallback on_render, ErrorCallback on_error, StreamConfig config)
      : host_(std::move(host)), on_render_(std::move(on_render)), on_error_(std::move(on_error)), config_(config) {}

  ~PulsePlayback() override {
    PulseAudioHost::Lock lock(host_->loop());
    if (!stream_) return;
    pa().pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa().pa_stream_set_state_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa().pa_stream_get_state(stream_))) pa().pa_stream_disconnect(stream_);
    pa().pa_stream_unref(stream_);
  }

  // Under the loop's lock.
  std::expected<void, std::string> connect(pa_context* context, const std::string& sink) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, config_.sample_rate, static_cast<std::uint8_t>(config_.channels)};
    if (config_.format != SampleFormat::F32 || !pa().pa_sample_spec_valid(&spec)) {
      return std::unexpected(fmt::format("the sound server refuses {} Hz with {} channels", config_.sample_rate,
                                         config_.channels));
    }
    stream_ = pa().pa_stream_new(context, "Korvel voice", &spec, nullptr);
    if (!stream_) return std::unexpected(std::string(pa().pa_strerror(pa().pa_context_errno(context))));
    pa().pa_stream_set_write_callback(stream_, &PulsePlayback::on_write, this);
    pa().pa_stream_set_state_callback(stream_, &PulsePlayback::on_state, this);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa().pa_usec_to_bytes(40 * PA_USEC_PER_MSEC, &spec));
    // No pre-buffering: the stream plays from its first byte and never waits for a refill, since
    // the render callback always writes (silence when nothing plays).
    attr.prebuf = 0;
    attr.minreq = static_cast<std::uint32_t>(pa().pa_usec_to_bytes(kFragmentMs * PA_USEC_PER_MSEC, &spec));
    attr.fragsize = static_cast<std::uint32_t>(-1);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa().pa_stream_connect_playback(stream_, sink.c_str(), &attr, flags, nullptr, nullptr) < 0) {
      return std::unexpected(std::string(pa().pa_strerror(pa().pa_context_errno(context))));
    }
    return await_stream_ready(host_->loop(), context, stream_);
  }

  std::expected<void, std::string> play() override { return uncork(host_->loop(), stream_); }

 private:
  static void on_write(pa_stream* s, std::size_t nbytes, void* self) {
    auto* me = static_cast<PulsePlayback*>(self);
    const std::size_t frame = sizeof(float) * std::max<std::size_t>(me->config_.channels, 1);
    while (nbytes >= frame) {
      void* data = nullptr;
      std::size_t size = nbytes;
      if (pa().pa_stream_begin_write(s, &data, &size) < 0 || !data || size < frame) return;
      size -= size % frame;
      auto* values = static_cast<float*>(data);
      std::fill(values, values + size / sizeof(float), 0.0f);
      if (me->on_render_) me->on_render_(OutputBuffer{values, size / sizeof(float), std::chrono::steady_clock::now()});
      if (pa().pa_stream_write(s, data, size, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      nbytes = size >= nbytes ? 0 : nbytes - size;
    }
  }

  static void on_state(pa_stream* s, void* self) {
    auto* me = static_cast<PulsePlayback*>(self);
    const auto state = pa().pa_stream_get_state(s);
    if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && me->on_error_ && !me->reported_) {
      me->reported_ = true;
      pa_context* c = pa().pa_stream_get_context(s);
      const int err = c ? pa().pa_context_errno(c) : 0;
      me->on_error_(err ? std::string(pa().pa_strerror(err)) : std::string("the stream ended"));
    }
  }

  std::shared_ptr<PulseAudioHost> host_;
  RenderCallback on_render_;
  ErrorCallback on_error_;
  StreamConfig config_;
  pa_stream* stream_ = nullptr;
  bool reported_ = false;
};

class PulseDevice final : public Device {
 public:
  PulseDevice(std::shared_ptr<PulseAudioHost> host, std::string id, std::string source, std::string name, bool output)
      : host_(std::move(host)), id_(std::move(id)), source_(std::move(source)), name_(std::move(name)), output_(output) {}

  std::string id() const override { return id_; }
  std::expected<std::string, std::string> name() const override { return name_; }

  std::expected<StreamConfig, std::string> default_input_config() const override {
    if (output_) {
      auto sinks = host_->list_sinks();
      if (!sinks) return std::unexpected(sinks.error());
      for (const auto& s : *sinks) {
        if (s.name == id_) {
          if (!s.config_usable) return std::unexpected(std::string("the device's sample format is not supported"));
          // The monitor delivers 32-bit float: the loopback reader takes nothing else.
          return StreamConfig{s.config.sample_rate, s.config.channels, SampleFormat::F32};
        }
      }
      return std::unexpected(std::string("the device is gone"));
    }
    auto sources = host_->list_sources();
    if (!sources) return std::unexpected(sources.error());
    for (const auto& s : *sources) {
      if (s.name == source_) {
        if (!s.config_usable) return std::unexpected(std::string("the device's sample format is not supported"));
        return s.config;
      }
    }
    return std::unexpected(std::string("the device is gone"));
  }

  std::expected<std::unique_ptr<Stream>, std::string> build_input_stream(const StreamConfig& config, DataCallback on_data,
                                                                         ErrorCallback on_error) override {
    if (!host_->wait_connected(kReconnectWait)) return std::unexpected(std::string("the sound server is not running"));
    auto stream = std::make_unique<PulseStream>(host_, std::move(on_data), std::move(on_error), config);
    {
      PulseAudioHost::Lock lock(host_->loop());
      pa_context* c = host_->context_locked();
      if (!c || pa().pa_context_get_state(c) != PA_CONTEXT_READY) {
        return std::unexpected(std::string("the sound server is not running"));
      }
      if (auto connected = stream->connect(c, source_); !connected) return std::unexpected(connected.error());
    }
    return stream;
  }

  std::expected<StreamConfig, std::string> default_output_config() const override {
    if (!output_) return std::unexpected(std::string("the device plays nothing"));
    auto sinks = host_->list_sinks();
    if (!sinks) return std::unexpected(sinks.error());
    for (const auto& s : *sinks) {
      if (s.name == id_) {
        if (s.config.sample_rate == 0 || s.config.channels == 0) {
          return std::unexpected(std::string("the device's sample format is not supported"));
        }
        return StreamConfig{s.config.sample_rate, s.config.channels, SampleFormat::F32};
      }
    }
    return std::unexpected(std::string("the device is gone"));
  }

  std::expected<std::unique_ptr<Stream>, std::string> build_output_stream(const StreamConfig& config,
                                                                          RenderCallback on_render,
                                                                          ErrorCallback on_error) override {
    if (!output_) return std::unexpected(std::string("the device plays nothing"));
    if (!host_->wait_connected(kReconnectWait)) return std::unexpected(std::string("the sound server is not running"));
    auto stream = std::make_unique<PulsePlayback>(host_, std::move(on_render), std::move(on_error), config);
    {
      PulseAudioHost::Lock lock(host_->loop());
      pa_context* c = host_->context_locked();
      if (!c || pa().pa_context_get_state(c) != PA_CONTEXT_READY) {
        return std::unexpected(std::string("the sound server is not running"));
      }
      if (auto connected = stream->connect(c, id_); !connected) return std::unexpected(connected.error());
    }
    return stream;
  }

 private:
  std::shared_ptr<PulseAudioHost> host_;
  std::string id_;
  std::string source_;  // what a stream records: the source itself, or a sink's monitor
  std::string name_;
  bool output_;
};

}  // namespace

std::expected<std::vector<std::shared_ptr<Device>>, std::string> PulseAudioHost::input_devices() {
  auto sources = list_sources();
  if (!sources) return std::unexpected(sources.error());
  std::vector<std::shared_ptr<Device>> out;
  for (const auto& s : *sources) {
    if (!s.monitor) out.push_back(std::make_shared<PulseDevice>(shared_from_this(), s.name, s.name, s.description, false));
  }
  return out;
}

std::shared_ptr<Device> PulseAudioHost::default_input_device() {
  auto sources = list_sources();
  if (!sources) return nullptr;
  // The program's own choice first, while that source exists; the record stream then names it.
  if (const auto chosen = process_default_input()) {
    for (const auto& s : *sources) {
      if (s.name == *chosen && !s.monitor) {
        return std::make_shared<PulseDevice>(shared_from_this(), s.name, s.name, s.description, false);
      }
    }
  }
  auto defaults = server_defaults();
  if (!defaults || defaults->first.empty()) return nullptr;
  for (const auto& s : *sources) {
    // The server falls back to a sink's monitor when there is no microphone: that is not one.
    if (s.name == defaults->first && !s.monitor) {
      return std::make_shared<PulseDevice>(shared_from_this(), s.name, s.name, s.description, false);
    }
  }
  return nullptr;
}

std::shared_ptr<Device> PulseAudioHost::default_output_device() {
  auto defaults = server_defaults();
  if (!defaults || defaults->second.empty()) return nullptr;
  auto sinks = list_sinks();
  if (!sinks) return nullptr;
  for (const auto& s : *sinks) {
    if (s.name == defaults->second && !s.monitor_source.empty()) {
      return std::make_shared<PulseDevice>(shared_from_this(), s.name, s.monitor_source, s.description, true);
    }
  }
  return nullptr;
}

std::expected<std::vector<std::shared_ptr<Device>>, std::string> PulseAudioHost::output_devices() {
  auto sinks = list_sinks();
  if (!sinks) return std::unexpected(sinks.error());
  std::vector<std::shared_ptr<Device>> out;
  for (const auto& s : *sinks) {
    out.push_back(std::make_shared<PulseDevice>(shared_from_this(), s.name, s.monitor_source, s.description, true));
  }
  return out;
}

std::expected<std::shared_ptr<AudioHost>, std::string> pulse_audio_host() {
  auto host = std::make_shared<PulseAudioHost>();
  if (auto started = host->start(); !started) return std::unexpected(started.error());
  return host;
}

}  // namespace platform::audio
