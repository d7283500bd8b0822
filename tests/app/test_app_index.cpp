// Index generation through the UI: refusals, a run and its marks, per-person and all hotspots, workers that
// fail, a new source and closing the window during a run, how quickly a run is cancelled, and a file whose open
// takes long.
#include "app_harness.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>


namespace fs = std::filesystem;

namespace {

constexpr Color PURPLE_MARK{200, 122, 255, 255};
constexpr Color ORANGE_MARK{255, 161, 0, 255};

bool toastStartsWith(const std::string& prefix) {
  const Toast& t = *app.messageLine;
  if (t.text.rfind(prefix, 0) == 0) return true;
  for (const std::string& p : t.pending) {
    if (p.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// The message line's showing or queued text that starts with prefix; "" when none does.
std::string toastWith(const std::string& prefix) {
  const Toast& t = *app.messageLine;
  if (t.text.rfind(prefix, 0) == 0) return t.text;
  for (const std::string& p : t.pending) {
    if (p.rfind(prefix, 0) == 0) return p;
  }
  return "";
}

// Reads `count` on a thread of its own as soon as it sees `flag` set, looking for a minute at most. Seen late, the
// count is higher, so what is counted after it can only be less.
struct CountAtFlag {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> seen{-1};  // the count when the flag was seen set; -1 while it was not
  std::thread thread;
  CountAtFlag(std::shared_ptr<const std::atomic<bool>> flag, std::shared_ptr<const std::atomic<int64_t>> count)
      : thread([this, flag, count] {
          const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
          while (!stop && std::chrono::steady_clock::now() < end) {
            if (flag->load()) {
              seen = count->load();
              return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
          }
        }) {}
  CountAtFlag(const CountAtFlag&) = delete;
  CountAtFlag& operator=(const CountAtFlag&) = delete;
  ~CountAtFlag() { result(); }
  // Ends the look: the count read, or -1 when the flag was not seen set.
  int64_t result() {
    stop = true;
    if (thread.joinable()) thread.join();
    return seen;
  }
};

bool workersStopped() { return !app.indexThreads[0].joinable() && !app.indexThreads[1].joinable(); }

// A copy of a file whose opens wait in the kernel (a write lease) until release(), or until the kernel's
// lease-break-time (45 s unless set otherwise) has passed since the first began to wait. No cancel reaches such an
// open, as none reaches FFmpeg reading a slow header. The lease's signal is ignored meanwhile.
struct HeldOpen {
  std::string path;
  int fd = -1;
  struct sigaction previous {};
  HeldOpen(const std::string& source, const std::string& copy) : path(copy) {
    fs::copy_file(source, copy, fs::copy_options::overwrite_existing);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGIO, &ignore, &previous);
    fd = open(copy.c_str(), O_RDONLY);
    if (fd >= 0 && fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
      std::fprintf(stderr, "no lease on %s: %s\n", copy.c_str(), std::strerror(errno));
      close(fd);
      fd = -1;
    }
  }
  ~HeldOpen() {
    release();
    sigaction(SIGIO, &previous, nullptr);
  }
  HeldOpen(const HeldOpen&) = delete;
  HeldOpen& operator=(const HeldOpen&) = delete;
  bool held() const { return fd >= 0; }
  // True while an open of the copy waits for the lease.
  bool openWaiting() const { return fd >= 0 && fcntl(fd, F_GETLEASE) == F_RDLCK; }
  // Waits up to `seconds` for an open of the copy to wait; true when one does.
  bool waitForOpen(double seconds) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!openWaiting() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return openWaiting();
  }
  void release() {
    if (fd < 0) return;
    fcntl(fd, F_SETLEASE, F_UNLCK);
    close(fd);
    fd = -1;
  }
};

// Messages waiting in the running index's channel; 0 when no run is going.
size_t queued() {
  if (!app.indexRun) return 0;
  std::lock_guard<std::mutex> guard(app.indexRun->channel.lock);
  return app.indexRun->channel.queue.size();
}

// The ways a run is cancelled, opening `otherClip` for the new video; the window's close last: nothing runs after it.
struct CancelWay {
  const char* name;
  std::function<void()> cancel;
};
std::vector<CancelWay> cancelWays(const std::string& otherClip) {
  return {
      {"cancelIndexGeneration", [] { cancelIndexGeneration(); }},
      {"new video dropped", [otherClip] { openPlayback(otherClip, source_file); }},
      {"window closed", [] { appShutdown(); }},
  };
}

}  // namespace

class IndexTest : public AppTest {
 protected:
  // "Generate Index", then "Yes".
  void generateIndex() {
    clickMenu(menu_generateIndex);
    ASSERT_TRUE(app.confirmDialog->visible);
    clickButton(*app.yesButton);
    EXPECT_FALSE(app.confirmDialog->visible);
  }
  void registerLin() {
    registerImage(sharedPath("faces/lin-manuel-miranda.png"));
    app.registerDialog->visible = false;
    ASSERT_EQ(app.faceDb.count, 1);
  }
  // Opens `clip` as a new source and indexes it; true once the run has ended and its verdict is on the message line.
  bool indexClip(const std::string& clip) {
    if (app.videoActive) clickMenu(menu_uploadNewVideo);
    dropVideo(clip);
    if (!app.videoActive) return false;
    app.messageLine->text.clear();
    app.messageLine->pending.clear();
    generateIndex();
    if (!framesWithin([] { return !app.indexing; }, 300.0)) return false;
    EXPECT_TRUE(workersStopped());
    return framesWithin([] { return toastStartsWith(MSG_INDEX_FAILED) || toastStartsWith(MSG_INDEX_DONE); }, 60.0);
  }
};

TEST_F(IndexTest, RefusalsAndTheNoButton) {
  generateIndex();
  EXPECT_TRUE(messageSeen(MSG_NO_PLAYBACK, 3));
  EXPECT_FALSE(app.indexing);

  dropVideo(mediaPath("long60.mp4"));
  ASSERT_TRUE(app.videoActive);
  generateIndex();
  EXPECT_TRUE(messageSeen(MSG_DATABASE_EMPTY, 3));
  EXPECT_FALSE(app.indexing);

  // "No" only hides the dialog.
  clickMenu(menu_generateIndex);
  ASSERT_TRUE(app.confirmDialog->visible);
  clickButton(*app.noButton);
  EXPECT_FALSE(app.confirmDialog->visible);
  EXPECT_FALSE(app.indexing);

  registerLin();
  generateIndex();
  EXPECT_TRUE(messageSeen(MSG_INDEX_STARTED, 3));
  ASSERT_TRUE(app.indexing);
  EXPECT_TRUE(app.paused);
  generateIndex();
  EXPECT_TRUE(messageSeen(MSG_INDEX_RUNNING, 3));
  // No playback source wins even while a run goes on.
  clickMenu(menu_uploadNewVideo);
  ASSERT_FALSE(app.videoActive);
  generateIndex();
  EXPECT_TRUE(messageSeen(MSG_NO_PLAYBACK, 3));
  // Nobody takes messages now: the workers wait on the bounded channel.
  frames(10);
  EXPECT_LE(queued(), INDEX_CHANNEL_LIMIT);
}

TEST_F(IndexTest, SourcesThatCannotBeScannedAreRefusedWithTheirReason) {
  registerLin();
  // Held open after its last byte: the stream does not end under the refusal.
  LoopbackStreamServer server(mediaPath("lin_still.ts"), SIZE_MAX, true);
  struct Row {
    const char* name;
    std::function<void()> open;  // opens the source; it then plays
    const char* text;
  };
  const Row rows[] = {
      {"no video", nullptr, MSG_NO_PLAYBACK},
      {"Matroska written through a pipe", [&] { dropVideo(mediaPath("lin_still_piped.mkv")); }, MSG_UNKNOWN_LENGTH},
      {"stream",
       [&] {
         openPlayback(server.address(), source_stream);
         openSettled();
       },
       MSG_STREAM_NOT_INDEXABLE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (app.videoActive) clickMenu(menu_uploadNewVideo);
    if (row.open) {
      row.open();
      ASSERT_TRUE(app.videoActive);
    }
    app.messageLine->text.clear();
    app.messageLine->pending.clear();
    generateIndex();
    EXPECT_TRUE(messageSeen(row.text, 3));
    EXPECT_FALSE(app.indexing);
  }
}

TEST_F(IndexTest, RunMarksEveryAppearanceThenReportsTime) {
  registerLin();
  dropVideo(mediaPath("halves.mp4"));  // lin for 5 s, then obama for 5 s
  ASSERT_TRUE(app.videoActive);
  clickMenu(menu_playPause);  // no more marks from playback
  ASSERT_TRUE(app.paused);
  size_t before = app.hotspotBar->markers.size();
  generateIndex();
  ASSERT_TRUE(app.indexing || toastStartsWith(MSG_INDEX_STARTED));
  ASSERT_TRUE(framesWithin([] { return !app.indexing; }, 300.0));
  EXPECT_TRUE(workersStopped());
  EXPECT_TRUE(app.paused);
  EXPECT_TRUE(framesUntil([] { return toastStartsWith(MSG_INDEX_DONE); }, 400));
  EXPECT_FALSE(toastStartsWith(MSG_INDEX_FAILED));
  // Samples at 1.1, 2.2, 3.3 and 4.4 s show lin: four marks between 10 % and 45 % of the bar; none in obama's half.
  const HotspotBar& bar = *app.hotspotBar;
  int64_t lin_half = 0;
  int64_t obama_half = 0;
  for (size_t i = before; i < bar.markers.size(); ++i) {
    const HotspotMarker& m = bar.markers[i];
    EXPECT_EQ(m.person_index, 0);
    double f = static_cast<double>(m.x + MARKER_WIDTH / 2) / static_cast<double>(bar.width);
    if (f > 0.09 && f < 0.46) ++lin_half;
    if (f > 0.5) ++obama_half;
  }
  EXPECT_EQ(lin_half, 4);
  EXPECT_EQ(obama_half, 0);
  EXPECT_EQ(queued(), 0u);
}

TEST_F(IndexTest, FramesWiderThanTheWindowAreReadAtTheirOwnSize) {
  registerLin();
  dropVideo(mediaPath("wide.mp4"));
  ASSERT_TRUE(app.videoActive);
  EXPECT_EQ(app.playbackReader.width, 1920) << "playback is limited to the window";
  clickMenu(menu_playPause);
  size_t before = app.hotspotBar->markers.size();
  generateIndex();
  ASSERT_TRUE(framesWithin([] { return !app.indexing; }, 300.0));
  EXPECT_TRUE(framesUntil([] { return toastStartsWith(MSG_INDEX_DONE); }, 400));
  // Worker 0 samples at 1.1 and 2.2 s (2400 pixels wide frames), worker 1 nothing before its end at 3 s.
  const HotspotBar& bar = *app.hotspotBar;
  ASSERT_EQ(bar.markers.size() - before, 2u);
  for (size_t i = before; i < bar.markers.size(); ++i) {
    const HotspotMarker& m = bar.markers[i];
    EXPECT_EQ(m.person_index, 0);
    double f = static_cast<double>(m.x + MARKER_WIDTH / 2) / static_cast<double>(bar.width);
    EXPECT_GT(f, 0.2);
    EXPECT_LT(f, 0.46);
  }
}

TEST_F(IndexTest, PersonHotspotsShowOnlyThatPerson) {
  registerLin();
  registerImage(sharedPath("faces/obama.jpg"));
  app.registerDialog->visible = false;
  ASSERT_EQ(app.faceDb.count, 2);
  clickMenu(menu_showDatabase);
  std::vector<std::shared_ptr<Button>> buttons = buttonsOf(*app.databasePanel);
  ASSERT_EQ(buttons.size(), 5u);
  std::shared_ptr<Button> all = buttons[0];
  std::shared_ptr<Button> lin_marks = buttons[2];
  std::shared_ptr<Button> obama_marks = buttons[4];
  ASSERT_EQ(obama_marks->text, "Enable Hotspots ");
  ASSERT_EQ(obama_marks->id, 1);
  clickButton(*obama_marks);  // no video yet: nothing to repaint

  dropVideo(mediaPath("halves.mp4"));
  ASSERT_TRUE(app.videoActive);
  generateIndex();
  ASSERT_TRUE(framesWithin([] { return !app.indexing; }, 300.0));
  const HotspotBar& bar = *app.hotspotBar;
  // One mark of each person away from the knob (which stands near the start).
  const HotspotMarker* lin = nullptr;
  const HotspotMarker* obama = nullptr;
  for (const HotspotMarker& m : bar.markers) {
    if (m.person_index == 0 && m.x > bar.width / 5 && m.x < bar.width * 2 / 5) lin = &m;
    if (m.person_index == 1 && m.x > bar.width * 3 / 5) obama = &m;
  }
  ASSERT_NE(lin, nullptr);
  ASSERT_NE(obama, nullptr);
  EXPECT_TRUE(sameRgb(obama->color, ORANGE_MARK));
  auto colourAt = [&](const HotspotMarker& m) {
    Screen s = grabScreen();
    // Above the seek bar's track, which is drawn over the middle of the marks.
    return s.at(bar.x + m.x + MARKER_WIDTH / 2, bar.y + m.y + 4);
  };
  moveMouseAway();
  EXPECT_TRUE(sameRgb(colourAt(*lin), PURPLE_MARK));
  EXPECT_TRUE(sameRgb(colourAt(*obama), ORANGE_MARK));

  clickButton(*obama_marks);
  moveMouseAway();
  EXPECT_TRUE(sameRgb(colourAt(*lin), BLACK)) << "lin's marks are hidden";
  EXPECT_TRUE(sameRgb(colourAt(*obama), ORANGE_MARK));
  EXPECT_EQ(bar.markers.size() > 0, true) << "marks are repainted, not removed";

  clickButton(*lin_marks);
  moveMouseAway();
  EXPECT_TRUE(sameRgb(colourAt(*lin), PURPLE_MARK));
  EXPECT_TRUE(sameRgb(colourAt(*obama), BLACK));

  clickButton(*all);
  moveMouseAway();
  EXPECT_TRUE(sameRgb(colourAt(*lin), PURPLE_MARK));
  EXPECT_TRUE(sameRgb(colourAt(*obama), ORANGE_MARK));
}

TEST_F(IndexTest, WorkerThatCannotOpenTheFileReportsFailure) {
  registerLin();
  std::string path = dir->path() + "/gone.mp4";
  fs::copy_file(mediaPath("halves.mp4"), path);
  dropVideo(path);
  ASSERT_TRUE(app.videoActive);
  fs::remove(path);  // playback keeps its open file; the workers find nothing
  generateIndex();
  ASSERT_TRUE(framesWithin([] { return !app.indexing; }, 300.0));
  EXPECT_TRUE(workersStopped());
  EXPECT_TRUE(framesUntil([] { return toastStartsWith(std::string(MSG_INDEX_FAILED) + "could not open"); }, 400));
  EXPECT_FALSE(toastStartsWith(MSG_INDEX_DONE));
}

TEST_F(IndexTest, DamagedFileEndsTheRunWithItsFailure) {
  registerLin();
  for (const char* clip : {"truncated.mp4", "corrupted.mp4"}) {
    SCOPED_TRACE(clip);
    ASSERT_TRUE(indexClip(mediaPath(clip)));
    EXPECT_GT(toastWith(MSG_INDEX_FAILED).size(), std::string(MSG_INDEX_FAILED).size()) << "the reason follows";
    EXPECT_FALSE(toastStartsWith(MSG_INDEX_DONE));
    EXPECT_EQ(queued(), 0u);
  }
}

// 4 s of pictures with 7 s of sound: an intact file passes whatever its video track states about its own end (a
// Matroska video stream states no duration of its own, at most a tag), a copy cut at 60 % fails, even when a stale
// tag says the pictures end before the cut. A Matroska copy cut right before its index has every frame and passes:
// the first worker's seek to 0, ahead of the first frame, goes to that frame.
TEST_F(IndexTest, AudioLongerThanThePicturesPassesUnlessTheFileIsCut) {
  registerLin();
  struct Row {
    const char* clip;
    bool fails;
  };
  const Row rows[] = {
      {"audio_longer.mp4", false},
      {"audio_longer.mkv", false},
      {"audio_longer_untagged.mkv", false},
      {"audio_longer_eng.mkv", false},
      {"audio_longer_cut.mp4", true},
      {"audio_longer_indexed_cut.mkv", true},
      {"audio_longer_untagged_cut.mkv", true},
      {"audio_longer_eng_cut.mkv", true},
      {"audio_longer_stale_cut.mkv", true},
      {"audio_longer_no_cues.mkv", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.clip);
    ASSERT_TRUE(indexClip(mediaPath(row.clip)));
    EXPECT_EQ(toastStartsWith(MSG_INDEX_FAILED), row.fails) << toastWith(MSG_INDEX_FAILED);
    EXPECT_EQ(toastStartsWith(MSG_INDEX_DONE), !row.fails);
    // Both halves can seek in a cut copy: the verdict on where its input ended is what fails it.
    if (row.fails) {
      EXPECT_NE(toastWith(MSG_INDEX_FAILED).find(": the video stops at "), std::string::npos);
    }
    EXPECT_EQ(queued(), 0u);
  }
}

// The verdict does not depend on where a file's timestamps start: MP4 and Matroska files starting at 0, where an
// MPEG-TS copy starts (about 1.4 s) or at 600 s, with sound as long as the pictures or longer, pass whole and fail
// cut at 60 % (their pictures stop early). A file whose pictures are all there but whose data stop before its
// stated length fails too, and its reason says that it is the file's data that stop.
TEST_F(IndexTest, VerdictHoldsWhereverTheTimestampsStart) {
  registerLin();
  const char* const generated = nullptr;
  const char* const picturesStop = "the video stops at ";
  const char* const dataStop = "the file's data stop at ";
  struct Row {
    const char* clip;
    const char* reason;      // the failure's reason starts so; nullptr: the index is generated
    const char* ending = "";  // and ends so
  };
  const Row rows[] = {
      {"timeline_zero_same.mp4", generated},
      {"timeline_zero_same_cut.mp4", picturesStop},
      {"timeline_zero_longer.mp4", generated},
      {"timeline_zero_longer_cut.mp4", picturesStop},
      {"timeline_copyts_same.mp4", generated},
      {"timeline_copyts_same_cut.mp4", picturesStop},
      {"timeline_copyts_longer.mp4", generated},
      {"timeline_copyts_longer_cut.mp4", picturesStop},
      {"timeline_offset600_same.mp4", generated},
      {"timeline_offset600_same_cut.mp4", picturesStop},
      {"timeline_offset600_longer.mp4", generated},
      {"timeline_offset600_longer_cut.mp4", picturesStop},
      {"timeline_zero_same.mkv", generated},
      {"timeline_zero_same_cut.mkv", picturesStop},
      {"timeline_zero_longer.mkv", generated},
      {"timeline_zero_longer_cut.mkv", picturesStop},
      {"timeline_copyts_same.mkv", generated},
      {"timeline_copyts_same_cut.mkv", picturesStop},
      {"timeline_copyts_longer.mkv", generated},
      {"timeline_copyts_longer_cut.mkv", picturesStop},
      {"timeline_offset600_same.mkv", generated},
      {"timeline_offset600_same_cut.mkv", picturesStop},
      {"timeline_offset600_longer.mkv", generated},
      {"timeline_offset600_longer_cut.mkv", picturesStop},
      {"timeline_audio_cut.mp4", dataStop, ", before its stated length of 11.03 s"},
      {"timeline_stated_longer.mkv", dataStop, ", before its stated length of 12.05 s"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.clip);
    ASSERT_TRUE(indexClip(mediaPath(row.clip)));
    const std::string failure = toastWith("Index Generation failed: ");
    if (row.reason == generated) {
      EXPECT_TRUE(toastStartsWith("Index Generated in")) << failure;
      EXPECT_EQ(failure, "");
    } else {
      EXPECT_FALSE(toastStartsWith("Index Generated in"));
      const std::string expected = std::string("Index Generation failed: ") + row.reason;
      EXPECT_EQ(failure.substr(0, expected.size()), expected) << failure;
      const std::string ending = row.ending;
      EXPECT_EQ(failure.substr(failure.size() - std::min(ending.size(), failure.size())), ending) << failure;
    }
    EXPECT_EQ(queued(), 0u);
  }
}

// A file's timeline runs from its first timestamp to its end, wherever its timestamps start and whether its
// Matroska header states its end (FFmpeg) or its length (mkvmerge, GStreamer): MP4, FFmpeg's, mkvmerge's (with and
// without statistics tags), FFmpeg's remux of mkvmerge's and GStreamer's Matroska copies of one clip starting at 0,
// about 1.4 s, 30 s and 600 s. Whole copies have the timeline of their copy that starts at 0 (within a frame), are
// generated, both halves decode pictures, and the registered face's marks fall as many and where they do for the
// copy that starts at 0; a click in the middle of the bar shows the middle of the video. Copies cut at 60 % fail:
// their pictures stop early.
TEST_F(IndexTest, TimelineStartsAtTheFirstTimestampWhateverTheMuxer) {
  registerLin();
  struct Spread {
    int64_t first = -1;
    int64_t last = -1;
    int count = 0;
    double duration = 0.0;
  };
  struct Copies {
    const char* ext;
    std::vector<const char*> starts;  // the copy that starts at 0 first
  };
  const Copies copies[] = {
      {"mp4", {"zero", "copyts", "offset600"}},
      {"mkv", {"zero", "copyts", "offset600"}},
      {"video.mkv", {"zero", "offset600"}},
      {"mkvmerge.mkv", {"zero", "copyts", "offset600"}},
      {"nostat.mkvmerge.mkv", {"zero", "copyts", "offset600"}},
      {"remux.mkv", {"zero", "offset30", "offset600"}},
      {"gst_mp4.mkv", {"zero", "copyts", "offset600"}},
      {"gst_mkv.mkv", {"zero", "copyts", "offset600"}},
  };
  std::map<std::string, Spread> zeroStart;  // by container: the marks of the copy that starts at 0
  for (const Copies& copy : copies) {
    const char* ext = copy.ext;
    for (const char* start : copy.starts) {
      for (const bool cut : {false, true}) {
        const std::string clip = std::string("lin_timeline_") + start + (cut ? "_cut." : ".") + ext;
        SCOPED_TRACE(clip);
        if (app.videoActive) clickMenu(menu_uploadNewVideo);
        dropVideo(mediaPath(clip));
        ASSERT_TRUE(app.videoActive);
        clickMenu(menu_playPause);
        ASSERT_TRUE(app.paused);
        const double duration = getDuration(app.playbackReader);
        EXPECT_NEAR(duration, 8.0, 0.1) << "the timeline is the clip's 8 s";
        if (std::string(start) != "zero") {
          EXPECT_NEAR(duration, zeroStart[ext].duration, 0.1) << "as in the copy that starts at 0, within a frame";
        }
        const size_t before = app.hotspotBar->markers.size();
        app.messageLine->text.clear();
        app.messageLine->pending.clear();
        generateIndex();
        ASSERT_TRUE(framesWithin([] { return !app.indexing; }, 300.0));
        ASSERT_TRUE(framesWithin([] { return toastStartsWith(MSG_INDEX_FAILED) || toastStartsWith(MSG_INDEX_DONE); },
                                 60.0));
        const std::string failure = toastWith(MSG_INDEX_FAILED);
        EXPECT_GT(app.indexPictures[0], 0) << "the first half decoded no picture";
        EXPECT_GT(app.indexPictures[1], 0) << "the second half decoded no picture";
        if (cut) {
          EXPECT_EQ(failure.rfind(std::string(MSG_INDEX_FAILED) + "the video stops at ", 0), 0u) << failure;
          EXPECT_FALSE(toastStartsWith(MSG_INDEX_DONE));
          continue;
        }
        EXPECT_TRUE(toastStartsWith(MSG_INDEX_DONE)) << failure;
        Spread spread;
        for (size_t i = before; i < app.hotspotBar->markers.size(); ++i) {
          const HotspotMarker& m = app.hotspotBar->markers[i];
          if (m.person_index != 0) continue;
          spread.first = spread.first < 0 ? m.x : std::min(spread.first, m.x);
          spread.last = std::max(spread.last, m.x);
          spread.count += 1;
        }
        spread.duration = duration;
        const int64_t width = app.hotspotBar->width;
        ASSERT_GE(spread.first, 0) << "no mark of the registered face";
        EXPECT_LT(spread.first, width / 4);
        EXPECT_GT(spread.last, width / 2);
        if (std::string(start) == "zero") {
          zeroStart[ext] = spread;
        } else {
          EXPECT_NEAR(spread.first, zeroStart[ext].first, 3) << "as in the copy that starts at 0";
          EXPECT_NEAR(spread.last, zeroStart[ext].last, 3) << "as in the copy that starts at 0";
          EXPECT_EQ(spread.count, zeroStart[ext].count) << "as many marks as the copy that starts at 0";
        }
        // The middle of the bar is the middle of the video.
        const Slider& seek = *app.seekBar;
        clickAt(seek.x + knobTravel(seek) / 2, seek.y + 4);
        ASSERT_TRUE(framesWithin([] { return !playbackSeekPending(app.playbackReader); }, 60.0));
        EXPECT_NEAR(getCurrentTime(app.playbackReader), duration / 2, 0.5);
      }
    }
  }
}

// A run whose halves decode no picture fails, even though neither worker failed: the pictures of a file whose sound
// starts at 0 come in its last second, past the indexed part, which ends 2 s before the end.
TEST_F(IndexTest, RunThatDecodedNoPictureIsNotGenerated) {
  registerLin();
  ASSERT_TRUE(indexClip(mediaPath("pictures_late.mkv")));
  EXPECT_EQ(app.indexPictures[0] + app.indexPictures[1], 0);
  EXPECT_EQ(toastWith(MSG_INDEX_FAILED), std::string(MSG_INDEX_FAILED) + "no picture was found between 0.00 s and 3.02 s");
  EXPECT_FALSE(toastStartsWith(MSG_INDEX_DONE));
}

// Both halves fail: the first half's reason is told, also when the second half's end message comes first.
TEST_F(IndexTest, FirstHalfsReasonIsToldWhicheverWorkerEndsFirst) {
  dropVideo(mediaPath("lin_still.mp4"));
  ASSERT_TRUE(app.videoActive);
  clickMenu(menu_playPause);
  ASSERT_TRUE(app.paused);
  struct Row {
    const char* name;
    std::array<int64_t, 2> order;  // the workers in the order their end messages come
  };
  const Row rows[] = {{"second half first", {1, 0}}, {"first half first", {0, 1}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    app.messageLine->text.clear();
    app.messageLine->pending.clear();
    // A run whose workers are the test: their end messages are put in the channel by hand.
    app.indexRun = std::make_shared<IndexRun>();
    openChannel(app.indexRun->channel, INDEX_CHANNEL_LIMIT);
    app.indexFailures = {};
    app.indexPictures = {};
    app.indexing = true;
    app.workerRunning = {1, 1};
    for (const int64_t worker : row.order) {
      IndexMessage end;
      end.worker_index = worker;
      end.pictures = 5;
      end.error_text = worker == 0 ? "the first half's reason" : "the second half's reason";
      ASSERT_TRUE(sendMessage(app.indexRun->channel, std::move(end)));
    }
    ASSERT_TRUE(framesWithin([] { return !app.indexing; }, 60.0));
    EXPECT_EQ(toastWith(MSG_INDEX_FAILED), std::string(MSG_INDEX_FAILED) + "the first half's reason");
  }
}

TEST_F(IndexTest, CancelDuringTheSeekWalkReturnsAtOnce) {
  // The second worker walks from the one key frame to the middle of the file, decoding 7200 frames of 1280 x 720.
  // Each way of cancelling ends the walk at once: its reader decodes no more than the picture it is in when the
  // cancel flag is set, however busy the machine is.
  constexpr int64_t WALK_PICTURES = 7200;
  const std::string longClip = mediaPath("long_one_key.mp4");
  const std::string otherClip = mediaPath("lin_still.mp4");
  registerLin();
  for (const CancelWay& row : cancelWays(otherClip)) {
    SCOPED_TRACE(row.name);
    if (app.videoActive) clickMenu(menu_uploadNewVideo);
    dropVideo(longClip);
    ASSERT_TRUE(app.videoActive);
    generateIndex();
    ASSERT_TRUE(app.indexing);
    std::weak_ptr<IndexRun> run = app.indexRun;
    const std::shared_ptr<const std::atomic<int64_t>> decoded = app.indexRun->decoded[1];
    // Its first picture is the one it looks at before it seeks; the walk's come after.
    ASSERT_TRUE(waitUntil([&] { return decoded->load() > 1; }, 60.0)) << "the second worker's walk did not begin";
    CountAtFlag atCancel(app.indexCancel, decoded);
    row.cancel();
    EXPECT_TRUE(workersStopped());
    EXPECT_FALSE(app.indexing);
    EXPECT_EQ(queued(), 0u);
    ASSERT_TRUE(waitUntil([&] { return run.expired(); }, 60.0)) << "the workers go on";
    const int64_t before = atCancel.result();
    ASSERT_GE(before, 0) << "the cancel flag was not set";
    EXPECT_LT(before, WALK_PICTURES) << "the walk had ended before the cancel";
    EXPECT_LE(decoded->load() - before, 1) << "the walk went on after the cancel";
    // A dropped video opens on the reader thread: let it finish before the next row drops its own.
    if (app.started) openSettled();
  }
}

TEST_F(IndexTest, NewSourceCancelsTheRun) {
  registerLin();
  dropVideo(mediaPath("long60.mp4"));
  generateIndex();
  ASSERT_TRUE(app.indexing);
  frames(3);
  clickMenu(menu_uploadNewVideo);
  ASSERT_FALSE(app.videoActive);
  dropVideo(mediaPath("lin_still.mp4"));
  ASSERT_TRUE(app.videoActive);
  EXPECT_FALSE(app.indexing);
  EXPECT_TRUE(workersStopped());
  EXPECT_EQ(queued(), 0u);
  EXPECT_TRUE(messageSeen(MSG_INDEX_CANCELLED, 3));
  EXPECT_EQ(app.playbackReader.height, app.videoPanel.height);
  // The new video plays and is marked only by its own playback.
  frames(10);
  for (const HotspotMarker& m : app.hotspotBar->markers) EXPECT_EQ(m.person_index, 0);
  EXPECT_FALSE(toastStartsWith(MSG_INDEX_DONE));
  // A new run can start on the new video.
  generateIndex();
  EXPECT_TRUE(messageSeen(MSG_INDEX_STARTED, 3));
}

TEST_F(IndexTest, ClosingTheWindowDuringARunStopsTheWorkers) {
  registerLin();
  dropVideo(mediaPath("long60.mp4"));
  generateIndex();
  ASSERT_TRUE(app.indexing);
  frames(2);
  rlInjectCloseRequest();
  for (int i = 0; i < 5 && !WindowShouldClose(); ++i) appFrame();
  ASSERT_TRUE(WindowShouldClose());
  appShutdown();
  EXPECT_TRUE(workersStopped());
  EXPECT_FALSE(app.indexing);
  EXPECT_EQ(queued(), 0u);
}

// The workers open a local file whose open the test holds for longer than a stream may take to answer (no cancel
// reaches into such an open). The window goes on with its frames all along, and once let go the run ends as usual:
// a local file has no time limit.
TEST_F(IndexTest, FramesGoOnWhileTheWorkersOpenASlowFile) {
  registerLin();
  dropVideo(mediaPath("lin_still.mp4"));
  ASSERT_TRUE(app.videoActive);
  HeldOpen slow(mediaPath("lin_still.mp4"), dir->path() + "/held.mp4");
  ASSERT_TRUE(slow.held());
  app.indexVideoPath = slow.path;  // the workers open the held copy
  clickMenu(menu_playPause);
  ASSERT_TRUE(app.paused);
  size_t before = app.hotspotBar->markers.size();
  clickMenu(menu_generateIndex);
  ASSERT_TRUE(app.confirmDialog->visible);
  const Button& yes = *app.yesButton;
  rlInjectMouseMove(static_cast<float>(yes.x + yes.width / 2), static_cast<float>(yes.y + yes.height / 2));
  rlInjectMouseButton(MOUSE_BUTTON_LEFT, true);
  rlInjectMouseButton(MOUSE_BUTTON_LEFT, false);
  ASSERT_TRUE(framesWithin([] { return app.indexing; }, 60.0));
  ASSERT_TRUE(slow.waitForOpen(60.0)) << "no worker came to the open";
  // Frames for 11 s, past the 10 s a stream's open may take, while the workers stay inside the open.
  const auto heldSince = std::chrono::steady_clock::now();
  int64_t framesHeld = 0;
  framesWithin(
      [&] {
        ++framesHeld;
        return std::chrono::steady_clock::now() - heldSince > std::chrono::seconds(11) && framesHeld > 20;
      },
      30.0);
  ASSERT_TRUE(slow.openWaiting()) << "the lease ran out under the frames";
  EXPECT_GT(framesHeld, 20);
  EXPECT_TRUE(app.indexing);
  EXPECT_EQ(app.workerRunning[0], 1);
  EXPECT_EQ(app.workerRunning[1], 1);
  EXPECT_EQ(app.hotspotBar->markers.size(), before);
  slow.release();
  ASSERT_TRUE(framesWithin([] { return !app.indexing; }, 120.0));
  EXPECT_TRUE(workersStopped());
  EXPECT_TRUE(framesWithin([] { return toastStartsWith(MSG_INDEX_DONE); }, 60.0)) << app.messageLine->text;
  // The first half's sample at 1.1 s shows lin.
  EXPECT_EQ(app.hotspotBar->markers.size(), before + 1);
}

// A cancel, a new source and closing the window each return while the workers are inside an open the test holds
// (no cancel reaches into it); the workers are left to end by themselves once let go, and then let go of their run.
// In a child process that an alarm ends should one hang.
TEST_F(IndexTest, CancelDoesNotWaitForWorkersInsideASlowOpen) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string clip = mediaPath("lin_still.mp4");
  const std::string otherClip = mediaPath("lin_still.mkv");
  auto cancelEach = [&] {
    alarm(300);
    registerLin();
    int copy = 0;
    for (const CancelWay& row : cancelWays(otherClip)) {
      if (app.videoActive) clickMenu(menu_uploadNewVideo);
      dropVideo(clip);
      if (!app.videoActive) std::_Exit(2);
      HeldOpen slow(clip, dir->path() + "/held" + std::to_string(++copy) + ".mp4");
      if (!slow.held()) std::_Exit(3);
      // Started directly, without a frame in between.
      startIndexGeneration(slow.path);
      if (!app.indexing) std::_Exit(4);
      if (!slow.waitForOpen(60.0)) std::_Exit(5);  // no worker came to the open
      std::weak_ptr<IndexRun> run = app.indexRun;
      auto t0 = std::chrono::steady_clock::now();
      row.cancel();
      double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      std::fprintf(stderr, "%s: %.2f s\n", row.name, seconds);
      // Returned while a worker was still inside the open.
      if (!slow.openWaiting()) std::_Exit(6);
      if (!workersStopped() || app.indexing || app.indexRun) std::_Exit(7);
      if (run.expired()) std::_Exit(8);
      slow.release();
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!run.expired() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!run.expired()) std::_Exit(9);  // the workers did not end once let go
      if (app.started) openSettled();
    }
    std::_Exit(0);
  };
  EXPECT_EXIT(cancelEach(), testing::ExitedWithCode(0), "");
}

// Nothing is left of a video of 2 s or less once its last 2 s are left out: the run is refused before any worker
// starts, with that reason. A video a little longer is indexed.
TEST_F(IndexTest, VideoOfTwoSecondsOrLessHasNothingToIndex) {
  registerLin();
  // lin-manuel-miranda.png at 10 fps for `seconds`, made once per build.
  auto clip = [](const std::string& seconds, const std::string& ext) {
    const std::string folder = std::string(ORLO_BINARY_DIR) + "/tests/app/media";
    fs::create_directories(folder);
    const std::string path = folder + "/lin_" + seconds + "s." + ext;
    if (fs::exists(path)) return path;
    const std::string made = folder + "/tmp_" + std::to_string(getpid()) + "_lin_" + seconds + "s." + ext;
    ProcessResult r = runProcess({"ffmpeg", "-y", "-loglevel", "error", "-loop", "1", "-framerate", "10", "-t",
                                  seconds, "-i", sharedPath("faces/lin-manuel-miranda.png"), "-vf", "scale=640:-2",
                                  "-c:v", "mpeg4", "-q:v", "3", "-pix_fmt", "yuv420p", "-r", "10", made},
                                 "", {}, 60);
    std::error_code ec;
    if (r.exit_code != 0 || !fs::exists(made) || fs::file_size(made, ec) == 0) {
      ADD_FAILURE() << "ffmpeg could not make " << path << ": " << r.err;
      fs::remove(made, ec);
      return path;
    }
    fs::rename(made, path, ec);
    return path;
  };
  const std::string tooShort = std::string(MSG_INDEX_FAILED) + REASON_NOTHING_TO_INDEX;
  struct Row {
    std::string seconds;
    std::string ext;
    bool indexed;
  };
  const Row rows[] = {
      {"0.5", "mp4", false}, {"1", "mkv", false}, {"2", "mp4", false}, {"2", "mkv", false}, {"2.5", "mp4", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.seconds + " s " + row.ext);
    const std::string path = clip(row.seconds, row.ext);
    if (app.videoActive) clickMenu(menu_uploadNewVideo);
    // Paused at once: a clip of half a second may end before the clicks of "Generate Index" land.
    ASSERT_NO_FATAL_FAILURE(dropVideoPaused(path));
    app.messageLine->text.clear();
    app.messageLine->pending.clear();
    generateIndex();
    if (row.indexed) {
      EXPECT_TRUE(framesWithin([] { return !app.indexing; }, 120.0));
      EXPECT_TRUE(framesWithin([] { return toastStartsWith(MSG_INDEX_DONE); }, 60.0)) << toastWith(MSG_INDEX_FAILED);
      continue;
    }
    EXPECT_FALSE(app.indexing);
    EXPECT_FALSE(app.indexRun) << "no worker started";
    EXPECT_TRUE(workersStopped());
    EXPECT_FALSE(toastStartsWith(MSG_INDEX_STARTED));
    EXPECT_TRUE(framesWithin([] { return toastStartsWith(MSG_INDEX_FAILED) || toastStartsWith(MSG_INDEX_DONE); },
                             60.0));
    EXPECT_EQ(toastWith(MSG_INDEX_FAILED), tooShort) << toastWith(MSG_INDEX_DONE);
    EXPECT_FALSE(toastStartsWith(MSG_INDEX_DONE));
  }
}
