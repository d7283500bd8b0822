// The detector network: structure, weight loading, forward pass and detection against the golden outputs.
#include <gtest/gtest.h>

#include <stb/stb_image.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "detector/retinaface.h"
#include "layers/inference_threads.h"
#include "platform/errors.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace {

// Tests the face detector: its layer graph and shapes, the weight loader's blob indexing and error
// text, the forward pass's row layout, and detectFaces on real and synthetic images. Outputs are
// also checked against golden tensors and faces.json in the shared data directory. Helpers read
// and write the model container of length-prefixed blobs, decode images with stb_image and parse
// faces.json with a small JSON reader. One detector, loaded once, serves the tests that only run
// inference. Tests that need other weights or sizes build their own.
const std::string SHARED = ORLO_SHARED_DIR;
const std::string MODEL = SHARED + "/models/faceEmbeddingsPipeline.bin";

// Runs fn and returns the message of the Error it throws, or an empty string when fn returns
// normally. Other exception types propagate to the test.
template <class Fn>
std::string errorText(Fn&& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// Names of the entries tmp_* in the current directory.
std::vector<std::string> tempDirectories() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(fs::current_path()))
    if (e.path().filename().string().rfind("tmp_", 0) == 0) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------- model container helpers

std::vector<std::string> readBlobs(const std::string& path) {
  // The container is an 8-byte big-endian blob count, then each blob as an 8-byte big-endian
  // length followed by that many bytes. The loop stops after the first read that leaves the stream
  // failed.
  std::ifstream in(path, std::ios::binary);
  auto readBE = [&]() {
    unsigned char b[8];
    in.read(reinterpret_cast<char*>(b), 8);
    int64_t v = 0;
    // Shifts each byte in from the right, most significant first: bytes 0,0,0,0,0,0,1,0 read as
    // 256.
    for (unsigned char c : b) v = (v << 8) | c;
    return v;
  };
  const int64_t count = readBE();
  std::vector<std::string> blobs;
  for (int64_t k = 0; k < count && in; ++k) {
    const int64_t len = readBE();
    std::string blob(static_cast<size_t>(len), '\0');
    in.read(blob.data(), len);
    blobs.push_back(std::move(blob));
  }
  return blobs;
}

// Writes the layout readBlobs parses. The tests use it to build short or shifted copies of the
// model container.
void writeContainer(const std::string& path, const std::vector<std::string>& blobs) {
  std::ofstream out(path, std::ios::binary);
  auto writeBE = [&](int64_t v) {
    // Most significant byte first: 253 becomes seven zero bytes, then 0xfd.
    for (int i = 7; i >= 0; --i) out.put(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  writeBE(static_cast<int64_t>(blobs.size()));
  for (const std::string& b : blobs) {
    writeBE(static_cast<int64_t>(b.size()));
    out.write(b.data(), static_cast<std::streamsize>(b.size()));
  }
}

// ---------------------------------------------------------------- images and golden faces

struct Image {
  int width = 0, height = 0;
  // height x width x 3 bytes row by row, or empty when decoding failed.
  std::vector<uint8_t> rgb;
};

Image loadImage(const std::string& path) {
  Image img;
  int channels = 0;
  // Requesting 3 channels makes stb_image deliver RGB whatever the file holds; channels receives
  // the file's own count.
  unsigned char* data = stbi_load(path.c_str(), &img.width, &img.height, &channels, 3);
  // A failed decode leaves rgb empty, which the callers assert against.
  if (data == nullptr) return img;
  img.rgb.assign(data, data + static_cast<size_t>(img.width) * img.height * 3);
  stbi_image_free(data);
  return img;
}

// A small JSON reader, enough for faces.json.
struct Json {
  // nullptr_t is the first alternative, so a default Json is null and the parser's null branch
  // needs no assignment.
  std::variant<std::nullptr_t, double, std::string, std::vector<Json>, std::map<std::string, Json>> v;
  // The accessors throw std::bad_variant_access for the wrong kind. A missing key throws
  // std::out_of_range from map::at, failing the test.
  const Json& operator[](const std::string& key) const { return std::get<std::map<std::string, Json>>(v).at(key); }
  const std::vector<Json>& list() const { return std::get<std::vector<Json>>(v); }
  double num() const { return std::get<double>(v); }
};

struct JsonParser {
  // Holds only a reference to the text and walks it with the cursor p, so the text must outlive
  // the parser.
  const std::string& s;
  size_t p = 0;
  void ws() {
    while (p < s.size() && std::isspace(static_cast<unsigned char>(s[p]))) ++p;
  }
  // Expects p on an opening quote. A backslash copies the character after it literally.
  std::string str() {
    std::string out;
    ++p;
    while (s[p] != '"') {
      if (s[p] == '\\') ++p;
      out += s[p++];
    }
    ++p;
    return out;
  }
  // Dispatches on the first non-space character. Objects and arrays recurse, stepping over a comma
  // between items. Anything else that is not a string or null is read as a number.
  Json value() {
    ws();
    Json j;
    if (s[p] == '{') {
      std::map<std::string, Json> m;
      ++p;
      ws();
      while (s[p] != '}') {
        ws();
        std::string key = str();
        ws();
        ++p;  // ':'
        m[key] = value();
        ws();
        if (s[p] == ',') ++p;
        ws();
      }
      ++p;
      j.v = std::move(m);
    } else if (s[p] == '[') {
      std::vector<Json> a;
      ++p;
      ws();
      while (s[p] != ']') {
        a.push_back(value());
        ws();
        if (s[p] == ',') ++p;
        ws();
      }
      ++p;
      j.v = std::move(a);
    } else if (s[p] == '"') {
      j.v = str();
    } else if (s.compare(p, 4, "null") == 0) {
      // A null leaves j at its default null alternative.
      p += 4;
    } else {
      size_t used = 0;
      // stod reads from at most the next 40 characters and reports how many it used, which
      // advances the cursor past the number.
      j.v = std::stod(s.substr(p, 40), &used);
      p += used;
    }
    return j;
  }
};

// Reads the whole file into memory and parses its top-level value, which the tests index by image
// file name.
Json readGoldenFaces() {
  std::ifstream in(SHARED + "/golden/faces.json");
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  JsonParser parser{s};
  return parser.value();
}

// ---------------------------------------------------------------- the loaded detector, shared by the tests

FaceDetector& loadedDetector() {
  // The function-local static builds and loads the detector on first use and keeps it until the
  // program ends, so later tests reuse it. C++ runs this initialisation once even across threads.
  static std::unique_ptr<FaceDetector> detector = [] {
    auto d = std::make_unique<FaceDetector>(buildFaceDetector(DETECTOR_INPUT_HEIGHT, DETECTOR_INPUT_WIDTH));
    // Loading from blob 0 returns the index after the last blob read: 253 for this network.
    const int64_t next = loadFaceDetectorWeights(*d, MODEL, 0);
    EXPECT_EQ(next, 253);
    return d;
  }();
  return *detector;
}

float maxAbsDiff(const Tensor& a, const Tensor& b) {
  const std::vector<float> x = toVector<float>(a), y = toVector<float>(b);
  // Different sizes return infinity, so every tolerance check fails.
  if (x.size() != y.size()) return INFINITY;
  float worst = 0.0f;
  for (size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::fabs(x[i] - y[i]));
  return worst;
}

// ---------------------------------------------------------------- structure

TEST(DetectorNetwork, HeadShapesPriorsAndInputShape) {
  struct Case {
    int64_t H, W;
    std::array<std::array<int64_t, 2>, 3> levels;
    int64_t priors;
  };
  // Levels are the input divided by 8, 16 and 32, rounded up: 481 x 641 gives 61 x 81, 31 x 41 and
  // 16 x 21. There are two priors per cell. 480 x 640 has 4800 + 1200 + 300 cells, giving 12600
  // priors; 481 x 641 has 4941 + 1271 + 336, giving 13096.
  const Case cases[] = {
      {480, 640, {{{60, 80}, {30, 40}, {15, 20}}}, 12600},
      {481, 641, {{{61, 81}, {31, 41}, {16, 21}}}, 13096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.H) + " x " + std::to_string(c.W));
    FaceDetector d = buildFaceDetector(c.H, c.W);
    EXPECT_EQ(d.input.input_shape.len, 4);
    EXPECT_EQ(d.input.input_shape.dims, (std::array<int64_t, LAYER_MAX_DIMS>{1, 3, c.H, c.W, 0, 0, 0}));
    for (size_t l = 0; l < 3; ++l) {
      const int64_t fH = c.levels[l][0], fW = c.levels[l][1];
      // Two anchors per cell times 2 logits, 4 box offsets or 10 landmark offsets give 4, 8 and 20
      // channels.
      EXPECT_EQ(d.class_heads[l].dst_dims, (std::array<int64_t, 4>{1, 4, fH, fW}));
      EXPECT_EQ(d.box_heads[l].dst_dims, (std::array<int64_t, 4>{1, 8, fH, fW}));
      EXPECT_EQ(d.landmark_heads[l].dst_dims, (std::array<int64_t, 4>{1, 20, fH, fW}));
      EXPECT_EQ(d.modules[l].output.dims[1], 64);
      EXPECT_EQ(d.pyramid.outputs[l].dims[2], fH);
      EXPECT_EQ(d.pyramid.outputs[l].dims[3], fW);
    }
    EXPECT_EQ(d.backbone.stage_outputs[0].dims[1], 64);
    EXPECT_EQ(d.backbone.stage_outputs[1].dims[1], 128);
    EXPECT_EQ(d.backbone.stage_outputs[2].dims[1], 256);
    EXPECT_EQ(shapeOf(d.priors), (Shape{c.priors, 4}));
  }
}

TEST(DetectorNetwork, BackboneNeedsAnInputEntry) {
  // The fixed prefix of the failed-check message. Each case appends the layer type it expects to
  // be named.
  const std::string expr =
      "retinaface(164, 14) `len(context) > 0 and context[len(context) - 1].layer_type == layer_input` Expected an "
      "output from a Input layer, but got layer_type as: ";
  struct Case {
    const char* name;
    std::function<void(LayerContext&)> fill;
    std::string tail;  // what the message names after expr; "*" accepts any
  };
  const Case cases[] = {
      {"a convolution last",
       [](LayerContext& c) {
         addInputLayer(c, zeros({1, 3, 32, 32}), false);
         addConvLayer(c, 4, {1, 1}, {1, 1}, {0, 0}, 1, false, false, ActivationKind::activation_relu, 0.0, false);
       },
       "layer_conv"},
      // An entry no builder filled in is not an input layer.
      {"a default entry last", [](LayerContext& c) { c.push_back(LayerDescriptor{}); }, ""},
      // An empty context is refused without reading an entry that does not exist.
      {"empty", [](LayerContext&) {}, "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayerContext context;
    c.fill(context);
    const size_t before = context.size();
    DetectorBackbone backbone;
    const std::string message = errorText([&] { buildDetectorBackbone(context, backbone); });
    // For "*" only the prefix is checked.
    if (c.tail == "*") EXPECT_EQ(message.rfind(expr, 0), 0u) << message;
    else EXPECT_EQ(message, expr + c.tail);
    // A refused build must not add layers to the caller's context.
    EXPECT_EQ(context.size(), before);
  }
}

TEST(DetectorNetwork, DetectionModuleChannels) {
  LayerContext context;
  addInputLayer(context, zeros({1, 128, 8, 8}), false);
  DetectionModule module;
  // 66 is not a multiple of 4 and is refused with the failed check's text.
  EXPECT_EQ(errorText([&] { buildDetectionModule(context.back(), 66, module); }),
            "retinaface(421, 14) `out_channels mod 4 == 0` ");
  buildDetectionModule(context.back(), 128, module);
  // With 128 output channels, conv_a gets half (64) and each of the four b and c convolutions a
  // quarter (32).
  EXPECT_EQ(module.conv_a.conv.dst_dims[1], 64);
  for (const ConvBnLayer* c : {&module.conv_b1, &module.conv_b2, &module.conv_c1, &module.conv_c2})
    EXPECT_EQ(c->conv.dst_dims[1], 32);
  EXPECT_EQ(module.output.dims, (std::array<int64_t, LAYER_MAX_DIMS>{1, 128, 8, 8, 0, 0, 0}));
  EXPECT_EQ(module.output.layer_type, LayerType::layer_activation);
  // The module works on contexts of its own.
  EXPECT_EQ(context.size(), 1u);
}

// The pyramid's and the modules' leaky layers have slope 0.1 up to 64 channels and 0 (plain ReLU) above. A layer
// whose only weight is -1 on input channel 0, fed ones, outputs -1 before its activation: slope x -1 after it.
TEST(DetectorNetwork, LeakySlopeFollowsTheChannelCount) {
  // Weights [oc, ic, k, k] of zeros with -1 at the centre tap of input channel 0.
  auto minusOne = [](ConvBnLayer& layer) {
    // The centre tap never falls on padding, so every output position sums 1 x -1 = -1 from input
    // channel 0 alone.
    const std::array<int64_t, 5>& d = layer.conv.weights_dims;
    Tensor w = zeros({d[0], d[1], d[2], d[3]});
    for (int64_t o = 0; o < d[0]; ++o) at<float>(w, {o, 0, d[2] / 2, d[3] / 2}) = -1.0f;
    setConvBnWeights(layer, w, false);
  };
  struct Case {
    const char* name;
    bool pyramid;  // else a detection module
    int64_t channels;
    float slope;
  };
  const Case cases[] = {
      {"pyramid at 64 channels", true, 64, 0.1f},
      {"pyramid at 128 channels", true, 128, 0.0f},
      {"module at 32 channels", false, 32, 0.1f},
      {"module at 64 channels", false, 64, 0.1f},
      {"module at 128 channels", false, 128, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayerContext s8, s16, s32;
    // Inputs of ones at the three strides, with the 64, 128 and 256 channels the pyramid's
    // laterals take.
    addInputLayer(s8, filled({1, 64, 8, 8}, 1.0), false);
    addInputLayer(s16, filled({1, 128, 4, 4}, 1.0), false);
    addInputLayer(s32, filled({1, 256, 2, 2}, 1.0), false);
    std::vector<ConvBnLayer*> leaky;
    FeaturePyramid pyramid;
    DetectionModule module;
    if (c.pyramid) {
      buildFeaturePyramid({s8.back(), s16.back(), s32.back()}, c.channels, pyramid);
      // Every lateral of a pyramid is checked; in a module only conv_b1 is.
      for (ConvBnLayer& lateral : pyramid.laterals) leaky.push_back(&lateral);
    } else {
      buildDetectionModule(s8.back(), c.channels, module);
      leaky.push_back(&module.conv_b1);
    }
    for (ConvBnLayer* layer : leaky) {
      minusOne(*layer);
      const std::vector<float> out = toVector<float>(forwardConvBn(*layer, true, false));
      ASSERT_FALSE(out.empty());
      // With slope 0 the product is -0.0f, which compares equal to 0.
      for (float v : out) ASSERT_EQ(v, c.slope * -1.0f);
    }
  }
}

// A lateral and the up-sampled coarser map must have equal dims (here the batch differs) at either level.
TEST(DetectorNetwork, PyramidLevelsMustAgree) {
  struct Case {
    const char* name;
    std::array<int64_t, 3> batch;  // of s8, s16, s32
    std::string message;
  };
  // In the s16 case the batch-2 s32 map, up-sampled to 4 x 4, meets the batch-1 s16 lateral. In
  // the s8 case the batch-2 s8 lateral meets a batch-1 map. Each message prints both 7-slot dims
  // arrays.
  const Case cases[] = {
      {"s16 level", {1, 1, 2},
       "retinaface(323, 14) `addition_3_context[0].dims == addition_3_context[1].dims` Got: [1, 64, 4, 4, 0, 0, 0]"
       "[2, 64, 4, 4, 0, 0, 0]"},
      {"s8 level", {2, 1, 1},
       "retinaface(339, 14) `addition_2_context[0].dims == addition_2_context[1].dims` Got: [2, 64, 8, 8, 0, 0, 0]"
       "[1, 64, 8, 8, 0, 0, 0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayerContext s8, s16, s32;
    addInputLayer(s8, zeros({c.batch[0], 64, 8, 8}), false);
    addInputLayer(s16, zeros({c.batch[1], 128, 4, 4}), false);
    addInputLayer(s32, zeros({c.batch[2], 256, 2, 2}), false);
    FeaturePyramid pyramid;
    EXPECT_EQ(errorText([&] { buildFeaturePyramid({s8.back(), s16.back(), s32.back()}, 64, pyramid); }), c.message);
  }
}

TEST(DetectorNetwork, HeadsLeaveTheCallersContextAlone) {
  LayerContext context;
  addInputLayer(context, zeros({1, 64, 4, 5}), false);
  ConvLayer cls, box, lm;
  // The second argument is the anchor count. 2 anchors give 2 x 2 class and 2 x 4 box channels; 3
  // anchors give 3 x 10 = 30 landmark channels.
  addClassHead(context, 2, cls);
  addBoxHead(context, 2, box);
  addLandmarkHead(context, 3, lm);
  // The caller's context keeps only its input layer.
  EXPECT_EQ(context.size(), 1u);
  EXPECT_EQ(cls.dst_dims, (std::array<int64_t, 4>{1, 4, 4, 5}));
  EXPECT_EQ(box.dst_dims, (std::array<int64_t, 4>{1, 8, 4, 5}));
  EXPECT_EQ(lm.dst_dims, (std::array<int64_t, 4>{1, 30, 4, 5}));
}

// Output rows follow level, cell (row-major) and anchor; columns follow the head's channel a * K + k.
TEST(DetectorForward, RowsMapToHeadChannels) {
  FaceDetector d = buildFaceDetector(DETECTOR_INPUT_HEIGHT, DETECTOR_INPUT_WIDTH);  // start weights
  const Tensor input = randomNormal({1, 3, 480, 640}, 0.0f, 50.0f);
  DetectorOutputs out = forwardFaceDetector(d, input);
  ASSERT_EQ(shapeOf(out.box_offsets), (Shape{1, 12600, 4}));
  ASSERT_EQ(shapeOf(out.class_logits), (Shape{1, 12600, 2}));
  ASSERT_EQ(shapeOf(out.landmark_offsets), (Shape{1, 12600, 10}));

  struct Row {
    int64_t row;
    size_t level;
    int64_t y, x, anchor;
  };
  // Row = level start + (y * fW + x) * 2 + anchor. Level 1 starts at 4800 x 2 = 9600 and level 2
  // at 9600 + 1200 x 2 = 12000. For example, (59 * 80 + 79) * 2 + 1 = 9599 and 12000 + (14 * 20 +
  // 19) * 2 + 1 = 12599.
  const Row rows[] = {{0, 0, 0, 0, 0}, {1, 0, 0, 0, 1}, {160, 0, 1, 0, 0}, {9599, 0, 59, 79, 1},
                      {9600, 1, 0, 0, 0}, {12000, 2, 0, 0, 0}, {12599, 2, 14, 19, 1}};
  struct Kind {
    const char* name;
    std::array<ConvLayer, 3>* heads;
    const Tensor* out;
    int64_t K;
  };
  const Kind kinds[] = {{"class", &d.class_heads, &out.class_logits, 2},
                        {"box", &d.box_heads, &out.box_offsets, 4},
                        {"landmark", &d.landmark_heads, &out.landmark_offsets, 10}};
  for (const Kind& kind : kinds) {
    std::array<Tensor, 3> heads;
    // Each head is run again on its own input, and clone keeps a copy of its output before the
    // next head runs.
    for (size_t l = 0; l < 3; ++l) heads[l] = clone(forwardHead((*kind.heads)[l]));  // same input, same values
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(kind.name) + " row " + std::to_string(r.row));
      for (int64_t k = 0; k < kind.K; ++k)
        EXPECT_EQ(at<float>(*kind.out, {0, r.row, k}), at<float>(heads[r.level], {0, r.anchor * kind.K + k, r.y, r.x}));
    }
  }
  // A second pass over the same input gives the same outputs.
  DetectorOutputs again = forwardFaceDetector(d, input);
  EXPECT_EQ(maxAbsDiff(again.class_logits, out.class_logits), 0.0f);
  EXPECT_EQ(maxAbsDiff(again.landmark_offsets, out.landmark_offsets), 0.0f);
  // Releasing empties the output tensors in place.
  releaseDetectorOutputs(out);
  EXPECT_TRUE(isEmpty(out.box_offsets));
}

// ---------------------------------------------------------------- weights

TEST(DetectorWeights, LoadsFromAnyFirstIndexAndReportsTheNext) {
  const std::vector<std::string> blobs = readBlobs(MODEL);
  ASSERT_GE(blobs.size(), 253u);
  // Named after the process id so concurrent runs use separate directories.
  const fs::path dir = fs::temp_directory_path() / ("detector_weights_" + std::to_string(::getpid()));
  fs::create_directories(dir);

  // Exactly the detector's 253 blobs.
  const std::string exact = (dir / "exact.bin").string();
  // exact.bin holds blobs 0 to 252. offset.bin puts seven copies of blob 252 in front, so the same
  // weights sit at indices 7 to 259.
  writeContainer(exact, std::vector<std::string>(blobs.begin(), blobs.begin() + 253));
  // Seven foreign blobs in front: the detector reads files 7 to 259.
  std::vector<std::string> shifted(7, blobs[252]);
  shifted.insert(shifted.end(), blobs.begin(), blobs.begin() + 253);
  const std::string offset = (dir / "offset.bin").string();
  writeContainer(offset, shifted);

  // Load from a private working directory: other test programs make temporary directories in the shared one.
  std::optional<PrivateWorkingDirectory> cwd(std::in_place, "orlo_detector_weights");
  const Tensor input = readNpy(SHARED + "/golden/detector_input_obama.npy");
  FaceDetector a = buildFaceDetector(480, 640);
  testing::internal::CaptureStdout();
  // From index 0 the load returns 253 and prints exactly the success line. From index 7 it returns
  // 7 + 253 = 260.
  EXPECT_EQ(loadFaceDetectorWeights(a, exact, 0), 253);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Weights Loaded Successfully\n");
  FaceDetector b = buildFaceDetector(480, 640);
  testing::internal::CaptureStdout();
  EXPECT_EQ(loadFaceDetectorWeights(b, offset, 7), 260);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(tempDirectories().empty());  // nothing left behind
  // Returns to the previous working directory before the forward passes.
  cwd.reset();

  DetectorOutputs oa = forwardFaceDetector(a, input);
  DetectorOutputs ob = forwardFaceDetector(b, input);
  // Both detectors hold the same weight bytes, so their outputs must match exactly.
  EXPECT_EQ(maxAbsDiff(oa.class_logits, ob.class_logits), 0.0f);
  EXPECT_EQ(maxAbsDiff(oa.box_offsets, ob.box_offsets), 0.0f);
  fs::remove_all(dir);
}

// A detector built on one thread with the loaded one's weights copied in gives the same outputs.
TEST(DetectorWeights, CopiedWeightsGiveTheSameOutputs) {
  const Tensor input = readNpy(SHARED + "/golden/detector_input_obama.npy");
  const int before = inferenceThreads();
  // The copy is built with one inference thread and the previous count is restored afterwards. Its
  // outputs must still agree within 1e-4.
  setInferenceThreads(1);
  FaceDetector copy = buildFaceDetector(DETECTOR_INPUT_HEIGHT, DETECTOR_INPUT_WIDTH);
  setInferenceThreads(before);
  copyFaceDetectorWeights(copy, loadedDetector());
  DetectorOutputs original = forwardFaceDetector(loadedDetector(), input);
  DetectorOutputs copied = forwardFaceDetector(copy, input);
  EXPECT_LT(maxAbsDiff(original.class_logits, copied.class_logits), 1e-4f);
  EXPECT_LT(maxAbsDiff(original.box_offsets, copied.box_offsets), 1e-4f);
  EXPECT_LT(maxAbsDiff(original.landmark_offsets, copied.landmark_offsets), 1e-4f);
}

TEST(DetectorWeights, ShortContainerFailsWithoutTheSuccessLine) {
  const std::vector<std::string> blobs = readBlobs(MODEL);
  const fs::path dir = fs::temp_directory_path() / ("detector_short_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string shortPath = (dir / "short.bin").string();
  // Only 200 blobs, indices 0 to 199, so the loader fails at blob 200 and must not print the
  // success line.
  writeContainer(shortPath, std::vector<std::string>(blobs.begin(), blobs.begin() + 200));
  FaceDetector d = buildFaceDetector(480, 640);
  std::optional<PrivateWorkingDirectory> cwd(std::in_place, "orlo_detector_short");
  testing::internal::CaptureStdout();
  EXPECT_EQ(errorText([&] { loadFaceDetectorWeights(d, shortPath, 0); }),
            "the model file " + shortPath + " is damaged: it holds 200 weight blobs, the network reads blob 200");
  EXPECT_EQ(testing::internal::GetCapturedStdout().find("Weights Loaded Successfully"), std::string::npos);
  EXPECT_TRUE(tempDirectories().empty());  // nothing left behind
  cwd.reset();
  fs::remove_all(dir);
}

// ---------------------------------------------------------------- against the golden outputs

// Every ConvBnLayer of the detector in weight-file order.
std::vector<ConvBnLayer*> convBnLayersInWeightOrder(FaceDetector& d) {
  // The order is: stem, each separable block's depthwise then pointwise, laterals, merges, then
  // the five convolutions of each module. referenceFoldedDetector reads five blobs per layer in
  // this order.
  std::vector<ConvBnLayer*> layers = {&d.backbone.stem_conv};
  for (DepthwiseSeparableBlock& b : d.backbone.separable_blocks) layers.insert(layers.end(), {&b.depthwise, &b.pointwise});
  for (ConvBnLayer& l : d.pyramid.laterals) layers.push_back(&l);
  for (ConvBnLayer& m : d.pyramid.merges) layers.push_back(&m);
  for (DetectionModule& m : d.modules)
    layers.insert(layers.end(), {&m.conv_a, &m.conv_b1, &m.conv_b2, &m.conv_c1, &m.conv_c2});
  return layers;
}

// Loads the detector with the plain batch-norm fold of the reference (w * gamma / sqrt(var + eps) and
// beta - mean * gamma / sqrt(var + eps), computed in float64 and rounded once), through the layers' setters.
FaceDetector referenceFoldedDetector() {
  FaceDetector d = buildFaceDetector(DETECTOR_INPUT_HEIGHT, DETECTOR_INPUT_WIDTH);
  const fs::path dir = fs::temp_directory_path() / ("detector_reference_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Splits the container from blob 0 into files that weightFilePath names by base and index.
  unpackWeightContainer(MODEL, "w", dir.string(), 0);
  const std::string base = (dir / "w").string();
  int64_t index = 0;
  for (ConvBnLayer* layer : convBnLayersInWeightOrder(d)) {
    const Tensor w = readNpy(weightFilePath(base, index));
    std::vector<std::vector<float>> bn;
    // Each weight blob is followed by four per-channel blobs, used below as gamma, beta, mean and
    // variance.
    for (int k = 1; k <= 4; ++k) bn.push_back(toVector<float>(readNpy(weightFilePath(base, index + k))));
    index += 5;
    const int64_t oc = layer->conv.dst_dims[1];
    std::vector<float> weights = toVector<float>(w), bias(static_cast<size_t>(oc));
    // Weights are output-channel major, so each channel is one contiguous run: a [64, 3, 3, 3]
    // kernel has 27 per channel.
    const size_t perChannel = weights.size() / static_cast<size_t>(oc);
    for (size_t c = 0; c < static_cast<size_t>(oc); ++c) {
      // For example, gamma 1 and var 0.99999 give factor 1 / sqrt(1.0) = 1, so the weights pass
      // unchanged and the bias is beta - mean.
      const double factor = double(bn[0][c]) / std::sqrt(double(bn[3][c]) + 1e-5);
      for (size_t e = 0; e < perChannel; ++e)
        weights[c * perChannel + e] = static_cast<float>(weights[c * perChannel + e] * factor);
      bias[c] = static_cast<float>(double(bn[1][c]) - double(bn[2][c]) * factor);
    }
    setConvBnWeights(*layer, fromVector(weights, shapeOf(w)), false);
    setConvBnBias(*layer, fromVector(bias, {oc}));
  }
  // 47 layers of 5 blobs end at 235. The nine heads then read the remaining 18 blobs up to 253.
  EXPECT_EQ(index, 235);
  for (auto* heads : {&d.class_heads, &d.box_heads, &d.landmark_heads})
    for (ConvLayer& head : *heads) index = loadHeadWeights(head, base, index);
  EXPECT_EQ(index, 253);
  fs::remove_all(dir);
  return d;
}

TEST(DetectorGolden, RawOutputsMatch) {
  const Tensor input = readNpy(SHARED + "/golden/detector_input_obama.npy");
  ASSERT_EQ(shapeOf(input), (Shape{1, 3, 480, 640}));
  const Tensor logits = readNpy(SHARED + "/golden/detector_class_logits_obama.npy");
  const Tensor boxes = readNpy(SHARED + "/golden/detector_box_offsets_obama.npy");
  const Tensor landmarks = readNpy(SHARED + "/golden/detector_landmark_offsets_obama.npy");

  // With the reference's fold the network reproduces the golden outputs.
  {
    FaceDetector d = referenceFoldedDetector();
    DetectorOutputs out = forwardFaceDetector(d, input);
    EXPECT_EQ(shapeOf(out.class_logits), shapeOf(logits));
    // The reference fold must reproduce every golden value within 1e-3.
    EXPECT_LE(maxAbsDiff(out.class_logits, logits), 1e-3f);
    EXPECT_LE(maxAbsDiff(out.box_offsets, boxes), 1e-3f);
    EXPECT_LE(maxAbsDiff(out.landmark_offsets, landmarks), 1e-3f);
  }
  // The production fold adds 1e-7 to every folded weight and twice to every bias; over 28 layers of up to 2,304
  // inputs each that offset accumulates to about 0.02 at most (mean about 5e-4).
  DetectorOutputs out = forwardFaceDetector(loadedDetector(), input);
  EXPECT_LE(maxAbsDiff(out.class_logits, logits), 0.05f);
  EXPECT_LE(maxAbsDiff(out.box_offsets, boxes), 0.05f);
  EXPECT_LE(maxAbsDiff(out.landmark_offsets, landmarks), 0.05f);
}

TEST(DetectorGolden, PreprocessingMatchesTheGoldenInput) {
  const Image img = loadImage(SHARED + "/faces/obama.jpg");
  ASSERT_FALSE(img.rgb.empty());
  PreprocessedImage pre =
      preprocessImage(img.rgb.data(), img.height, img.width, 3, {480, 640}, true, {123, 117, 104}, 1.0f);
  const Tensor golden = readNpy(SHARED + "/golden/detector_input_obama.npy");
  // JPEG decoders differ by a few grey levels.
  const std::vector<float> a = toVector<float>(pre.image), b = toVector<float>(golden);
  ASSERT_EQ(a.size(), b.size());
  double total = 0;
  for (size_t i = 0; i < a.size(); ++i) total += std::fabs(a[i] - b[i]);
  // The mean absolute difference over all 1 x 3 x 480 x 640 = 921,600 values must stay below 2.
  EXPECT_LT(total / static_cast<double>(a.size()), 2.0);
}

struct Face {
  std::array<float, 4> box;
  std::array<float, 10> landmarks;
  float score = 0;
};

std::vector<Face> facesOf(const FaceDetections& det) {
  std::vector<Face> faces;
  // isEmpty is checked first; only a non-empty result has shape[0] read as the face count.
  const int64_t n = isEmpty(det.boxes) ? 0 : det.boxes.shape[0];
  for (int64_t i = 0; i < n; ++i) {
    Face f;
    // Four box values and ten landmark values per face; row i matches score i.
    for (int64_t k = 0; k < 4; ++k) f.box[k] = at<float>(det.boxes, {i, k});
    for (int64_t k = 0; k < 10; ++k) f.landmarks[k] = at<float>(det.landmarks, {i, k});
    f.score = at<float>(det.scores, {i});
    faces.push_back(f);
  }
  return faces;
}

// The largest absolute difference over the four box coordinates.
float boxDistance(const Face& a, const Face& b) {
  float worst = 0;
  for (size_t k = 0; k < 4; ++k) worst = std::max(worst, std::fabs(a.box[k] - b.box[k]));
  return worst;
}

TEST(DetectFaces, FindsTheGoldenFaces) {
  FaceDetector& d = loadedDetector();
  const Json golden = readGoldenFaces();
  for (const char* name : {"obama.jpg", "two_people.jpg", "obama_small.jpg", "crowd.jpg", "obama2.jpg", "biden.jpg"}) {
    SCOPED_TRACE(name);
    const Image img = loadImage(SHARED + "/faces/" + name);
    ASSERT_FALSE(img.rgb.empty());
    // Score threshold 0.9 and IoU threshold 0.45; false marks the pixels as RGB.
    FaceDetections det = detectFaces(d, img.rgb.data(), img.height, img.width, 3, 0.9, 0.45, false);
    const Json& g = golden[name];
    const size_t count = static_cast<size_t>(g["count"].num());
    const std::vector<Face> got = facesOf(det);
    ASSERT_EQ(got.size(), count);
    EXPECT_EQ(shapeOf(det.scores), (Shape{static_cast<int64_t>(count)}));
    // Each golden face against the nearest detected one (near-equal scores may swap places).
    for (size_t i = 0; i < count; ++i) {
      Face want;
      for (size_t k = 0; k < 4; ++k) want.box[k] = static_cast<float>(g["boxes"].list()[i].list()[k].num());
      for (size_t k = 0; k < 10; ++k)
        want.landmarks[k] = static_cast<float>(g["landmarks"].list()[i].list()[k].num());
      want.score = static_cast<float>(g["scores"].list()[i].num());
      // Matches by the smallest box distance rather than by index. got is non-empty here because
      // the count assert passed.
      const Face* best = &got[0];
      for (const Face& f : got)
        if (boxDistance(f, want) < boxDistance(*best, want)) best = &f;
      SCOPED_TRACE("face " + std::to_string(i));
      EXPECT_LE(boxDistance(*best, want), 1.5f);
      EXPECT_NEAR(best->score, want.score, 5e-3f);  // approximate exponential, JPEG decoders
      for (size_t k = 0; k < 10; ++k) EXPECT_NEAR(best->landmarks[k], want.landmarks[k], 1.5f) << "landmark " << k;
    }
    // Best first.
    const std::vector<float> scores = toVector<float>(det.scores);
    // Reverse iterators turn is_sorted's ascending check into a check for non-increasing scores.
    EXPECT_TRUE(std::is_sorted(scores.rbegin(), scores.rend()));
    // Releasing must leave all three tensors empty.
    releaseTensorTriple(det);
    EXPECT_TRUE(isEmpty(det.boxes) && isEmpty(det.scores) && isEmpty(det.landmarks));
  }
}

TEST(DetectFaces, BgrInputGivesTheSameFaces) {
  FaceDetector& d = loadedDetector();
  const Image img = loadImage(SHARED + "/faces/two_people.jpg");
  std::vector<uint8_t> bgr = img.rgb;
  // Swaps bytes 0 and 2 of every pixel, turning RGB into BGR.
  for (size_t i = 0; i < bgr.size(); i += 3) std::swap(bgr[i], bgr[i + 2]);
  const FaceDetections a = detectFaces(d, img.rgb.data(), img.height, img.width, 3, 0.9, 0.45, false);
  const FaceDetections b = detectFaces(d, bgr.data(), img.height, img.width, 3, 0.9, 0.45, true);
  // With the BGR flag set, the swapped pixels must give bit-identical results.
  EXPECT_EQ(toVector<float>(a.boxes), toVector<float>(b.boxes));
  EXPECT_EQ(toVector<float>(a.landmarks), toVector<float>(b.landmarks));
  EXPECT_EQ(toVector<float>(a.scores), toVector<float>(b.scores));
}

TEST(DetectFaces, NothingAboveTheThresholdGivesThreeEmptyTensors) {
  FaceDetector& d = loadedDetector();
  // A uniform grey 300 x 200 frame, which must give no faces.
  const std::vector<uint8_t> grey(200 * 300 * 3, 128);
  const FaceDetections det = detectFaces(d, grey.data(), 200, 300, 3, 0.9, 0.45, false);
  EXPECT_TRUE(isEmpty(det.boxes) && isEmpty(det.scores) && isEmpty(det.landmarks));
  EXPECT_EQ(det.boxes.shape[0], 0);
  // A threshold above 1 selects nothing either.
  const Image img = loadImage(SHARED + "/faces/obama_small.jpg");
  EXPECT_TRUE(isEmpty(detectFaces(d, img.rgb.data(), img.height, img.width, 3, 1.5, 0.45, false).boxes));
}

TEST(DetectFaces, ImageWithoutPixelsGivesNoFacesBeforeAnyWork) {
  // The detector is never touched: not even built.
  FaceDetector unbuilt{};
  const uint8_t pixel[3] = {1, 2, 3};
  for (auto [H, W] : {std::pair<int64_t, int64_t>{0, 0}, {0, 640}, {480, 0}, {-1, 5}}) {
    SCOPED_TRACE(std::to_string(H) + " x " + std::to_string(W));
    const FaceDetections det = detectFaces(unbuilt, pixel, H, W, 3, 0.9, 0.45, false);
    EXPECT_TRUE(isEmpty(det.boxes) && isEmpty(det.scores) && isEmpty(det.landmarks));
  }
}

// Paste an image into a black canvas of rows x cols at (top, left), cropping what falls outside.
std::vector<uint8_t> canvasWith(const Image& img, int64_t rows, int64_t cols, int64_t top, int64_t left) {
  // Pixels landing outside rows x cols are skipped, so a negative top or left crops the image.
  std::vector<uint8_t> canvas(static_cast<size_t>(rows * cols * 3), 0);
  for (int64_t y = 0; y < img.height; ++y)
    for (int64_t x = 0; x < img.width; ++x) {
      const int64_t cy = top + y, cx = left + x;
      if (cy < 0 || cy >= rows || cx < 0 || cx >= cols) continue;
      for (int64_t c = 0; c < 3; ++c)
        canvas[static_cast<size_t>((cy * cols + cx) * 3 + c)] = img.rgb[static_cast<size_t>((y * img.width + x) * 3 + c)];
    }
  return canvas;
}

TEST(DetectFaces, FrameOf720By1280KeepsEveryCoordinateInside) {
  FaceDetector& d = loadedDetector();
  const Image img = loadImage(SHARED + "/faces/obama.jpg");  // 910 wide, 1137 high; face near x 380..615
  // The face sits at the right edge and partly beyond it.
  const std::vector<uint8_t> frame = canvasWith(img, 720, 1280, -50, 1280 - 560);
  const FaceDetections det = detectFaces(d, frame.data(), 720, 1280, 3, 0.9, 0.45, false);
  ASSERT_FALSE(isEmpty(det.boxes));
  for (const Tensor* t : {&det.boxes, &det.landmarks}) {
    const std::vector<float> v = toVector<float>(*t);
    for (size_t k = 0; k < v.size(); ++k) {
      EXPECT_GE(v[k], 0.0f);
      // Boxes and landmarks alternate x and y, so even indices are bounded by 1279 and odd ones by
      // 719.
      EXPECT_LE(v[k], k % 2 == 0 ? 1279.0f : 719.0f);
    }
  }
  EXPECT_EQ(at<float>(det.boxes, {0, 2}), 1279.0f);  // the clipped face touches the right edge
}

TEST(DetectFaces, FrameAtTheLeftEdgeOfTheInputMapsBack) {
  // 1024 x 1280 sits at the left edge of the detector input with the band on the right.
  FaceDetector& d = loadedDetector();
  const Image img = loadImage(SHARED + "/faces/obama.jpg");
  // The paste moves every golden coordinate by +200 in x and -60 in y.
  const int64_t top = -60, left = 200;
  const std::vector<uint8_t> frame = canvasWith(img, 1024, 1280, top, left);
  const FaceDetections det = detectFaces(d, frame.data(), 1024, 1280, 3, 0.9, 0.45, false);
  ASSERT_FALSE(isEmpty(det.boxes));
  const Json golden = readGoldenFaces();
  const std::vector<Json>& box = golden["obama.jpg"]["boxes"].list()[0].list();
  // Same face, shifted by the paste offset; sampled at another scale, so a looser tolerance.
  EXPECT_NEAR(at<float>(det.boxes, {0, 0}), box[0].num() + left, 12.0);
  EXPECT_NEAR(at<float>(det.boxes, {0, 1}), box[1].num() + top, 12.0);
  EXPECT_NEAR(at<float>(det.boxes, {0, 2}), box[2].num() + left, 12.0);
  EXPECT_NEAR(at<float>(det.boxes, {0, 3}), box[3].num() + top, 12.0);
}

}  // namespace
