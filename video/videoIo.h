// Video reader: opens a file or stream through FFmpeg and decodes its first video stream into packed RGB24 frames
// of bounded size, with precise and approximate seeking.
//
//   VideoReader reader = openVideo(path, {1920, 860}, PIX_FMT_RGB24, source_file);
//   if (!reader.opened) return;                       // the "[Error]: " line is already printed
//   ReadOutcome outcome;
//   while ((outcome = readFrame(reader)).status == read_frame) {
//     use(frameData(reader), reader.width, reader.height, getCurrentTime(reader));
//   }
//   if (outcome.status == read_failed) report(outcome.error);  // not the end of the video
//   closeVideo(reader);                                // also done by the destructor
//
// Thread rule: a reader may be used from any one thread at a time; different readers run in parallel. Only the
// cancel flag and the picture counter of VideoOpenOptions are shared with another thread.
// No call ends the process: failed opens and seeks print "[Error]: "; reads report failures in their outcome.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

// Destination pixel format code of packed RGB24 (FFmpeg's AV_PIX_FMT_RGB24), the only one supported.
inline constexpr int32_t PIX_FMT_RGB24 = 2;

// Output size limit per axis in pixels; (0, 0), or either axis 0, keeps the input size.
struct VideoSize {
  int64_t width = 0;
  int64_t height = 0;
};

// What openVideo opens: a local file (only the file protocol and the mp4/mkv demuxers are allowed, so a crafted
// file cannot make FFmpeg read other files or fetch addresses) or a typed stream address (rtsp, rtp, udp, tcp,
// http, https, tls, rtmp and file). Whatever either opens as a local file (a path, or a "file:" address) must be a
// regular file: a FIFO or device would hold the open where no cancel reaches it.
enum VideoSourceKind : uint8_t {
  source_file,
  source_stream,
};

// What a read gave: a frame, the end of the input, or a failure (a stream that sent nothing, or too little, within
// its read limit, repeated decode errors, failed conversion, allocation failure, cancel) whose reason is in `error`.
enum ReadStatus : uint8_t {
  read_frame,
  read_end,
  read_failed,
};

struct ReadOutcome {
  ReadStatus status = read_end;
  std::string error;  // read_failed only: a short plain reason
};

// Optional settings of an open: a cancel flag shared with another thread, the decoder's thread count and the time
// limits of a stream.
struct VideoOpenOptions {
  // When set and true, every waiting FFmpeg call and every seek or skip walk of this reader gives up at once
  // (read_failed with "cancelled"). Shared with the thread that cancels.
  std::shared_ptr<const std::atomic<bool>> cancel;
  // When set, counts every picture the decoder gives (reads, skips and seeks alike). Shared with the thread that
  // reads it.
  std::shared_ptr<std::atomic<int64_t>> decoded_pictures;
  // FFmpeg decoder threads (frame and slice threading); 1 decodes on the calling thread only.
  int decoder_threads = 1;
  // Limits of a stream: the open gives up after `stream_open_timeout`, a read or seek that waits for data after
  // `stream_read_timeout`. A read that its limit ends fails, and the input is over until a seek: "the stream
  // stopped sending data" when nothing came while it waited, "the stream sent too little data within 5 s" when
  // some did (a stream that trickles). Only a local file (a path or a "file:" address, dropped or typed) of mp4 or
  // Matroska content has no time limit, however long FFmpeg takes to read it; a typed local file that describes a
  // stream (an .sdp, an .m3u8) opens network addresses and keeps the limits.
  std::chrono::milliseconds stream_open_timeout{10000};
  std::chrono::milliseconds stream_read_timeout{5000};
};

// FFmpeg contexts of one reader; defined in videoIo.cpp only.
struct VideoReaderState;

// Frees the FFmpeg contexts silently (used for failed opens; closeVideo releases with its printed lines).
struct VideoReaderStateFree {
  void operator()(VideoReaderState* state) const;
};

// One open video. Move-only: moving closes the destination first (as moveVideoReader); destruction closes it.
struct VideoReader {
  uint8_t* frame_data = nullptr;  // RGB24 pixels of the last converted frame, row-major height x width x 3, owned
  int64_t height = 0;             // output height in pixels
  int64_t width = 0;              // output width in pixels
  int64_t n_channels = 0;         // 3 once opened
  double time_base = 0.0;         // seconds per tick of the video stream
  std::string url;                // the opened path or address as FFmpeg reports it
  // Times below are on the video's timeline: seconds from the input's first timestamp (`start_time`), so that a
  // file whose timestamps start late runs from 0 as one that starts at 0 does. Seeks take such times too.
  double start_time = 0.0;        // stream time in seconds where the timeline starts (0 for an input at or before 0)
  double current_time = 0.0;      // the last converted frame's time; 0 after open
  double duration = 0.0;          // the timeline's length, from start_time to where the file states it ends; 0
                                  // when unknown (live streams). A Matroska file states its end (FFmpeg's muxer)
                                  // or its length (mkvmerge): what it holds decides, else it counts as its end
  double video_end = 0.0;         // where the video stream's frames end as the file states (its duration, or a
                                  // Matroska track's DURATION tag); else duration. Only what the file says: a cut
                                  // file or a missing or stale tag makes it wrong
  double input_end = 0.0;         // up to where the input delivered packets of any stream (audio counts) since the
                                  // open or the last seek, as of the last read; near duration at the end of a whole
                                  // file, short of it when cut
  double fps = 0.0;               // average frame rate of the video stream; 0 when unknown
  bool opened = false;            // true after a successful open, false again after closeVideo
  bool local_file = false;        // a local mp4 or Matroska file (a path or "file:" address, dropped or typed): it
                                  // reads nothing but its file and has no time limits
  int64_t stream_index = 0;       // index of the video stream in the container
  int32_t dst_format = 0;         // PIX_FMT_RGB24 once opened
  int64_t last_pts = 0;           // timestamp in stream ticks of the last converted frame
  std::string error;              // why the last open, read or seek failed ("" when it did not)
  std::unique_ptr<VideoReaderState, VideoReaderStateFree> ffmpeg;  // format and codec contexts, packet, scaler

  VideoReader();
  VideoReader(VideoReader&& other) noexcept;             // takes over `other`, which then owns nothing
  VideoReader& operator=(VideoReader&& other) noexcept;  // moveVideoReader(*this, other)
  VideoReader(const VideoReader&) = delete;
  VideoReader& operator=(const VideoReader&) = delete;
  ~VideoReader();  // closeVideo
};

// Sets FFmpeg's log level to panic only; call once at start-up.
void initVideoIo();

// Opens `path` and prepares decoding to `dstFormat` at min(input, maxSize) per axis (aspect ratio not kept).
// Pictures are shown upright: a stream whose display matrix turns it by 90, 180 or 270 degrees is turned, and the
// input size printed and limited is the upright one. Colours follow the matrix and range the frames are tagged with.
// Prints the input and output resolution, a warning when resizing, and the average frame rate. On any failure
// (missing, truncated or corrupt input, a local path or "file:" address that is not a regular file ("not a regular
// file: <path>"), no video stream, no decoder, unknown size, a stream that does not answer within its open limit
// ("the source did not answer within 10 s" when it sent nothing, "the source sent too little data within 10 s" when
// it sent some), a cancel ("cancelled")) prints "[Error]: <reason>" and returns a reader with `opened` false that
// holds nothing; the reason is also in the reader's `error`. A local mp4 or Matroska file is never refused for
// taking long to open.
// Throws an assertion failure when `dstFormat` is not PIX_FMT_RGB24.
VideoReader openVideo(const std::string& path, VideoSize maxSize, int32_t dstFormat, VideoSourceKind source,
                      const VideoOpenOptions& options = {});

// Decodes the next video frame and converts it into frame_data (read_frame), or tells the end of the input
// (read_end) from a failure (read_failed, reason in the outcome and in reader.error). frame_data and current_time
// change only with read_frame. A reader that is not opened gives read_end. An input that ends after failed reads
// or decodes (a damaged or cut-off tail) is a failure too. Once over, every further read gives the same outcome
// until a seek; a cancel fails every read while the flag is set.
ReadOutcome readFrame(VideoReader& reader);

// As readFrame, but converts into `buffer` of getFrameBufferSize(reader) bytes; frame_data is not touched.
ReadOutcome readFrameInto(VideoReader& reader, uint8_t* buffer);

// Decodes the next video frame without converting it: current_time and last_pts advance, no pixels change.
ReadOutcome skipFrame(VideoReader& reader);

// Decodes the next video frame into frame_data. Returns true at the end of the input (also after a stream sends
// nothing, or too little, for about 5 s or keeps failing), leaving frame_data and current_time as they were; false
// when a frame was converted. A reader that is not opened always returns true.
bool readNextFrame(VideoReader& reader);

// As readNextFrame, but converts into `buffer` of getFrameBufferSize(reader) bytes; frame_data is not touched.
bool readNextFrameInto(VideoReader& reader, uint8_t* buffer);

// Bytes of one output frame: width x height x 3.
int64_t getFrameBufferSize(const VideoReader& reader);

// The RGB24 pixels of the last frame read by readNextFrame (height x width x 3 bytes); null when not opened.
uint8_t* frameData(const VideoReader& reader);

double getDuration(const VideoReader& reader);     // seconds; 0 when unknown
double getCurrentTime(const VideoReader& reader);  // seconds of the last converted frame
double getFrameRate(const VideoReader& reader);    // frames per second; 0 when unknown

// Releases everything the reader owns, printing one line per released object; prints nothing when it owns nothing.
void closeVideo(VideoReader& reader);

// closeVideo(destination), then destination takes over every field of source; source owns nothing afterwards.
void moveVideoReader(VideoReader& destination, VideoReader& source);

// Seeks to the key frame at or before `target` seconds (the first key frame for a target before it, also in a file
// without an index) and decodes forward until the reader's time is within three frame durations of it (or only one
// frame when `oneFrame`); `frameSeek` selects the seek flags. Only the frame it stops at is converted into
// frame_data. A target past the last frame stops at the last frame.
// Returns false with the reason in reader.error when the input cannot seek ("could not seek to 12.00 s: " and
// FFmpeg's text), when no frame decodes after the seek point, when decoding fails on the way, or on a cancel; time,
// timestamp and frame_data are then as before, and (except after a cancel) the next read gives the frame after the
// one shown.
bool seekPrecise(VideoReader& reader, double target, bool oneFrame, bool frameSeek);

// Seeks to the key frame at or before `target` seconds and, unless `noDecode`, decodes until frames come at a steady
// pace and then skips forward by the frame count left to the target; only the last frame is converted. A frame
// that reaches the target on the way ends the seek there (a target at or before the first frame shows it). Far from
// the target the decoder drops pictures that nothing refers to; those count by their time. A target past the data
// of a cut file whose index names key frames it does not hold stops at the last picture the file holds (a read
// failure after it stays for the next read). Fails as seekPrecise does, leaving the position unchanged.
bool seekApprox(VideoReader& reader, double target, bool noDecode);
