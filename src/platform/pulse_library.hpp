#pragma once
// libpulse, loaded when the sound server is first spoken to: a start does not load the client
// library and the codecs it brings. Only the units that speak to the server include this (they
// see libpulse's headers).
#include <pulse/pulseaudio.h>

#include <expected>
#include <string>

namespace platform {

#define KORVEL_PULSE_FUNCTIONS(X) \
  X(pa_context_connect) \
  X(pa_context_disconnect) \
  X(pa_context_errno) \
  X(pa_context_get_server_info) \
  X(pa_context_get_sink_info_by_index) \
  X(pa_context_get_sink_info_list) \
  X(pa_context_get_sink_input_info) \
  X(pa_context_get_sink_input_info_list) \
  X(pa_context_get_source_info_list) \
  X(pa_context_get_source_output_info_list) \
  X(pa_context_get_state) \
  X(pa_context_new) \
  X(pa_context_new_with_proplist) \
  X(pa_context_set_sink_input_volume) \
  X(pa_context_set_state_callback) \
  X(pa_context_set_subscribe_callback) \
  X(pa_context_subscribe) \
  X(pa_context_unref) \
  X(pa_cvolume_avg) \
  X(pa_cvolume_set) \
  X(pa_cvolume_valid) \
  X(pa_gettimeofday) \
  X(pa_mainloop_dispatch) \
  X(pa_mainloop_free) \
  X(pa_mainloop_get_api) \
  X(pa_mainloop_new) \
  X(pa_mainloop_poll) \
  X(pa_mainloop_prepare) \
  X(pa_operation_cancel) \
  X(pa_operation_get_state) \
  X(pa_operation_set_state_callback) \
  X(pa_operation_unref) \
  X(pa_proplist_free) \
  X(pa_proplist_gets) \
  X(pa_proplist_new) \
  X(pa_proplist_sets) \
  X(pa_sample_spec_valid) \
  X(pa_stream_begin_write) \
  X(pa_stream_cancel_write) \
  X(pa_stream_connect_playback) \
  X(pa_stream_connect_record) \
  X(pa_stream_cork) \
  X(pa_stream_disconnect) \
  X(pa_stream_drop) \
  X(pa_stream_get_context) \
  X(pa_stream_get_latency) \
  X(pa_stream_get_state) \
  X(pa_stream_new) \
  X(pa_stream_peek) \
  X(pa_stream_set_monitor_stream) \
  X(pa_stream_set_read_callback) \
  X(pa_stream_set_write_callback) \
  X(pa_stream_set_state_callback) \
  X(pa_stream_unref) \
  X(pa_stream_write) \
  X(pa_strerror) \
  X(pa_threaded_mainloop_free) \
  X(pa_threaded_mainloop_get_api) \
  X(pa_threaded_mainloop_lock) \
  X(pa_threaded_mainloop_new) \
  X(pa_threaded_mainloop_signal) \
  X(pa_threaded_mainloop_start) \
  X(pa_threaded_mainloop_stop) \
  X(pa_threaded_mainloop_unlock) \
  X(pa_timeval_add) \
  X(pa_usec_to_bytes)

struct PulseLibrary {
#define KORVEL_PULSE_MEMBER(name) decltype(&::name) name = nullptr;
  KORVEL_PULSE_FUNCTIONS(KORVEL_PULSE_MEMBER)
#undef KORVEL_PULSE_MEMBER
};

// Loads the library once (on any thread). Error: what is missing.
std::expected<const PulseLibrary*, std::string> load_pulse();

// The loaded library; only after load_pulse() succeeded.
const PulseLibrary& pa();

}  // namespace platform
