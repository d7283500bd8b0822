// detectFaces in stages: the letterbox written into reused storage, the pass on the input layer's own buffer and
// the post-processing alone give exactly what the allocating path gives.
#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "detector/retinaface.h"
#include "detector/utils_retinaface.h"
#include "platform/errors.h"

namespace {

const std::string SHARED = ORLO_SHARED_DIR;

struct Photo {
  std::vector<uint8_t> rgb;
  int height = 0, width = 0;
};

// Asking stbi_load for 3 channels gives packed RGB whatever the file holds. A load failure returns
// an empty Photo, which the tests catch with ASSERT_FALSE(rgb.empty()).
Photo loadPhoto(const std::string& path) {
  Photo p;
  int channels = 0;
  unsigned char* data = stbi_load(path.c_str(), &p.width, &p.height, &channels, 3);
  if (data == nullptr) return p;
  // The byte count is computed in size_t so that width * height * 3 is not multiplied as int.
  p.rgb.assign(data, data + static_cast<size_t>(p.width) * p.height * 3);
  stbi_image_free(data);
  return p;
}

// Built and loaded once per process in a function-local static and shared by every test here. The
// loader's stdout is captured and discarded.
FaceDetector& detector() {
  static std::unique_ptr<FaceDetector> d = [] {
    auto built = std::make_unique<FaceDetector>(buildFaceDetector(DETECTOR_INPUT_HEIGHT, DETECTOR_INPUT_WIDTH));
    testing::internal::CaptureStdout();
    loadFaceDetectorWeights(*built, SHARED + "/models/faceEmbeddingsPipeline.bin", 0);
    testing::internal::GetCapturedStdout();
    return built;
  }();
  return *d;
}

// Compares float bit patterns with memcmp, which is stricter than ==: it tells -0.0 from 0.0 and
// treats identical NaNs as equal. Two empty tensors count as equal, but an empty and a non-empty
// one do not.
bool sameBits(const Tensor& a, const Tensor& b) {
  if (isEmpty(a) || isEmpty(b)) return isEmpty(a) && isEmpty(b);
  if (shapeOf(a) != shapeOf(b)) return false;
  const std::vector<float> x = toVector<float>(a), y = toVector<float>(b);
  return std::memcmp(x.data(), y.data(), x.size() * sizeof(float)) == 0;
}

// A synthetic image whose bytes vary with position and channel.
std::vector<uint8_t> pattern(int64_t H, int64_t W) {
  std::vector<uint8_t> px(static_cast<size_t>(H * W * 3));
  // Worked values: i = 0 gives 0, i = 1 gives 37, i = 7 gives (259 + 1) % 251 = 9. All values stay
  // within 0 to 250.
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>((i * 37 + i / 7) % 251);
  return px;
}

}  // namespace

TEST(PreprocessInto, EqualsAFreshLetterboxWhateverTheImageHeld) {
  // Landscape, portrait, exact, up-scaled and a band on the right only: each after a differently placed image.
  const std::vector<std::pair<int64_t, int64_t>> sizes = {{720, 1280}, {1280, 720}, {480, 640}, {100, 100},
                                                          {1024, 1280}, {479, 640}, {3, 2000}};
  PreprocessedImage reused;
  // The reused target starts filled with 7.5, and the same target is reused across every size. Any
  // padding or pixel that preprocessImageInto fails to rewrite would then differ from the fresh
  // letterbox.
  reused.image = filled({3, 480, 640}, 7.5);
  for (const auto& [H, W] : sizes) {
    for (bool swap : {false, true}) {
      SCOPED_TRACE(std::to_string(H) + " x " + std::to_string(W) + (swap ? " swapped" : ""));
      const std::vector<uint8_t> px = pattern(H, W);
      const std::array<float, 3> mean = {123.0f, 117.0f, 104.0f};
      PreprocessedImage fresh = preprocessImage(px.data(), H, W, 3, {480, 640}, swap, mean, 1.0f);
      preprocessImageInto(px.data(), H, W, 3, {480, 640}, swap, mean, 1.0f, reused);
      EXPECT_TRUE(sameBits(fresh.image, reused.image));
      EXPECT_EQ(fresh.scale, reused.scale);
      EXPECT_EQ(fresh.pad_top, reused.pad_top);
      EXPECT_EQ(fresh.pad_left, reused.pad_left);
    }
  }
  PreprocessedImage wrong;
  wrong.image = zeros({3, 480, 639});
  const std::vector<uint8_t> px = pattern(4, 4);
  // A target of the wrong shape, [3, 480, 639], and a zero-height image are both refused.
  EXPECT_THROW(preprocessImageInto(px.data(), 4, 4, 3, {480, 640}, false, {0, 0, 0}, 1.0f, wrong), Error);
  EXPECT_THROW(preprocessImageInto(px.data(), 0, 4, 3, {480, 640}, false, {0, 0, 0}, 1.0f, wrong), Error);
}

TEST(DetectorStages, InPlacePassAndDecodingGiveTheSameBitsAsTheAllocatingPath) {
  FaceDetector& d = detector();
  for (const std::string name : {"obama.jpg", "crowd.jpg", "two_people.jpg"}) {
    SCOPED_TRACE(name);
    const Photo photo = loadPhoto(SHARED + "/faces/" + name);
    ASSERT_FALSE(photo.rgb.empty());
    // The stages as the detection entry describes them, each with new tensors.
    const PreprocessedImage pre = preprocessImage(photo.rgb.data(), photo.height, photo.width, 3, {480, 640}, true,
                                                  {123.0f, 117.0f, 104.0f}, 1.0f);
    const DetectorOutputs fresh = forwardFaceDetector(d, unsqueeze(pre.image, 0));
    // Uses the same two thresholds as the detectFaces call below, so both paths decode under
    // identical settings.
    const FaceDetections expected = decodeDetections(d, fresh, pre, photo.height, photo.width, 0.5, 0.45);

    // The letterbox written into the input layer, the pass on it, and the whole entry.
    const PreprocessedImage inPlace = preprocessForDetector(d, photo.rgb.data(), photo.height, photo.width, false);
    EXPECT_TRUE(sameBits(inPlace.image, pre.image));
    // Returns a reference to outputs the detector keeps, and the entry reuses that storage on
    // later calls.
    const DetectorOutputs& reused = forwardFaceDetectorInPlace(d);
    EXPECT_TRUE(sameBits(reused.class_logits, fresh.class_logits));
    EXPECT_TRUE(sameBits(reused.box_offsets, fresh.box_offsets));
    EXPECT_TRUE(sameBits(reused.landmark_offsets, fresh.landmark_offsets));

    const FaceDetections got = detectFaces(d, photo.rgb.data(), photo.height, photo.width, 3, 0.5, 0.45, false);
    ASSERT_FALSE(isEmpty(got.boxes));
    EXPECT_TRUE(sameBits(got.boxes, expected.boxes));
    EXPECT_TRUE(sameBits(got.scores, expected.scores));
    EXPECT_TRUE(sameBits(got.landmarks, expected.landmarks));
  }
}

TEST(DetectorStages, ResultsOfAnEarlierCallAreNotOverwritten) {
  FaceDetector& d = detector();
  const Photo a = loadPhoto(SHARED + "/faces/obama.jpg");
  const Photo b = loadPhoto(SHARED + "/faces/crowd.jpg");
  const FaceDetections first = detectFaces(d, a.rgb.data(), a.height, a.width, 3, 0.9, 0.45, false);
  const std::vector<float> boxes = toVector<float>(first.boxes);
  const FaceDetections second = detectFaces(d, b.rgb.data(), b.height, b.width, 3, 0.9, 0.45, false);
  // The first call's boxes are unchanged after a second call, so returned detections do not alias
  // the detector's reused storage.
  EXPECT_EQ(toVector<float>(first.boxes), boxes);
  EXPECT_NE(shapeOf(second.boxes), shapeOf(first.boxes));
  // A pass on a new tensor does not change the outputs that the entry already returned either.
  const DetectorOutputs out = forwardFaceDetector(d, zeros({1, 3, 480, 640}));
  EXPECT_EQ(toVector<float>(first.boxes), boxes);
  // A pass on a fresh zero tensor yields class logits of shape [1, 12600, 2] and still leaves the
  // earlier result's boxes alone.
  EXPECT_EQ(shapeOf(out.class_logits), (Shape{1, 12600, 2}));
}

TEST(DetectorStages, AnUnbuiltDetectorIsRefused) {
  // A value-initialized detector, never built, is refused at preprocessing.
  FaceDetector unbuilt{};
  const std::vector<uint8_t> px = pattern(8, 8);
  EXPECT_THROW(preprocessForDetector(unbuilt, px.data(), 8, 8, false), Error);
}
