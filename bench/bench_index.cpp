// Index generation speed per resolution, as the application runs it: two workers decode the halves of the file and
// this thread recognises every sample (the real model, one registered person, the index match threshold).
//
//   orlo_bench_index [--shared DIR] [--copies N] [--runs N]
//
// The clips are made at run time with the ffmpeg CLI from the shared clip (scaled to 1920 x 1080 and 1280 x 720,
// and the original 640 x 360), each copied N times end to end. Every clip is indexed four ways in the same run:
//   before        every frame converted, one decoder thread (the workers as they were)
//   threads only  every frame converted, decoder threads as the application chooses them
//   skip only     only the samples converted, one decoder thread
//   after         only the samples converted, decoder threads as the application chooses them (the application)
// and, to tell decoding from recognition, before and after once more with the samples dropped unrecognised.
// Each figure is the best of N runs; the ratio to before is the figure that counts on a shared machine.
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
#include "database/faceDatabase.h"
#include "embedding/pipeline_faceEmbedding.h"
#include "layers/dnnl_utils.h"
#include "platform/channel.h"
#include "platform/tensor.h"
#include "support/process.h"
#include "video/videoIo.h"

namespace fs = std::filesystem;

namespace {

// A folder of this run, removed at the end.
struct ScratchDir {
  std::string path;
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "orlo_bench_index_XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
      std::fprintf(stderr, "cannot make a temporary folder\n");
      std::exit(1);
    }
    path = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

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

// The workers as they were: every decoded frame converted into the sample buffer.
void convertingWorker(IndexWorkerArgs args, MessageChannel<IndexMessage>* channel) {
  VideoOpenOptions options;
  options.cancel = args.cancel;
  options.decoder_threads = args.decoder_threads;
  VideoReader reader = openVideo(args.video_path, VideoSize{0, 0}, PIX_FMT_RGB24, source_file, options);
  IndexMessage end;
  end.worker_index = args.worker_index;
  if (reader.opened && seekPrecise(reader, args.start_seconds, false, true)) {
    const double last = std::clamp(args.end_seconds, 0.0, std::max(0.0, getDuration(reader) - 0.5));
    const size_t size = static_cast<size_t>(getFrameBufferSize(reader));
    for (bool over = false; !over;) {
      std::unique_ptr<uint8_t[]> buffer(new uint8_t[size]);
      for (int64_t i = 0; i < INDEX_FRAME_STRIDE && !over; ++i) {
        over = readFrameInto(reader, buffer.get()).status != read_frame;
      }
      if (over || getCurrentTime(reader) >= last) break;
      IndexMessage message;
      message.worker_index = args.worker_index;
      message.frame_pixels = std::move(buffer);
      message.frame_width = reader.width;
      message.frame_height = reader.height;
      message.frame_time = getCurrentTime(reader);
      if (!sendMessage(*channel, std::move(message))) return;
    }
  }
  end.frame_time = getCurrentTime(reader);
  closeVideo(reader);
  sendMessage(*channel, std::move(end));
}

struct Way {
  const char* name;
  bool convert_every_frame;
  bool decoder_threads;  // the application's decoder threads, else one
  bool recognise;        // false: samples are dropped unread, so the figure is the workers' alone
};

// Places in WAYS.
constexpr size_t BEFORE = 0;
constexpr size_t AFTER = 3;
constexpr size_t WORKERS_BEFORE = 4;
const Way WAYS[] = {
    {"before", true, false, true},
    {"threads only", true, true, true},
    {"skip only", false, false, true},
    {"after", false, true, true},
    {"workers alone, before", true, false, false},
    {"workers alone, after", false, true, false},
};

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
  const int threads = way.decoder_threads ? recommendedDecoderThreads(2) : 1;
  auto worker = way.convert_every_frame ? convertingWorker : indexWorker;
  Run run;
  const double t0 = nowSeconds();
  std::thread first(worker, IndexWorkerArgs{0, clip, 0.0, duration * 0.5, cancel, threads}, &channel);
  std::thread second(worker, IndexWorkerArgs{1, clip, duration * 0.5, duration - 2.0, cancel, threads}, &channel);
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
  int runs = 2;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--shared" && i + 1 < argc) shared = argv[++i];
    else if (a == "--copies" && i + 1 < argc) copies = std::max(1, std::atoi(argv[++i]));
    else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: %s [--shared DIR] [--copies N] [--runs N]\n", argv[0]);
      return 2;
    }
  }
  // The application's thread settings: the networks on a few threads of this thread, BLAS on one.
  FaceDatabase db;
  {
    QuietStdout quiet;
    initVideoIo();
    setInferenceThreads(recommendedInferenceThreads());
    setLinearAlgebraThreads(1);
    initFacePipeline(shared + "/models/faceEmbeddingsPipeline.bin");
    db = registerPerson(shared + "/faces/lin-manuel-miranda.png");
  }

  ScratchDir dir;
  const std::string source = shared + "/video/short_hamilton_clip.mp4";
  const Resolution resolutions[] = {
      {"1920 x 1080", 1920, 1080, 20.0},
      {"1280 x 720", 1280, 720, 30.0},
      {"640 x 360", 0, 0, 30.0},
  };
  std::printf("index generation as the application runs it, best of %d runs; decoder threads per worker: %d, "
              "inference threads: %d, processors: %u\n",
              runs, recommendedDecoderThreads(2), inferenceThreads(), std::thread::hardware_concurrency());
  for (const Resolution& res : resolutions) {
    std::vector<double> best(std::size(WAYS), 1e300);
    std::vector<Run> last(std::size(WAYS));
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
      indexRun(db, clip, duration, WAYS[AFTER]);  // warm-up: file cache, decoder and network memories
      // Rounds interleave the ways, so a busy moment of the machine does not fall on one of them only.
      for (int round = 0; round < runs; ++round) {
        for (size_t w = 0; w < std::size(WAYS); ++w) {
          last[w] = indexRun(db, clip, duration, WAYS[w]);
          best[w] = std::min(best[w], last[w].seconds);
        }
      }
    }
    std::printf("\n%s, %.1f s of video, %lld samples, %lld marks\n", res.name, duration,
                static_cast<long long>(last[AFTER].samples), static_cast<long long>(last[AFTER].marks));
    std::printf("  %-24s %8s %12s %14s\n", "way", "seconds", "x real time", "vs before");
    for (size_t w = 0; w < std::size(WAYS); ++w) {
      const size_t base = WAYS[w].recognise ? BEFORE : WORKERS_BEFORE;
      std::printf("  %-24s %8.2f %11.1fx %13.2fx", WAYS[w].name, best[w], duration / best[w], best[base] / best[w]);
      if (w == AFTER) {
        std::printf("   target >= %.0fx: %s", res.target, duration / best[w] >= res.target ? "met" : "NOT MET");
      }
      std::printf("\n");
      // Every way sends the same samples, and recognition finds the same marks in them.
      if (!last[w].failure.empty()) std::printf("    failed: %s\n", last[w].failure.c_str());
      if (last[w].samples != last[AFTER].samples || (WAYS[w].recognise && last[w].marks != last[AFTER].marks)) {
        std::printf("    %lld samples, %lld marks: not the same as after\n", static_cast<long long>(last[w].samples),
                    static_cast<long long>(last[w].marks));
      }
    }
    // The frame loop takes one sample per displayed frame.
    std::printf("  in the window, at %d frames a second: at most %.1fx real time\n", TARGET_FPS,
                TARGET_FPS * static_cast<double>(INDEX_FRAME_STRIDE) / fps);
  }
  return 0;
}
