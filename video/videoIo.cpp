#include "video/videoIo.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/print.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

static_assert(PIX_FMT_RGB24 == AV_PIX_FMT_RGB24, "PIX_FMT_RGB24 must match FFmpeg's AV_PIX_FMT_RGB24");

namespace {

using Clock = std::chrono::steady_clock;

// A stream address that does not answer gives up after these; local files never come near them.
constexpr auto OPEN_TIMEOUT = std::chrono::seconds(10);
constexpr auto READ_TIMEOUT = std::chrono::seconds(5);

// Consecutive failed reads or decodes after which the input counts as ended.
constexpr int MAX_READ_FAILURES = 64;

// Frame rate assumed by the seeks when the stream gives none.
constexpr double FALLBACK_FPS = 25.0;

constexpr const char* FILE_PROTOCOLS = "file";
constexpr const char* STREAM_PROTOCOLS = "rtsp,rtp,udp,tcp,http,https,tls,rtmp,file";
// Demuxers of dropped .mp4 and .mkv files; playlists and concat lists could name other files.
constexpr const char* FILE_FORMATS = "mov,matroska";

// Codes of decodeNextPacket.
constexpr uint16_t DECODE_FRAME = 0;
constexpr uint16_t DECODE_NONE = 1;
constexpr uint16_t DECODE_END = 256;

struct FreeFormatInput {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct FreeCodecContext {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FreePacket {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FreeFrame {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct FreeScaler {
  void operator()(SwsContext* context) const { sws_freeContext(context); }
};
struct FreeAvBytes {
  void operator()(uint8_t* bytes) const { av_free(bytes); }
};

using FrameOwner = std::unique_ptr<AVFrame, FreeFrame>;

}  // namespace

struct VideoReaderState {
  std::unique_ptr<AVFormatContext, FreeFormatInput> format_ctx;
  std::unique_ptr<AVCodecContext, FreeCodecContext> codec_ctx;
  std::unique_ptr<AVPacket, FreePacket> packet;
  std::unique_ptr<uint8_t, FreeAvBytes> frame_data;
  FrameOwner rgb_frame;  // planes point into frame_data
  std::unique_ptr<SwsContext, FreeScaler> sws_ctx;
  // The scaler's own output rows: its vector code writes past the end of a row whose width is not a multiple of
  // its vector width, so it never writes into the packed caller buffers directly.
  std::vector<uint8_t> scaled_rows;
  int scaled_linesize = 0;
  // Blocking FFmpeg calls give up after this point (checked by interruptCallback).
  Clock::time_point deadline = Clock::time_point::max();
  bool draining = false;     // the input is over; the decoder is giving back the pictures it still holds
  bool input_ended = false;  // nothing more to read until the next seek
  int read_failures = 0;     // consecutive failed reads or decodes
  bool converted_any = false;  // a frame was converted since the open
};

void VideoReaderStateFree::operator()(VideoReaderState* state) const { delete state; }

namespace {

int interruptCallback(void* opaque) {
  const auto* state = static_cast<const VideoReaderState*>(opaque);
  return Clock::now() > state->deadline ? 1 : 0;
}

void printAvError(int32_t status) {
  char text[100];
  std::memset(text, 0, sizeof(text));
  av_strerror(status, text, sizeof(text));
  printLine("[Error]: ", text);
}

// Prints the error and "Returning" for a negative status; true when the status is a success.
bool checkAvError(int32_t status) {
  if (status >= 0) return true;
  printAvError(status);
  printLine("Returning");
  return false;
}

// "%.16g", with ".0" added when the text looks like an integer: 25 -> "25.0".
std::string formatFloat(double value) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.16g", value);
  std::string out = text;
  if (out.find_first_of(".eEn") == std::string::npos) out += ".0";
  return out;
}

double rationalValue(AVRational value) {
  if (value.num <= 0 || value.den <= 0) return 0.0;
  return static_cast<double>(value.num) / static_cast<double>(value.den);
}

double seekFps(const VideoReader& reader) {
  return reader.fps > 0.0 && std::isfinite(reader.fps) ? reader.fps : FALLBACK_FPS;
}

// One step of decoding: DECODE_FRAME when `frame` holds a picture, DECODE_NONE when more input is needed (or a
// packet of another stream was skipped), DECODE_END when the input is over and the decoder is empty.
uint16_t decodeNextPacket(VideoReaderState& state, AVFrame* frame, int64_t streamIndex) {
  AVCodecContext* codec = state.codec_ctx.get();
  int status = avcodec_receive_frame(codec, frame);
  if (status == 0) return DECODE_FRAME;
  if (status == AVERROR_EOF) return DECODE_END;
  if (status != AVERROR(EAGAIN)) {
    state.read_failures += 1;
    if (state.read_failures < MAX_READ_FAILURES) return DECODE_NONE;
  }
  if (state.draining) return DECODE_END;

  bool over = false;
  if (state.read_failures >= MAX_READ_FAILURES) {
    over = true;
  } else {
    status = av_read_frame(state.format_ctx.get(), state.packet.get());
    if (status == AVERROR_EOF) {
      over = true;
    } else if (status == AVERROR_EXIT) {
      // The deadline passed: a stream that stopped sending.
      printAvError(status);
      over = true;
    } else if (status == AVERROR(EAGAIN)) {
      // No data yet: wait a little, within the read deadline.
      if (Clock::now() > state.deadline) {
        printAvError(AVERROR_EXIT);
        over = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return DECODE_NONE;
      }
    } else if (status < 0) {
      state.read_failures += 1;
      if (state.read_failures < MAX_READ_FAILURES) return DECODE_NONE;
      printAvError(status);
      over = true;
    }
  }
  if (over) {
    // Drain: the decoder gives back the pictures it still holds, then AVERROR_EOF.
    state.draining = true;
    if (avcodec_send_packet(codec, nullptr) < 0) return DECODE_END;
    return DECODE_NONE;
  }

  if (state.packet->stream_index != streamIndex) {
    av_packet_unref(state.packet.get());
    return DECODE_NONE;
  }
  status = avcodec_send_packet(codec, state.packet.get());
  av_packet_unref(state.packet.get());
  // A packet the decoder rejects is skipped; rejections in a row count toward the failure bound.
  if (status < 0 && status != AVERROR(EAGAIN)) state.read_failures += 1;
  return DECODE_NONE;
}

// Converts `frame` to RGB24 at the reader's output size; the scaler follows the frame's own size and format.
bool convertFrame(VideoReader& reader, VideoReaderState& state, const AVFrame* frame, uint8_t* const dstData[4],
                  const int dstLinesize[4]) {
  if (frame->width <= 0 || frame->height <= 0 || frame->format < 0) {
    printLine("[Error]: decoded frame of unknown size or pixel format");
    return false;
  }
  SwsContext* scaler = sws_getCachedContext(
      state.sws_ctx.release(), frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
      static_cast<int>(reader.width), static_cast<int>(reader.height), static_cast<AVPixelFormat>(reader.dst_format),
      SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
  state.sws_ctx.reset(scaler);
  if (!scaler) {
    printLine("[Error]: cannot convert frames of ", frame->width, "x", frame->height, " ",
              av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame->format)), " to RGB24");
    return false;
  }
  // Rows padded to a multiple of 64 pixels plus 64 bytes, and one spare row.
  const int rowBytes = static_cast<int>(reader.width) * 3;
  const int linesize = (static_cast<int>(reader.width) + 63) / 64 * 64 * 3 + 64;
  const size_t needed = static_cast<size_t>(linesize) * static_cast<size_t>(reader.height + 1);
  if (state.scaled_rows.size() != needed) state.scaled_rows.assign(needed, 0);
  state.scaled_linesize = linesize;
  uint8_t* const rows[4] = {state.scaled_rows.data(), nullptr, nullptr, nullptr};
  const int linesizes[4] = {linesize, 0, 0, 0};
  if (!checkAvError(sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, rows, linesizes))) return false;
  for (int64_t y = 0; y < reader.height; ++y)
    std::memcpy(dstData[0] + y * dstLinesize[0], state.scaled_rows.data() + y * linesize, static_cast<size_t>(rowBytes));
  return true;
}

// The loop of readNextFrame and readNextFrameInto: true at end of input, false when a frame was converted.
bool readFrameTo(VideoReader& reader, uint8_t* const dstData[4], const int dstLinesize[4]) {
  if (!reader.opened || !reader.ffmpeg) return true;
  VideoReaderState& state = *reader.ffmpeg;
  if (state.input_ended) return true;
  state.deadline = Clock::now() + READ_TIMEOUT;

  FrameOwner frame(av_frame_alloc());
  if (!frame) {
    printAvError(AVERROR(ENOMEM));
    return true;
  }
  for (;;) {
    uint16_t code = decodeNextPacket(state, frame.get(), reader.stream_index);
    if (code == DECODE_END) {
      state.input_ended = true;
      return true;
    }
    if (code == DECODE_NONE) continue;

    bool converted = convertFrame(reader, state, frame.get(), dstData, dstLinesize);
    int64_t timestamp = frame->best_effort_timestamp;
    av_frame_unref(frame.get());
    if (!converted) {
      state.input_ended = true;
      return true;
    }
    state.read_failures = 0;
    if (timestamp != AV_NOPTS_VALUE) {
      reader.current_time = static_cast<double>(timestamp) * reader.time_base;
      reader.last_pts = timestamp;
    } else if (reader.fps > 0.0 && state.converted_any) {
      // No timestamp: one frame after the previous one.
      reader.current_time += 1.0 / reader.fps;
    }
    state.converted_any = true;
    return false;
  }
}

// Seeks the video stream to `target` seconds with `flags` and flushes the decoder; false leaves everything as is.
bool seekTo(VideoReader& reader, double target, int flags) {
  if (!reader.opened || !reader.ffmpeg) return false;
  if (!std::isfinite(target) || !(reader.time_base > 0.0)) {
    printLine("[Error]: cannot seek to ", target, " s");
    return false;
  }
  double ticks = std::trunc(std::max(target, 0.0) / reader.time_base);
  // Far past any real end, and still inside int64.
  ticks = std::min(ticks, 4.0e18);
  VideoReaderState& state = *reader.ffmpeg;
  state.deadline = Clock::now() + READ_TIMEOUT;
  int status = av_seek_frame(state.format_ctx.get(), static_cast<int>(reader.stream_index),
                             static_cast<int64_t>(ticks), flags);
  if (!checkAvError(status)) return false;
  // Pictures decoded before the seek must not come back.
  avcodec_flush_buffers(state.codec_ctx.get());
  state.draining = false;
  state.input_ended = false;
  state.read_failures = 0;
  return true;
}

// Moves every field of `source` into `destination` (which owns nothing); source keeps its numbers, owns nothing.
void takeOver(VideoReader& destination, VideoReader& source) {
  destination.frame_data = source.frame_data;
  destination.height = source.height;
  destination.width = source.width;
  destination.n_channels = source.n_channels;
  destination.time_base = source.time_base;
  destination.url = source.url;
  destination.current_time = source.current_time;
  destination.duration = source.duration;
  destination.fps = source.fps;
  destination.opened = source.opened;
  destination.stream_index = source.stream_index;
  destination.dst_format = source.dst_format;
  destination.last_pts = source.last_pts;
  destination.error = source.error;
  destination.ffmpeg = std::move(source.ffmpeg);
  source.frame_data = nullptr;
  source.opened = false;
}

}  // namespace

VideoReader::VideoReader() = default;

VideoReader::VideoReader(VideoReader&& other) noexcept { takeOver(*this, other); }

VideoReader& VideoReader::operator=(VideoReader&& other) noexcept {
  moveVideoReader(*this, other);
  return *this;
}

VideoReader::~VideoReader() { closeVideo(*this); }

void initVideoIo() { av_log_set_level(AV_LOG_PANIC); }

VideoReader openVideo(const std::string& path, VideoSize maxSize, int32_t dstFormat, VideoSourceKind source,
                      const VideoOpenOptions& openOptions) {
  (void)openOptions;
  checkAssertion(dstFormat == AV_PIX_FMT_RGB24, "videoIo", 138, 14, "dstFormat == AV_PIX_FMT_RGB24",
                 "echo for now RGB24 is allowed, but can change it easily, update n_channels also then.");
  VideoReader reader;
  std::unique_ptr<VideoReaderState, VideoReaderStateFree> state(new VideoReaderState);

  AVFormatContext* input = avformat_alloc_context();
  if (!input) {
    printAvError(AVERROR(ENOMEM));
    return reader;
  }
  input->interrupt_callback.callback = interruptCallback;
  input->interrupt_callback.opaque = state.get();
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", source == source_file ? FILE_PROTOCOLS : STREAM_PROTOCOLS, 0);
  if (source == source_file) av_dict_set(&options, "format_whitelist", FILE_FORMATS, 0);
  state->deadline = Clock::now() + OPEN_TIMEOUT;
  int status = avformat_open_input(&input, path.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (status < 0) {
    // FFmpeg has freed the context.
    printAvError(status);
    return reader;
  }
  state->format_ctx.reset(input);

  if (!checkAvError(avformat_find_stream_info(input, nullptr))) return reader;

  const AVStream* stream = nullptr;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* candidate = input->streams[i];
    // Cover art is a one-picture "video" stream; skip it.
    if (candidate->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
        !(candidate->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
      stream = candidate;
      break;
    }
  }
  if (!stream) {
    printLine("[Error]: no video stream in ", path);
    return reader;
  }
  const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!decoder) {
    printLine("[Error]: no decoder for the video codec ", avcodec_get_name(stream->codecpar->codec_id));
    return reader;
  }

  state->codec_ctx.reset(avcodec_alloc_context3(decoder));
  state->packet.reset(av_packet_alloc());
  if (!state->codec_ctx || !state->packet) {
    printAvError(AVERROR(ENOMEM));
    return reader;
  }
  if (!checkAvError(avcodec_parameters_to_context(state->codec_ctx.get(), stream->codecpar))) return reader;
  state->codec_ctx->pkt_timebase = stream->time_base;
  if (!checkAvError(avcodec_open2(state->codec_ctx.get(), decoder, nullptr))) return reader;

  const int64_t w = state->codec_ctx->width;
  const int64_t h = state->codec_ctx->height;
  const AVPixelFormat pixFmt = state->codec_ctx->pix_fmt;
  printLine("[Input Resolution] : (", w, " x ", h, ")");
  if (w <= 0 || h <= 0 || pixFmt == AV_PIX_FMT_NONE) {
    printLine("[Error]: unknown frame size or pixel format of the video stream");
    return reader;
  }

  int64_t outW = w;
  int64_t outH = h;
  if (maxSize.width != 0 && maxSize.height != 0) {
    outW = std::min(w, maxSize.width);
    outH = std::min(h, maxSize.height);
  }
  printLine("[Output Resolution] : (", outW, " x ", outH, ")");
  if (outW != w || outH != h) {
    printLine("[WARNING]: Ffmpeg would resize from ", "[ ", w, "x", h, " ]", "--->", " [ ", outW, "x", outH, " ]",
              " resulting in increased latency.");
  }

  const AVPixelFormat dst = static_cast<AVPixelFormat>(dstFormat);
  int size = outW > 0 && outH > 0 ? av_image_get_buffer_size(dst, static_cast<int>(outW), static_cast<int>(outH), 1)
                                  : AVERROR(EINVAL);
  if (!checkAvError(size)) return reader;
  state->frame_data.reset(static_cast<uint8_t*>(av_malloc(static_cast<size_t>(size))));
  state->rgb_frame.reset(av_frame_alloc());
  if (!state->frame_data || !state->rgb_frame) {
    printAvError(AVERROR(ENOMEM));
    return reader;
  }
  if (!checkAvError(av_image_fill_arrays(state->rgb_frame->data, state->rgb_frame->linesize, state->frame_data.get(),
                                         dst, static_cast<int>(outW), static_cast<int>(outH), 1))) {
    return reader;
  }
  state->sws_ctx.reset(sws_getContext(static_cast<int>(w), static_cast<int>(h), pixFmt, static_cast<int>(outW),
                                      static_cast<int>(outH), dst, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr));
  if (!state->sws_ctx) {
    printLine("[Error]: cannot convert frames of pixel format ", av_get_pix_fmt_name(pixFmt), " to RGB24");
    return reader;
  }

  reader.frame_data = state->frame_data.get();
  reader.height = outH;
  reader.width = outW;
  reader.n_channels = 3;
  reader.time_base = rationalValue(stream->time_base);
  reader.url = input->url ? input->url : "";
  reader.current_time = 0.0;
  reader.duration = input->duration != AV_NOPTS_VALUE && input->duration > 0
                        ? static_cast<double>(input->duration) / 1000000.0
                        : 0.0;
  reader.fps = rationalValue(stream->avg_frame_rate);
  reader.opened = true;
  reader.stream_index = stream->index;
  reader.dst_format = dstFormat;
  reader.last_pts = 0;
  reader.ffmpeg = std::move(state);
  printLine("[AVG FPS: ]", formatFloat(reader.fps));
  return reader;
}

bool readNextFrame(VideoReader& reader) {
  if (!reader.opened || !reader.ffmpeg) return true;
  const AVFrame* rgb = reader.ffmpeg->rgb_frame.get();
  return readFrameTo(reader, rgb->data, rgb->linesize);
}

bool readNextFrameInto(VideoReader& reader, uint8_t* buffer) {
  if (!reader.opened || !reader.ffmpeg || !buffer) return true;
  uint8_t* data[4] = {};
  int linesize[4] = {};
  if (!checkAvError(av_image_fill_arrays(data, linesize, buffer, static_cast<AVPixelFormat>(reader.dst_format),
                                         static_cast<int>(reader.width), static_cast<int>(reader.height), 1))) {
    return true;
  }
  return readFrameTo(reader, data, linesize);
}

// Interim: the boolean reads seen as outcomes until the reader tells failures apart.
ReadOutcome readFrame(VideoReader& reader) {
  return readNextFrame(reader) ? ReadOutcome{read_end, ""} : ReadOutcome{read_frame, ""};
}

ReadOutcome readFrameInto(VideoReader& reader, uint8_t* buffer) {
  return readNextFrameInto(reader, buffer) ? ReadOutcome{read_end, ""} : ReadOutcome{read_frame, ""};
}

ReadOutcome skipFrame(VideoReader& reader) { return readFrame(reader); }

int recommendedDecoderThreads(int concurrentReaders) {
  (void)concurrentReaders;
  return 1;
}

int64_t getFrameBufferSize(const VideoReader& reader) {
  if (reader.width <= 0 || reader.height <= 0) return 0;
  return av_image_get_buffer_size(static_cast<AVPixelFormat>(reader.dst_format), static_cast<int>(reader.width),
                                  static_cast<int>(reader.height), 1);
}

uint8_t* frameData(const VideoReader& reader) { return reader.frame_data; }

double getDuration(const VideoReader& reader) { return reader.duration; }

double getCurrentTime(const VideoReader& reader) { return reader.current_time; }

double getFrameRate(const VideoReader& reader) { return reader.fps; }

void closeVideo(VideoReader& reader) {
  if (reader.ffmpeg) {
    VideoReaderState& state = *reader.ffmpeg;
    if (state.packet) {
      printLine("releasing packet");
      state.packet.reset();
    }
    if (state.codec_ctx) {
      printLine("freeing video context");
      state.codec_ctx.reset();
    }
    if (state.format_ctx) {
      printLine("closing input");
      // Closing a stalled stream must not wait long either.
      state.deadline = Clock::now() + READ_TIMEOUT;
      AVFormatContext* input = state.format_ctx.release();
      avformat_close_input(&input);
      if (input) {
        printLine("release or not");
        avformat_free_context(input);
      }
    }
    if (state.frame_data) {
      printLine("freeing imagedata");
      state.frame_data.reset();
    }
    state.rgb_frame.reset();
    state.sws_ctx.reset();
    reader.ffmpeg.reset();
  }
  reader.frame_data = nullptr;
  reader.opened = false;
}

void moveVideoReader(VideoReader& destination, VideoReader& source) {
  if (&destination == &source) return;
  closeVideo(destination);
  takeOver(destination, source);
}

bool seekPrecise(VideoReader& reader, double target, bool oneFrame, bool frameSeek) {
  const int flags = frameSeek ? (AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_FRAME) : (AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY);
  if (!seekTo(reader, target, flags)) return false;
  const double tolerance = (1.0 / seekFps(reader)) * 3.0;
  double window = 2.0 * tolerance;
  if (oneFrame) {
    readNextFrame(reader);
    return true;
  }
  // End of input stops the walk at the last frame.
  if (readNextFrame(reader)) return true;
  for (;;) {
    const double cur = reader.current_time;
    if (std::abs(target - cur) < tolerance) break;
    // A small overshoot is accepted.
    if (cur > target + tolerance && cur < target + window) break;
    if (cur > target + window) window = 2.0 * window;
    if (readNextFrame(reader)) break;
  }
  return true;
}

bool seekApprox(VideoReader& reader, double target, bool noDecode) {
  const double fps = seekFps(reader);
  std::array<double, 4> steps;
  steps.fill(3.0 / fps);
  if (!seekTo(reader, target, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_FRAME)) return false;
  if (noDecode) return true;

  // Decode until frames come one frame duration apart (the first steps span the seek itself).
  double prev = reader.current_time;
  for (int i = 0; i < 40; ++i) {
    if (readNextFrame(reader)) return true;
    const double cur = reader.current_time;
    steps[static_cast<size_t>(i % 4)] = std::abs(cur - prev);
    prev = cur;
    if (1.08 / fps > 0.25 * (steps[0] + steps[1] + steps[2] + steps[3])) break;
  }
  // Skip the frames left to the target, at least one.
  const double n = std::min((target - reader.current_time) * fps, 1.0e9);
  const int64_t k = n >= 1.0 ? static_cast<int64_t>(std::trunc(n)) : 1;
  for (int64_t i = 0; i < k; ++i) {
    if (readNextFrame(reader)) break;
  }
  return true;
}
