// A busy machine: the program's OpenMP wait settings, and networks of one thread in place of the pipeline's while
// other programs keep most processors busy.
#include "app_harness.h"

#include <algorithm>
#include <string>

#include "embedding/pipeline_faceEmbedding.h"
#include "layers/inference_threads.h"
#include "platform/processors.h"
#include "support/process.h"

namespace {

// Occurrences of `part` in `text`.
size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The line of the setting `name` in the last block libgomp printed (OMP_DISPLAY_ENV), e.g. "GOMP_SPINCOUNT = '7'".
std::string lastDisplayed(const std::string& err, const std::string& name) {
  const size_t block = err.rfind("OPENMP DISPLAY ENVIRONMENT BEGIN");
  if (block == std::string::npos) return "";
  const size_t at = err.find("  " + name + " = ", block);
  if (at == std::string::npos) return "";
  return err.substr(at + 2, err.find('\n', at) - at - 2);
}

}  // namespace

TEST(AppProgram, OpenMpThreadsWaitBrieflyUnlessTheCallerSetsHowTheyWait) {
  struct Row {
    const char* name;
    std::vector<std::string> settings;  // the caller's
    size_t starts;                      // times libgomp loaded: 2 when the program ran itself again
    const char* policy;
    const char* spin;
  };
  const Row rows[] = {
      {"none set", {}, 2, "OMP_WAIT_POLICY = 'PASSIVE'", "GOMP_SPINCOUNT = '100000'"},
      {"caller's OMP_WAIT_POLICY", {"OMP_WAIT_POLICY=ACTIVE"}, 1, "OMP_WAIT_POLICY = 'ACTIVE'", nullptr},
      {"caller's GOMP_SPINCOUNT", {"GOMP_SPINCOUNT=123"}, 1, nullptr, "GOMP_SPINCOUNT = '123'"},
      {"caller's both", {"OMP_WAIT_POLICY=PASSIVE", "GOMP_SPINCOUNT=7"}, 1, "OMP_WAIT_POLICY = 'PASSIVE'",
       "GOMP_SPINCOUNT = '7'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WorkDir dir(false);  // no model: the program ends with code 1 right after its start
    std::vector<std::string> argv = {"env", "-u", "OMP_WAIT_POLICY", "-u", "GOMP_SPINCOUNT"};
    argv.insert(argv.end(), row.settings.begin(), row.settings.end());
    argv.insert(argv.end(), {"OMP_DISPLAY_ENV=VERBOSE", std::string(ORLO_BINARY_DIR) + "/app/orlo"});
    ProcessResult r = runProcess(argv, dir.path(), {"SDL_VIDEODRIVER=offscreen"}, 120);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(occurrences(r.err, "OPENMP DISPLAY ENVIRONMENT BEGIN"), row.starts) << r.err;
    if (row.policy != nullptr) {
      EXPECT_EQ(lastDisplayed(r.err, "OMP_WAIT_POLICY"), row.policy) << r.err;
    }
    if (row.spin != nullptr) {
      EXPECT_EQ(lastDisplayed(r.err, "GOMP_SPINCOUNT"), row.spin) << r.err;
    }
    // It ran as far as it would have without running itself again.
    EXPECT_EQ(occurrences(r.err, "faceEmbeddingsPipeline.bin"), 1u) << r.err;
  }
}

// With the split's share and with the caller's count alike (a count of 1 has nothing to give up).
TEST_F(AppTest, OneThreadNetworksTakeOverWhileOtherProgramsKeepTheProcessorsBusy) {
  const int processors = usableProcessors();
  const int share = threadSplit(processors).inference;
  struct Setting {
    const char* value;  // OMP_NUM_THREADS; null: not set
    int quiet;
  };
  const Setting settings[] = {{nullptr, share}, {"2", std::min(2, processors)}, {"1", 1}};

  ImageRL picture = loadImageFile(sharedPath("faces/two_people.jpg"));
  ASSERT_EQ(picture.image.format, PIXELFORMAT_UNCOMPRESSED_R8G8B8);
  auto faces = [&] {
    FacePipelineResult r = extractFaceEmbeddings(static_cast<const uint8_t*>(picture.image.data),
                                                 picture.image.height, picture.image.width, 3, CONF_THRESHOLD,
                                                 NMS_THRESHOLD, false);
    const int64_t n = faceCount(r);
    releaseTensorTriple(r);
    return n;
  };

  const SavedVariable saved("OMP_NUM_THREADS");
  for (const Setting& setting : settings) {
    SCOPED_TRACE(setting.value ? std::string("OMP_NUM_THREADS=") + setting.value : "OMP_NUM_THREADS not set");
    setVariable("OMP_NUM_THREADS", setting.value);
    restartApp(1920, 1080);
    const int quiet = setting.quiet;
    EXPECT_EQ(app.followLoad, quiet > 1);
    EXPECT_EQ(app.networkLoad.threads, quiet);
    EXPECT_EQ(inferenceThreads(), quiet);
    if (quiet == 1) {
      EXPECT_EQ(app.spareNetworks.threads, 0);
      continue;
    }
    ASSERT_EQ(app.spareNetworks.threads, 1);
    const PrimitiveRef quietDetector = faceDetector.class_heads[0].primitive;
    const PrimitiveRef quietEmbedding = embeddingNetwork.stem.conv.conv.primitive;
    const PrimitiveRef oneDetector = app.spareNetworks.detector.class_heads[0].primitive;
    const PrimitiveRef oneEmbedding = app.spareNetworks.embedding.stem.conv.conv.primitive;
    ASSERT_NE(oneDetector, quietDetector);
    ASSERT_NE(oneEmbedding, quietEmbedding);
    const int64_t expected = faces();
    ASSERT_GT(expected, 0);

    // Readings of 8 processors 2 s apart, other programs keeping `others` of them busy.
    ProcessorTime reading{0.0, 0.0, 0.0, 8};
    double now = 1000.0;
    struct Row {
      double others;
      bool one;  // the one-thread networks in use
    };
    const Row rows[] = {{0.0, false}, {8.0, true}, {8.0, true}, {5.5, true}, {3.0, false}, {7.0, true}};
    for (const Row& row : rows) {
      SCOPED_TRACE(std::to_string(row.others) + " busy");
      now += 2.0;
      reading.busy += row.others * 2.0;
      reading.total += 16.0;
      networkThreadsStep(now, reading);
      const int threads = row.one ? 1 : quiet;
      EXPECT_EQ(app.networkLoad.threads, threads);
      EXPECT_EQ(inferenceThreads(), threads);
      EXPECT_EQ(app.spareNetworks.threads, row.one ? quiet : 1);
      EXPECT_EQ(faceDetector.class_heads[0].primitive, row.one ? oneDetector : quietDetector);
      EXPECT_EQ(embeddingNetwork.stem.conv.conv.primitive, row.one ? oneEmbedding : quietEmbedding);
      EXPECT_EQ(app.spareNetworks.detector.class_heads[0].primitive, row.one ? quietDetector : oneDetector);
      EXPECT_EQ(faces(), expected);
    }
  }
  frames(1);
}
