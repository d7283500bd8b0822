// Playback of 1080p video as the application plays it: the reader thread decodes every frame and converts it to the
// panel's size (1920 x 860) while this thread recognises the one before, as wall time per frame over the whole clip,
// for a 1920 x 1080 version of the shared clip (1-2 faces a frame) and a 3 x 3 tile of it (about 7). Each clip is
// played with the processors split between the networks and the decoder threads the way the application did before
// (2 network threads, decoders sized from every processor of the machine) and the way it does now, in the same run,
// and with any further split asked for. The videos are made with the ffmpeg CLI at the first run and kept in the
// build folder. The ways take turns over several rounds, and each figure is the median of its rounds, so that a
// machine whose load changes during the run still gives comparable figures.
//
//   orlo_bench_playback [--frames N] [--rounds N] [--shared DIR] [--split I:D ...]
//
// --frames N times the first N frames only (default: the whole clip); --split I:D adds a way with I network threads
// and D decoder threads.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "app/application.h"
#include "app/playback_reader.h"
#include "app/thread_split.h"
#include "bench_threads.h"
#include "embedding/pipeline_faceEmbedding.h"
#include "layers/dnnl_utils.h"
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
};

int64_t recognise(const uint8_t* pixels, int64_t height, int64_t width) {
  FacePipelineResult r = extractFaceEmbeddings(pixels, height, width, 3, CONF_THRESHOLD, NMS_THRESHOLD, false);
  int64_t n = faceCount(r);
  releaseTensorTriple(r);
  return n;
}

// As the application plays: the reader thread decodes and converts ahead while this thread recognises.
PassFigures playWithReaderThread(const std::string& path, VideoSize size, int decoderThreads, int64_t maxFrames) {
  PassFigures f;
  PlaybackReader reader;
  startPlaybackReader(reader, path, size, source_file, decoderThreads);
  PlaybackOpenState state = playback_opening;
  while ((state = pollPlaybackOpen(reader)) == playback_opening) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (state != playback_open) return f;
  double start = nowSeconds();
  while (f.frames < maxFrames && takeNextFrame(reader).kind == take_frame) {
    f.faces += recognise(frameData(reader), reader.height, reader.width);
    f.frames += 1;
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

}  // namespace

int main(int argc, char** argv) {
  std::string shared = ORLO_SHARED_DIR;
  int64_t maxFrames = INT64_MAX;
  int rounds = 3;
  std::vector<Way> ways;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    BenchSplit split;
    if (a == "--frames" && i + 1 < argc) {
      maxFrames = std::max<int64_t>(1, std::atoll(argv[++i]));
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--shared" && i + 1 < argc) {
      shared = argv[++i];
    } else if (a == "--split" && i + 1 < argc && parseSplit(argv[i + 1], split)) {
      ways.push_back(Way{std::string("split ") + argv[++i], split});
    } else {
      std::fprintf(stderr, "usage: %s [--frames N] [--rounds N] [--shared DIR] [--split I:D ...]\n", argv[0]);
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
  std::string json = "{\"processors\": " + std::to_string(processors);
  for (const Video& v : videos) {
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
  std::printf("%s}\n", json.c_str());
  return 0;
}
