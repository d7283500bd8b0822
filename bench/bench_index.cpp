// Index generation speed per resolution, as the application runs it: two workers decode the halves of the file and
// this thread recognises every sample (the real model, one registered person, the index match threshold).
//
//   orlo_bench_index [--shared DIR] [--copies N] [--runs N] [--split I:D ...]
//
// The clips are made at run time with the ffmpeg CLI from the shared clip (scaled to 1920 x 1080 and 1280 x 720,
// and the original 640 x 360), each copied N times end to end. Every clip is indexed with the processors split
// between the networks and the workers' decoder threads the way the application did before (2 network threads,
// decoders sized from every processor of the machine) and the way it does now, in the same run, and with any
// further split asked for (--split I:D: I network threads, D decoder threads per worker); to tell decoding from
// recognition, the workers of before and after run once more with the samples dropped unrecognised. The ways take
// turns over the runs and each figure is the median of its runs; the ratio to before is the figure that counts on
// a shared machine.
#include <fcntl.h>
#include <stb/stb_image.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "app/application.h"
#include "app/thread_split.h"
#include "bench_threads.h"
#include "database/faceDatabase.h"
#include "embedding/pipeline_faceEmbedding.h"
#include "layers/dnnl_utils.h"
#include "platform/channel.h"
#include "platform/processors.h"
#include "platform/tensor.h"
#include "support/process.h"
#include "video/videoIo.h"

namespace fs = std::filesystem;

namespace {

void runFfmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"ffmpeg", "-nostdin", "-y", "-loglevel", "error"});
  if (!runShowingErrors(args)) {
    std::fprintf(stderr, "ffmpeg could not make %s\n", args.back().c_str());
    std::exit(1);
  }
}

// The source scaled to width x height (0 keeps it as it is), without audio, copied `copies` times end to end.
std::string makeClip(const std::string& dir, const std::string& source, int width, int height, int copies) {
  const std::string name = std::to_string(height) + "p";
  std::string once = dir + "/" + name + "_once.mp4";
  if (width > 0) {
    // CABAC, B-frames and the deblocking filter, as a typical HD file has them; quicker to make than x264's default.
    runFfmpeg({"-i", source, "-an", "-vf", "scale=" + std::to_string(width) + ":" + std::to_string(height), "-c:v",
               "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-threads", "4", once});
  } else {
    runFfmpeg({"-i", source, "-an", "-c:v", "copy", once});
  }
  const std::string list = dir + "/" + name + ".txt";
  {
    std::ofstream out(list);
    for (int i = 0; i < copies; ++i) out << "file '" << once << "'\n";
  }
  const std::string clip = dir + "/" + name + ".mp4";
  runFfmpeg({"-f", "concat", "-safe", "0", "-i", list, "-c", "copy", clip});
  return clip;
}

struct Way {
  std::string name;
  BenchSplit split;
  bool recognise;  // false: samples are dropped unread, so the figure is the workers' alone
};

// Places in the ways.
constexpr size_t BEFORE = 0;
constexpr size_t AFTER = 1;

struct Run {
  double seconds = 0.0;
  int64_t samples = 0;
  int64_t marks = 0;
  std::string failure;
};

// One index run as the application does it: both halves, recognition of every sample on this thread.
Run indexRun(const FaceDatabase& db, const std::string& clip, double duration, const Way& way) {
  MessageChannel<IndexMessage> channel;
  openChannel(channel, INDEX_CHANNEL_LIMIT);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  const int threads = way.split.decoder;
  Run run;
  const double t0 = nowSeconds();
  std::thread first(indexWorker, IndexWorkerArgs{0, clip, 0.0, duration * 0.5, cancel, threads, nullptr}, &channel);
  std::thread second(indexWorker, IndexWorkerArgs{1, clip, duration * 0.5, duration - 2.0, cancel, threads, nullptr},
                     &channel);
  for (int ended = 0; ended < 2;) {
    std::optional<IndexMessage> m = receiveMessage(channel);
    if (!m) break;
    if (!m->frame_pixels) {
      ++ended;
      if (!m->error_text.empty() && run.failure.empty()) run.failure = m->error_text;
      continue;
    }
    ++run.samples;
    if (!way.recognise) continue;
    FacePipelineResult r = extractFaceEmbeddings(m->frame_pixels.get(), m->frame_height, m->frame_width, 3,
                                                 CONF_THRESHOLD, NMS_THRESHOLD, false);
    for (int64_t i = 0; i < faceCount(r); ++i) {
      if (queryNearest(db, slice(r.embeddings, 0, i, i + 1)).distance < INDEX_MATCH_THRESHOLD) ++run.marks;
    }
    releaseTensorTriple(r);
  }
  first.join();
  second.join();
  run.seconds = nowSeconds() - t0;
  return run;
}

FaceDatabase registerPerson(const std::string& photo) {
  int width = 0, height = 0, channels = 0;
  uint8_t* pixels = stbi_load(photo.c_str(), &width, &height, &channels, 3);
  if (!pixels) {
    std::fprintf(stderr, "cannot decode %s\n", photo.c_str());
    std::exit(1);
  }
  FacePipelineResult r = extractFaceEmbeddings(pixels, height, width, 3, CONF_THRESHOLD, NMS_THRESHOLD, false);
  stbi_image_free(pixels);
  FaceDatabase db = initFaceDatabase(DATABASE_CAPACITY, false);
  if (faceCount(r) == 0 || !addEmbedding(db, slice(r.embeddings, 0, 0, 1)).added) {
    std::fprintf(stderr, "no face registered from %s\n", photo.c_str());
    std::exit(1);
  }
  releaseTensorTriple(r);
  return db;
}

struct Resolution {
  const char* name;
  int width, height;  // 0: the shared clip as it is
  double target;      // times real time
};

}  // namespace

int main(int argc, char** argv) {
  std::string shared = ORLO_SHARED_DIR;
  int copies = 2;
  int runs = 3;
  std::vector<Way> tried;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    BenchSplit split;
    if (a == "--shared" && i + 1 < argc) shared = argv[++i];
    else if (a == "--copies" && i + 1 < argc) copies = std::max(1, std::atoi(argv[++i]));
    else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--split" && i + 1 < argc && parseSplit(argv[i + 1], split)) {
      tried.push_back(Way{std::string("split ") + argv[++i], split, true});
    } else {
      std::fprintf(stderr, "usage: %s [--shared DIR] [--copies N] [--runs N] [--split I:D ...]\n", argv[0]);
      return 2;
    }
  }
  const int processors = usableProcessors();
  const ThreadSplit now = threadSplit(processors);
  const BenchSplit before = splitBefore(2);
  const BenchSplit after{now.inference, now.index_decoder};
  std::vector<Way> ways = {
      {"before: 2 network threads", before, true},
      {"after: split of the processors", after, true},
  };
  ways.insert(ways.end(), tried.begin(), tried.end());
  const size_t workersBefore = ways.size();
  ways.push_back(Way{"workers alone, before", before, false});
  ways.push_back(Way{"workers alone, after", after, false});

  // The application's settings: BLAS on one thread; the networks are rebuilt for each way's network threads.
  BenchNetworks networks{shared + "/models/faceEmbeddingsPipeline.bin"};
  FaceDatabase db;
  {
    QuietStdout quiet;
    initVideoIo();
    setLinearAlgebraThreads(1);
    useNetworkThreads(networks, after.inference);
    db = registerPerson(shared + "/faces/lin-manuel-miranda.png");
  }

  ScratchDirectory dir("orlo_bench_index_");
  const std::string source = shared + "/video/short_hamilton_clip.mp4";
  const Resolution resolutions[] = {
      {"1920 x 1080", 1920, 1080, 25.0},
      {"1280 x 720", 1280, 720, 30.0},
      {"640 x 360", 0, 0, 30.0},
  };
  std::printf("index generation as the application runs it, median of %d runs; usable processors: %d (machine: %u)\n",
              runs, processors, std::thread::hardware_concurrency());
  std::string json = "{\"processors\": " + std::to_string(processors);
  for (const Resolution& res : resolutions) {
    std::vector<std::vector<double>> seconds(ways.size());
    std::vector<Run> last(ways.size());
    double duration = 0.0;
    double fps = 0.0;
    {
      QuietStdout quietRuns;
      const std::string clip = makeClip(dir.path, source, res.width, res.height, copies);
      {
        VideoReader probe = openVideo(clip, VideoSize{0, 0}, PIX_FMT_RGB24, source_file);
        duration = getDuration(probe);
        fps = getFrameRate(probe);
      }
      useNetworkThreads(networks, after.inference);
      indexRun(db, clip, duration, ways[AFTER]);  // warm-up: file cache, decoder and network memories
      // Rounds interleave the ways, so a busy moment of the machine does not fall on one of them only.
      for (int round = 0; round < runs; ++round) {
        for (size_t w = 0; w < ways.size(); ++w) {
          if (ways[w].recognise) useNetworkThreads(networks, ways[w].split.inference);
          last[w] = indexRun(db, clip, duration, ways[w]);
          seconds[w].push_back(last[w].seconds);
        }
      }
    }
    std::vector<double> med;
    for (const std::vector<double>& s : seconds) med.push_back(median(s));
    std::printf("\n%s, %.1f s of video (%.0f frames), %lld samples, %lld marks\n", res.name, duration, duration * fps,
                static_cast<long long>(last[AFTER].samples), static_cast<long long>(last[AFTER].marks));
    std::printf("  %-30s %3s %4s %8s %12s %10s\n", "way", "net", "dec", "seconds", "x real time", "vs before");
    for (size_t w = 0; w < ways.size(); ++w) {
      const size_t base = ways[w].recognise ? BEFORE : workersBefore;
      std::printf("  %-30s %3d %4d %8.2f %11.1fx %9.2fx", ways[w].name.c_str(), ways[w].split.inference,
                  ways[w].split.decoder, med[w], duration / med[w], med[base] / med[w]);
      if (w == AFTER) {
        std::printf("   target >= %.0fx: %s", res.target, duration / med[w] >= res.target ? "met" : "NOT MET");
      }
      std::printf("\n");
      // Every way sends the same samples, and recognition finds the same marks in them.
      if (!last[w].failure.empty()) std::printf("    failed: %s\n", last[w].failure.c_str());
      if (last[w].samples != last[AFTER].samples || (ways[w].recognise && last[w].marks != last[AFTER].marks)) {
        std::printf("    %lld samples, %lld marks: not the same as after\n", static_cast<long long>(last[w].samples),
                    static_cast<long long>(last[w].marks));
      }
    }
    // The frame loop takes one sample per displayed frame.
    std::printf("  in the window, at %d frames a second: at most %.1fx real time\n", TARGET_FPS,
                TARGET_FPS * static_cast<double>(INDEX_FRAME_STRIDE) / fps);
    char row[512];
    std::snprintf(row, sizeof row,
                  ", \"%dp\": {\"before_x\": %.2f, \"before_threads\": [%d, %d], \"after_x\": %.2f, "
                  "\"after_threads\": [%d, %d], \"after_vs_before\": %.3f, \"samples\": %lld, \"target_x\": %.0f, "
                  "\"met\": %s}",
                  res.height > 0 ? res.height : 360, duration / med[BEFORE], before.inference, before.decoder,
                  duration / med[AFTER], after.inference, after.decoder, med[BEFORE] / med[AFTER],
                  static_cast<long long>(last[AFTER].samples), res.target,
                  duration / med[AFTER] >= res.target ? "true" : "false");
    json += row;
  }
  std::printf("%s}\n", json.c_str());
  return 0;
}
