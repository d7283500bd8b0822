// Timings of the video reader: a seek-bar click on 1080p files and how fast a cancel ends an open or a seek walk.
//
//   orlo_bench_video [--dir DIR] [--long-seconds N]
//
// The clips are made with the ffmpeg command into DIR (default ./bench_video_clips, kept for the next run):
//   keyframe1_1080p.mp4  60 s 1920x1080 H.264 with a single key frame
//   gop250_1080p.mp4     60 s 1920x1080 H.264 with x264's default key frame interval (250 frames)
//   keyframe1_720p.mp4   N s (default 300) 1280x720 H.264 with a single key frame
// Each figure is printed next to the same measure with one decoder thread, as a ratio from the same run.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/thread_split.h"
#include "bench_common.h"
#include "platform/processors.h"
#include "support/process.h"
#include "video/videoIo.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Makes `path` (a test pattern of `size` for `seconds`) unless it is already there; false when ffmpeg failed.
bool makeClip(const std::string& path, const std::string& size, int seconds, const std::string& keyint,
              const std::string& preset) {
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=25", "-t",
                                   std::to_string(seconds), "-c:v", "libx264", "-preset", preset, "-pix_fmt",
                                   "yuv420p", "-threads", "4"};
  if (!keyint.empty()) {
    args.insert(args.end(), {"-x264-params", "keyint=" + keyint + ":min-keyint=" + keyint + ":scenecut=0"});
  }
  return makeVideoOnce(path, args);
}

// Where the clicks land, as fractions of the track around its middle: with key frames every 10 s a click on the
// exact middle would hit one.
const double CLICKS[] = {0.4, 0.45, 0.5, 0.55, 0.6};

struct ClickTimes {
  double median = -1.0;
  double worst = -1.0;
};

// The seek bar's click, as the frame loop makes it while playing: seconds of each click of CLICKS, each after one
// played frame and a return to the start.
ClickTimes clickSeconds(const std::string& path, int threads) {
  VideoOpenOptions options;
  options.decoder_threads = threads;
  VideoReader reader = openVideo(path, {1920, 860}, PIX_FMT_RGB24, source_file, options);
  if (!reader.opened) return {};
  std::vector<double> times;
  for (const double fraction : CLICKS) {
    if (readFrame(reader).status != read_frame) return {};
    const Clock::time_point start = Clock::now();
    const bool moved = seekApprox(reader, getDuration(reader) * fraction, false);
    times.push_back(secondsSince(start));
    if (!moved) return {};
    // Back to the start, so that each click walks the same way.
    seekApprox(reader, 0.0, true);
  }
  return {median(times), *std::max_element(times.begin(), times.end())};
}

// Seconds from setting the cancel flag until `work` (run on a worker thread with that flag) returns; the flag is
// set `after` seconds into the work. `finished` tells whether the work ended before the cancel.
double cancelSeconds(const std::function<void(const VideoOpenOptions&)>& work, double after, bool& finished) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  VideoOpenOptions options;
  options.cancel = flag;
  options.decoder_threads = threadSplit(usableProcessors()).index_decoder;
  std::atomic<bool> done{false};
  Clock::time_point returned;
  std::thread worker([&] {
    work(options);
    returned = Clock::now();
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::duration<double>(after));
  finished = done.load();
  const Clock::time_point cancelled = Clock::now();
  flag->store(true);
  worker.join();
  return finished ? 0.0 : std::chrono::duration<double>(returned - cancelled).count();
}

void printRow(const char* name, double value, double single, double target) {
  char ratio[32] = "-";
  if (value > 0.0 && single > 0.0) std::snprintf(ratio, sizeof(ratio), "%.2f", single / value);
  char singleText[32] = "-";
  if (single >= 0.0) std::snprintf(singleText, sizeof(singleText), "%.3f", single);
  if (target <= 0.0) {
    std::printf("%-44s %10.3f %12s %8s %8s %6s\n", name, value, singleText, ratio, "-", "-");
    return;
  }
  std::printf("%-44s %10.3f %12s %8s %8.2f %6s\n", name, value, singleText, ratio, target,
              value >= 0.0 && value < target ? "yes" : "NO");
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = "bench_video_clips";
  int longSeconds = 300;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--dir") dir = argv[i + 1];
    else if (key == "--long-seconds") longSeconds = std::max(10, std::atoi(argv[i + 1]));
  }
  std::filesystem::create_directories(dir);
  const std::string singleKey = dir + "/keyframe1_1080p.mp4";
  const std::string defaultGop = dir + "/gop250_1080p.mp4";
  const std::string longFile = dir + "/keyframe1_720p_" + std::to_string(longSeconds) + "s_ultrafast.mp4";
  const std::string never = "1000000";
  if (!makeClip(singleKey, "1920x1080", 60, never, "veryfast") || !makeClip(defaultGop, "1920x1080", 60, "", "veryfast") ||
      !makeClip(longFile, "1280x720", longSeconds, never, "ultrafast")) {
    std::fprintf(stderr, "ffmpeg could not make the clips\n");
    return 1;
  }

  // The decoder threads as the application splits the processors.
  const int processors = usableProcessors();
  const int threads = threadSplit(processors).playback_decoder;
  const int workerThreads = threadSplit(processors).index_decoder;
  std::printf("\nusable processors %d, decoder threads: playback %d, index worker %d\n\n", processors, threads,
              workerThreads);

  ClickTimes clickGop, clickGop1, clickKey, clickKey1;
  double cancelOpen = 0, cancelWalk = 0, walk = 0, walk1 = 0;
  bool openFinished = false, walkFinished = false;
  {
    QuietStdout quiet;
    clickGop = clickSeconds(defaultGop, threads);
    clickGop1 = clickSeconds(defaultGop, 1);
    clickKey = clickSeconds(singleKey, threads);
    clickKey1 = clickSeconds(singleKey, 1);

    SilentListener listener;
    const std::string address = "http://127.0.0.1:" + std::to_string(listener.port) + "/live.ts";
    cancelOpen = cancelSeconds(
        [&](const VideoOpenOptions& options) { openVideo(address, {0, 0}, PIX_FMT_RGB24, source_stream, options); },
        0.5, openFinished);

    // An index worker: open, then a precise seek to the middle of the long file.
    auto workerStart = [&](const VideoOpenOptions& options) {
      VideoReader reader = openVideo(longFile, {0, 0}, PIX_FMT_RGB24, source_file, options);
      if (reader.opened) seekPrecise(reader, getDuration(reader) / 2.0, false, true);
    };
    cancelWalk = cancelSeconds(workerStart, 1.0, walkFinished);

    // The same walk without cancel, for the thread ratio.
    VideoOpenOptions options;
    options.decoder_threads = workerThreads;
    Clock::time_point start = Clock::now();
    workerStart(options);
    walk = secondsSince(start);
    options.decoder_threads = 1;
    start = Clock::now();
    workerStart(options);
    walk1 = secondsSince(start);
  }

  std::printf("%-44s %10s %12s %8s %8s %6s\n", "measure (seconds)", "value", "1 thread", "ratio", "target", "met");
  printRow("click, 1080p, key frame every 250: median", clickGop.median, clickGop1.median, 0.3);
  printRow("click, 1080p, key frame every 250: worst", clickGop.worst, clickGop1.worst, 0.3);
  printRow("click, 1080p, single key frame: median", clickKey.median, clickKey1.median, 2.0);
  printRow("click, 1080p, single key frame: worst", clickKey.worst, clickKey1.worst, 2.0);
  printRow("cancel during open (silent listener)", openFinished ? -1.0 : cancelOpen, -1.0, 0.3);
  printRow("cancel during worker seek walk (720p)", walkFinished ? -1.0 : cancelWalk, -1.0, 0.3);
  printRow("worker seek to the middle (720p, no cancel)", walk, walk1, 0.0);
  if (openFinished) std::printf("note: the open ended before the cancel\n");
  if (walkFinished) std::printf("note: the seek walk ended before the cancel\n");
  std::printf("{\"click_gop250_s\": %.4f, \"click_gop250_1thread_s\": %.4f, \"click_keyframe1_s\": %.4f, "
              "\"click_keyframe1_1thread_s\": %.4f, \"cancel_open_s\": %.4f, \"cancel_walk_s\": %.4f, "
              "\"walk_s\": %.4f, \"walk_1thread_s\": %.4f, \"long_seconds\": %d}\n",
              clickGop.median, clickGop1.median, clickKey.median, clickKey1.median, cancelOpen, cancelWalk, walk,
              walk1, longSeconds);
  return 0;
}
