#include "platform/audio/sim_audio_host.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace platform::audio {

namespace {

struct SimStream;

}  // namespace

struct SimAudioHost::State {
  mutable std::mutex mutex;
  std::vector<SimDevice> devices;  // in the system's order
  std::optional<std::string> default_input;
  std::optional<std::string> default_output;
  std::map<std::string, std::pair<int, std::string>> open_failures;
  std::map<std::string, std::pair<int, std::string>> start_failures;
  std::map<std::string, std::pair<int, std::string>> output_open_failures;
  std::optional<std::string> listing_error;
  std::optional<std::string> watch_error;
  NotificationCallback watcher;
  std::vector<std::weak_ptr<SimStream>> streams;
  int built = 0;
  std::expected<std::string, std::string> policy = std::string("process");
  std::optional<std::string> role_errors[3];
  std::vector<std::pair<Role, std::optional<std::string>>> role_calls;

  const SimDevice* find(const std::string& id) const {
    for (const auto& d : devices) {
      if (d.id == id) return &d;
    }
    return nullptr;
  }
};

namespace {

struct SimStream {
  std::string device;
  StreamConfig config;
  DataCallback on_data;
  RenderCallback on_render;  // output streams
  ErrorCallback on_error;
  // Held while a callback runs, so that dropping the stream waits for it.
  std::mutex calling;
  bool playing = false;  // under SimAudioHost::State::mutex
  bool dropped = false;  // under `calling`
};

class SimStreamHandle final : public Stream {
 public:
  SimStreamHandle(std::shared_ptr<SimAudioHost::State> host, std::shared_ptr<SimStream> stream)
      : host_(std::move(host)), stream_(std::move(stream)) {}
  ~SimStreamHandle() override {
    {
      std::lock_guard lock(stream_->calling);
      stream_->dropped = true;
    }
    std::lock_guard lock(host_->mutex);
    stream_->playing = false;
    std::erase_if(host_->streams, [&](const auto& w) {
      auto s = w.lock();
      return !s || s == stream_;
    });
  }
  std::expected<void, std::string> play() override {
    std::lock_guard lock(host_->mutex);
    auto it = host_->start_failures.find(stream_->device);
    if (it != host_->start_failures.end() && it->second.first > 0) {
      --it->second.first;
      return std::unexpected(it->second.second);
    }
    if (!host_->find(stream_->device)) return std::unexpected(std::string("The device was unplugged."));
    stream_->playing = true;
    return {};
  }

 private:
  std::shared_ptr<SimAudioHost::State> host_;
  std::shared_ptr<SimStream> stream_;
};

class SimDeviceHandle final : public Device {
 public:
  SimDeviceHandle(std::shared_ptr<SimAudioHost::State> host, std::string id) : host_(std::move(host)), id_(std::move(id)) {}
  std::string id() const override { return id_; }
  std::expected<std::string, std::string> name() const override {
    std::lock_guard lock(host_->mutex);
    const auto* d = host_->find(id_);
    if (!d) return std::unexpected(std::string("The device was unplugged."));
    if (!d->name) return std::unexpected(std::string("the device's name cannot be read"));
    return *d->name;
  }
  std::expected<StreamConfig, std::string> default_input_config() const override {
    std::lock_guard lock(host_->mutex);
    const auto* d = host_->find(id_);
    if (!d) return std::unexpected(std::string("The device was unplugged."));
    if (!d->config) return std::unexpected(std::string("the device has no default configuration"));
    return *d->config;
  }
  std::expected<std::unique_ptr<Stream>, std::string> build_input_stream(const StreamConfig& config, DataCallback on_data,
                                                                         ErrorCallback on_error) override {
    std::lock_guard lock(host_->mutex);
    auto it = host_->open_failures.find(id_);
    if (it != host_->open_failures.end() && it->second.first > 0) {
      --it->second.first;
      return std::unexpected(it->second.second);
    }
    if (!host_->find(id_)) return std::unexpected(std::string("The device was unplugged."));
    auto s = std::make_shared<SimStream>();
    s->device = id_;
    s->config = config;
    s->on_data = std::move(on_data);
    s->on_error = std::move(on_error);
    host_->streams.push_back(s);
    ++host_->built;
    return std::make_unique<SimStreamHandle>(host_, s);
  }
  std::expected<StreamConfig, std::string> default_output_config() const override {
    std::lock_guard lock(host_->mutex);
    const auto* d = host_->find(id_);
    if (!d) return std::unexpected(std::string("The device was unplugged."));
    if (!d->output) return std::unexpected(std::string("the device plays nothing"));
    if (!d->config) return std::unexpected(std::string("the device has no default configuration"));
    return StreamConfig{d->config->sample_rate, d->config->channels, SampleFormat::F32};
  }
  std::expected<std::unique_ptr<Stream>, std::string> build_output_stream(const StreamConfig& config,
                                                                          RenderCallback on_render,
                                                                          ErrorCallback on_error) override {
    std::lock_guard lock(host_->mutex);
    auto it = host_->output_open_failures.find(id_);
    if (it != host_->output_open_failures.end() && it->second.first > 0) {
      --it->second.first;
      return std::unexpected(it->second.second);
    }
    const auto* d = host_->find(id_);
    if (!d) return std::unexpected(std::string("The device was unplugged."));
    if (!d->output) return std::unexpected(std::string("the device plays nothing"));
    if (config.format != SampleFormat::F32 || config.channels == 0 || config.sample_rate == 0) {
      return std::unexpected(std::string("the device refuses this format"));
    }
    auto s = std::make_shared<SimStream>();
    s->device = id_;
    s->config = config;
    s->on_render = std::move(on_render);
    s->on_error = std::move(on_error);
    host_->streams.push_back(s);
    ++host_->built;
    return std::make_unique<SimStreamHandle>(host_, s);
  }

 private:
  std::shared_ptr<SimAudioHost::State> host_;
  std::string id_;
};

// The playing streams of a device, taken under the host's lock.
std::vector<std::shared_ptr<SimStream>> streams_of(SimAudioHost::State& state, const std::string& id, bool playing_only) {
  std::lock_guard lock(state.mutex);
  std::vector<std::shared_ptr<SimStream>> out;
  for (const auto& w : state.streams) {
    if (auto s = w.lock(); s && s->device == id && (!playing_only || s->playing)) out.push_back(s);
  }
  return out;
}

template <class T>
std::vector<T> convert_values(std::span<const float> values) {
  std::vector<T> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double v = std::clamp(static_cast<double>(values[i]), -1.0, 1.0);
    if constexpr (std::is_same_v<T, float>) {
      out[i] = values[i];
    } else if constexpr (std::is_same_v<T, std::int16_t>) {
      out[i] = static_cast<std::int16_t>(std::lround(std::clamp(v * 32768.0, -32768.0, 32767.0)));
    } else {
      out[i] = static_cast<std::uint16_t>(std::lround(v * 32767.5 + 32767.5));
    }
  }
  return out;
}

template <class T>
int deliver(SimAudioHost::State& state, const std::string& id, SampleFormat format, std::span<const T> values,
            std::span<const float> as_float, Instant callback, Instant capture) {
  int delivered = 0;
  for (auto& s : streams_of(state, id, true)) {
    std::lock_guard calling(s->calling);
    if (s->dropped || !s->on_data) continue;  // output streams take no input
    InputBuffer b{s->config.format, nullptr, values.size(), callback, capture};
    std::vector<float> f;
    std::vector<std::int16_t> i;
    std::vector<std::uint16_t> u;
    if (s->config.format == format) {
      b.data = values.data();
    } else if (s->config.format == SampleFormat::F32) {
      f = as_float.empty() ? std::vector<float>() : std::vector<float>(as_float.begin(), as_float.end());
      b.data = f.data();
    } else if (s->config.format == SampleFormat::I16) {
      i = convert_values<std::int16_t>(as_float);
      b.data = i.data();
    } else if (s->config.format == SampleFormat::U16) {
      u = convert_values<std::uint16_t>(as_float);
      b.data = u.data();
    } else {
      continue;  // no stream of another format is ever pumped
    }
    s->on_data(b);
    ++delivered;
  }
  return delivered;
}

}  // namespace

SimAudioHost::SimAudioHost() : state_(std::make_shared<State>()) {}
SimAudioHost::~SimAudioHost() = default;

void SimAudioHost::add_device(SimDevice device, bool notify_change) {
  const std::string id = device.id;
  {
    std::lock_guard lock(state_->mutex);
    std::erase_if(state_->devices, [&](const SimDevice& d) { return d.id == id; });
    state_->devices.push_back(std::move(device));
  }
  if (notify_change) notify({DeviceNotification::Kind::Added, Flow::Capture, Role::Console, id});
}

void SimAudioHost::unplug(const std::string& id, const std::string& error) {
  bool was_default_input = false, was_default_output = false;
  {
    std::lock_guard lock(state_->mutex);
    std::erase_if(state_->devices, [&](const SimDevice& d) { return d.id == id; });
    if (state_->default_input == id) {
      state_->default_input.reset();
      was_default_input = true;
    }
    if (state_->default_output == id) {
      state_->default_output.reset();
      was_default_output = true;
    }
  }
  fail_streams(id, error);
  notify({DeviceNotification::Kind::Removed, Flow::Capture, Role::Console, id});
  if (was_default_input) notify({DeviceNotification::Kind::DefaultChanged, Flow::Capture, Role::Console, ""});
  if (was_default_output) notify({DeviceNotification::Kind::DefaultChanged, Flow::Render, Role::Console, ""});
}

void SimAudioHost::set_default_input(std::optional<std::string> id, bool notify_change) {
  {
    std::lock_guard lock(state_->mutex);
    state_->default_input = id;
  }
  if (notify_change) notify({DeviceNotification::Kind::DefaultChanged, Flow::Capture, Role::Console, id.value_or("")});
}

void SimAudioHost::set_default_output(std::optional<std::string> id, bool notify_change) {
  {
    std::lock_guard lock(state_->mutex);
    state_->default_output = id;
  }
  if (notify_change) notify({DeviceNotification::Kind::DefaultChanged, Flow::Render, Role::Console, id.value_or("")});
}

void SimAudioHost::set_config(const std::string& id, std::optional<StreamConfig> config) {
  std::lock_guard lock(state_->mutex);
  for (auto& d : state_->devices) {
    if (d.id == id) d.config = config;
  }
}

void SimAudioHost::fail_opens(const std::string& id, int count, std::string error) {
  std::lock_guard lock(state_->mutex);
  state_->open_failures[id] = {count, std::move(error)};
}

void SimAudioHost::fail_starts(const std::string& id, int count, std::string error) {
  std::lock_guard lock(state_->mutex);
  state_->start_failures[id] = {count, std::move(error)};
}

void SimAudioHost::fail_listing(std::optional<std::string> error) {
  std::lock_guard lock(state_->mutex);
  state_->listing_error = std::move(error);
}

void SimAudioHost::fail_watch(std::optional<std::string> error) {
  std::lock_guard lock(state_->mutex);
  state_->watch_error = std::move(error);
}

void SimAudioHost::notify(const DeviceNotification& notification) {
  NotificationCallback watcher;
  {
    std::lock_guard lock(state_->mutex);
    watcher = state_->watcher;
  }
  if (watcher) watcher(notification);
}

int SimAudioHost::pump(const std::string& id, std::span<const float> values, Instant callback, Instant capture) {
  return deliver<float>(*state_, id, SampleFormat::F32, values, values, callback, capture);
}

int SimAudioHost::pump_i16(const std::string& id, std::span<const std::int16_t> values, Instant callback,
                           Instant capture) {
  std::vector<float> f(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) f[i] = static_cast<float>(values[i] / 32768.0);
  return deliver<std::int16_t>(*state_, id, SampleFormat::I16, values, f, callback, capture);
}

int SimAudioHost::pump_u16(const std::string& id, std::span<const std::uint16_t> values, Instant callback,
                           Instant capture) {
  std::vector<float> f(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) f[i] = static_cast<float>((values[i] - 32767.5) / 32767.5);
  return deliver<std::uint16_t>(*state_, id, SampleFormat::U16, values, f, callback, capture);
}

void SimAudioHost::fail_streams(const std::string& id, const std::string& error) {
  for (auto& s : streams_of(*state_, id, false)) {
    std::lock_guard calling(s->calling);
    if (!s->dropped && s->on_error) s->on_error(error);
  }
}

std::vector<float> SimAudioHost::pull_output(const std::string& id, std::size_t frames, Instant callback) {
  std::uint16_t channels = 1;
  {
    std::lock_guard lock(state_->mutex);
    if (const auto* d = state_->find(id); d && d->config) channels = std::max<std::uint16_t>(d->config->channels, 1);
  }
  std::vector<float> mix(frames * channels, 0.0f);
  for (auto& s : streams_of(*state_, id, true)) {
    std::lock_guard calling(s->calling);
    if (s->dropped || !s->on_render) continue;
    const std::size_t values = frames * std::max<std::uint16_t>(s->config.channels, 1);
    std::vector<float> buffer(values, 0.0f);
    s->on_render(OutputBuffer{buffer.data(), values, callback});
    for (std::size_t i = 0; i < std::min(values, mix.size()); ++i) mix[i] += buffer[i];
  }
  return mix;
}

int SimAudioHost::output_streams(const std::string& id) const {
  int n = 0;
  for (auto& s : streams_of(*state_, id, false)) n += s->on_render ? 1 : 0;
  return n;
}

void SimAudioHost::fail_output_opens(const std::string& id, int count, std::string error) {
  std::lock_guard lock(state_->mutex);
  state_->output_open_failures[id] = {count, std::move(error)};
}

std::expected<std::vector<std::shared_ptr<Device>>, std::string> SimAudioHost::output_devices() {
  std::lock_guard lock(state_->mutex);
  if (state_->listing_error) return std::unexpected(*state_->listing_error);
  std::vector<std::shared_ptr<Device>> out;
  for (const auto& d : state_->devices) {
    if (d.output) out.push_back(std::make_shared<SimDeviceHandle>(state_, d.id));
  }
  return out;
}

int SimAudioHost::open_streams(const std::string& id) const {
  return static_cast<int>(streams_of(*state_, id, false).size());
}

int SimAudioHost::playing_streams(const std::string& id) const {
  return static_cast<int>(streams_of(*state_, id, true).size());
}

int SimAudioHost::streams_built() const {
  std::lock_guard lock(state_->mutex);
  return state_->built;
}

std::expected<EndpointListing, std::string> SimAudioHost::capture_endpoints() {
  std::lock_guard lock(state_->mutex);
  if (state_->listing_error) return std::unexpected(*state_->listing_error);
  EndpointListing out;
  for (const auto& d : state_->devices) {
    if (d.output) continue;
    out.endpoints.push_back({d.id, d.name, d.enumerator, d.microphone_form_factor, d.jacks_integrated,
                             d.properties_unreadable});
  }
  if (state_->default_input && state_->find(*state_->default_input)) out.default_id = state_->default_input;
  return out;
}

std::expected<std::vector<std::shared_ptr<Device>>, std::string> SimAudioHost::input_devices() {
  std::lock_guard lock(state_->mutex);
  std::vector<std::shared_ptr<Device>> out;
  for (const auto& d : state_->devices) {
    if (!d.output) out.push_back(std::make_shared<SimDeviceHandle>(state_, d.id));
  }
  return out;
}

std::shared_ptr<Device> SimAudioHost::default_input_device() {
  const auto chosen = process_default_input();
  std::lock_guard lock(state_->mutex);
  if (chosen && state_->find(*chosen)) return std::make_shared<SimDeviceHandle>(state_, *chosen);
  if (!state_->default_input || !state_->find(*state_->default_input)) return nullptr;
  return std::make_shared<SimDeviceHandle>(state_, *state_->default_input);
}

void SimAudioHost::set_input_policy(std::expected<std::string, std::string> answer) {
  std::lock_guard lock(state_->mutex);
  state_->policy = std::move(answer);
}

void SimAudioHost::fail_process_default(Role role, std::optional<std::string> error) {
  std::lock_guard lock(state_->mutex);
  state_->role_errors[static_cast<int>(role)] = std::move(error);
}

std::vector<std::pair<Role, std::optional<std::string>>> SimAudioHost::process_default_calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->role_calls;
}

std::expected<std::string, std::string> SimAudioHost::input_policy() {
  std::lock_guard lock(state_->mutex);
  return state_->policy;
}

std::expected<void, std::string> SimAudioHost::set_process_default_input(Role role, const std::optional<std::string>& id) {
  {
    std::lock_guard lock(state_->mutex);
    state_->role_calls.emplace_back(role, id);
    if (const auto& error = state_->role_errors[static_cast<int>(role)]) return std::unexpected(*error);
  }
  return AudioHost::set_process_default_input(role, id);
}

std::shared_ptr<Device> SimAudioHost::default_output_device() {
  std::lock_guard lock(state_->mutex);
  if (!state_->default_output || !state_->find(*state_->default_output)) return nullptr;
  return std::make_shared<SimDeviceHandle>(state_, *state_->default_output);
}

std::expected<void, std::string> SimAudioHost::watch_devices(NotificationCallback callback) {
  std::lock_guard lock(state_->mutex);
  if (state_->watch_error) return std::unexpected(*state_->watch_error);
  state_->watcher = std::move(callback);
  return {};
}

}  // namespace platform::audio
