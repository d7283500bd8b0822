// Drives the real application headless: a temporary working directory with assets/ and data/, the app started
// with the real model, frames stepped one at a time with injected input in between, the screen read back.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/application.h"
#include "support/process.h"

// Shared read-only data and the repository.
std::string sharedPath(const std::string& relative);  // ORLO_SHARED_DIR/relative
std::string sourcePath(const std::string& relative);  // ORLO_SOURCE_DIR/relative

// Test media made once per build with the ffmpeg CLI (cached under the build folder), by name:
//   "lin_still.mp4"   3 s, 10 fps, lin-manuel-miranda.png
//   "lin_still.mkv"   the same in Matroska
//   "lin_still_piped.mkv" the same in Matroska written through a pipe: it states no length
//   "lin_still.ts"    the same in MPEG-TS (served as a stream)
//   "long60.ts"       "long60.mp4" in MPEG-TS (served as a stream)
//   "pair.mp4"        10 s, 10 fps, lin-manuel-miranda.png and obama.jpg side by side
//   "halves.mp4"      10 s, 10 fps, 5 s of lin-manuel-miranda.png then 5 s of obama.jpg
//   "long60.mp4"      60 s, 10 fps, 30 s of lin-manuel-miranda.png then 30 s of obama.jpg
//   "wide.mp4"        5 s, 10 fps, 2400 x 600: lin-manuel-miranda.png in the middle of a wide black frame
//   "short3s.mp4"     3 s, 10 fps, obama.jpg
//   "slow5fps.mp4"    6 s, 5 fps, lin-manuel-miranda.png
//   "moving.mp4"      4 s, 10 fps, 640 x 360 black: obama.jpg 300 high at x = 20 + 8 n, y = 20, and a white
//                     4 x 30 bar at x = 20 + 8 n, y = 326, in frame n
//   "noface.png"      a grey picture without a face
//   "notimage.png"    a text file named like a picture
//   "intra25.mp4"     10 s, 25 fps, 640 x 480, every frame a key frame: lin-manuel-miranda.png (index at the front)
//   "truncated.mp4"   the first 70 % of intra25.mp4's bytes: frames stop near 7 s of a stated 10 s
//   "corrupted.mp4"   intra25.mp4 with its bytes from 40 % to 75 % (about 4 s to 7.5 s) overwritten by noise
//   "audio_longer.mp4" 4 s of 25 fps 320 x 240 test pattern with a 7 s audio track (the input outlasts the video)
//   "audio_longer.mkv" the same streams in Matroska (whose video stream states no duration of its own)
//   "audio_longer_cut.mp4", "audio_longer_indexed_cut.mkv" the first 60 % of the bytes of a copy with its index
//                     in front (Matroska: its cues), so that either half can seek: the pictures stop near 2.8 s
//   "audio_longer_untagged.mkv", "audio_longer_untagged_cut.mkv" audio_longer.mkv, whole and cut, whose tracks
//                     state no "DURATION" tag (renamed "DURATIOX")
//   "audio_longer_eng.mkv", "audio_longer_eng_cut.mkv" the same whose video tag is named "DURATION-eng"
//   "audio_longer_stale_cut.mkv" audio_longer_indexed_cut.mkv whose video "DURATION" tag says 1 s, before the cut
//   "audio_longer_no_cues.mkv" audio_longer.mkv cut right before its Cues (its index), as an unfinished download:
//                     every frame is there, the first one a few milliseconds after 0
//   "timeline_<start>_<sound>.<mp4|mkv>" 8 s of 10 fps 320 x 240 test pattern with 8 s ("same") or 11 s
//                     ("longer") of sound, index in front, whose timestamps start at 0 ("zero"), where an MPEG-TS
//                     copy of it starts, about 1.4 s ("copyts"), or at 600 s ("offset600"); "..._cut.<ext>": the
//                     first 60 % of its bytes (the pictures stop near 5 s)
//   "timeline_audio_cut.mp4" timeline_zero_longer.mp4 cut halfway between its last picture's bytes and its end:
//                     every picture is there, the sound stops near 9.5 s
//   "timeline_stated_longer.mkv" timeline_zero_same.mkv whose header states a length of 12 s
//   "lin_timeline.ts" 8 s, 10 fps, 640 x 360: lin-manuel-miranda.png 300 high over a moving test pattern, with
//                     8 s of sound; its timestamps start about 1.4 s in
//   "lin_timeline_<start>.<mp4|mkv|mkvmerge.mkv>" lin_timeline.ts copied by FFmpeg into MP4 or Matroska (index in
//                     front), or that Matroska copy remuxed by mkvmerge (which states the file's length, not its
//                     end), with timestamps that start at 0 ("zero"), where the transport stream's start ("copyts"),
//                     at 30 s ("offset30") or at 600 s ("offset600"); "lin_timeline_<start>_cut.<ext>": the first
//                     60 % of its bytes. More Matroska copies: "video.mkv" FFmpeg's without sound (its pictures
//                     on whole tenths of the timeline); as users make them: "nostat.mkvmerge.mkv" mkvmerge's
//                     without statistics tags; "remux.mkv" FFmpeg's remux of mkvmerge's that keeps its timestamps;
//                     "gst_mp4.mkv", "gst_mkv.mkv" GStreamer's matroskamux from FFmpeg's MP4 or Matroska copy that
//                     starts at 0, its clusters moved to the start ("copyts": 1.4 s)
//   "pictures_late.mkv" 4 s of sound from 0 s, and 1 s of lin-manuel-miranda.png at 10 fps from 4 s
//   "motion.mp4"      6 s, 25 fps, 320 x 240 moving test pattern, H.264 with B-frames (pictures come out of the
//                     decoder in another order than they go in)
//   "pattern_intra.mp4" 10 s, 25 fps, 320 x 240 moving test pattern, every frame a key frame (index at the front);
//                     "pattern_intra.mkv" the same in Matroska with its Cues in front; "pattern_intra_cut.<mp4|mkv>"
//                     the first 60 % of its bytes: the index names key frames up to 10 s, the pictures stop near 6 s
//   "long_one_key.mp4" 1440 s, 10 fps, 1280 x 720 H.264 with a single key frame: a seek to the middle decodes
//                     7200 frames
std::string mediaPath(const std::string& name);

// Result of a child process.
struct ProcessResult {
  int exit_code = -1;     // exit status, or 128 + signal
  bool timed_out = false; // killed after the time limit
  std::string out;        // standard output
  std::string err;        // standard error
};

// Runs argv in `cwd` with extra environment entries ("NAME=value"), killing it after timeout_s seconds.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& cwd,
                         const std::vector<std::string>& env, double timeout_s);

// Background processes (spawnQuiet, stopProcess) and loopback ports come from the shared test support.

// Serves one file on 127.0.0.1 to the first client, a chunk every 20 ms like a live source. After `sendBytes`
// bytes (all of them by default) it either closes the connection or, with `holdOpen`, keeps it open and silent
// until stopped: a stream that stalls (0 bytes: a server that accepts and never answers).
class LoopbackStreamServer {
 public:
  explicit LoopbackStreamServer(const std::string& path, size_t sendBytes = SIZE_MAX, bool holdOpen = false);
  ~LoopbackStreamServer();
  LoopbackStreamServer(const LoopbackStreamServer&) = delete;
  LoopbackStreamServer& operator=(const LoopbackStreamServer&) = delete;
  int port() const { return port_; }
  std::string address() const;          // tcp://127.0.0.1:<port>
  size_t fileSize() const { return data_.size(); }
  bool sentAll() const { return sent_all_; }  // the bytes to send are sent (the stall has begun)

 private:
  void serve();

  std::string data_;
  size_t send_bytes_ = 0;
  bool hold_open_ = false;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> sent_all_{false};
  std::thread thread_;
};

// Bounds a test that may wait in the system's open() of a FIFO: from `afterSeconds` on, or at once after
// releaseNow(), a writer comes and goes on the FIFO every 0.1 s until the object is destroyed, so that every open
// held by it returns.
class FifoWatchdog {
 public:
  FifoWatchdog(std::string path, double afterSeconds);
  ~FifoWatchdog();
  FifoWatchdog(const FifoWatchdog&) = delete;
  FifoWatchdog& operator=(const FifoWatchdog&) = delete;
  void releaseNow() { release_now_ = true; }

 private:
  std::string path_;
  std::atomic<bool> release_now_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Captures standard output from construction until take() or the end of the scope (also when an assertion leaves
// the test early, so that the next capture can start).
class StdoutCapture {
 public:
  StdoutCapture() { testing::internal::CaptureStdout(); }
  ~StdoutCapture() { take(); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  // What was written; the capture ends at the first call.
  std::string take() {
    if (active_) text_ = testing::internal::GetCapturedStdout();
    active_ = false;
    return text_;
  }

 private:
  bool active_ = true;
  std::string text_;
};

// RGBA copy of the last presented frame.
struct Screen {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
  Color at(int64_t x, int64_t y) const;
  // Pixels of exactly this colour (alpha ignored) inside [x, x + w) x [y, y + h).
  int64_t count(int64_t x, int64_t y, int64_t w, int64_t h, Color c) const;
};
Screen grabScreen();

bool sameRgb(Color a, Color b);

// Creates a temporary working directory laid out like the repository's root and makes it current.
// withModel false leaves the model file out.
class WorkDir {
 public:
  explicit WorkDir(bool withModel = true);
  ~WorkDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string previous_;
};

// One started application per test: SetUp starts it in a fresh working directory, TearDown shuts it down.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Steps n frames.
  void frames(int n);
  // Steps frames for `seconds` of wall time; the number of frames and the longest one in seconds.
  struct Pace {
    int frames = 0;
    double longest = 0.0;
  };
  Pace framesFor(double seconds);
  // Steps frames until cond holds (checked before each frame) or max frames ran; returns cond().
  bool framesUntil(const std::function<bool()>& cond, int max);
  // Steps frames until cond holds (checked before each frame) or `seconds` of wall time passed; returns cond().
  bool framesWithin(const std::function<bool()>& cond, double seconds);
  // Clicks at a window point and steps until the click's handler has run and its effect is laid out (four frames).
  void clickAt(int64_t x, int64_t y);
  // Clicks the centre of a button.
  void clickButton(const Button& button);
  void clickMenu(MenuButton which);
  // Presses the seek bar's knob above the track (a press on the track is a click), steps until its drag has begun,
  // then moves the mouse so that the knob's left edge goes to window x `knobX` and steps three frames. The button
  // stays down.
  void dragKnobTo(int64_t knobX);
  // Moves the mouse where no widget is and steps until no widget shows a hover any more (three frames).
  void moveMouseAway();
  // Drops a file at a window point and steps two frames (the drop is read, then taken).
  void dropAt(const std::string& path, int64_t x, int64_t y);
  // Drops a video onto the drop zone and steps until its open has finished (it plays, or it failed).
  void dropVideo(const std::string& path);
  // Drops a video and pauses it with "Play/Pause" as soon as it has opened, as a user who wants to act on a short
  // clip before it ends does. A frame takes at most one picture, and the pause lands within the click's four
  // frames, so a clip of five pictures or more is still open and paused on return, however slow the frames are.
  void dropVideoPaused(const std::string& path);
  // Steps frames until the playback source being opened has opened or failed.
  bool openSettled(int max = 1200);
  // Steps frames until `n` more video frames were shown (playback goes at the video's own pace), or it stopped.
  bool videoFrames(int n, int max = 1200);
  // Opens the register dialog and drops an image onto its image view.
  void registerImage(const std::string& path);
  // Steps frames until the message line shows or queues `text`.
  bool messageSeen(const std::string& text, int max = 200);
  // Steps frames until the message line shows or queues a text that starts with `prefix`; that text, or "".
  std::string messageStarting(const std::string& prefix, int max = 200);
  // Types text into the focused text area, one character per frame.
  void typeText(const std::string& text);
  // Children of a window of one kind, in order.
  std::vector<std::shared_ptr<Button>> buttonsOf(const Window& window);

  std::unique_ptr<WorkDir> dir;
  std::string startOutput;  // standard output of appStart
};

// Waits without stepping frames until cond holds, checking every 10 ms for at most `seconds`; returns cond().
bool waitUntil(const std::function<bool()>& cond, double seconds);

// Whether a thread of this process waits for network data inside FFmpeg: blocked in its poll of one socket with a
// 100 ms timeout, which it calls only once a read found nothing to read.
bool threadWaitsForNetworkData();

// Starts the app again under another monitor size (the current one is shut down first).
void restartApp(int monitorWidth, int monitorHeight);
