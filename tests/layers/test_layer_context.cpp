// Names, the context list, status checks, the input layer, the scaled reorder and the step lines.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "layer_test_utils.h"
#include "layers/activation_layer.h"
#include "layers/concat_layer.h"
#include "layers/conv_layer.h"
#include "layers/dnnl_utils.h"
#include "layers/input_layer.h"
#include "layers/layer_context.h"
#include "layers/linear_layer.h"
#include "layers/prelu_layer.h"
#include "layers/resampling_dnnl_layer.h"
#include "platform/errors.h"

using namespace layer_test;

namespace {

// Splits captured stdout on newlines with getline, so a trailing newline adds no empty last
// element and empty text gives an empty vector; the verbose tests compare these vectors line by
// line with the expected step tags.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

// Both lookups map known codes to their enumerator spelling and give an empty string for anything
// past them (status 7 and -1, LayerType 24) instead of throwing. The last check pins layer_concat
// at 19, so a reordering of the enum shows up here as well as in the names.
TEST(StatusNames, KnownCodesAndOthers) {
  EXPECT_STREQ(dnnlStatusName(0), "dnnl_success");
  EXPECT_STREQ(dnnlStatusName(3), "dnnl_unimplemented");
  EXPECT_STREQ(dnnlStatusName(6), "dnnl_not_required");
  EXPECT_STREQ(dnnlStatusName(7), "");
  EXPECT_STREQ(dnnlStatusName(-1), "");
  EXPECT_STREQ(layerTypeName(LayerType::layer_input), "layer_input");
  EXPECT_STREQ(layerTypeName(LayerType::layer_convbn), "layer_convbn");
  EXPECT_STREQ(layerTypeName(LayerType::layer_darknet_scale_channels), "layer_darknet_scale_channels");
  EXPECT_STREQ(layerTypeName(static_cast<LayerType>(24)), "");
  EXPECT_EQ(static_cast<int>(LayerType::layer_concat), 19);
}

// A failing status must turn into an Error whose kind depends on the status (out of memory gives
// resource_exhausted, the other two value_error) and whose message carries the call name, the tag
// and the status name, so a log line alone identifies the failed step.
TEST(CheckDnnl, FailuresRaiseWithStepAndStatus) {
  struct Row {
    dnnl_status_t status;
    ErrorKind kind;
    const char* name;
  };
  // One row per failing status, with the kind and status name the error must carry.
  static const Row rows[] = {{dnnl_out_of_memory, ErrorKind::resource_exhausted, "dnnl_out_of_memory"},
                             {dnnl_unimplemented, ErrorKind::value_error, "dnnl_unimplemented"},
                             {dnnl_invalid_arguments, ErrorKind::value_error, "dnnl_invalid_arguments"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // With verbose set (the last argument) checkDnnl prints the tag and status before it throws,
    // so stdout is captured around the call and checked after the catch.
    testing::internal::CaptureStdout();
    try {
      // Arguments are the status, the name of the oneDNN call, the tag printed as a prefix, and
      // verbose.
      checkDnnl(r.status, "dnnl_primitive_create", "[CONV PD]: ", true);
      // Reached only when checkDnnl returns, which a failing status must never do.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind, r.kind);
      const std::string message = e.what();
      EXPECT_NE(message.find("dnnl_primitive_create"), std::string::npos) << message;
      EXPECT_NE(message.find("[CONV PD]"), std::string::npos) << message;
      EXPECT_NE(message.find(r.name), std::string::npos) << message;
    }
    // The step line comes first, then the error.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("[CONV PD]: ") + r.name + "\n");
  }
  // A success status returns without throwing; with verbose clear it is the path every quiet layer
  // call takes.
  EXPECT_NO_THROW(checkDnnl(dnnl_success, "x", "[X]: ", false));
}

// A copied context holds the same memory objects (equal pointers) but is its own list: appending
// to the copy leaves the original at two entries. contextEntry counts negative indices from the
// end, so with two entries the valid range is -2 to 1. A layer added to an empty context has no
// previous entry to read and gives index_error.
TEST(LayerContext, CopiesShareMemoriesAndIndicesAreChecked) {
  LayerContext context;
  InputLayer a = addInputLayer(context, zeros({1, 2, 2, 2}), false);
  InputLayer b = addInputLayer(context, zeros({1, 4}), false);
  LayerContext copy;
  copyContext(copy, context);
  InputLayer c = addInputLayer(copy, zeros({1, 3}), false);
  EXPECT_EQ(context.size(), 2u);
  EXPECT_EQ(copy.size(), 3u);
  // Pointer equality shows the copy shares the memory handle rather than allocating a new one.
  EXPECT_EQ(copy[0].out_memory.get(), context[0].out_memory.get());
  EXPECT_EQ(&contextEntry(context, -1), &context[1]);
  EXPECT_EQ(&contextEntry(context, -2), &context[0]);
  // 2 and 100 are at or past the size and -3 reaches before the first entry; each must throw
  // instead of reading out of range.
  for (int64_t bad : {2, -3, 100}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(contextEntry(context, bad), Error);
  }
  releaseContext(copy);
  EXPECT_TRUE(copy.empty());
  LayerContext empty;
  try {
    // addConvLayer takes its source from the last context entry, which an empty context lacks.
    addConvLayer(empty, 4, {1, 1}, {1, 1}, {0, 0}, 1, false, false, ActivationKind::activation_relu, 0.0, false);
    ADD_FAILURE() << "no error on an empty context";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind, ErrorKind::index_error);
  }
}

// The input entry records the tensor's extents padded with zeros to seven slots, the rank in
// dims_len, and a plain (not blocked) descriptor, and the layer's own buffer holds a copy of the
// tensor's values.
TEST(InputLayer, EntriesForRankFourAndTwo) {
  LayerContext context;
  const Tensor image = patternTensor({1, 3, 48, 64}, 1);
  InputLayer layer = addInputLayer(context, image, false);
  ASSERT_EQ(context.size(), 1u);
  EXPECT_EQ(context[0].dims_len, 4);
  EXPECT_EQ(context[0].dims, (std::array<int64_t, 7>{1, 3, 48, 64, 0, 0, 0}));
  EXPECT_EQ(context[0].layer_type, LayerType::layer_input);
  EXPECT_FALSE(isBlocked(context[0].out_md));
  // input_shape is still empty right after the layer is added.
  EXPECT_EQ(layer.input_shape.len, 0);
  // A byte comparison: the buffer must hold the floats in the tensor's plain NCHW order.
  EXPECT_EQ(std::memcmp(layer.buffer->data, dataPtr<float>(image), numel(image) * sizeof(float)), 0);

  // A rank-2 input gives a 2-d descriptor and dims with five trailing zeros.
  InputLayer flat = addInputLayer(context, zeros({1, 512}), false);
  EXPECT_EQ(context[1].dims_len, 2);
  EXPECT_EQ(context[1].dims, (std::array<int64_t, 7>{1, 512, 0, 0, 0, 0, 0}));
  EXPECT_EQ(context[1].out_md.ndims, 2);

  // A view is taken in its logical order.
  const Tensor wide = patternTensor({1, 3, 64, 48}, 2);
  // permute swaps the last two axes without moving data, so the view is not contiguous; the buffer
  // must match clone(view), which is the logical order, not the storage order.
  const Tensor view = permute(wide, {0, 1, 3, 2});
  InputLayer fromView = addInputLayer(context, view, false);
  EXPECT_EQ(std::memcmp(fromView.buffer->data, dataPtr<float>(clone(view)), numel(view) * sizeof(float)), 0);
}

// Ranks 1, 3 and 5, float64 and an empty tensor are each refused with value_error, and the context
// stays empty, so a refusal never leaves a half-built entry behind.
TEST(InputLayer, RefusesBadTensors) {
  struct Row {
    const char* name;
    Tensor tensor;
  };
  const Row rows[] = {
      {"rank 3", zeros({3, 4, 5})},
      {"rank 1", zeros({4})},
      {"rank 5", zeros({1, 1, 2, 2, 2})},
      {"float64", zeros({1, 4}, DType::f64)},
      {"empty", emptyTensor()},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    LayerContext context;
    try {
      addInputLayer(context, r.tensor, false);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind, ErrorKind::value_error);
    }
    EXPECT_TRUE(context.empty());
  }
}

// setInputTensor copies into the layer's buffer; the third argument asks for a fetched result and
// the fourth is verbose. Without fetch it returns an empty tensor. The shape must match the one
// the layer was built with, not just the element count.
TEST(InputLayer, SetInputTensorCopiesAndChecksTheShape) {
  LayerContext context;
  InputLayer layer = addInputLayer(context, zeros({1, 2, 3, 4}), false);
  Tensor first = patternTensor({1, 2, 3, 4}, 3);
  Tensor fetched = setInputTensor(layer, first, true, false);
  at<float>(first, {0, 1, 2, 3}) = 100.0f;
  // Writing into `first` after the call must not reach the fetched result, so the fetch does not
  // alias the caller's tensor.
  EXPECT_NE(at<float>(fetched, {0, 1, 2, 3}), 100.0f);
  EXPECT_TRUE(isEmpty(setInputTensor(layer, first, false, false)));
  const Tensor second = patternTensor({1, 2, 3, 4}, 4);
  setInputTensor(layer, second, false, false);
  // 24 is 1 x 2 x 3 x 4, the whole buffer.
  EXPECT_EQ(std::memcmp(layer.buffer->data, dataPtr<float>(second), 24 * sizeof(float)), 0);
  // A strided view of the right shape is copied in logical order.
  const Tensor big = patternTensor({1, 2, 3, 8}, 5);
  // Every second one of the 8 columns gives width 4, the layer's shape, but with a stride of 2 in
  // memory.
  const Tensor view = slice(big, 3, 0, 8, 2);
  setInputTensor(layer, view, false, false);
  EXPECT_EQ(std::memcmp(layer.buffer->data, dataPtr<float>(clone(view)), 24 * sizeof(float)), 0);
  // Swapped extents, a wrong width, and a rank-2 shape with the same 24 elements all throw: the
  // check is on the shape, not on the count.
  for (const Shape& bad : {Shape{1, 2, 4, 3}, Shape{1, 2, 3, 5}, Shape{1, 24}}) {
    SCOPED_TRACE(describe(zeros(bad)));
    EXPECT_THROW(setInputTensor(layer, zeros(bad), false, false), Error);
  }
}

// A plain-to-blocked reorder with a scale, then blocked-to-plain with 1.0, must give exactly x
// times the scale; 16 channels fill two whole 8-channel blocks of aBcd8b.
TEST(ReorderMemory, PlainToBlockedAndBackWithScale) {
  const EngineRef engine = createCpuEngine(nullptr, false);
  const StreamRef stream = createStream(engine, nullptr, false);
  const std::array<int64_t, 4> dims = {1, 16, 3, 5};
  const dnnl_memory_desc_t plainMd = initMemoryDesc(dims, dnnl_abcd, nullptr, false);
  const dnnl_memory_desc_t blockedMd = initMemoryDesc(dims, dnnl_aBcd8b, nullptr, false);
  const Tensor x = patternTensor({1, 16, 3, 5}, 9);
  Tensor src = clone(x);
  const MemoryRef srcMem = createMemory(plainMd, engine, dataPtr<float>(src), src.storage, nullptr, false);
  // The blocked buffer is sized from the blocked descriptor, which may differ from the plain size
  // when blocks are padded.
  const BufferRef blockedBuffer = allocateBuffer(blockedMd);
  const MemoryRef blockedMem = createMemory(blockedMd, engine, blockedBuffer->data, blockedBuffer, nullptr, false);
  for (double scale : {1.0, 2.0}) {
    SCOPED_TRACE(scale);
    Tensor back = zeros({1, 16, 3, 5});
    const MemoryRef backMem = createMemory(plainMd, engine, dataPtr<float>(back), back.storage, nullptr, false);
    // The scale is applied only on the way in and the way back uses 1.0, so the round trip gives x
    // * scale; scaling by 1.0 or 2.0 is exact in float, hence the zero tolerances.
    reorderMemory(plainMd, blockedMd, srcMem.get(), blockedMem.get(), engine.get(), stream.get(), scale, false);
    reorderMemory(blockedMd, plainMd, blockedMem.get(), backMem.get(), engine.get(), stream.get(), 1.0, false);
    EXPECT_TRUE(allClose(back, mulScalar(x, scale), 0.0, 0.0));
  }
}

// With verbose set, building an input layer and setting its tensor print exactly these tags in
// this order, each with its status name; the last eight lines are the scaled reorder sequence that
// the next test reuses. Tags are compared byte for byte, spelling included.
TEST(VerboseLines, TagSequenceOfTheInputLayerAndSilenceWhenClear) {
  testing::internal::CaptureStdout();
  LayerContext context;
  InputLayer layer = addInputLayer(context, zeros({1, 2}), true);
  setInputTensor(layer, zeros({1, 2}), false, true);
  const std::vector<std::string> lines = splitLines(testing::internal::GetCapturedStdout());
  const std::vector<std::string> expected = {
      "[DST_MD]: dnnl_success",
      "[dst_mem]: dnnl_success",
      "[ATTRIBUTE_create]: dnnl_success",
      "[OUTPUT_SCLAES]: dnnl_success",
      "[REORDER_PD]: dnnl_success",
      "[REORDER_PRIMITIVE]: dnnl_success",
      "[REORDER_EXECUTE]: dnnl_success",
      "[PRIMITIVE_DESC_REORDER_DESTROYED]: dnnl_success",
      "[REORDER_PRIM_DESTROY]: dnnl_success",
      "[RORDER_ATTR_DESTROY]: dnnl_success",
  };
  // Comparing whole vectors also fails on extra or missing lines, not only on wrong ones.
  EXPECT_EQ(lines, expected);

  // The convolution's set-up prints its steps in order, with 1 or 0 for the descriptor comparisons.
  testing::internal::CaptureStdout();
  // Only the convolution is built with verbose set; the input layer in front of it is quiet, so
  // the captured lines start at engine creation.
  LayerContext convContext;
  InputLayer input = addInputLayer(convContext, zeros({1, 4, 6, 6}), false);
  ConvLayer conv = addConvLayer(convContext, 4, {3, 3}, {1, 1}, {1, 1}, 1, false, true,
                                ActivationKind::activation_relu6, 0.0, true);
  const std::vector<std::string> convLines = splitLines(testing::internal::GetCapturedStdout());
  const std::vector<std::string> convStart = {
      "[ENGINE CREATION]: dnnl_success", "[STREAM CREATION]: dnnl_success", "[SRC_MD]: dnnl_success",
      "[WEIGHTS_MD]: dnnl_success",      "[BIAS MD]: dnnl_success",         "[DST_MD]: dnnl_success",
      "[CONV oD]: dnnl_success",         "[POST_OPS_sEQUENCE]: dnnl_success", "[ELTWISE_POST_OP_APPEND]dnnl_success",
      "[PRIMITIVE_ATTR_CREATED]: dnnl_success", "[POST_OPS_SET]: dnnl_success", "[POST_OPS_DESTROYED]: dnnl_success",
      "[CONV PD]: dnnl_success",         "[Conv_0 layer]: dnnl_success",    "[MEM_CREATED_USEr_WEIGHTS]: dnnl_success",
      "[MEM_CREATED_USer_dst]: dnnl_success",
  };
  // The assertion keeps convLines[k + 6] in range: at least seven lines must follow the fixed
  // start.
  ASSERT_GE(convLines.size(), convStart.size() + 7);
  EXPECT_EQ(std::vector<std::string>(convLines.begin(), convLines.begin() + convStart.size()), convStart);
  // The lines from index k on depend on layouts oneDNN picks: the source comparison may print 1 or
  // 0, and k + 2, k + 4 and k + 5 are not checked.
  const size_t k = convStart.size();
  EXPECT_TRUE(convLines[k] == "[MEM_DESC_SRC]: 1" || convLines[k] == "[MEM_DESC_SRC]: 0") << convLines[k];
  // The comparison prints 1 when the descriptors are equal, so a layer that must reorder its
  // weights prints 0 here.
  EXPECT_EQ(convLines[k + 1], std::string("[MEM_DESC_WEIGHTS]: ") + (conv.reorder_weights ? "0" : "1"));
  EXPECT_EQ(convLines[k + 3], "[INTERNAL_WEIGHTS MEM]: dnnl_success");
  EXPECT_EQ(convLines[k + 6], "[INTERNAL_BIAS_MEM]: dnnl_success");

  // With verbose clear nothing is written, by any layer operation.
  testing::internal::CaptureStdout();
  // Every builder and forward below runs with verbose clear, with bias, post-op, PReLU and concat
  // included, and together they must write nothing at all.
  LayerContext quiet;
  InputLayer q = addInputLayer(quiet, zeros({1, 16, 4, 4}), false);
  ConvLayer qc = addConvLayer(quiet, 16, {3, 3}, {1, 1}, {1, 1}, 1, true, true, ActivationKind::activation_relu, 0.0,
                              false);
  PreluLayer qp = addPreluLayer(quiet, false);
  // At this point -1 is the PReLU entry and -2 the convolution, so the concat joins two 16-channel
  // maps.
  ConcatLayer qcat = addConcatLayer(quiet, {-1, -2}, false);
  setInputTensor(q, zeros({1, 16, 4, 4}), true, false);
  forwardConv(qc, true, false);
  forwardPrelu(qp, true, false);
  forwardConcat(qcat, true, false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Each step of every layer kind prints its own lines with verbose set, in call order; the same steps print nothing
// with verbose clear. Layouts are oneDNN's choice, so where a step's lines depend on one (a source or weights
// reorder), the layer's record says which.
TEST(VerboseLines, EveryLayerKindPrintsItsStepsAndNothingWhenClear) {
  using Lines = std::vector<std::string>;
  // Each tag carries its own separator, so the one without ": " (the eltwise append) fits the same
  // helper.
  auto ok = [](const char* tag) { return std::string(tag) + "dnnl_success"; };
  // Concatenates groups of lines in order, so a case's expected output is built from the shared
  // sequences.
  auto joined = [](std::initializer_list<Lines> parts) {
    Lines all;
    for (const Lines& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  // The eight lines of the attribute-scaled reorder that a fetch prints.
  const Lines scaledReorder = {ok("[ATTRIBUTE_create]: "), ok("[OUTPUT_SCLAES]: "),
                               ok("[REORDER_PD]: "),       ok("[REORDER_PRIMITIVE]: "),
                               ok("[REORDER_EXECUTE]: "),  ok("[PRIMITIVE_DESC_REORDER_DESTROYED]: "),
                               ok("[REORDER_PRIM_DESTROY]: "), ok("[RORDER_ATTR_DESTROY]: ")};
  // The source part depends on src_is_previous: when set the convolution reads the previous memory
  // as it is and prints one message; otherwise a source reorder runs first. Then come the
  // convolution and the destination reorder of the fetch.
  auto convForward = [&](const ConvLayer& conv) {
    const Lines source = conv.src_is_previous
                             ? Lines{"TRYING TO USE INTERNAL_DST MEMORY"}
                             : Lines{ok("[REORDER_PD]: "), ok("[REORDER_PRIMITIVE]: "),
                                     ok("[REORDER_PRIMITIVE_EXEC]: "), ok("[PRIMITIVE_DESC_REORDER_DESTROYED]: "),
                                     ok("[REORDER_PRIM_DESTROY]: ")};
    return joined({source,
                   {ok("[CONV PRIMITIVE]: "), ok("[REORDER_PD]: "), ok("[REORDER_PRIMITIVE]: "),
                    ok("[REORDER_EXEC_DST]: "), ok("[PRIMITIVE_DESC_REORDER_DESTROYED]: "),
                    ok("[REORDER_PRIM_DESTROY]: ")}});
  };
  // reorder_weights, fixed when the layer was built, chooses between the weights reorder lines and
  // the direct-copy message.
  auto convLoad = [&](const ConvLayer& conv) {
    return conv.reorder_weights ? Lines{"reodering weights..", ok("[MEM_DESC_WEIGHTS]: "),
                                        ok("[MEMORY_CREATE_WEIGHTS]: "), ok("[REORDER_PD]: "),
                                        ok("[REORDER_PRIMITIVE]: "), ok("[REORDER_PRIMITIVE_EXEC]: ")}
                                : Lines{"not reordering..copying directly instead."};
  };
  // Holds the .npy files that the weight-load cases write and read back.
  TempDir dir;
  // Every layer of a case lives in the case's own record, so that the memories stay alive.
  struct Built {
    LayerContext context;
    std::vector<InputLayer> inputs;
    std::vector<ConvLayer> convs;
  };
  // Adds a quiet input layer of the given shape at the end of the case's context.
  auto imageInput = [](Built& b, const Shape& shape) {
    b.inputs.push_back(addInputLayer(b.context, zeros(shape), false));
  };
  // A quiet 3x3 same-size ReLU convolution on the last layer; `biasAndPostOp` gives it both.
  auto conv3x3 = [](Built& b, int64_t channels, int64_t groups, bool biasAndPostOp) {
    // Stride 1 and padding 1 keep a 3x3 convolution at its input size; one flag sets both has_bias
    // and post_op.
    b.convs.push_back(addConvLayer(b.context, channels, {3, 3}, {1, 1}, {1, 1}, groups, biasAndPostOp, biasAndPostOp,
                                   ActivationKind::activation_relu, 0.0, false));
  };
  // Writes weights of `shape` (all 0.5) to `file`, loads them into the first convolution with `verbose` and returns
  // the lines that verbose must give.
  auto loadWeights = [&](Built& b, const std::string& file, const Shape& shape, bool verbose) {
    // The file is written quietly, so only the load prints; its expected lines depend on
    // reorder_weights, read from the layer after the load.
    writeNpy(dir.path + "/" + file, filled(shape, 0.5));
    loadConvWeightsFile(b.convs[0], dir.path + "/" + file, verbose);
    return convLoad(b.convs[0]);
  };
  struct Case {
    const char* name;
    // Builds what the step needs quietly, runs the step with `verbose` and returns the lines that verbose must give.
    std::function<Lines(Built&, bool)> run;
  };
  const Case cases[] = {
      {"convolution forward with fetch, from an input layer",
       [&](Built& b, bool verbose) {
         // The convolution's source is an input layer, so its source part may be the reorder
         // lines.
         imageInput(b, {1, 16, 6, 6});
         conv3x3(b, 16, 1, true);
         forwardConv(b.convs[0], true, verbose);
         return convForward(b.convs[0]);
       }},
      {"convolution forward with fetch, from a convolution",
       [&](Built& b, bool verbose) {
         imageInput(b, {1, 16, 6, 6});
         conv3x3(b, 16, 1, false);
         conv3x3(b, 16, 1, false);
         // The first convolution runs quietly beforehand, so only the second one's lines are
         // captured; its source is a convolution's output.
         forwardConv(b.convs[0], false, false);
         forwardConv(b.convs[1], true, verbose);
         return convForward(b.convs[1]);
       }},
      {"convolution weights load, 3x3 over 16 channels",
       [&](Built& b, bool verbose) {
         imageInput(b, {1, 16, 6, 6});
         conv3x3(b, 16, 1, false);
         // [OC, C, KH, KW] for 16 outputs over 16 channels.
         return loadWeights(b, "w16.npy", {16, 16, 3, 3}, verbose);
       }},
      // Here oneDNN keeps the plain grouped weights layout (AVX-512 and AVX2 alike): the direct copy.
      {"convolution weights load, 3x3 in 3 groups over 6 channels",
       [&](Built& b, bool verbose) {
         imageInput(b, {1, 6, 8, 8});
         conv3x3(b, 6, 3, false);
         // 6 outputs in 3 groups: 6 / 3 = 2 input channels per output.
         return loadWeights(b, "w3.npy", {6, 2, 3, 3}, verbose);
       }},
      {"concat build, forward and fetch",
       [&](Built& b, bool verbose) {
         imageInput(b, {1, 4, 3, 3});
         imageInput(b, {1, 8, 3, 3});
         // -2 and -1 are the 4- and 8-channel inputs, joined in that order to 12 channels.
         ConcatLayer concat = addConcatLayer(b.context, {-2, -1}, verbose);
         forwardConcat(concat, true, verbose);
         return joined({{ok("[ENGINE CREATION]: "), ok("[STREAM_CREATION]: "), ok("[CONCAT_DST_MEM_DESC]: "),
                         ok("[CONCAT_PRIMTIVE]: "), ok("[PRIMITIVE_CONCAT_EXECUTE]: ")},
                        scaledReorder});
       }},
      {"resample build, forward and fetch",
       [&](Built& b, bool verbose) {
         imageInput(b, {1, 4, 3, 5});
         // An explicit 7 x 11 size from 3 x 5 with factor 1.0.
         ResampleLayer resample = addResampleLayer(b.context, {7, 11}, 1.0, ResampleMode::resample_nearest, verbose);
         forwardResample(resample, true, verbose);
         return Lines{ok("[ENGINE CREATION]: "),  ok("[STREAM CREATION]: "),
                      ok("[DST_MEM_DESC]: "),     ok("[RESAMPLE_OD]: "),
                      ok("[RESAMPLE_PD]: "),      ok("[DST_MEM]: "),
                      ok("[RESAMPLE_PRIM]: "),    ok("[PRIM_EXEC]: "),
                      ok("[DST_SRC_MD]: "),       ok("[DST_MEM]: "),
                      ok("[REORDER_PD]: "),       ok("[REORDER_PRIMITIVE]: "),
                      ok("[REORDER_EXEC_DST]: "), ok("[PRIMITIVE_DESC_REORDER_DESTROYED]: "),
                      ok("[REORDER_PRIM_DESTROY]: "), ok("[DST_MEM_DESTROYED]: ")};
       }},
      {"PReLU build, slopes, forward and fetch",
       [&](Built& b, bool verbose) {
         imageInput(b, {1, 4, 3, 3});
         PreluLayer prelu = addPreluLayer(b.context, verbose);
         // The slopes are 0.25 for each of the 4 channels; the expected lines hold three scaled
         // reorder sequences, and the internal weights line has no status after its tag.
         setPreluWeights(prelu, filled({4}, 0.25), verbose);
         forwardPrelu(prelu, true, verbose);
         return joined({{ok("[ENGINE]: "), ok("[STREAM]: "), ok("[PRELU_OD]: "), ok("[PRELU_PD]: "),
                         ok("[WEIGHTS_DEFAULT_NCHW__from_MD]: "), ok("[WEIGHTS_DEFAULT_NCHW_fROM_MEM]: "),
                         "[INTERNAL_WEIGHTS_MEM]: "},
                        scaledReorder,
                        {ok("[PRELU_PRIM]: "), ok("[INTERNAL_dST_MEM]: "), ok("[WEIGHTS_UPDATE_MD]: "),
                         ok("[WEIGHTS_UPDATE_MEM]: ")},
                        scaledReorder,
                        {ok("[EXECUTE]: "), ok("[RESULT_MD]: "), ok("[RESULT_MEM]: ")},
                        scaledReorder});
       }},
      {"activation build, forward and fetch",
       [&](Built& b, bool verbose) {
         imageInput(b, {1, 4, 3, 3});
         // ReLU with alpha 0.1, a leaky slope; beta is 0.
         ActivationLayer activation =
             addActivationLayer(b.context, ActivationKind::activation_relu, 0.1, 0.0, verbose);
         forwardActivation(activation, true, verbose);
         return joined({{ok("[ENGINE_CREATE]: "), ok("[STREAM_CREATE]: "), ok("[INTERNAL_DST_MEM_CREATED]: "),
                         ok("[ELTWISE_OD]: "), ok("[ELTWISE_PD]: "), ok("[ELTWISE_PRIM]: "), ok("[PRIM_EXEC]: "),
                         ok("[TO_MD CREATE]: "), ok("[TO_MEM CREATE]: ")},
                        scaledReorder});
       }},
      {"linear build, forward and fetch",
       [&](Built& b, bool verbose) {
         imageInput(b, {1, 6});
         // 6 inputs to 3 outputs with a bias.
         LinearLayer linear = addLinearLayer(b.context, 3, true, verbose);
         forwardLinear(linear, true, verbose);
         return joined({{ok("[ENGINE_CREATE]: "), ok("[STREAM_CREATE]: "), ok("[MATMUL_OD_INIT]: "),
                         ok("[MATMUL_PD_CREATE]: "), ok("[MATMUL_PRIM_CREATE]: "), ok("[PRIMITVE_EXECUTE]: ")},
                        scaledReorder});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs twice on a fresh Built: with verbose the lines must equal the case's list,
    // and without it there must be no line at all.
    for (bool verbose : {true, false}) {
      Built built;
      testing::internal::CaptureStdout();
      const Lines expected = c.run(built, verbose);
      const Lines lines = splitLines(testing::internal::GetCapturedStdout());
      if (verbose) EXPECT_EQ(lines, expected);
      else EXPECT_EQ(lines, Lines{});
    }
  }
}
