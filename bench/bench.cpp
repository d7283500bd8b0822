// Timings of the face pipeline and of index generation, as a table and as one JSON line.
//
//   orlo_bench [--threads N] [--runs N] [--shared DIR]
//
// Every figure is the median of repeated runs after a warm-up. Run from the project's root so that the model is
// found at ../shared/models/ (or give --shared).
#include <omp.h>
#include <spawn.h>
#include <stb/stb_image.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/application.h"
#include "bench_common.h"
#include "detector/retinaface.h"
#include "detector/utils_retinaface.h"
#include "embedding/pipeline_faceEmbedding.h"
#include "platform/channel.h"
#include "platform/processors.h"
#include "platform/tensor.h"
#include "video/videoIo.h"

namespace {

// Median wall time in milliseconds of `runs` calls after one warm-up call.
double timeMs(int runs, const std::function<void()>& fn) { return 1000.0 * timeSeconds(runs, fn); }

// Interleaved RGB, 3 bytes per pixel, `height` rows of `width` pixels.
struct Photo {
  std::vector<uint8_t> pixels;
  int height = 0, width = 0;
};

// Decodes any format stb_image reads, forcing 3 channels whatever the file holds (`c` receives the
// file's own count and is not used). The process exits on failure, so every later timing has its
// image. The pixels are copied into the vector and stb's buffer is freed, so the Photo owns its
// memory.
Photo loadPhoto(const std::string& path) {
  Photo p;
  int c = 0;
  uint8_t* data = stbi_load(path.c_str(), &p.width, &p.height, &c, 3);
  if (data == nullptr) {
    std::fprintf(stderr, "cannot decode %s\n", path.c_str());
    std::exit(1);
  }
  // Example: a 640 x 480 photo gives 640 * 480 * 3 = 921600 bytes.
  p.pixels.assign(data, data + static_cast<size_t>(p.width) * p.height * 3);
  stbi_image_free(data);
  return p;
}

// ru_maxrss is the peak resident size of this process so far, in kilobytes on Linux. Called after
// index generation, the figure covers the models, the photos and the index workers.
long peakRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Runs this program again with --startup-once and reads the start-up seconds it prints.
double startupSecondsInChild(const char* self, const std::string& model, int threads) {
  // The child's standard output becomes the write end of this pipe; every failure returns -1, and
  // main drops such readings.
  int fds[2];
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child gets the write end as its stdout and closes its copy of the read end.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  const std::string threadText = std::to_string(threads);
  std::vector<char*> argv = {const_cast<char*>(self), const_cast<char*>("--startup-once"),
                             const_cast<char*>(model.c_str()), const_cast<char*>("--threads"),
                             const_cast<char*>(threadText.c_str()), nullptr};
  pid_t pid = 0;
  // The argv array must end with a null pointer; `environ` passes this process's environment on to
  // the child.
  const int rc = posix_spawn(&pid, self, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed before reading, or read would never see end of file
  // while the parent itself still holds a writer.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return -1;
  }
  std::string out;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // The last marker counts; 16 is the length of "STARTUP_SECONDS " with its space, so atof starts
  // at the number.
  const size_t at = out.rfind("STARTUP_SECONDS ");
  return at == std::string::npos ? -1 : std::atof(out.c_str() + at + 16);
}

// `frames_scanned` is duration times frame rate, an estimate of the clip's frames rather than a
// count of decoded ones.
struct IndexFigures {
  double seconds = 0;
  int64_t samples = 0;
  double frames_scanned = 0;
};

// Index generation without the window: both workers decode their halves and this thread recognises every sample
// as the frame loop does.
IndexFigures indexClip(const std::string& clip) {
  // This probe only reads the duration and frame rate, and it is closed before the clock starts,
  // so the open is not timed.
  VideoReader probe = openVideo(clip, VideoSize{1280, 720}, PIX_FMT_RGB24, source_file);
  const double duration = getDuration(probe);
  const double fps = getFrameRate(probe);
  closeVideo(probe);

  MessageChannel<IndexMessage> channel;
  openChannel(channel, INDEX_CHANNEL_LIMIT);
  IndexFigures f;
  const double t0 = nowSeconds();
  // The decoder threads per worker come from the same split the application derives from the
  // usable processors.
  const int decoders = threadSplit(usableProcessors()).index_decoder;
  // Worker 0 covers the first half of the duration and worker 1 the second; both send into the one
  // channel.
  std::thread a(indexWorker, IndexWorkerArgs{0, clip, 0.0, duration / 2.0, nullptr, decoders, nullptr}, &channel);
  std::thread b(indexWorker, IndexWorkerArgs{1, clip, duration / 2.0, duration, nullptr, decoders, nullptr}, &channel);
  int done = 0;
  // A message without pixels marks the end of one worker, so the loop stops after two of them, or
  // earlier if receiveMessage returns nothing.
  while (done < 2) {
    std::optional<IndexMessage> m = receiveMessage(channel);
    if (!m) break;
    if (!m->frame_pixels) {
      ++done;
      continue;
    }
    FacePipelineResult r = extractFaceEmbeddings(m->frame_pixels.get(), m->frame_height, m->frame_width, 3,
                                                 CONF_THRESHOLD, NMS_THRESHOLD, false);
    // Each sample's tensors are released at once, so memory does not grow with the number of
    // samples.
    releaseTensorTriple(r);
    ++f.samples;
  }
  a.join();
  b.join();
  // The time is taken after both joins, so it includes the workers' finishing.
  f.seconds = nowSeconds() - t0;
  f.frames_scanned = duration * fps;
  return f;
}

}  // namespace

// `--startup-once` is used only by startupSecondsInChild and is left out of the usage text.
int main(int argc, char** argv) {
  int threads = usableProcessors();
  int runs = 20;
  std::string shared = "../shared";
  std::string startupModel;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // atoi gives 0 for text that is not a number, which is raised to 1. An unknown argument or a
    // flag without its value prints the usage and exits with 2.
    if (a == "--threads" && i + 1 < argc) threads = std::max(1, std::atoi(argv[++i]));
    else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--shared" && i + 1 < argc) shared = argv[++i];
    else if (a == "--startup-once" && i + 1 < argc) startupModel = argv[++i];
    else {
      std::fprintf(stderr, "usage: %s [--threads N] [--runs N] [--shared DIR]\n", argv[0]);
      return 2;
    }
  }
  // Both thread counts are set before initFacePipeline builds the networks, so every pass,
  // including the child's start-up, runs with `threads`.
  omp_set_num_threads(threads);
  setLinearAlgebraThreads(threads);

  // Child mode: only initFacePipeline is timed, and the marker line it prints is what the parent
  // parses.
  if (!startupModel.empty()) {
    const double t0 = nowSeconds();
    initFacePipeline(startupModel);
    std::printf("STARTUP_SECONDS %.6f\n", nowSeconds() - t0);
    return 0;
  }

  const std::string model = shared + "/models/faceEmbeddingsPipeline.bin";
  initFacePipeline(model);

  const Tensor detectorInput = readNpy(shared + "/golden/detector_input_obama.npy");
  const Tensor embeddingInput = readNpy(shared + "/golden/embedding_input_obama.npy");
  const Photo obama = loadPhoto(shared + "/faces/obama.jpg");
  const Photo crowd = loadPhoto(shared + "/faces/crowd.jpg");

  // The pass as detectFaces runs it (input already in the input layer, outputs in the detector's workspace), and
  // forwardFaceDetector, which also copies its input in and returns new output tensors.
  setInputTensor(faceDetector.input, detectorInput, false, false);
  const double detForward = timeMs(runs, [&] { forwardFaceDetectorInPlace(faceDetector); });
  const double detForwardCopying = timeMs(runs, [&] { forwardFaceDetector(faceDetector, detectorInput); });
  const double detPre = timeMs(runs, [&] {
    PreprocessedImage pre = preprocessForDetector(faceDetector, obama.pixels.data(), obama.height, obama.width, false);
    destroyPreprocessedImage(pre);
  });
  // Post-processing alone, on the real outputs of a pass over obama.jpg (kept apart from the detector's storage).
  const PreprocessedImage obamaPre =
      preprocessForDetector(faceDetector, obama.pixels.data(), obama.height, obama.width, false);
  // Only the scale and padding from pre-processing are needed to map boxes back to the photo, so
  // the input tensor is left out.
  const PreprocessedImage obamaGeometry{emptyTensor(), obamaPre.scale, obamaPre.pad_top, obamaPre.pad_left};
  const DetectorOutputs& passOutputs = forwardFaceDetectorInPlace(faceDetector);
  const DetectorOutputs obamaOutputs{clone(passOutputs.box_offsets), clone(passOutputs.class_logits),
                                     clone(passOutputs.landmark_offsets)};
  const double detPost = timeMs(runs, [&] {
    FaceDetections d = decodeDetections(faceDetector, obamaOutputs, obamaGeometry, obama.height, obama.width,
                                        CONF_THRESHOLD, NMS_THRESHOLD);
    releaseTensorTriple(d);
  });
  const double detWhole = timeMs(runs, [&] {
    FaceDetections d = detectFaces(faceDetector, obama.pixels.data(), obama.height, obama.width, 3, CONF_THRESHOLD,
                                   NMS_THRESHOLD, false);
    releaseTensorTriple(d);
  });
  const double embForward = timeMs(runs, [&] { forwardEmbeddingNetwork(embeddingNetwork, embeddingInput); });
  const double extractOne = timeMs(runs, [&] {
    FacePipelineResult r = extractFaceEmbeddings(obama.pixels.data(), obama.height, obama.width, 3, CONF_THRESHOLD,
                                                 NMS_THRESHOLD, false);
    releaseTensorTriple(r);
  });
  int64_t crowdFaces = 0;
  // The crowd is timed fewer times, at least 3: 20 runs give 5 and 8 runs give 3. `crowdFaces` is
  // set on every call and keeps the last count.
  const double extractCrowd = timeMs(std::max(3, runs / 4), [&] {
    FacePipelineResult r = extractFaceEmbeddings(crowd.pixels.data(), crowd.height, crowd.width, 3, CONF_THRESHOLD,
                                                 NMS_THRESHOLD, false);
    crowdFaces = faceCount(r);
    releaseTensorTriple(r);
  });

  const std::string clip = shared + "/video/short_hamilton_clip.mp4";
  // The warm-up result is discarded; `index` keeps the figures of the last of the five timed runs,
  // and its samples are printed with the median time.
  indexClip(clip);  // warm-up
  std::vector<double> indexSeconds;
  IndexFigures index;
  for (int i = 0; i < 5; ++i) {
    index = indexClip(clip);
    indexSeconds.push_back(index.seconds);
  }
  const double indexMedian = median(indexSeconds);
  // A fixed 275 frames at 29.97 fps, about 9.18 s, is used for the real-time factor: a median of 3
  // s gives about 3.06x.
  const double clipSeconds = 275 / 29.97;
  const long peakKb = peakRssKb();

  std::vector<double> startups;
  for (int i = 0; i < 5; ++i) {
    // On Linux, /proc/self/exe names this program; failed starts (-1) are dropped, and -1 is
    // printed if all five fail.
    const double s = startupSecondsInChild("/proc/self/exe", model, threads);
    if (s >= 0) startups.push_back(s);
  }
  const double startup = startups.empty() ? -1 : median(startups);

  // "cores" is std::thread::hardware_concurrency, which can differ from `threads` and from the
  // usable processors.
  std::printf("threads: %d   cores: %u   runs: %d (median after a warm-up)\n", threads,
              std::thread::hardware_concurrency(), runs);
  std::printf("%-44s %10s\n", "figure", "value");
  std::printf("%-44s %7.2f ms\n", "detector forward pass, 480 x 640", detForward);
  std::printf("%-44s %7.2f ms\n", "forwardFaceDetector (input copy, new outputs)", detForwardCopying);
  std::printf("%-44s %7.2f ms\n", "detector pre-processing (obama.jpg)", detPre);
  std::printf("%-44s %7.2f ms\n", "detector post-processing (obama.jpg)", detPost);
  std::printf("%-44s %7.2f ms\n", "detectFaces obama.jpg (whole detection)", detWhole);
  std::printf("%-44s %7.2f ms\n", "embedding forward pass, one face", embForward);
  std::printf("%-44s %7.2f ms\n", "extractFaceEmbeddings obama.jpg (1 face)", extractOne);
  std::printf("%-44s %7.2f ms  (%lld faces)\n", "extractFaceEmbeddings crowd.jpg", extractCrowd,
              static_cast<long long>(crowdFaces));
  std::printf("%-44s %7.3f s\n", "start-up (initFacePipeline)", startup);
  std::printf("%-44s %7.3f s   (%lld samples)\n", "index generation, short_hamilton_clip.mp4", indexMedian,
              static_cast<long long>(index.samples));
  std::printf("%-44s %7.1f /s  (%.1fx real time)\n", "index generation, frames scanned",
              index.frames_scanned / indexMedian, clipSeconds / indexMedian);
  std::printf("%-44s %7.1f MiB\n", "peak resident memory", peakKb / 1024.0);
  // The same figures as the table, on one JSON line for scripts; a startup_s of -1 means no
  // start-up was measured.
  std::printf(
      "{\"threads\": %d, \"cores\": %u, \"detector_forward_ms\": %.3f, \"forward_face_detector_ms\": %.3f, "
      "\"detector_preprocess_ms\": %.3f, "
      "\"detector_postprocess_ms\": %.3f, \"detect_faces_ms\": %.3f, \"embedding_forward_ms\": %.3f, \"extract_obama_ms\": %.3f, "
      "\"extract_crowd_ms\": %.3f, \"crowd_faces\": %lld, \"startup_s\": %.4f, \"index_clip_s\": %.4f, "
      "\"index_frames_per_s\": %.1f, \"index_x_real_time\": %.2f, \"peak_rss_mib\": %.1f}\n",
      threads, std::thread::hardware_concurrency(), detForward, detForwardCopying, detPre, detPost, detWhole, embForward, extractOne,
      extractCrowd, static_cast<long long>(crowdFaces), startup, indexMedian, index.frames_scanned / indexMedian,
      clipSeconds / indexMedian, peakKb / 1024.0);
  return 0;
}
