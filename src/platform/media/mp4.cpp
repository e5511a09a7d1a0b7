#include "platform/media/mp4.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
#include <libswscale/version.h>
}

#include <deque>

#include "platform/shared_library.hpp"

namespace platform::media {

namespace {

// FFmpeg's libraries, loaded at the first video. The names are the major versions of the headers
// compiled against, so the structures this file reads have the layout the libraries use.
#define KORVEL_FFMPEG_FUNCTIONS(X) \
  X(avutil, av_strerror) \
  X(avutil, av_log_set_level) \
  X(avutil, av_opt_set) \
  X(avutil, av_frame_alloc) \
  X(avutil, av_frame_free) \
  X(avutil, av_frame_get_buffer) \
  X(avutil, av_frame_make_writable) \
  X(avcodec, avcodec_find_encoder_by_name) \
  X(avcodec, avcodec_find_encoder) \
  X(avcodec, avcodec_alloc_context3) \
  X(avcodec, avcodec_open2) \
  X(avcodec, avcodec_parameters_from_context) \
  X(avcodec, avcodec_send_frame) \
  X(avcodec, avcodec_receive_packet) \
  X(avcodec, avcodec_free_context) \
  X(avcodec, av_packet_alloc) \
  X(avcodec, av_packet_free) \
  X(avcodec, av_packet_unref) \
  X(avcodec, av_packet_rescale_ts) \
  X(avformat, avformat_alloc_output_context2) \
  X(avformat, avformat_new_stream) \
  X(avformat, avformat_write_header) \
  X(avformat, avformat_free_context) \
  X(avformat, avio_open) \
  X(avformat, avio_closep) \
  X(avformat, av_interleaved_write_frame) \
  X(avformat, av_write_trailer) \
  X(swscale, sws_getContext) \
  X(swscale, sws_scale) \
  X(swscale, sws_freeContext)

struct FFmpeg {
#define KORVEL_FFMPEG_MEMBER(lib, name) decltype(&::name) name = nullptr;
  KORVEL_FFMPEG_FUNCTIONS(KORVEL_FFMPEG_MEMBER)
#undef KORVEL_FFMPEG_MEMBER
};

std::expected<const FFmpeg*, std::string> load_ffmpeg() {
  static const auto loaded = []() -> std::expected<FFmpeg, std::string> {
    constexpr const char* what = "Screen recording";
    auto avutil = SharedLibrary::open("libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR), what,
                                      "libavutil" AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR));
    if (!avutil) return std::unexpected(avutil.error());
    auto swscale = SharedLibrary::open("libswscale.so." AV_STRINGIFY(LIBSWSCALE_VERSION_MAJOR), what,
                                       "libswscale" AV_STRINGIFY(LIBSWSCALE_VERSION_MAJOR));
    if (!swscale) return std::unexpected(swscale.error());
    auto avcodec = SharedLibrary::open("libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR), what,
                                       "libavcodec" AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR));
    if (!avcodec) return std::unexpected(avcodec.error());
    auto avformat = SharedLibrary::open("libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR), what,
                                        "libavformat" AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR));
    if (!avformat) return std::unexpected(avformat.error());
    FFmpeg f;
#define KORVEL_FFMPEG_BIND(lib, name) \
  if (auto bound = lib->bind(f.name, #name); !bound) return std::unexpected(bound.error());
    KORVEL_FFMPEG_FUNCTIONS(KORVEL_FFMPEG_BIND)
#undef KORVEL_FFMPEG_BIND
    return f;
  }();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

// The loaded table; only reached after Mp4Writer::open loaded it.
const FFmpeg& ff() { return **load_ffmpeg(); }

std::string av_text(int code) {
  char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
  ff().av_strerror(code, buffer, sizeof buffer);
  return std::string(buffer) + " (" + std::to_string(code) + ")";
}

}  // namespace

struct Mp4Writer::State {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVStream* stream = nullptr;
  SwsContext* convert = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  std::uint32_t width = 0, height = 0;
  bool header_written = false;
  bool finished = false;
  // Durations of the frames handed to the encoder whose packets have not come out yet (the
  // encoder keeps their order: no frame reordering).
  std::deque<std::int64_t> durations;

  ~State() {
    // An unfinished file keeps no index: it is no playable video, and its owner removes it.
    ff().av_packet_free(&packet);
    ff().av_frame_free(&frame);
    ff().sws_freeContext(convert);
    ff().avcodec_free_context(&codec);
    if (format != nullptr) {
      if (format->pb != nullptr) ff().avio_closep(&format->pb);
      ff().avformat_free_context(format);
    }
  }

  std::expected<void, std::string> drain() {
    for (;;) {
      int rc = ff().avcodec_receive_packet(codec, packet);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
      if (rc < 0) return std::unexpected(av_text(rc));
      if (!durations.empty()) {
        packet->duration = durations.front();
        durations.pop_front();
      }
      ff().av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
      packet->stream_index = stream->index;
      rc = ff().av_interleaved_write_frame(format, packet);
      ff().av_packet_unref(packet);
      if (rc < 0) return std::unexpected(av_text(rc));
    }
  }
};

Mp4Writer::Mp4Writer(std::unique_ptr<State> state) : s_(std::move(state)) {}
Mp4Writer::~Mp4Writer() = default;

std::size_t Mp4Writer::frame_bytes() const { return std::size_t{s_->width} * s_->height * 4; }

std::expected<std::unique_ptr<Mp4Writer>, std::string> Mp4Writer::open(const std::filesystem::path& path,
                                                                       std::uint32_t width, std::uint32_t height,
                                                                       std::int64_t bitrate) {
  if (width < 2 || height < 2 || width % 2 != 0 || height % 2 != 0 || width > 16384 || height > 16384) {
    return std::unexpected("the video size " + std::to_string(width) + "x" + std::to_string(height) +
                           " is not supported");
  }
  if (auto loaded = load_ffmpeg(); !loaded) return std::unexpected(loaded.error());
  // The libraries report failures through their return codes; their own log stays quiet.
  ff().av_log_set_level(AV_LOG_ERROR);
  auto s = std::make_unique<State>();
  s->width = width;
  s->height = height;
  const std::string file = path.string();
  int rc = ff().avformat_alloc_output_context2(&s->format, nullptr, "mp4", file.c_str());
  if (rc < 0 || s->format == nullptr) return std::unexpected(av_text(rc));
  const AVCodec* encoder = ff().avcodec_find_encoder_by_name("libx264");
  if (encoder == nullptr) encoder = ff().avcodec_find_encoder(AV_CODEC_ID_H264);
  if (encoder == nullptr) return std::unexpected(std::string("no H.264 encoder is installed"));
  s->codec = ff().avcodec_alloc_context3(encoder);
  if (s->codec == nullptr) return std::unexpected(std::string("the H.264 encoder could not be created"));
  s->codec->width = static_cast<int>(width);
  s->codec->height = static_cast<int>(height);
  s->codec->pix_fmt = AV_PIX_FMT_YUV420P;
  s->codec->time_base = AVRational{1, 1000};
  s->codec->framerate = AVRational{30, 1};
  s->codec->bit_rate = bitrate;
  s->codec->gop_size = 60;
  s->codec->max_b_frames = 0;
  s->codec->sample_aspect_ratio = AVRational{1, 1};
  if (s->format->oformat->flags & AVFMT_GLOBALHEADER) s->codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (std::string_view(encoder->name) == "libx264") {
    ff().av_opt_set(s->codec->priv_data, "preset", "veryfast", 0);
    ff().av_opt_set(s->codec->priv_data, "tune", "zerolatency", 0);
  }
  rc = ff().avcodec_open2(s->codec, encoder, nullptr);
  if (rc < 0) return std::unexpected(av_text(rc));
  s->stream = ff().avformat_new_stream(s->format, nullptr);
  if (s->stream == nullptr) return std::unexpected(std::string("the video stream could not be added"));
  s->stream->time_base = s->codec->time_base;
  s->stream->avg_frame_rate = AVRational{30, 1};
  rc = ff().avcodec_parameters_from_context(s->stream->codecpar, s->codec);
  if (rc < 0) return std::unexpected(av_text(rc));
  rc = ff().avio_open(&s->format->pb, file.c_str(), AVIO_FLAG_WRITE);
  if (rc < 0) return std::unexpected(av_text(rc));
  rc = ff().avformat_write_header(s->format, nullptr);
  if (rc < 0) return std::unexpected(av_text(rc));
  s->header_written = true;
  s->convert = ff().sws_getContext(static_cast<int>(width), static_cast<int>(height), AV_PIX_FMT_BGR0, static_cast<int>(width),
                              static_cast<int>(height), AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
  s->frame = ff().av_frame_alloc();
  s->packet = ff().av_packet_alloc();
  if (s->convert == nullptr || s->frame == nullptr || s->packet == nullptr) {
    return std::unexpected(std::string("the video converter could not be created"));
  }
  s->frame->format = AV_PIX_FMT_YUV420P;
  s->frame->width = static_cast<int>(width);
  s->frame->height = static_cast<int>(height);
  rc = ff().av_frame_get_buffer(s->frame, 0);
  if (rc < 0) return std::unexpected(av_text(rc));
  return std::unique_ptr<Mp4Writer>(new Mp4Writer(std::move(s)));
}

std::expected<void, std::string> Mp4Writer::write(std::span<const std::uint8_t> frame, std::uint64_t start_ms,
                                                  std::uint64_t duration_ms) {
  if (s_->finished) return std::unexpected(std::string("the video is already finished"));
  if (frame.size() != frame_bytes()) return std::unexpected(std::string("the frame has the wrong size"));
  int rc = ff().av_frame_make_writable(s_->frame);
  if (rc < 0) return std::unexpected(av_text(rc));
  const std::uint8_t* planes[1] = {frame.data()};
  const int strides[1] = {static_cast<int>(s_->width * 4)};
  ff().sws_scale(s_->convert, planes, strides, 0, static_cast<int>(s_->height), s_->frame->data, s_->frame->linesize);
  s_->frame->pts = static_cast<std::int64_t>(start_ms);
  s_->durations.push_back(static_cast<std::int64_t>(duration_ms));
  rc = ff().avcodec_send_frame(s_->codec, s_->frame);
  if (rc < 0) return std::unexpected(av_text(rc));
  return s_->drain();
}

std::expected<void, std::string> Mp4Writer::finish() {
  if (s_->finished) return {};
  int rc = ff().avcodec_send_frame(s_->codec, nullptr);
  if (rc < 0 && rc != AVERROR_EOF) return std::unexpected(av_text(rc));
  if (auto drained = s_->drain(); !drained) return drained;
  rc = ff().av_write_trailer(s_->format);
  if (rc < 0) return std::unexpected(av_text(rc));
  rc = ff().avio_closep(&s_->format->pb);
  if (rc < 0) return std::unexpected(av_text(rc));
  s_->finished = true;
  return {};
}

}  // namespace platform::media
