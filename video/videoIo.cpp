#include "video/videoIo.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/print.h"
#include "video/matroskaHeader.h"
#include "video/stream_limits.h"
#include "video/timeline.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

static_assert(PIX_FMT_RGB24 == AV_PIX_FMT_RGB24, "PIX_FMT_RGB24 must match FFmpeg's AV_PIX_FMT_RGB24");

namespace {

using Clock = std::chrono::steady_clock;

// Consecutive failed reads or decodes after which reading fails.
constexpr int MAX_READ_FAILURES = 64;

// Frame rate assumed by the seeks when the stream gives none.
constexpr double FALLBACK_FPS = 25.0;

// Places in the file a seek past a cut file's data tries, latest first, for its last picture.
constexpr int MAX_LANDING_TRIES = 8;

// Reasons of failed reads that have no FFmpeg text of their own.
using stream_limits::CANCELLED;
// The read limit ended a read during which the source sent nothing.
constexpr const char* STALLED = "the stream stopped sending data";
// The read limit ended a read during which the source sent some data; the limit follows: "... within 5 s".
constexpr const char* SENT_TOO_LITTLE = "the stream sent too little data";

constexpr const char* FILE_PROTOCOLS = "file";
constexpr const char* STREAM_PROTOCOLS = "rtsp,rtp,udp,tcp,http,https,tls,rtmp,file";
// Demuxers of dropped .mp4 and .mkv files; playlists and concat lists could name other files.
constexpr const char* FILE_FORMATS = "mov,matroska";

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
  // What FFmpeg's interrupt callback reads. FFmpeg may call it while it closes the contexts below (a TLS connection
  // says goodbye through it), so it is the first member, destroyed last, and the destructor closes them first.
  stream_limits::StreamWatch watch;
  // The main input's reader, opened by the watch and handed to the demuxer (null for a demuxer that opens its
  // input itself, as rtsp's); closed after format_ctx.
  AVIOContext* input_io = nullptr;
  std::unique_ptr<AVFormatContext, FreeFormatInput> format_ctx;
  std::unique_ptr<AVCodecContext, FreeCodecContext> codec_ctx;
  std::unique_ptr<AVPacket, FreePacket> packet;
  std::unique_ptr<uint8_t, FreeAvBytes> frame_data;
  FrameOwner rgb_frame;  // planes point into frame_data
  std::unique_ptr<SwsContext, FreeScaler> sws_ctx;
  // Colour matrix and range the scaler was last set up with (-1: not yet).
  int sws_colorspace = -1;
  int sws_range = -1;
  // Clockwise turn of the output (0, 90, 180 or 270) from the stream's display matrix.
  int rotation = 0;
  // The scaler's own output rows: its vector code writes past the end of a row whose width is not a multiple of
  // its vector width, so it never writes into the packed caller buffers directly. Rotation reads from them too.
  std::vector<uint8_t> scaled_rows;
  int scaled_linesize = 0;
  std::array<int, 3> sws_source = {};  // width, height and pixel format the scaler was made for
  std::shared_ptr<std::atomic<int64_t>> decoded_pictures;  // counts the decoder's pictures when set
  Clock::duration read_limit = Clock::duration::zero();  // a stream's wait for data in a read, seek or close
  FrameOwner decoded;  // reused for every decoded frame
  FrameOwner pending;  // a decoded frame the next read gives back first (after a position was restored)
  bool has_pending = false;
  bool draining = false;     // the input is over; the decoder is giving back the pictures it still holds
  bool input_ended = false;  // nothing more to read until the next seek
  std::string failure;       // why the input ended early ("" for a clean end)
  int read_failures = 0;     // consecutive failed reads or decodes
  std::string last_failure;  // reason of the latest of them
  bool delivered_any = false;  // a frame was read or skipped since the open
  // Seconds up to which the input delivered packets of any stream since the open or the last seek, on the
  // timeline: from a packet's ticks less the timeline's start in ticks of its stream.
  double input_end = 0.0;
  // Where the timeline starts, its length and where its pictures end.
  Timeline timeline;

  VideoReaderState() = default;
  VideoReaderState(const VideoReaderState&) = delete;
  VideoReaderState& operator=(const VideoReaderState&) = delete;
  ~VideoReaderState() {
    format_ctx.reset();
    stream_limits::closeWatchedInput(watch, &input_io);
  }
};

void VideoReaderStateFree::operator()(VideoReaderState* state) const { delete state; }

namespace {

bool cancelled(const VideoReaderState& state) { return stream_limits::cancelled(state.watch); }

// Starts the deadline of the blocking calls that follow: `limit` from now for a stream, none for a local file.
void startDeadline(VideoReaderState& state, Clock::duration limit) { stream_limits::startDeadline(state.watch, limit); }

std::string avErrorText(int status) {
  char text[100];
  std::memset(text, 0, sizeof(text));
  av_strerror(status, text, sizeof(text));
  return text;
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

// Clockwise degrees (0, 90, 180 or 270) that turn the stream's pictures upright, from its display matrix; other
// angles are not applied.
int streamRotation(const AVStream* stream) {
  size_t size = 0;
  const uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (!matrix || size < 9 * sizeof(int32_t)) return 0;
  // The matrix turns counter-clockwise.
  double degrees = -av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
  if (!std::isfinite(degrees)) return 0;
  degrees -= 360.0 * std::floor(degrees / 360.0 + 0.9 / 360.0);
  const int quarter = static_cast<int>(std::lround(degrees / 90.0)) % 4;
  if (std::abs(degrees - 90.0 * std::lround(degrees / 90.0)) > 1.0) return 0;
  return quarter * 90;
}

double seekFps(const VideoReader& reader) {
  return reader.fps > 0.0 && std::isfinite(reader.fps) ? reader.fps : FALLBACK_FPS;
}

ReadOutcome failedOutcome(std::string reason) { return {read_failed, std::move(reason)}; }

// What a read gives once the input is over: the end, or the failure that ended it.
ReadOutcome endOutcome(const VideoReaderState& state) {
  return state.failure.empty() ? ReadOutcome{read_end, ""} : failedOutcome(state.failure);
}

// The input is over (cleanly when `reason` is empty): the decoder gives back the pictures it still holds first.
void startDrain(VideoReaderState& state, std::string reason) {
  state.draining = true;
  state.failure = std::move(reason);
  if (avcodec_send_packet(state.codec_ctx.get(), nullptr) < 0) state.input_ended = true;
}

// Moves input_end to where `packet` ends on the timeline when that is further.
void notePacketEnd(VideoReaderState& state, const AVPacket* packet) {
  const AVFormatContext* input = state.format_ctx.get();
  if (packet->stream_index < 0 || static_cast<unsigned>(packet->stream_index) >= input->nb_streams) return;
  const int64_t start = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
  if (start == AV_NOPTS_VALUE) return;
  const AVRational unit = input->streams[packet->stream_index]->time_base;
  const double origin = static_cast<double>(originTicks(state.timeline, {unit.num, unit.den}));
  const int64_t length = std::max<int64_t>(packet->duration, 0);
  const double end = (static_cast<double>(start) + static_cast<double>(length) - origin) * rationalValue(unit);
  if (std::isfinite(end) && end > state.input_end) state.input_end = end;
}

// Why the read limit ended a read: the source sent no bytes through the readers of the watch since the read
// started, or too few.
std::string readLimitReason(const VideoReaderState& state) {
  if (!stream_limits::receivedSinceDeadline(state.watch)) return STALLED;
  return stream_limits::withinLimit(SENT_TOO_LITTLE, state.read_limit);
}

// Counts one failed read or decode; false when reading must stop (too many in a row, or no memory).
bool noteFailure(VideoReaderState& state, const char* what, int status) {
  state.read_failures += 1;
  if (status == AVERROR(ENOMEM)) {
    state.last_failure = "out of memory";
    return false;
  }
  state.last_failure = what + avErrorText(status);
  return state.read_failures < MAX_READ_FAILURES;
}

// Gives the decoder the demuxer's `packet` when it is of the video stream, and frees it; notes where it ends.
void decodePacket(VideoReaderState& state, AVPacket* packet, int64_t streamIndex) {
  notePacketEnd(state, packet);
  const int status = packet->stream_index == streamIndex ? avcodec_send_packet(state.codec_ctx.get(), packet) : 0;
  av_packet_unref(packet);
  // A packet the decoder rejects is skipped; rejections in a row count toward the failure bound.
  if (status < 0 && status != AVERROR(EAGAIN) && !noteFailure(state, "decoding failed: ", status)) {
    startDrain(state, state.last_failure);
  }
}

// Decodes the next picture of the video stream into `frame` without converting it.
ReadOutcome decodeFrame(VideoReaderState& state, AVFrame* frame, int64_t streamIndex) {
  if (state.has_pending) {
    state.has_pending = false;
    av_frame_move_ref(frame, state.pending.get());
    return {read_frame, ""};
  }
  if (state.input_ended) return endOutcome(state);
  AVCodecContext* codec = state.codec_ctx.get();
  AVPacket* packet = state.packet.get();
  startDeadline(state, state.read_limit);
  for (;;) {
    if (cancelled(state)) return failedOutcome(CANCELLED);
    int status = avcodec_receive_frame(codec, frame);
    if (status == 0) {
      if (state.decoded_pictures) state.decoded_pictures->fetch_add(1, std::memory_order_relaxed);
      state.read_failures = 0;
      return {read_frame, ""};
    }
    if (status == AVERROR_EOF) {
      state.input_ended = true;
      return endOutcome(state);
    }
    if (status != AVERROR(EAGAIN)) {
      // A picture the decoder could not make.
      if (!noteFailure(state, "decoding failed: ", status)) {
        if (state.draining) {
          state.input_ended = true;
          if (state.failure.empty()) state.failure = state.last_failure;
          return endOutcome(state);
        }
        startDrain(state, state.last_failure);
      }
      continue;
    }
    if (state.draining) {
      // A drained decoder that still wants input has nothing more to give.
      state.input_ended = true;
      return endOutcome(state);
    }

    status = av_read_frame(state.format_ctx.get(), packet);
    if (status == AVERROR_EXIT && cancelled(state)) return failedOutcome(CANCELLED);
    // The read limit ended a wait, whatever FFmpeg made of it: gnutls an I/O error, a demuxer the end, or a packet of
    // what it still held.
    const bool limitEnded = state.watch.timed_out || status == AVERROR_EXIT ||
                            (status == AVERROR(EAGAIN) && Clock::now() > state.watch.deadline);
    if (status >= 0) decodePacket(state, packet, streamIndex);
    if (limitEnded) {
      // The input is over, for this read's reason: the interrupt broke its readers (a demuxer may even skip the
      // cut part and go on), so nothing more is read, and no later end of the input is told as this stall.
      if (!state.draining) startDrain(state, readLimitReason(state));
      continue;
    }
    if (status == AVERROR_EOF) {
      // Failures right before the end: a damaged or cut-off tail, not a clean end.
      startDrain(state, state.read_failures > 0 ? state.last_failure : "");
      continue;
    }
    if (status == AVERROR(EAGAIN)) {
      // No data yet: wait a little, within the read deadline.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (status < 0 && !noteFailure(state, "reading failed: ", status)) startDrain(state, state.last_failure);
  }
}

// Sets the scaler's source colour matrix and range from the frame, as the file means them (an unspecified matrix
// is swscale's default, BT.601, as the ffmpeg command takes it too).
void setColourDetails(VideoReaderState& state, SwsContext* scaler, const AVFrame* frame) {
  if (frame->colorspace == state.sws_colorspace && frame->color_range == state.sws_range) return;
  state.sws_colorspace = frame->colorspace;
  state.sws_range = frame->color_range;
  int* invTable = nullptr;
  int* table = nullptr;
  int srcRange = 0, dstRange = 0, brightness = 0, contrast = 0, saturation = 0;
  if (sws_getColorspaceDetails(scaler, &invTable, &srcRange, &table, &dstRange, &brightness, &contrast,
                               &saturation) < 0) {
    return;
  }
  if (frame->color_range == AVCOL_RANGE_JPEG) srcRange = 1;
  if (frame->color_range == AVCOL_RANGE_MPEG) srcRange = 0;
  sws_setColorspaceDetails(scaler, sws_getCoefficients(frame->colorspace), srcRange, table, dstRange, brightness,
                           contrast, saturation);
}

// Copies packed RGB24 rows of a srcW x srcH picture into `dst`, turned clockwise by `rotation` degrees.
void copyTurned(const uint8_t* src, int srcLinesize, int srcW, int srcH, int rotation, uint8_t* dst,
                int dstLinesize) {
  if (rotation == 0) {
    for (int y = 0; y < srcH; ++y) {
      std::memcpy(dst + static_cast<ptrdiff_t>(y) * dstLinesize, src + static_cast<ptrdiff_t>(y) * srcLinesize,
                  static_cast<size_t>(srcW) * 3);
    }
    return;
  }
  const int dstW = rotation == 180 ? srcW : srcH;
  const int dstH = rotation == 180 ? srcH : srcW;
  for (int y = 0; y < dstH; ++y) {
    uint8_t* out = dst + static_cast<ptrdiff_t>(y) * dstLinesize;
    for (int x = 0; x < dstW; ++x, out += 3) {
      int row = 0, column = 0;
      if (rotation == 90) {
        row = srcH - 1 - x;
        column = y;
      } else if (rotation == 180) {
        row = srcH - 1 - y;
        column = srcW - 1 - x;
      } else {
        row = x;
        column = srcW - 1 - y;
      }
      const uint8_t* in = src + static_cast<ptrdiff_t>(row) * srcLinesize + static_cast<ptrdiff_t>(column) * 3;
      out[0] = in[0];
      out[1] = in[1];
      out[2] = in[2];
    }
  }
}

// Converts `frame` to RGB24 at the reader's output size, turned upright; the scaler follows the frame's own size
// and format. Returns "" or the reason it could not.
std::string convertFrame(VideoReader& reader, VideoReaderState& state, const AVFrame* frame,
                         uint8_t* const dstData[4], const int dstLinesize[4]) {
  if (frame->width <= 0 || frame->height <= 0 || frame->format < 0) {
    return "decoded frame of unknown size or pixel format";
  }
  const bool turned = state.rotation == 90 || state.rotation == 270;
  const int scaledW = static_cast<int>(turned ? reader.height : reader.width);
  const int scaledH = static_cast<int>(turned ? reader.width : reader.height);
  const std::array<int, 3> source = {frame->width, frame->height, frame->format};
  if (source != state.sws_source) {
    // A new scaler starts from swscale's default colours.
    state.sws_source = source;
    state.sws_colorspace = -1;
    state.sws_range = -1;
  }
  SwsContext* scaler = sws_getCachedContext(state.sws_ctx.release(), frame->width, frame->height,
                                            static_cast<AVPixelFormat>(frame->format), scaledW, scaledH,
                                            static_cast<AVPixelFormat>(reader.dst_format), SWS_FAST_BILINEAR,
                                            nullptr, nullptr, nullptr);
  state.sws_ctx.reset(scaler);
  if (!scaler) {
    state.sws_source = {};
    return "cannot convert frames of " + std::to_string(frame->width) + "x" + std::to_string(frame->height) + " " +
           av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame->format)) + " to RGB24";
  }
  setColourDetails(state, scaler, frame);
  // Rows padded to a multiple of 64 pixels plus 64 bytes, and one spare row.
  const int linesize = (scaledW + 63) / 64 * 64 * 3 + 64;
  const size_t needed = static_cast<size_t>(linesize) * static_cast<size_t>(scaledH + 1);
  try {
    if (state.scaled_rows.size() != needed) state.scaled_rows.assign(needed, 0);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  }
  state.scaled_linesize = linesize;
  uint8_t* const rows[4] = {state.scaled_rows.data(), nullptr, nullptr, nullptr};
  const int linesizes[4] = {linesize, 0, 0, 0};
  const int status = sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, rows, linesizes);
  if (status < 0) return "conversion failed: " + avErrorText(status);
  copyTurned(state.scaled_rows.data(), linesize, scaledW, scaledH, state.rotation, dstData[0], dstLinesize[0]);
  return "";
}

// Where a reader stands: the time and timestamp of its last frame, and whether it read any.
struct Position {
  double time = 0.0;
  int64_t pts = 0;
  bool any = false;
};

Position positionOf(const VideoReader& reader) {
  return {reader.current_time, reader.last_pts, reader.ffmpeg && reader.ffmpeg->delivered_any};
}

// The timeline's start in ticks of the video stream.
int64_t videoOrigin(const VideoReader& reader) {
  const AVRational unit = reader.ffmpeg->format_ctx->streams[reader.stream_index]->time_base;
  return originTicks(reader.ffmpeg->timeline, {unit.num, unit.den});
}

// The position after decoding `frame` from `position`.
void advance(const VideoReader& reader, const AVFrame* frame, Position& position) {
  const int64_t timestamp = frame->best_effort_timestamp;
  if (timestamp != AV_NOPTS_VALUE) {
    // From the stream's ticks relative to the timeline's start, so that a file that starts late gives the times
    // of its copy that starts at 0.
    position.time = (static_cast<double>(timestamp) - static_cast<double>(videoOrigin(reader))) * reader.time_base;
    position.pts = timestamp;
  } else if (reader.fps > 0.0 && position.any) {
    // No timestamp: one frame after the previous one.
    position.time += 1.0 / reader.fps;
  }
  position.any = true;
}

void commit(VideoReader& reader, const Position& position) {
  reader.current_time = position.time;
  reader.last_pts = position.pts;
  reader.ffmpeg->delivered_any = position.any;
}

// The reads: the next frame converted into `dstData` (or, without `dstData`, only decoded).
ReadOutcome readFrameTo(VideoReader& reader, uint8_t* const dstData[4], const int dstLinesize[4]) {
  if (!reader.opened || !reader.ffmpeg) return {read_end, ""};
  VideoReaderState& state = *reader.ffmpeg;
  AVFrame* frame = state.decoded.get();
  ReadOutcome outcome = decodeFrame(state, frame, reader.stream_index);
  reader.input_end = state.input_end;
  if (outcome.status == read_frame) {
    std::string problem = dstData ? convertFrame(reader, state, frame, dstData, dstLinesize) : "";
    if (problem.empty()) {
      Position position = positionOf(reader);
      advance(reader, frame, position);
      commit(reader, position);
    } else {
      outcome = failedOutcome(std::move(problem));
    }
    av_frame_unref(frame);
  }
  reader.error = outcome.error;
  return outcome;
}

// Seeks the video stream to `ticks` and empties the decoder; a negative FFmpeg status when the seek failed.
int seekToTicks(VideoReader& reader, int64_t ticks, int flags) {
  VideoReaderState& state = *reader.ffmpeg;
  startDeadline(state, state.read_limit);
  AVFormatContext* input = state.format_ctx.get();
  const int index = static_cast<int>(reader.stream_index);
  int status = av_seek_frame(input, index, ticks, flags);
  // Without a stored index (a Matroska file cut before its Cues) FFmpeg knows only the key frames it has read and
  // finds none at or before a target ahead of the first one, which may start a little after 0: go to the first.
  if (status < 0 && !cancelled(state)) {
    const AVIndexEntry* first = avformat_index_get_entry(input->streams[index], 0);
    if (first && ticks < first->timestamp) status = av_seek_frame(input, index, first->timestamp, flags);
  }
  if (status < 0) return status;
  // Pictures decoded before the seek must not come back.
  avcodec_flush_buffers(state.codec_ctx.get());
  state.draining = false;
  state.input_ended = false;
  state.failure.clear();
  state.read_failures = 0;
  state.input_end = 0.0;
  state.has_pending = false;
  av_frame_unref(state.pending.get());
  return status;
}

// Seeks the video stream to `target` seconds with `flags`; false (reason printed and in reader.error) leaves
// everything as is.
bool seekTo(VideoReader& reader, double target, int flags) {
  if (!reader.opened || !reader.ffmpeg) {
    reader.error = "no video is open";
    return false;
  }
  if (!std::isfinite(target) || !(reader.time_base > 0.0)) {
    printLine("[Error]: cannot seek to ", target, " s");
    reader.error = "cannot seek to " + formatFloat(target) + " s";
    return false;
  }
  double ticks = static_cast<double>(videoOrigin(reader)) + std::trunc(std::max(target, 0.0) / reader.time_base);
  // Far past any real end, and still inside int64.
  ticks = std::min(ticks, 4.0e18);
  const int status = seekToTicks(reader, static_cast<int64_t>(ticks), flags);
  if (status < 0) {
    char place[64];
    std::snprintf(place, sizeof(place), "could not seek to %.2f s: ", target);
    reader.error = cancelled(*reader.ffmpeg) ? CANCELLED : place + avErrorText(status);
    printLine("[Error]: ", reader.error);
    printLine("Returning");
    return false;
  }
  return true;
}

// Puts the decoder back just after the frame at `before`, so that the next read goes on from there. Quiet and
// best effort: decodes forward from the key frame before it without converting.
void restorePosition(VideoReader& reader, const Position& before) {
  VideoReaderState& state = *reader.ffmpeg;
  const AVStream* stream = state.format_ctx->streams[reader.stream_index];
  int64_t ticks = before.pts;
  if (!before.any) ticks = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
  if (seekToTicks(reader, ticks, AVSEEK_FLAG_BACKWARD) < 0 || !before.any) return;
  AVFrame* frame = state.decoded.get();
  while (decodeFrame(state, frame, reader.stream_index).status == read_frame) {
    const int64_t timestamp = frame->best_effort_timestamp;
    if (timestamp == AV_NOPTS_VALUE || timestamp > before.pts) {
      av_frame_move_ref(state.pending.get(), frame);
      state.has_pending = true;
      return;
    }
    av_frame_unref(frame);
  }
}

// A walk of a seek: decodes forward without converting; `last` holds the latest picture, `position` its time.
struct Walk {
  FrameOwner last{av_frame_alloc()};
  Position position;
  int frames = 0;
  bool timed = false;  // the latest picture had a timestamp
  AVCodecContext* codec;
  explicit Walk(const VideoReader& reader, const Position& start)
      : position(start), codec(reader.ffmpeg->codec_ctx.get()) {}
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;
  ~Walk() { codec->skip_frame = AVDISCARD_DEFAULT; }
};

// Decodes the next picture of a walk that stops at about `stopTime` seconds. While the latest timed picture is
// further from it than the decoder's delay (threads and reordering) and a margin, pictures that no other picture
// refers to are dropped by the decoder undecoded; the pictures near the stop are all decoded.
ReadOutcome walkStep(VideoReader& reader, Walk& walk, double stopTime = -INFINITY) {
  VideoReaderState& state = *reader.ffmpeg;
  if (!walk.last) return failedOutcome("out of memory");
  const double margin = (2.0 * walk.codec->thread_count + 16.0) / seekFps(reader);
  const bool far = walk.frames > 0 && walk.timed && walk.position.time < stopTime - margin;
  walk.codec->skip_frame = far ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
  ReadOutcome outcome = decodeFrame(state, state.decoded.get(), reader.stream_index);
  if (outcome.status != read_frame) return outcome;
  av_frame_unref(walk.last.get());
  av_frame_move_ref(walk.last.get(), state.decoded.get());
  advance(reader, walk.last.get(), walk.position);
  walk.timed = walk.last->best_effort_timestamp != AV_NOPTS_VALUE;
  walk.frames += 1;
  return outcome;
}

// A seek that cannot show a frame: the position goes back to `before` (unless cancelled) and the reason stays.
bool failSeek(VideoReader& reader, const Position& before, std::string reason) {
  if (!cancelled(*reader.ffmpeg)) restorePosition(reader, before);
  reader.error = std::move(reason);
  return false;
}

// Ends a seek on the walk's last picture: converts it into frame_data and takes its time.
bool showWalk(VideoReader& reader, Walk& walk, const Position& before, double target) {
  if (walk.frames == 0) return failSeek(reader, before, "no decodable frame after " + formatFloat(target) + " s");
  VideoReaderState& state = *reader.ffmpeg;
  std::string problem = convertFrame(reader, state, walk.last.get(), state.rgb_frame->data, state.rgb_frame->linesize);
  if (!problem.empty()) return failSeek(reader, before, std::move(problem));
  commit(reader, walk.position);
  reader.error.clear();
  return true;
}

// Whether the index entry's data lie inside the input of `fileSize` bytes (unknown: -1).
bool entryHeld(const AVIndexEntry& entry, int64_t fileSize) {
  if (fileSize <= 0) return true;
  return entry.pos >= 0 && entry.pos < fileSize && entry.pos + std::max(entry.size, 0) <= fileSize;
}

// A seek whose key frame lies past the input's data (a cut file whose index names key frames it does not hold)
// found no picture: walks from the latest key frame the index names inside the data to the last picture. Key
// frames that share a place in the file (a Matroska cue names its cluster) are tried once, from the earliest.
// read_frame when the walk holds a picture (a read failure after it stays for the next read), read_end when no
// key frame gives one, read_failed on a cancel or a failure before any picture.
ReadOutcome walkToLastPicture(VideoReader& reader, Walk& walk) {
  VideoReaderState& state = *reader.ffmpeg;
  AVFormatContext* input = state.format_ctx.get();
  AVStream* stream = input->streams[reader.stream_index];
  const int64_t fileSize = input->pb ? avio_size(input->pb) : -1;
  int tries = 0;
  for (int i = avformat_index_get_entries_count(stream) - 1; i >= 0 && tries < MAX_LANDING_TRIES; --i) {
    const AVIndexEntry* entry = avformat_index_get_entry(stream, i);
    if (!entry || !(entry->flags & AVINDEX_KEYFRAME) || !entryHeld(*entry, fileSize)) continue;
    const AVIndexEntry* earlier = i > 0 ? avformat_index_get_entry(stream, i - 1) : nullptr;
    if (earlier && earlier->pos == entry->pos && (earlier->flags & AVINDEX_KEYFRAME)) continue;
    tries += 1;
    if (seekToTicks(reader, entry->timestamp, AVSEEK_FLAG_BACKWARD) < 0) {
      if (cancelled(state)) return failedOutcome(CANCELLED);
      continue;
    }
    ReadOutcome outcome = walkStep(reader, walk);
    while (outcome.status == read_frame) outcome = walkStep(reader, walk);
    if (cancelled(state)) return failedOutcome(CANCELLED);
    if (walk.frames > 0) return {read_frame, ""};
    if (outcome.status == read_failed) return outcome;
  }
  return {read_end, ""};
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
  destination.start_time = source.start_time;
  destination.duration = source.duration;
  destination.video_end = source.video_end;
  destination.input_end = source.input_end;
  destination.fps = source.fps;
  destination.opened = source.opened;
  destination.local_file = source.local_file;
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
  checkAssertion(dstFormat == AV_PIX_FMT_RGB24, "videoIo", 138, 14, "dstFormat == AV_PIX_FMT_RGB24",
                 "echo for now RGB24 is allowed, but can change it easily, update n_channels also then.");
  VideoReader reader;
  std::unique_ptr<VideoReaderState, VideoReaderStateFree> state(new VideoReaderState);
  state->watch.cancel = openOptions.cancel;
  state->decoded_pictures = openOptions.decoded_pictures;
  state->read_limit = std::max(openOptions.stream_read_timeout, std::chrono::milliseconds::zero());
  const auto openLimit = std::max(openOptions.stream_open_timeout, std::chrono::milliseconds::zero());
  // A failed open: the "[Error]: " line, the reason in the reader, nothing held.
  auto fail = [&reader](const std::string& reason) -> VideoReader {
    printLine("[Error]: ", reason);
    reader.error = reason;
    return std::move(reader);
  };
  // A call that must succeed: its FFmpeg text, then "Returning".
  // When the open limit or a cancel ended the wait, FFmpeg's code for it says little ("Immediate exit requested",
  // gnutls's "Input/output error", a demuxer's "Invalid data found" for a cut read): say what happened.
  auto openErrorText = [&](int status) -> std::string {
    if (std::optional<std::string> reason = stream_limits::openLimitReason(state->watch, openLimit)) return *reason;
    return avErrorText(status);
  };
  auto failCall = [&](int status) -> VideoReader {
    if (cancelled(*state)) return fail(CANCELLED);
    VideoReader failed = fail(openErrorText(status));
    printLine("Returning");
    return failed;
  };

  // Opening a FIFO or a device waits in the system's open() for as long as its other end likes, where no cancel
  // reaches it: whatever FFmpeg opens as a local file, dropped or typed, must be a regular file.
  if (const std::optional<std::string> local = stream_limits::fileProtocolPath(path)) {
    struct stat info {};
    if (!local->empty() && stat(local->c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
      return fail("not a regular file: " + path);
    }
  }

  AVFormatContext* input = avformat_alloc_context();
  if (!input) return fail(avErrorText(AVERROR(ENOMEM)));
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", source == source_file ? FILE_PROTOCOLS : STREAM_PROTOCOLS, 0);
  if (source == source_file) av_dict_set(&options, "format_whitelist", FILE_FORMATS, 0);
  // The open limit starts here; a local mp4 or Matroska file has none.
  int status = stream_limits::openWatchedInput(state->watch, &input, path, &options, openLimit, &state->input_io);
  av_dict_free(&options);
  if (status < 0) {
    // FFmpeg has freed the context.
    return fail(openErrorText(status));
  }
  state->format_ctx.reset(input);
  // A duration known before the stream info is the demuxer's own; FFmpeg estimates the others as end less start.
  const bool statedDuration = input->duration != AV_NOPTS_VALUE;

  status = avformat_find_stream_info(input, nullptr);
  // Packets the demuxer read for any stream (an sdp or rtsp session) are data the source sent.
  stream_limits::noteReceived(state->watch, input);
  // An interrupt can end it with success and the streams' codec parameters still missing: the cancel or the
  // deadline is the reason then.
  if (cancelled(*state)) return fail(CANCELLED);
  if (stream_limits::ranOut(state->watch)) return failCall(AVERROR_EXIT);
  if (status < 0) return failCall(status);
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
  if (!stream) return fail("no video stream in " + path);
  const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!decoder) return fail(std::string("no decoder for the video codec ") + avcodec_get_name(stream->codecpar->codec_id));

  state->codec_ctx.reset(avcodec_alloc_context3(decoder));
  state->packet.reset(av_packet_alloc());
  state->decoded.reset(av_frame_alloc());
  state->pending.reset(av_frame_alloc());
  if (!state->codec_ctx || !state->packet || !state->decoded || !state->pending) {
    return fail(avErrorText(AVERROR(ENOMEM)));
  }
  status = avcodec_parameters_to_context(state->codec_ctx.get(), stream->codecpar);
  if (status < 0) return failCall(status);
  state->codec_ctx->pkt_timebase = stream->time_base;
  state->codec_ctx->thread_count = std::clamp(openOptions.decoder_threads, 1, 16);
  state->codec_ctx->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  status = avcodec_open2(state->codec_ctx.get(), decoder, nullptr);
  if (status < 0) return failCall(status);

  // The picture as shown: a stream turned by 90 or 270 degrees swaps its axes.
  state->rotation = streamRotation(stream);
  const bool turned = state->rotation == 90 || state->rotation == 270;
  const int64_t w = turned ? state->codec_ctx->height : state->codec_ctx->width;
  const int64_t h = turned ? state->codec_ctx->width : state->codec_ctx->height;
  const AVPixelFormat pixFmt = state->codec_ctx->pix_fmt;
  printLine("[Input Resolution] : (", w, " x ", h, ")");
  if (w <= 0 || h <= 0 || pixFmt == AV_PIX_FMT_NONE) return fail("unknown frame size or pixel format of the video stream");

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
  if (size < 0) return failCall(size);
  state->frame_data.reset(static_cast<uint8_t*>(av_malloc(static_cast<size_t>(size))));
  state->rgb_frame.reset(av_frame_alloc());
  if (!state->frame_data || !state->rgb_frame) return fail(avErrorText(AVERROR(ENOMEM)));
  status = av_image_fill_arrays(state->rgb_frame->data, state->rgb_frame->linesize, state->frame_data.get(), dst,
                                static_cast<int>(outW), static_cast<int>(outH), 1);
  if (status < 0) return failCall(status);
  const int scaledW = static_cast<int>(turned ? outH : outW);
  const int scaledH = static_cast<int>(turned ? outW : outH);
  state->sws_ctx.reset(sws_getContext(state->codec_ctx->width, state->codec_ctx->height, pixFmt, scaledW, scaledH,
                                      dst, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr));
  if (!state->sws_ctx) {
    return fail(std::string("cannot convert frames of pixel format ") + av_get_pix_fmt_name(pixFmt) + " to RGB24");
  }
  state->sws_source = {state->codec_ctx->width, state->codec_ctx->height, pixFmt};

  reader.frame_data = state->frame_data.get();
  reader.height = outH;
  reader.width = outW;
  reader.n_channels = 3;
  reader.time_base = rationalValue(stream->time_base);
  reader.url = input->url ? input->url : "";
  reader.current_time = 0.0;
  // The timeline: from the input's first timestamp to its end. A Matroska file's own header tells who wrote it;
  // only a local file is read for it (a stream's falls back to the file stating its end).
  MatroskaHeader header;
  if (state->watch.local && std::strncmp(input->iformat->name, "matroska", 8) == 0) {
    if (const std::optional<std::string> local = stream_limits::fileProtocolPath(path)) header = readMatroskaHeader(*local);
  }
  state->timeline = timelineOf(timelineFactsOf(input, stream, statedDuration, std::move(header)));
  reader.start_time = state->timeline.start;
  reader.duration = state->timeline.duration;
  reader.video_end = state->timeline.video_end;
  reader.fps = rationalValue(stream->avg_frame_rate);
  reader.opened = true;
  reader.local_file = state->watch.local;
  reader.stream_index = stream->index;
  reader.dst_format = dstFormat;
  reader.last_pts = 0;
  reader.error.clear();
  reader.ffmpeg = std::move(state);
  printLine("[AVG FPS: ]", formatFloat(reader.fps));
  return reader;
}

ReadOutcome readFrame(VideoReader& reader) {
  if (!reader.opened || !reader.ffmpeg) return {read_end, ""};
  const AVFrame* rgb = reader.ffmpeg->rgb_frame.get();
  return readFrameTo(reader, rgb->data, rgb->linesize);
}

ReadOutcome readFrameInto(VideoReader& reader, uint8_t* buffer) {
  if (!reader.opened || !reader.ffmpeg) return {read_end, ""};
  uint8_t* data[4] = {};
  int linesize[4] = {};
  const int status = buffer ? av_image_fill_arrays(data, linesize, buffer, static_cast<AVPixelFormat>(reader.dst_format),
                                                   static_cast<int>(reader.width), static_cast<int>(reader.height), 1)
                            : AVERROR(EINVAL);
  if (status < 0) {
    reader.error = "no frame buffer";
    return failedOutcome(reader.error);
  }
  return readFrameTo(reader, data, linesize);
}

ReadOutcome skipFrame(VideoReader& reader) { return readFrameTo(reader, nullptr, nullptr); }

bool readNextFrame(VideoReader& reader) { return readFrame(reader).status != read_frame; }

bool readNextFrameInto(VideoReader& reader, uint8_t* buffer) {
  return readFrameInto(reader, buffer).status != read_frame;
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
      startDeadline(state, state.read_limit);
      AVFormatContext* input = state.format_ctx.release();
      avformat_close_input(&input);
      stream_limits::closeWatchedInput(state.watch, &state.input_io);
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
  const Position before = positionOf(reader);
  if (!seekTo(reader, target, flags)) return false;
  const double tolerance = (1.0 / seekFps(reader)) * 3.0;
  double window = 2.0 * tolerance;
  Walk walk(reader, before);
  ReadOutcome outcome = walkStep(reader, walk);
  if (outcome.status == read_failed) return failSeek(reader, before, outcome.error);
  // The end of the input stops the walk at the last frame.
  while (!oneFrame && outcome.status == read_frame) {
    const double cur = walk.position.time;
    if (std::abs(target - cur) < tolerance) break;
    // A small overshoot is accepted.
    if (cur > target + tolerance && cur < target + window) break;
    if (cur > target + window) window = 2.0 * window;
    outcome = walkStep(reader, walk, target - tolerance);
    if (outcome.status == read_failed) return failSeek(reader, before, outcome.error);
  }
  return showWalk(reader, walk, before, target);
}

bool seekApprox(VideoReader& reader, double target, bool noDecode) {
  const double fps = seekFps(reader);
  std::array<double, 4> steps;
  steps.fill(3.0 / fps);
  const Position before = positionOf(reader);
  if (!seekTo(reader, target, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_FRAME)) return false;
  reader.error.clear();
  if (noDecode) return true;

  // Decode until frames come one frame duration apart (the first steps span the seek itself), or until a timed
  // frame reaches the target (a target at or before the first frame, or just after a key frame).
  Walk walk(reader, before);
  double prev = before.time;
  bool ended = false;
  bool reached = false;
  for (int i = 0; i < 40; ++i) {
    const ReadOutcome outcome = walkStep(reader, walk);
    if (outcome.status == read_failed) return failSeek(reader, before, outcome.error);
    if (outcome.status == read_end) {
      ended = true;
      break;
    }
    const double cur = walk.position.time;
    if (walk.timed && cur >= target - 0.5 / fps) {
      reached = true;
      break;
    }
    steps[static_cast<size_t>(i % 4)] = std::abs(cur - prev);
    prev = cur;
    if (1.08 / fps > 0.25 * (steps[0] + steps[1] + steps[2] + steps[3])) break;
  }
  // Nothing from the seek point on: the target lies past the data of a cut file, whose last picture it shows.
  if (ended && walk.frames == 0) {
    const ReadOutcome landing = walkToLastPicture(reader, walk);
    if (landing.status == read_failed) return failSeek(reader, before, landing.error);
  }
  // Skip the frames left to the target, at least one; only the last is converted. Frames the decoder dropped on
  // the way count by their time: at a steady pace the k-th frame comes k frame durations after the start.
  if (!ended && !reached) {
    const double n = std::min((target - walk.position.time) * fps, 1.0e9);
    const int64_t k = n >= 1.0 ? static_cast<int64_t>(std::trunc(n)) : 1;
    const double start = walk.position.time;
    const bool timed = walk.timed;
    for (int64_t count = 1;; ++count) {
      const ReadOutcome outcome = walkStep(reader, walk, timed ? start + static_cast<double>(k) / fps : -INFINITY);
      if (outcome.status == read_failed) return failSeek(reader, before, outcome.error);
      if (outcome.status == read_end) break;
      const int64_t index = timed && walk.timed ? std::llround((walk.position.time - start) * fps) : count;
      if (std::max(index, count) >= k) break;
    }
  }
  return showWalk(reader, walk, before, target);
}
