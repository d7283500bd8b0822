/*
 * Tests the face pipeline end to end: initFacePipeline loads one model file, then
 * extractFaceEmbeddings turns an HWC uint8 photo into row-aligned boxes [n, 4], landmarks [n, 10]
 * and unit-length 512-value embeddings. Its two stages, detectFaces and alignAndEmbedFaces, are
 * also called on their own. Photos are decoded here, JPEG with libjpeg and other formats with
 * stb_image. Results are matched against golden boxes and landmarks parsed from faces.json and
 * golden embeddings read from .npy files. The FacePipeline fixture loads the model once per test
 * program, and later tests use the loaded faceDetector; the failed-start test runs each start in a
 * child process so that loaded state is left alone.
 */
#include <gtest/gtest.h>

#include <jpeglib.h>
#include <stb/stb_image.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "embedding/pipeline_faceEmbedding.h"
#include "platform/errors.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace {

// ORLO_SHARED_DIR must expand to a string path to the folder holding the model, the photos and the
// golden files.
const std::string kShared = ORLO_SHARED_DIR;

// An RGB image of a photo.
struct RgbImage {
  int64_t height = 0;
  int64_t width = 0;
  std::vector<uint8_t> pixels;
};

// base must stay the first member. libjpeg hands back a jpeg_error_mgr pointer, and jpegErrorExit
// casts it to the whole struct to reach jump.
struct JpegErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

// Replaces libjpeg's default fatal-error handler, which ends the process, with a jump back into
// decodeJpeg.
void jpegErrorExit(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegErrorManager*>(cinfo->err)->jump, 1); }

// Decodes JPEG bytes with libjpeg-turbo's defaults (accurate integer IDCT, fancy upsampling), as the reference did;
// false when libjpeg rejects them.
bool decodeJpeg(const std::vector<unsigned char>& bytes, RgbImage& img) {
  jpeg_decompress_struct cinfo;
  JpegErrorManager err;
  cinfo.err = jpeg_std_error(&err.base);
  err.base.error_exit = jpegErrorExit;
  err.base.output_message = [](j_common_ptr) {};
  // setjmp returns 0 on the first pass and 1 when jpegErrorExit jumps back. On that second return
  // the decompressor is destroyed and false is returned.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  // Asks libjpeg for three-channel RGB output, which the width * height * 3 buffer below assumes.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  img.height = cinfo.output_height;
  img.width = cinfo.output_width;
  img.pixels.resize(static_cast<size_t>(img.width) * img.height * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = img.pixels.data() + static_cast<size_t>(cinfo.output_scanline) * img.width * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// JPEG photos decode with libjpeg-turbo, whose pixels the golden outputs were made from (stb_image's JPEG decoder
// differs by up to 2 grey levels); other formats with stb_image.
RgbImage loadRgb(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Bytes FF D8 open every JPEG file; anything else goes to stb_image.
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8) {
    RgbImage img;
    if (!decodeJpeg(bytes, img)) throw std::runtime_error("cannot decode " + path);
    return img;
  }
  int w = 0, h = 0, n = 0;
  // Asking for 3 components makes stb_image convert the pixels to RGB, while n still reports the
  // file's own channel count. The pixels are copied out before stb_image frees its buffer.
  stbi_uc* data = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &n, 3);
  if (data == nullptr) throw std::runtime_error("cannot decode " + path);
  RgbImage img{h, w, std::vector<uint8_t>(data, data + static_cast<size_t>(w) * h * 3)};
  stbi_image_free(data);
  return img;
}

// Every end-to-end run here uses 3 channels and the thresholds 0.9 and 0.45. isBgr says the bytes
// are in B, G, R order.
FacePipelineResult run(const RgbImage& img, bool isBgr = false) {
  return extractFaceEmbeddings(img.pixels.data(), img.height, img.width, 3, 0.9, 0.45, isBgr);
}

std::vector<float> row(const Tensor& t, int64_t i) { return toVector<float>(select(t, 0, i)); }

// Sums are kept in double. A zero vector gives 0 / 0, which is NaN.
double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    ab += double(a[i]) * b[i];
    aa += double(a[i]) * a[i];
    bb += double(b[i]) * b[i];
  }
  return ab / std::sqrt(aa * bb);
}

double squaredDistance(const std::vector<float>& a, const std::vector<float>& b) {
  double d = 0;
  for (size_t i = 0; i < a.size(); ++i) d += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return d;
}

double norm(const std::vector<float>& v) { return std::sqrt(squaredDistance(v, std::vector<float>(v.size(), 0.0f))); }

// The golden faces of one image from faces.json: every number of its "boxes" and "landmarks" arrays.
struct GoldenFaces {
  int64_t count = 0;
  std::vector<float> boxes;      // count x 4
  std::vector<float> landmarks;  // count x 10
};

// Reads every number inside the first bracketed array at or after from, nested arrays included,
// until the bracket that closes it; for example, [[1, -2.5], [3e-1]] yields 1, -2.5 and 0.3.
// strtof consumes the whole number, exponent included, and pos jumps to its last character so that
// ++pos resumes after it. If from is npos or no [ follows, the result is empty.
std::vector<float> numbersOfArray(const std::string& text, size_t from) {
  std::vector<float> out;
  size_t pos = text.find('[', from);
  int depth = 0;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c == '[') ++depth;
    else if (c == ']') {
      if (--depth == 0) break;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      char* end = nullptr;
      out.push_back(std::strtof(text.c_str() + pos, &end));
      pos = static_cast<size_t>(end - text.c_str()) - 1;
    }
  }
  return out;
}

// Works by plain text search: the image's quoted name is found, then the first count, boxes and
// landmarks keys after it are read. Those keys must therefore follow the name within its entry.
GoldenFaces goldenFaces(const std::string& image) {
  std::ifstream in(kShared + "/golden/faces.json");
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  const size_t at = text.find("\"" + image + "\"");
  if (at == std::string::npos) throw std::runtime_error("no golden faces for " + image);
  GoldenFaces g;
  // Adding 8 skips the seven characters of the quoted key plus the colon; strtol skips any spaces
  // before the number.
  g.count = std::strtol(text.c_str() + text.find("\"count\"", at) + 8, nullptr, 10);
  g.boxes = numbersOfArray(text, text.find("\"boxes\"", at));
  g.landmarks = numbersOfArray(text, text.find("\"landmarks\"", at));
  return g;
}

// Everything left in the current directory.
std::vector<std::string> directoryEntries() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(fs::current_path())) names.push_back(entry.path().filename().string());
  return names;
}


// Starts the pipeline once per test program and keeps what start-up printed.
class FacePipeline : public testing::Test {
 protected:
  // Runs before the first test of the fixture, and started_ keeps a program from loading twice.
  // The load runs with stdout captured, inside a private working directory, so files it leaves
  // there can be listed before that directory goes out of scope. A failing load still ends the
  // capture before rethrowing, so stdout is not left redirected.
  static void SetUpTestSuite() {
    if (started_) return;
    PrivateWorkingDirectory cwd("orlo_pipeline_test");
    testing::internal::CaptureStdout();
    try {
      initFacePipeline(kShared + "/models/faceEmbeddingsPipeline.bin");
    } catch (...) {
      startOutput_ = testing::internal::GetCapturedStdout();
      throw;
    }
    startOutput_ = testing::internal::GetCapturedStdout();
    leftBehind_ = directoryEntries();
    started_ = true;
  }
  // Shared by every test of the fixture. leftBehind_ is only filled by a successful load.
  static inline bool started_ = false;
  static inline std::string startOutput_;
  static inline std::vector<std::string> leftBehind_;
};

}  // namespace

TEST_F(FacePipeline, StartPrintsBothLinesInOrderAndLeavesNoTemporaryDirectory) {
  // The two messages differ only in case and a full stop; the detector's must come first.
  const size_t detector = startOutput_.find("Weights Loaded Successfully\n");
  const size_t pipeline = startOutput_.find("Weights Loaded successfully.\n");
  ASSERT_NE(detector, std::string::npos) << startOutput_;
  ASSERT_NE(pipeline, std::string::npos) << startOutput_;
  EXPECT_LT(detector, pipeline);
  EXPECT_EQ(leftBehind_, std::vector<std::string>{});
  // referenceLandmarks is the five-point template as [5, 2] (x, y) rows, with the same values as
  // kTemplate in the similarity tests.
  EXPECT_EQ(shapeOf(referenceLandmarks), (Shape{5, 2}));
  EXPECT_EQ(at<float>(referenceLandmarks, {2, 0}), 56.0252f);
  EXPECT_EQ(at<float>(referenceLandmarks, {4, 1}), 92.2041f);
}

// Golden faces found end to end. Scores here run a few 1e-4 above the reference's near the threshold (the
// approximate exponential and the folded batch norm), so a face the reference scored just under 0.9 may be found
// too: crowd.jpg has one at 0.90006. Any face beyond the golden ones must be such a borderline face.
TEST_F(FacePipeline, GoldenFacesOfTheSharedPhotos) {
  // Unmatched faces must score below this value, which lets the 0.90006 face through and little
  // else.
  const double borderline = 0.9005;
  for (const std::string name : {"obama", "obama2", "biden", "two_people", "obama_small", "crowd"}) {
    SCOPED_TRACE(name);
    const RgbImage img = loadRgb(kShared + "/faces/" + name + ".jpg");
    const std::vector<uint8_t> original = img.pixels;
    const GoldenFaces golden = goldenFaces(name + ".jpg");
    const Tensor goldenEmbeddings = readNpy(kShared + "/golden/faces_" + name + "_embeddings.npy");

    FacePipelineResult faces = run(img);
    EXPECT_EQ(img.pixels, original);  // the caller's pixels are not changed
    const int64_t n = faceCount(faces);
    // Extra faces are allowed, but missing golden ones are not.
    ASSERT_GE(n, golden.count);
    ASSERT_EQ(shapeOf(faces.boxes), (Shape{n, 4}));
    ASSERT_EQ(shapeOf(faces.landmarks), (Shape{n, 10}));
    ASSERT_EQ(shapeOf(faces.embeddings), (Shape{n, 512}));
    // The detections behind the result, for their scores.
    const FaceDetections detections =
        detectFaces(faceDetector, img.pixels.data(), img.height, img.width, 3, 0.9, 0.45, false);
    // Detecting again with the pipeline's arguments must give exactly its boxes, so row i of
    // detections.scores belongs to face i of the result.
    ASSERT_EQ(toVector<float>(detections.boxes), toVector<float>(faces.boxes));

    // Match each golden face with the face whose box is nearest (scores of near-equal faces may swap).
    std::vector<bool> matched(static_cast<size_t>(n), false);
    for (int64_t g = 0; g < golden.count; ++g) {
      SCOPED_TRACE("golden face " + std::to_string(g));
      int64_t best = -1;
      double bestDiff = std::numeric_limits<double>::infinity();
      for (int64_t i = 0; i < n; ++i) {
        const std::vector<float> box = row(faces.boxes, i);
        double diff = 0;
        // The distance is the largest of the four coordinate differences; for example, differences
        // of 0.3, 1.2, 0.1 and 0.4 give 1.2, which is under the 1.5 limit.
        for (int k = 0; k < 4; ++k) diff = std::max(diff, double(std::fabs(box[k] - golden.boxes[g * 4 + k])));
        if (diff < bestDiff) {
          bestDiff = diff;
          best = i;
        }
      }
      EXPECT_LT(bestDiff, 1.5);
      // If two golden faces claim the same detected face, one golden face was missed.
      EXPECT_FALSE(matched[best]) << "face " << best << " matched twice";
      matched[best] = true;
      const std::vector<float> lm = row(faces.landmarks, best);
      for (int k = 0; k < 10; ++k) EXPECT_NEAR(lm[k], golden.landmarks[g * 10 + k], 1.5) << "landmark value " << k;
      const std::vector<float> e = row(faces.embeddings, best);
      // Golden and computed embeddings are compared by direction. The norm check shows each
      // embedding is scaled to unit length.
      EXPECT_GT(cosine(e, row(goldenEmbeddings, g)), 0.995);
      EXPECT_NEAR(norm(e), 1.0, 1e-4);
    }
    for (int64_t i = 0; i < n; ++i) {
      if (!matched[i]) {
        EXPECT_LT(at<float>(detections.scores, {i}), borderline) << "face " << i << " is not golden";
      }
    }
    // Releasing the triple leaves no faces, so faceCount then reads 0.
    releaseTensorTriple(faces);
    EXPECT_EQ(faceCount(faces), 0);
  }
}

// Alignment and embedding alone: given the reference's own landmarks, every golden embedding is reproduced.
TEST_F(FacePipeline, GoldenEmbeddingsFromTheReferenceLandmarks) {
  for (const std::string name : {"obama", "obama2", "biden", "two_people", "obama_small", "crowd"}) {
    SCOPED_TRACE(name);
    const RgbImage img = loadRgb(kShared + "/faces/" + name + ".jpg");
    const GoldenFaces golden = goldenFaces(name + ".jpg");
    const Tensor goldenEmbeddings = readNpy(kShared + "/golden/faces_" + name + "_embeddings.npy");
    FaceDetections detections;
    detections.boxes = fromVector(golden.boxes, {golden.count, 4});
    detections.landmarks = fromVector(golden.landmarks, {golden.count, 10});
    // Scores are filled with zeros. Boxes and landmarks must come back unchanged, so only
    // alignment and embedding are under test.
    detections.scores = zeros({golden.count});
    const FacePipelineResult faces = alignAndEmbedFaces(detections, img.pixels.data(), img.height, img.width, false);
    ASSERT_EQ(faceCount(faces), golden.count);
    EXPECT_EQ(toVector<float>(faces.boxes), golden.boxes);
    EXPECT_EQ(toVector<float>(faces.landmarks), golden.landmarks);
    for (int64_t g = 0; g < golden.count; ++g) {
      EXPECT_GT(cosine(row(faces.embeddings, g), row(goldenEmbeddings, g)), 0.995) << "face " << g;
    }
  }
}

TEST_F(FacePipeline, SamePeopleAreCloseAndDifferentPeopleFar) {
  struct Photo {
    std::string person;
    std::string path;
    std::vector<float> embedding;
  };
  std::vector<Photo> photos;
  for (const auto& dir : fs::directory_iterator(kShared + "/faces/people")) {
    for (const auto& file : fs::directory_iterator(dir.path())) {
      const RgbImage img = loadRgb(file.path().string());
      const FacePipelineResult faces = run(img);
      // Each subfolder of faces/people holds one person's photos, and only the first face found in
      // each photo is used.
      ASSERT_GE(faceCount(faces), 1) << file.path();
      photos.push_back({dir.path().filename().string(), file.path().string(), row(faces.embeddings, 0)});
    }
  }
  // 16 photos give 16 * 15 / 2 = 120 pairs, 18 of them of the same person. With unit-length
  // embeddings the squared distance is 2 - 2 cos, so the 1.3 limit corresponds to a cosine of
  // 0.35.
  ASSERT_EQ(photos.size(), 16u);
  int samePairs = 0, differentPairs = 0;
  for (size_t a = 0; a < photos.size(); ++a) {
    for (size_t b = a + 1; b < photos.size(); ++b) {
      const double d = squaredDistance(photos[a].embedding, photos[b].embedding);
      if (photos[a].person == photos[b].person) {
        ++samePairs;
        EXPECT_LT(d, 1.3) << photos[a].path << " vs " << photos[b].path;
      } else {
        ++differentPairs;
        EXPECT_GT(d, 1.3) << photos[a].path << " vs " << photos[b].path;
      }
    }
  }
  EXPECT_EQ(samePairs, 18);
  EXPECT_EQ(differentPairs, 102);
}

TEST_F(FacePipeline, ChannelOrderFlagGivesTheSameFaces) {
  RgbImage rgb = loadRgb(kShared + "/faces/two_people.jpg");
  RgbImage bgr = rgb;
  // Swapping bytes 0 and 2 of every pixel and passing isBgr must give boxes, landmarks and
  // embeddings bit-identical to the RGB run.
  for (size_t p = 0; p < bgr.pixels.size(); p += 3) std::swap(bgr.pixels[p], bgr.pixels[p + 2]);
  const FacePipelineResult a = run(rgb, false);
  const FacePipelineResult b = run(bgr, true);
  ASSERT_EQ(faceCount(a), 2);
  EXPECT_EQ(toVector<float>(a.boxes), toVector<float>(b.boxes));
  EXPECT_EQ(toVector<float>(a.landmarks), toVector<float>(b.landmarks));
  EXPECT_EQ(toVector<float>(a.embeddings), toVector<float>(b.embeddings));
}

TEST_F(FacePipeline, NoFacesGivesThreeEmptyTensors) {
  // A uniform mid-grey image yields no faces, and all three result tensors are empty.
  RgbImage grey{240, 320, std::vector<uint8_t>(240 * 320 * 3, 128)};
  const FacePipelineResult faces = run(grey);
  EXPECT_EQ(faceCount(faces), 0);
  EXPECT_TRUE(isEmpty(faces.boxes));
  EXPECT_TRUE(isEmpty(faces.landmarks));
  EXPECT_TRUE(isEmpty(faces.embeddings));
}

TEST_F(FacePipeline, OnlyThreeChannelsAreAccepted) {
  const std::vector<uint8_t> pixels(64 * 64 * 4, 0);
  try {
    extractFaceEmbeddings(pixels.data(), 64, 64, 4, 0.9, 0.45, false);
    FAIL() << "accepted 4 channels";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind, ErrorKind::assertion_failure);
    EXPECT_STREQ(e.what(), "pipeline_faceEmbedding(89, 14) `C == 3` Channels Must be 3 for now.");
  }
}

TEST_F(FacePipeline, FaceAtTheImageBorderStillGetsAnEmbedding) {
  // obama.jpg cut just right of the face's centre: the right half of the face lies beyond the edge.
  const RgbImage img = loadRgb(kShared + "/faces/obama.jpg");
  const int64_t keep = 520;
  RgbImage cut{img.height, keep, {}};
  for (int64_t r = 0; r < img.height; ++r) {
    // Each row of the full image starts at r * width * 3. Its first keep * 3 bytes, 520 pixels, go
    // to the cut image.
    const auto start = img.pixels.begin() + r * img.width * 3;
    cut.pixels.insert(cut.pixels.end(), start, start + keep * 3);
  }
  const FacePipelineResult faces = run(cut);
  ASSERT_GE(faceCount(faces), 1);
  // The box's third value must not pass the cut image's last column, 519.
  EXPECT_LE(at<float>(faces.boxes, {0, 2}), static_cast<float>(keep - 1));
  EXPECT_NEAR(norm(row(faces.embeddings, 0)), 1.0, 1e-4);
}

TEST_F(FacePipeline, FacesThatCannotBeAlignedAreSkippedNotEmbeddedAsZero) {
  const RgbImage img = loadRgb(kShared + "/faces/two_people.jpg");
  const FacePipelineResult reference = run(img);
  ASSERT_EQ(faceCount(reference), 2);

  struct Case {
    std::string name;
    std::vector<float> spoiled_landmarks;  // replaces face 0's landmarks
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // 3e38 is finite but near float's largest value of about 3.4e38, so sums or products of these
  // landmarks overflow to infinity.
  const std::vector<Case> cases = {
      {"NaN landmark", {nan, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"infinite landmark", {1, 2, 3, 4, 5, 6, 7, 8, 9, -inf}},
      {"finite but overflowing landmarks", std::vector<float>(10, 3e38f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Detection is redone for each case because copyInto below overwrites face 0's landmarks in
    // det.
    FaceDetections det = detectFaces(faceDetector, img.pixels.data(), img.height, img.width, 3, 0.9, 0.45, false);
    ASSERT_EQ(det.boxes.shape[0], 2);
    // firstRow must refer to row 0 of det.landmarks, so that copying into it changes det itself.
    Tensor firstRow = select(det.landmarks, 0, 0);
    copyInto(firstRow, fromVector(c.spoiled_landmarks, {10}));

    testing::internal::CaptureStdout();
    const FacePipelineResult faces = alignAndEmbedFaces(det, img.pixels.data(), img.height, img.width, false);
    const std::string out = testing::internal::GetCapturedStdout();
    // rfind with start 0 only tests whether the output begins with the warning prefix.
    EXPECT_EQ(out.rfind("[WARNING]: ", 0), 0u) << out;

    // Face 1 survives as the only row, with its own box, landmarks and embedding.
    ASSERT_EQ(faceCount(faces), 1);
    EXPECT_EQ(shapeOf(faces.landmarks), (Shape{1, 10}));
    EXPECT_EQ(shapeOf(faces.embeddings), (Shape{1, 512}));
    // The surviving face equals face 1 of the untouched run, so skipping face 0 alters nothing
    // else.
    EXPECT_EQ(row(faces.boxes, 0), row(reference.boxes, 1));
    EXPECT_EQ(row(faces.landmarks, 0), row(reference.landmarks, 1));
    EXPECT_EQ(row(faces.embeddings, 0), row(reference.embeddings, 1));
  }

  // Every face spoiled: the empty result, not zero embeddings.
  FaceDetections det = detectFaces(faceDetector, img.pixels.data(), img.height, img.width, 3, 0.9, 0.45, false);
  copyInto(det.landmarks, filled({2, 10}, nan));
  testing::internal::CaptureStdout();
  const FacePipelineResult none = alignAndEmbedFaces(det, img.pixels.data(), img.height, img.width, false);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(faceCount(none), 0);
  EXPECT_TRUE(isEmpty(none.embeddings));
}

// A start that fails leaves the pipeline unusable: extraction is a value error instead of a pass over weights that
// were never loaded. Each start runs in a child process, so the other tests keep the pipeline they started.
TEST(FacePipelineStart, ExtractionAfterAFailedStartIsAValueError) {
  // The threadsafe style runs the child by re-executing the test program for this test alone. The
  // child therefore starts with no pipeline loaded, and the parent's loaded state is untouched.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto bigEndian = [](int64_t v) {
    std::string b(8, '\0');
    // Bytes are written most significant first, so 300 becomes six zero bytes followed by 01 and
    // 2C.
    for (int i = 7; i >= 0; --i, v >>= 8) b[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
    return b;
  };
  const std::vector<uint8_t> npy = encodeNpy(zeros({1}));
  struct Case {
    const char* name;
    bool exists;
    std::string bytes;
  };
  // The three cases are a missing file, a file holding only a leading count, and a file holding a
  // single small .npy blob after its count and size.
  const Case cases[] = {
      {"missing model file", false, ""},
      {"count without blobs", true, bigEndian(300)},
      {"one blob of many", true, bigEndian(1) + bigEndian(int64_t(npy.size())) + std::string(npy.begin(), npy.end())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The exit code is 0 only when the start throws and extraction then throws a value error. Code
    // 2 means the start succeeded, 3 that extraction ran without an error, and 4 that it threw
    // another kind. stdout is flushed by hand because _Exit skips stdio clean-up.
    EXPECT_EXIT(
        {
          PrivateWorkingDirectory cwd("orlo_pipeline_failed_start");
          const std::string path = (cwd.dir / "model.bin").string();
          if (c.exists) std::ofstream(path, std::ios::binary) << c.bytes;
          int code = 0;
          try {
            initFacePipeline(path);
            code = 2;  // the start did not fail
          } catch (const Error&) {
          }
          if (code == 0) {
            const std::vector<uint8_t> pixels(64 * 64 * 3, 128);
            try {
              extractFaceEmbeddings(pixels.data(), 64, 64, 3, 0.9, 0.45, false);
              code = 3;  // ran without an error
            } catch (const Error& e) {
              if (e.kind != ErrorKind::value_error) code = 4;
            }
          }
          std::fflush(stdout);
          std::_Exit(code);
        },
        testing::ExitedWithCode(0), "");
  }
}
