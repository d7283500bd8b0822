// Playback of 1080p video as the application plays it: every frame decoded, converted to the panel's size
// (1920 x 860) and recognised. Measured in one run without the reader thread (each step in turn on one thread, the
// figure before) and with it (the next frame decoded and converted while the current one is recognised), as wall
// time per frame over the whole pipeline, for a 1920 x 1080 version of the shared clip (1-2 faces) and a 3 x 3 tile
// of it (about 7 faces). The videos are made with the ffmpeg CLI at the first run and kept in the build folder.
// The ways of playing take turns over several rounds of the clip's first frames, and each figure is the median of
// its rounds, so that a machine whose load changes during the run still gives comparable figures.
//
//   orlo_bench_playback [--frames N] [--rounds N] [--shared DIR]
#include <omp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "app/application.h"
#include "app/playback_reader.h"
#include "embedding/pipeline_faceEmbedding.h"
#include "layers/dnnl_utils.h"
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

// Every step in turn on this thread: read (decode and convert), then recognise.
PassFigures playInTurn(const std::string& path, VideoSize size, int decoderThreads, int64_t maxFrames) {
  PassFigures f;
  VideoOpenOptions options;
  options.decoder_threads = decoderThreads;
  VideoReader reader = openVideo(path, size, PIX_FMT_RGB24, source_file, options);
  if (!reader.opened) return f;
  double start = nowSeconds();
  while (f.frames < maxFrames && readFrame(reader).status == read_frame) {
    f.faces += recognise(frameData(reader), reader.height, reader.width);
    f.frames += 1;
  }
  f.ms_per_frame = f.frames > 0 ? (nowSeconds() - start) * 1000.0 / static_cast<double>(f.frames) : 0.0;
  return f;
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

void printRow(const char* name, const PassFigures& f, const char* target) {
  std::printf("  %-46s %7.2f ms  %5.1f fps  %4.2f faces/frame  %s\n", name, f.ms_per_frame,
              f.ms_per_frame > 0.0 ? 1000.0 / f.ms_per_frame : 0.0, facesPerFrame(f), target);
}

}  // namespace

int main(int argc, char** argv) {
  std::string shared = ORLO_SHARED_DIR;
  int64_t maxFrames = 50;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--frames" && i + 1 < argc) {
      maxFrames = std::max<int64_t>(1, std::atoll(argv[++i]));
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--shared" && i + 1 < argc) {
      shared = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--frames N] [--rounds N] [--shared DIR]\n", argv[0]);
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

  // The networks as the application sets them up.
  initVideoIo();
  setInferenceThreads(recommendedInferenceThreads());
  setLinearAlgebraThreads(1);
  initFacePipeline(shared + "/models/faceEmbeddingsPipeline.bin");
  {
    std::vector<uint8_t> grey(static_cast<size_t>(PANEL.width * PANEL.height * 3), 128);
    recognise(grey.data(), PANEL.height, PANEL.width);  // warm-up: the networks' first pass builds their kernels
  }
  const int threads = recommendedDecoderThreads(CONCURRENT_VIDEO_READERS);
  const int loneThreads = recommendedDecoderThreads(1);

  struct Video {
    const char* name;
    std::string path;
    const char* target;
  };
  const Video videos[] = {
      {"1080p playback, 1-2 faces", hd, "target <= 16 ms"},
      {"1080p playback, about 7 faces (3 x 3 tile)", crowd, "target <= 33 ms"},
  };
  std::printf("inference threads: %d   decoder threads: %d as played, %d for a lone reader   cores: %d   "
              "frames: %lld x %d rounds\n",
              recommendedInferenceThreads(), threads, loneThreads, omp_get_num_procs(),
              static_cast<long long>(maxFrames), rounds);
  std::string json = "{";
  for (const Video& v : videos) {
    const std::array<std::function<PassFigures()>, 5> ways = {
        [&] { return playInTurn(v.path, PANEL, 1, maxFrames); },
        [&] { return playWithReaderThread(v.path, PANEL, 1, maxFrames); },
        [&] { return playWithReaderThread(v.path, PANEL, threads, maxFrames); },
        [&] { return playWithReaderThread(v.path, PANEL, loneThreads, maxFrames); },
        // What the networks find when the frame keeps the file's own size (the detector letterboxes either way).
        [&] { return playWithReaderThread(v.path, VideoSize{0, 0}, threads, maxFrames); },
    };
    std::array<std::vector<PassFigures>, 5> results;
    for (int r = 0; r < rounds; ++r) {
      for (size_t w = 0; w < ways.size(); ++w) results[w].push_back(ways[w]());
    }
    PassFigures before = medianRound(results[0]);
    PassFigures oneDecoder = medianRound(results[1]);
    PassFigures after = medianRound(results[2]);
    PassFigures lone = medianRound(results[3]);
    PassFigures fileSize = medianRound(results[4]);
    std::printf("%s: decode + convert to 1920 x 860 + recognition, wall time per frame\n", v.name);
    printRow("without the reader thread (before)", before, "");
    printRow("reader thread, 1 decoder thread", oneDecoder, "");
    printRow("reader thread, decoder threads (as played)", after, v.target);
    printRow("reader thread, decoder threads of a lone reader", lone, "");
    printRow("same at the file's own size, 1920 x 1080", fileSize, "(faces found: compare)");
    std::printf("  speed-up %.2fx\n", after.ms_per_frame > 0.0 ? before.ms_per_frame / after.ms_per_frame : 0.0);
    char row[400];
    std::snprintf(row, sizeof row,
                  "%s\"%s\": {\"before_ms\": %.3f, \"reader_one_decoder_ms\": %.3f, \"after_ms\": %.3f, "
                  "\"lone_reader_ms\": %.3f, \"faces_per_frame_panel\": %.3f, \"faces_per_frame_file_size\": %.3f}",
                  json.size() > 1 ? ", " : "", v.path == hd ? "hd" : "crowd", before.ms_per_frame,
                  oneDecoder.ms_per_frame, after.ms_per_frame, lone.ms_per_frame, facesPerFrame(after),
                  facesPerFrame(fileSize));
    json += row;
  }
  std::printf("%s}\n", json.c_str());
  return 0;
}
