// Playback of 1080p video as the application plays it: the reader thread decodes every frame and converts it to the
// panel's size (1920 x 860) while this thread recognises the one before, as wall time per frame over the whole clip,
// for a 1920 x 1080 version of the shared clip (1-2 faces a frame) and a 3 x 3 tile of it (about 7). Each clip is
// played with the processors split between the networks and the decoder threads the way the application did before
// (2 network threads, decoders sized from every processor of the machine) and the way it does now, in the same run,
// and with any further split asked for. The videos are made with the ffmpeg CLI at the first run and kept in the
// build folder. The ways take turns over several rounds, and each figure is the median of its rounds, so that a
// machine whose load changes during the run still gives comparable figures.
//
// Then the 1080p clip (1-2 faces) on a busy machine: 0, 1/2, 1 and 2 busy loops per usable processor, each in a
// child process of its own, and the clip played in child processes as the application plays it (its split, with
// OpenMP's wait settings as it sets them) beside one network thread and beside the application before (its split
// with libgomp's own spinning waits), the ways taking turns; median and 99th percentile ms over the frames of
// every round, the first frame of each round (which waits for the decoders to fill) left out. A child process ends
// with this program, however it ends, and leaves no file behind.
//
//   orlo_bench_playback [--frames N] [--rounds N] [--shared DIR] [--split I:D ...]
//                       [--busy-frames N] [--busy-rounds N] [--burners N ...] [--busy-only | --no-busy]
//
// --frames N times the first N frames only (default: the whole clip); --split I:D adds a way with I network threads
// and D decoder threads. --busy-frames and --busy-rounds size the busy block (60 frames, 3 rounds); --burners N
// plays it next to N busy loops only (repeatable).

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "app/application.h"
#include "app/init_program.h"
#include "app/playback_reader.h"
#include "app/thread_split.h"
#include "bench_threads.h"
#include "embedding/pipeline_faceEmbedding.h"
#include "layers/dnnl_utils.h"
#include "layers/inference_threads.h"
#include "platform/processors.h"
#include "support/process.h"
#include "video/videoIo.h"

namespace fs = std::filesystem;

namespace {

// The panel of a 1920 x 860 window.
constexpr VideoSize PANEL{START_WINDOW_WIDTH, START_WINDOW_HEIGHT};

// Makes `output` from `input` through `filter` unless it is there; false when ffmpeg failed.
bool makeVideo(const std::string& input, const std::string& filter, const std::string& output) {
  return makeVideoOnce(output, {"-i", input, "-an", "-filter_complex", filter, "-c:v", "libx264", "-preset",
                                "veryfast", "-crf", "20", "-pix_fmt", "yuv420p"});
}

// Faces recognised per frame, summed.
struct PassFigures {
  double ms_per_frame = 0.0;
  int64_t frames = 0;
  int64_t faces = 0;
  std::vector<double> frame_ms;  // wall time of each frame, from the end of the one before
  int64_t one_thread_frames = 0;  // frames recognised by networks of one thread
};

int64_t recognise(const uint8_t* pixels, int64_t height, int64_t width) {
  FacePipelineResult r = extractFaceEmbeddings(pixels, height, width, 3, CONF_THRESHOLD, NMS_THRESHOLD, false);
  int64_t n = faceCount(r);
  releaseTensorTriple(r);
  return n;
}

// As the application plays: the reader thread decodes and converts ahead while this thread recognises; with `load`,
// the networks follow the load of other programs as the application's do.
PassFigures playWithReaderThread(const std::string& path, VideoSize size, int decoderThreads, int64_t maxFrames,
                                 LoadWatch* load = nullptr, SpareNetworks* spare = nullptr) {
  PassFigures f;
  PlaybackReader reader;
  startPlaybackReader(reader, path, size, source_file, decoderThreads);
  PlaybackOpenState state = playback_opening;
  while ((state = pollPlaybackOpen(reader)) == playback_opening) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (state != playback_open) return f;
  double start = nowSeconds();
  double last = start;
  while (f.frames < maxFrames && takeNextFrame(reader).kind == take_frame) {
    if (load != nullptr && loadReadingDue(*load, nowSeconds())) {
      swapNetworksForLoad(*load, *spare, nowSeconds(), processorTimeNow());
    }
    f.faces += recognise(frameData(reader), reader.height, reader.width);
    f.frames += 1;
    if (inferenceThreads() == 1) f.one_thread_frames += 1;
    const double now = nowSeconds();
    f.frame_ms.push_back((now - last) * 1000.0);
    last = now;
  }
  f.ms_per_frame = f.frames > 0 ? (nowSeconds() - start) * 1000.0 / static_cast<double>(f.frames) : 0.0;
  return f;
}

// The round with the median time per frame.
PassFigures medianRound(std::vector<PassFigures> rounds) {
  std::sort(rounds.begin(), rounds.end(),
            [](const PassFigures& a, const PassFigures& b) { return a.ms_per_frame < b.ms_per_frame; });
  return rounds.empty() ? PassFigures{} : rounds[rounds.size() / 2];
}

double facesPerFrame(const PassFigures& f) {
  return f.frames > 0 ? static_cast<double>(f.faces) / static_cast<double>(f.frames) : 0.0;
}

// One way of splitting the processors.
struct Way {
  std::string name;
  BenchSplit split;
};

void printRow(const Way& way, const PassFigures& f, const std::string& verdict) {
  const double fps = f.ms_per_frame > 0.0 ? 1000.0 / f.ms_per_frame : 0.0;
  std::printf("  %-30s %3d %4d %9.2f ms %6.1f fps %5lld frames %5.2f faces/frame  %s\n", way.name.c_str(),
              way.split.inference, way.split.decoder, f.ms_per_frame, fps, static_cast<long long>(f.frames),
              facesPerFrame(f), verdict.c_str());
}

// ---------------------------------------------------------------------------------------------------------------
// The busy machine

// Busy loops, each in a child process of its own, until this is destroyed (or this process ends).
struct Burners {
  std::vector<pid_t> pids;
  explicit Burners(int count) {
    const pid_t parent = getpid();
    for (int i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        volatile unsigned long spins = 0;
        for (;;) spins = spins + 1;
      }
      if (pid > 0) pids.push_back(pid);
    }
  }
  ~Burners() {
    for (pid_t pid : pids) kill(pid, SIGKILL);
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
  }
  Burners(const Burners&) = delete;
  Burners& operator=(const Burners&) = delete;
};

// The file a child process writes its figures into: made in the temporary folder and unlinked at once, so that
// nothing is left there however this program ends; the child opens it through /proc.
struct ResultFile {
  int fd = -1;
  ResultFile() {
    std::string name = (fs::temp_directory_path() / "orlo_bench_busy_XXXXXX").string();
    fd = mkstemp(name.data());
    if (fd >= 0) unlink(name.c_str());
  }
  ~ResultFile() {
    if (fd >= 0) close(fd);
  }
  ResultFile(const ResultFile&) = delete;
  ResultFile& operator=(const ResultFile&) = delete;
  std::string path() const { return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd); }
};

// A way of the busy block: a split, whether libgomp's wait settings are taken out of the child's environment, and
// whether the network threads follow the load.
struct BusyWay {
  std::string name;
  BenchSplit split;
  bool spinning = false;
  bool followLoad = false;
};

// Child process: plays `path` with the split and writes the faces and each frame's ms to `out`.
int playChild(const std::string& model, const BenchSplit& split, bool followLoad, const std::string& path,
              int64_t maxFrames, const std::string& out) {
  initVideoIo();
  setLinearAlgebraThreads(1);
  // As the application builds them, the spare networks too when they follow the load.
  SpareNetworks spare;
  {
    QuietStdout quiet;
    buildNetworks(spare, model, split.inference, followLoad);
  }
  warmNetworks();
  // The application reads the load from its first frame on, before any video is dropped: here a second before the
  // clip is played.
  LoadWatch load{{}, -1.0, split.inference, split.inference};
  if (followLoad) {
    swapNetworksForLoad(load, spare, nowSeconds(), processorTimeNow());
    std::this_thread::sleep_for(std::chrono::duration<double>(LOAD_INTERVAL_S));
  }
  PassFigures f;
  {
    QuietStdout quiet;
    f = playWithReaderThread(path, PANEL, split.decoder, maxFrames, followLoad ? &load : nullptr, &spare);
  }
  destroySpareNetworks(spare);
  std::ofstream file(out);
  // The first frame waits for the decoder threads to fill: left out.
  file << f.faces << " " << f.frames << " " << f.one_thread_frames << "\n";
  for (size_t i = 1; i < f.frame_ms.size(); ++i) file << f.frame_ms[i] << "\n";
  return file ? 0 : 1;
}

// Runs a way in a child process of this program; false when it failed.
bool playInChild(const BusyWay& way, const std::string& shared, const std::string& path, int64_t frames,
                 const ResultFile& out, PassFigures& into) {
  if (out.fd < 0 || ftruncate(out.fd, 0) != 0) return false;
  std::vector<std::string> args = {"env"};
  if (way.spinning) args.insert(args.end(), {"-u", "OMP_WAIT_POLICY", "-u", "GOMP_SPINCOUNT"});
  args.insert(args.end(), {fs::read_symlink("/proc/self/exe").string(), "--play-child",
                           std::to_string(way.split.inference) + ":" + std::to_string(way.split.decoder),
                           way.followLoad ? "follow" : "fixed", path,
                           std::to_string(frames), out.path(), std::to_string(getpid()), "--shared", shared});
  if (!runQuiet(args)) return false;
  std::ifstream file(out.path());
  int64_t faces = 0, played = 0, oneThread = 0;
  if (!(file >> faces >> played >> oneThread)) return false;
  into.faces += faces;
  into.frames += played;
  into.one_thread_frames += oneThread;
  for (double ms = 0.0; file >> ms;) into.frame_ms.push_back(ms);
  return true;
}

// The value below which `p` of the sorted values lie (nearest rank); 0 for none.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t rank = static_cast<size_t>(std::max(1.0, std::ceil(p * static_cast<double>(v.size()))));
  return v[std::min(rank, v.size()) - 1];
}

std::string envText(const char* name) {
  const char* value = std::getenv(name);
  return std::string(name) + "=" + (value == nullptr ? "(unset)" : value);
}

// The busy block; appends its figures to `json`.
void busyBlock(const std::string& shared, const std::string& path, int64_t frames, int rounds, bool settingsOwn,
               std::vector<int> levels, std::string& json) {
  const int processors = usableProcessors();
  const ThreadSplit split = threadSplit(processors);
  const BusyWay ways[] = {
      {"before: spinning waits, fixed count", BenchSplit{split.inference, split.playback_decoder}, true, false},
      {"now: the application's way", BenchSplit{split.inference, split.playback_decoder}, false, true},
      {"one network thread", BenchSplit{1, std::max(1, processors - 1)}, false, false},
  };
  const ResultFile out;
  std::printf("\nbusy machine, 1080p playback, 1-2 faces: busy loops in child processes next to the clip played in "
              "a child process (%lld frames x %d rounds a way, the ways taking turns; the first frame of a run, which "
              "waits for the decoders to fill, left out)\n",
              static_cast<long long>(frames), rounds);
  std::printf("  waits of \"now\" and \"one network thread\": %s %s (%s); \"before\": both unset\n",
              envText("OMP_WAIT_POLICY").c_str(), envText("GOMP_SPINCOUNT").c_str(),
              settingsOwn ? "as the application sets them" : "the caller's");
  std::printf("  %-7s %-34s %3s %4s %10s %10s %7s %12s %13s\n", "burners", "way", "net", "dec", "median", "p99",
              "frames", "faces/frame", "on 1 thread");
  json += ", \"busy\": [";
  if (levels.empty()) levels = {0, processors / 2, processors, 2 * processors};
  for (int level : levels) {
    std::vector<PassFigures> figures(std::size(ways));
    {
      Burners burners(level);
      for (int r = 0; r < rounds; ++r) {
        for (size_t w = 0; w < std::size(ways); ++w) {
          if (!playInChild(ways[w], shared, path, frames, out, figures[w])) {
            std::fprintf(stderr, "  %s: the child process failed\n", ways[w].name.c_str());
          }
        }
      }
    }
    double med[3], p99[3];
    for (size_t w = 0; w < std::size(ways); ++w) {
      med[w] = percentile(figures[w].frame_ms, 0.5);
      p99[w] = percentile(figures[w].frame_ms, 0.99);
      const double oneThread = figures[w].frames > 0 ? 100.0 * static_cast<double>(figures[w].one_thread_frames) /
                                                           static_cast<double>(figures[w].frames)
                                                     : 0.0;
      std::printf("  %7d %-34s %3d %4d %7.1f ms %7.1f ms %7lld %12.2f %12.0f%%\n", level, ways[w].name.c_str(),
                  ways[w].split.inference, ways[w].split.decoder, med[w], p99[w],
                  static_cast<long long>(figures[w].frames), facesPerFrame(figures[w]), oneThread);
    }
    const double vsOne = med[2] > 0.0 ? med[1] / med[2] : 0.0;
    const double vsBefore = med[0] > 0.0 ? med[1] / med[0] : 0.0;
    std::string verdict;
    if (level >= processors) {
      verdict = std::string("target: median <= 1.3x one thread's and p99 < 500 ms: ") +
                (vsOne <= 1.3 && p99[1] < 500.0 ? "met" : "NOT MET");
    } else if (level == 0) {
      verdict = std::string("target: median <= 1.1x before: ") + (vsBefore <= 1.1 ? "met" : "NOT MET");
    }
    std::printf("  %7s now vs one thread %.2fx, now vs before %.2fx   %s\n", "", vsOne, vsBefore, verdict.c_str());
    char row[512];
    std::snprintf(row, sizeof row,
                  "%s{\"burners\": %d, \"before_ms\": %.1f, \"before_p99_ms\": %.1f, \"now_ms\": %.1f, "
                  "\"now_p99_ms\": %.1f, \"one_thread_ms\": %.1f, \"one_thread_p99_ms\": %.1f}",
                  level == levels.front() ? "" : ", ", level, med[0], p99[0], med[1], p99[1], med[2], p99[2]);
    json += row;
  }
  json += "]";
}

}  // namespace

int main(int argc, char** argv) {
  // A child process of the busy block: --play-child I:D follow|fixed VIDEO FRAMES OUT PARENT --shared DIR
  if (argc == 10 && std::string(argv[1]) == "--play-child") {
    // Killed when the program that started it ends; one that has ended already leaves it to end at once.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != static_cast<pid_t>(std::atoll(argv[7]))) return 3;
    BenchSplit split;
    if (!parseSplit(argv[2], split)) return 2;
    return playChild(std::string(argv[9]) + "/models/faceEmbeddingsPipeline.bin", split,
                     std::string(argv[3]) == "follow", argv[4], std::atoll(argv[5]), argv[6]);
  }
  // OpenMP waits as the application sets them (the caller's own settings win).
  restartWithOpenMpWaitSettings(argv);
  const char* setting = std::getenv(OPENMP_WAIT_SETTING.name);
  const bool settingsOwn = setting != nullptr && std::string(setting) == OPENMP_WAIT_SETTING.value &&
                           (std::getenv("OMP_WAIT_POLICY") == nullptr || std::getenv("GOMP_SPINCOUNT") == nullptr);

  std::string shared = ORLO_SHARED_DIR;
  int64_t maxFrames = INT64_MAX;
  int rounds = 3;
  int64_t busyFrames = 60;
  int busyRounds = 3;
  bool idleBlocks = true, busy = true;
  std::vector<int> burnerLevels;
  std::vector<Way> ways;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    BenchSplit split;
    if (a == "--frames" && i + 1 < argc) {
      maxFrames = std::max<int64_t>(1, std::atoll(argv[++i]));
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--busy-frames" && i + 1 < argc) {
      busyFrames = std::max<int64_t>(1, std::atoll(argv[++i]));
    } else if (a == "--busy-rounds" && i + 1 < argc) {
      busyRounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--burners" && i + 1 < argc) {
      burnerLevels.push_back(std::max(0, std::atoi(argv[++i])));
    } else if (a == "--busy-only") {
      idleBlocks = false;
    } else if (a == "--no-busy") {
      busy = false;
    } else if (a == "--shared" && i + 1 < argc) {
      shared = argv[++i];
    } else if (a == "--split" && i + 1 < argc && parseSplit(argv[i + 1], split)) {
      ways.push_back(Way{std::string("split ") + argv[++i], split});
    } else {
      std::fprintf(stderr,
                   "usage: %s [--frames N] [--rounds N] [--shared DIR] [--split I:D ...] [--busy-frames N] "
                   "[--busy-rounds N] [--burners N ...] [--busy-only | --no-busy]\n",
                   argv[0]);
      return 2;
    }
  }
  const std::string clip = shared + "/video/short_hamilton_clip.mp4";
  const std::string dir = std::string(ORLO_BINARY_DIR) + "/bench/media";
  fs::create_directories(dir);
  const std::string hd = dir + "/hamilton_1080p.mp4";
  const std::string crowd = dir + "/hamilton_1080p_tiled.mp4";
  if (!makeVideo(clip, "[0]scale=1920:1080", hd) ||
      !makeVideo(clip,
                 "[0]scale=640:360,split=3[a][b][c];[a][b][c]hstack=inputs=3,split=3[r][s][t];"
                 "[r][s][t]vstack=inputs=3",
                 crowd)) {
    std::fprintf(stderr, "could not make the videos with the ffmpeg CLI\n");
    return 1;
  }

  // The networks as the application sets them up; they are rebuilt for each way's network thread count.
  initVideoIo();
  setLinearAlgebraThreads(1);
  BenchNetworks networks{shared + "/models/faceEmbeddingsPipeline.bin"};
  const int processors = usableProcessors();
  const ThreadSplit now = threadSplit(processors);
  const BenchSplit before = splitBefore(3);
  ways.insert(ways.begin(), {Way{"before: 2 network threads", before},
                             Way{"after: split of the processors", BenchSplit{now.inference, now.playback_decoder}}});

  struct Video {
    const char* name;
    const char* key;
    std::string path;
    double target_ms;
  };
  const Video videos[] = {
      {"1080p playback, 1-2 faces", "hd", hd, 16.0},
      {"1080p playback, about 7 faces (3 x 3 tile)", "crowd", crowd, 33.0},
  };
  std::printf("usable processors: %d (machine: %u)   rounds: %d   frames: %s\n", processors,
              std::thread::hardware_concurrency(), rounds,
              maxFrames == INT64_MAX ? "the whole clip" : std::to_string(maxFrames).c_str());
  std::printf("OpenMP waits: %s %s (%s)\n", envText("OMP_WAIT_POLICY").c_str(), envText("GOMP_SPINCOUNT").c_str(),
              settingsOwn ? "as the application sets them" : "the caller's");
  std::string json = "{\"processors\": " + std::to_string(processors);
  for (const Video& v : idleBlocks ? videos : std::span<const Video>()) {
    std::vector<std::vector<PassFigures>> results(ways.size());
    for (int r = 0; r < rounds; ++r) {
      for (size_t w = 0; w < ways.size(); ++w) {
        useNetworkThreads(networks, ways[w].split.inference);
        QuietStdout quiet;  // the reader prints lines at every open and close
        results[w].push_back(playWithReaderThread(v.path, PANEL, ways[w].split.decoder, maxFrames));
      }
    }
    std::vector<PassFigures> figures;
    for (const std::vector<PassFigures>& rs : results) figures.push_back(medianRound(rs));
    std::printf("\n%s: decode + convert to 1920 x 860 + recognition, wall time per frame (median of %d rounds)\n",
                v.name, rounds);
    std::printf("  %-30s %3s %4s %12s %10s %12s %17s\n", "way", "net", "dec", "per frame", "rate", "timed", "faces");
    for (size_t w = 0; w < ways.size(); ++w) {
      std::string verdict;
      if (w == 1) {
        char text[64];
        std::snprintf(text, sizeof text, "target <= %.0f ms: %s", v.target_ms,
                      figures[w].ms_per_frame <= v.target_ms ? "met" : "NOT MET");
        verdict = text;
      }
      printRow(ways[w], figures[w], verdict);
    }
    const double speedUp = figures[1].ms_per_frame > 0.0 ? figures[0].ms_per_frame / figures[1].ms_per_frame : 0.0;
    std::printf("  after vs before: %.2fx\n", speedUp);
    char row[512];
    std::snprintf(row, sizeof row,
                  ", \"%s\": {\"before_ms\": %.3f, \"before_threads\": [%d, %d], \"after_ms\": %.3f, "
                  "\"after_threads\": [%d, %d], \"after_vs_before\": %.3f, \"frames\": %lld, "
                  "\"faces_per_frame\": %.3f, \"target_ms\": %.0f, \"met\": %s}",
                  v.key, figures[0].ms_per_frame, ways[0].split.inference, ways[0].split.decoder,
                  figures[1].ms_per_frame, ways[1].split.inference, ways[1].split.decoder, speedUp,
                  static_cast<long long>(figures[1].frames), facesPerFrame(figures[1]), v.target_ms,
                  figures[1].ms_per_frame <= v.target_ms ? "true" : "false");
    json += row;
  }
  if (busy) busyBlock(shared, hd, busyFrames, busyRounds, settingsOwn, burnerLevels, json);
  std::printf("%s}\n", json.c_str());
  return 0;
}
