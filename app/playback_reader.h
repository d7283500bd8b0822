// The playback source on a reader thread of its own: the thread opens the video or stream and decodes and converts
// frames ahead into a small queue while the window thread recognises and shows the current one, so a network read
// that waits never stops the window. Frames come out in order, none skipped; the window takes each one when its
// time has come on the playback clock (a stream's frames as soon as they are there; a typed local file plays as a
// file).
//
//   PlaybackReader reader;
//   startPlaybackReader(reader, path, {1920, 860}, source_file, threads);
//   // each frame of the window:
//   if (pollPlaybackOpen(reader) == playback_open_failed) report(reader.error);
//   PlaybackTake take = takeDueFrame(reader, steadySeconds());
//   if (take.kind == take_frame) show(reader.frame.data(), reader.width, reader.height);
//   stopPlaybackReader(reader);  // ends a waiting open or read at once; also done by the destructor and by
//                                // assigning another record
//
// Thread rule: every function here is called by the one thread that owns the record (the window thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "video/videoIo.h"

// Frames the reader thread keeps decoded ahead of the window.
inline constexpr size_t PLAYBACK_QUEUE_LIMIT = 2;

// Playback clock: a frame due later than this (seconds) restarts the clock at it, so slow work plays slower and
// never catches up in a burst.
inline constexpr double PLAYBACK_LATE_LIMIT = 0.1;
// A frame this much (seconds) after the previous one, or before it, is a jump in the timestamps: shown at once.
inline constexpr double PLAYBACK_MAX_FRAME_GAP = 5.0;
// A frame is taken this much (seconds) before its time, so that a loop tick just short of it does not wait a tick.
inline constexpr double PLAYBACK_EARLY_SLACK = 0.004;

// Outcome of the open, as the window last saw it.
enum PlaybackOpenState : uint8_t {
  playback_idle,         // nothing started (or stopped)
  playback_opening,      // the reader thread is opening the source
  playback_open,         // opened: size, duration and frame rate are known
  playback_open_failed,  // the source did not open; the reason is in `error`
};

// What takeDueFrame or takeNextFrame gave.
enum PlaybackTakeKind : uint8_t {
  take_none,    // no frame is due yet (or none is decoded yet, or a seek is under way)
  take_frame,   // the next frame is now `frame`
  take_ended,   // the input ended after the last frame
  take_failed,  // reading failed; the reason is in `error`
};

struct PlaybackTake {
  PlaybackTakeKind kind = take_none;
  bool preview = false;  // a frame read right after a seek asked for while paused
};

// Where the playback clock stands: video time `video_time` was shown at steady time `wall_time`.
struct PlaybackClock {
  bool started = false;  // false: the next frame is shown at once and starts the clock
  double wall_time = 0.0;
  double video_time = 0.0;
};

// Shared between the window thread and the reader thread; defined in playback_reader.cpp.
struct PlaybackChannel;

// The playback source as the window thread sees it.
struct PlaybackReader {
  PlaybackOpenState open_state = playback_idle;
  bool opened = false;            // open and not stopped; the fields below describe the source
  VideoSourceKind kind = source_file;  // what it was started as
  bool local_file = false;        // opened as a local mp4 or Matroska file (dropped, or typed as a path or "file:"
                                  // address): it plays on the clock as a file, whatever `kind` says
  int64_t width = 0;              // frame size in pixels
  int64_t height = 0;
  double duration = 0.0;          // seconds; 0 when unknown (live streams)
  double fps = 0.0;               // 0 when unknown
  std::string url;
  std::string error;              // why the open or the last read failed
  std::vector<uint8_t> frame;     // the current frame: packed RGB, height x width x 3; empty before the first
  double current_time = 0.0;      // seconds of the current frame
  int64_t frame_count = 0;        // frames taken since the open
  PlaybackClock clock;
  uint64_t seek_serial = 0;       // seeks asked for since the open
  uint64_t frame_serial = 0;      // seeks the reader had done when it read the current frame
  double seek_target = 0.0;       // seconds of the last seek asked for
  // Time limits of a stream's open and reads (as in VideoOpenOptions); startPlaybackReader keeps them.
  std::chrono::milliseconds stream_open_timeout = VideoOpenOptions{}.stream_open_timeout;
  std::chrono::milliseconds stream_read_timeout = VideoOpenOptions{}.stream_read_timeout;
  std::shared_ptr<PlaybackChannel> channel;
  std::jthread thread;

  PlaybackReader() = default;
  PlaybackReader(PlaybackReader&&) = default;
  PlaybackReader& operator=(PlaybackReader&& other) noexcept;  // stops the thread it replaces, as the destructor
  ~PlaybackReader();  // stops its thread as stopPlaybackReader does
};

// How long stopping waits for the reader thread to end before leaving it to end by itself.
inline constexpr double PLAYBACK_STOP_WAIT = 0.25;

// Whether the source plays as a file (frames on the clock, a timeline to seek in and to index): a dropped file, or
// a typed address that opened as a local mp4 or Matroska file. Anything else plays as a stream. False before the
// open has ended.
bool playsAsFile(const PlaybackReader& reader);

// Seconds of a steady clock (the playback clock's time base).
double steadySeconds();

// Stops what the record runs, then starts a reader thread that opens `source` (frames converted to min(source,
// maxSize) per axis) with `decoderThreads` FFmpeg decoder threads and the record's stream time limits, and keeps
// frames decoded ahead.
void startPlaybackReader(PlaybackReader& reader, const std::string& source, VideoSize maxSize, VideoSourceKind kind,
                         int decoderThreads);

// Ends a waiting open or read at once (the reader's cancel flag), joins the thread (which closes the video) and
// forgets the source: the record is as new. Does nothing when nothing was started. A thread that has not ended
// within PLAYBACK_STOP_WAIT (held in a system call that no cancel reaches, such as the open of a FIFO named inside a
// playlist) is detached: it owns its video and shares only the channel, and ends by itself once the call returns.
void stopPlaybackReader(PlaybackReader& reader);

// Whether the reader thread that shares `channel` has ended, and then the reason of the last open or read of it that
// failed, also one a stop cut short ("cancelled"); "" when none failed.
std::optional<std::string> playbackThreadEnd(PlaybackChannel& channel);

// Takes the open's outcome once the thread has it: on success the size, duration, frame rate and url are filled
// in and `opened` set; on failure the thread is joined and `error` holds the reason. Returns open_state.
PlaybackOpenState pollPlaybackOpen(PlaybackReader& reader);

// Takes the next frame into `frame` when its time has come at steady time `now` (a stream's at once), or the end
// or failure that follows the last frame. A taken frame advances the clock; the end of a file waits until the last
// frame has been shown for one frame duration. Nothing is taken while a seek is under way.
PlaybackTake takeDueFrame(PlaybackReader& reader, double now);

// Takes the next frame into `frame` whatever the clock says, waiting until the reader thread has it (or the end or
// failure). The end or failure is left in place for takeDueFrame. The clock restarts at the next frame shown.
PlaybackTake takeNextFrame(PlaybackReader& reader);

// Takes a frame read after a seek that asked for a preview, waiting at most `waitSeconds` for it.
PlaybackTake takePreviewFrame(PlaybackReader& reader, double waitSeconds);

// Asks the reader thread to seek to `target` seconds (seekApprox with `noDecode`); frames decoded ahead are dropped
// when the seek succeeds and kept when it fails. With `preview` one frame is read right after the seek and marked;
// when none follows the frame the seek stopped at (a target past the last picture), that frame is marked instead.
// A seek without decoding that nothing follows (a target past the data of a cut file) lands on the last picture the
// file holds at the first read after it, marked too.
void requestPlaybackSeek(PlaybackReader& reader, double target, bool noDecode, bool preview);

// True from a seek request until the first frame read after it was taken (false at once when the seek failed).
bool playbackSeekPending(const PlaybackReader& reader);

// The clock rule: whether a frame of video time `frameTime` is due at steady time `now`, given the time of the frame
// shown before it. A clock that has not started, or a jump in the timestamps, makes it due at once.
bool frameIsDue(const PlaybackClock& clock, double previousTime, double frameTime, double now);

// The clock after showing a frame of video time `frameTime` at `now`: restarted at it when the clock had not
// started, the timestamps jumped, or the frame came later than PLAYBACK_LATE_LIMIT; otherwise unchanged.
PlaybackClock advanceClock(const PlaybackClock& clock, double previousTime, double frameTime, double now);

// The pixels, time and length of the current frame (the names the video reader uses).
uint8_t* frameData(PlaybackReader& reader);
double getDuration(const PlaybackReader& reader);
double getCurrentTime(const PlaybackReader& reader);
