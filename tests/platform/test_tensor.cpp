/*
 * Exercises the tensor library and the platform helpers that ship with it. The tests check that
 * views (select, permute, slice, reshape) share storage while clone makes an independent
 * contiguous copy, and that storage is aligned, zero-filled and, under AddressSanitizer, bounded.
 * They also cover broadcasting arithmetic, concat, reductions, argsort with NaN, matmul, SVD and
 * npy round trips, including hand-built and malformed headers. The last tests cover assertion
 * text, object ids and a bounded channel used across threads. Each test builds its own data, and
 * the npy test removes its temporary directory at the end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/channel.h"
#include "platform/errors.h"
#include "platform/object_id.h"
#include "platform/tensor.h"

TEST(Tensor, ViewsShareStorageAndCloneCopies) {
  // t is row-major [[1,2,3],[4,5,6]]; select on dimension 0 at index 1 gives row [4,5,6], and
  // writing 40 through it must show in t[1,0], which proves the view aliases t's storage.
  Tensor t = fromVector(std::vector<float>{1, 2, 3, 4, 5, 6}, {2, 3});
  Tensor row = select(t, 0, 1);
  ASSERT_EQ(shapeOf(row), (Shape{3}));
  at<float>(row, {0}) = 40;
  EXPECT_EQ(at<float>(t, {1, 0}), 40);
  // Swapping the axes gives a 3 x 2 view over the same memory with exchanged strides, so it is not
  // contiguous, yet toVector reads in logical order: the columns of t, 1,40 / 2,5 / 3,6.
  Tensor tr = permute(t, {1, 0});
  EXPECT_FALSE(isContiguous(tr));
  EXPECT_EQ(toVector<float>(tr), (std::vector<float>{1, 40, 2, 5, 3, 6}));
  // The clone is contiguous and owns its storage, so writing -1 into it leaves t[0,0] at 1.
  Tensor c = clone(tr);
  EXPECT_TRUE(isContiguous(c));
  at<float>(c, {0, 0}) = -1;
  EXPECT_EQ(at<float>(t, {0, 0}), 1);
  // On dimension 1, from 0 up to 3 in steps of 2, picks columns 0 and 2 of each row: 1,3 then
  // 40,6.
  EXPECT_EQ(toVector<float>(slice(t, 1, 0, 3, 2)), (std::vector<float>{1, 3, 40, 6}));
  // -1 takes whatever extent is left (6 / 1 = 6), and reshaping the non-contiguous tr keeps its
  // logical order.
  EXPECT_EQ(shapeOf(reshape(tr, {-1})), (Shape{6}));
  EXPECT_EQ(toVector<float>(reshape(tr, {3, 2})), (std::vector<float>{1, 40, 2, 5, 3, 6}));
  // 4 x 2 needs 8 elements, but t has 6, so reshape throws.
  EXPECT_THROW(reshape(t, {4, 2}), Error);
  // Index 2 is past extent 2 of dimension 0, and the next check reads a float tensor as double;
  // both throw Error.
  EXPECT_THROW(at<float>(t, {2, 0}), Error);
  EXPECT_THROW(at<double>(t, {0, 0}), Error);
}

#if defined(__SANITIZE_ADDRESS__)
// Without AddressSanitizer a read past the buffer is undefined behaviour and need not crash, so
// the death checks below run only in sanitized builds.
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// Storage is 64-byte aligned (oneDNN wants it) and, under AddressSanitizer, ends at its last byte: an access just
// past it is reported even where the allocation itself is rounded up.
TEST(TensorStorage, AlignedAndOverrunsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the BLAS library runs threads of its own
  // Sizes around the 64-byte boundary: empty, below, exactly, and just over one or more lines;
  // even 0 bytes must give an aligned pointer.
  for (size_t bytes : {size_t{0}, size_t{1}, size_t{16}, size_t{63}, size_t{64}, size_t{65}, size_t{200}}) {
    SCOPED_TRACE(bytes);
    TensorStorage storage(bytes);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(storage.data) % 64, 0u);
    EXPECT_EQ(storage.bytes, bytes);
    // New storage is zero-filled over its whole length.
    for (size_t i = 0; i < bytes; ++i) ASSERT_EQ(storage.data[i], std::byte{0});
    if (!kAddressSanitizer) continue;
    // volatile keeps the compiler from dropping the out-of-range read, so the sanitizer actually
    // sees it.
    volatile const std::byte* past = storage.data + bytes;
    EXPECT_DEATH((void)*past, "AddressSanitizer");
  }
  // The case that went unreported: a float32 [2, 2] tensor read as if it had four columns.
  if (kAddressSanitizer) {
    const Tensor boxes = zeros({2, 2});
    volatile const float* p = dataPtr<float>(boxes);
    // A 2 x 2 float tensor holds 4 floats, so p[4] is the first float past its storage.
    EXPECT_DEATH((void)p[4], "AddressSanitizer");
  }
}

TEST(Tensor, BroadcastArithmeticAndConcat) {
  Tensor a = fromVector(std::vector<float>{1, 2, 3, 4, 5, 6}, {2, 3});
  Tensor b = fromVector(std::vector<float>{10, 20, 30}, {3});
  // b's shape {3} matches a's last extent and is repeated for each row: 1+10, 2+20, 3+30, then
  // 4+10=14, 25, 36.
  EXPECT_EQ(toVector<float>(add(a, b)), (std::vector<float>{11, 22, 33, 14, 25, 36}));
  Tensor col = fromVector(std::vector<float>{2, 4}, {2, 1});
  // col's shape {2,1} is repeated across columns: row 0 is divided by 2, row 1 by 4 (4/4=1,
  // 5/4=1.25, 6/4=1.5).
  EXPECT_EQ(toVector<float>(divide(a, col)), (std::vector<float>{0.5f, 1, 1.5f, 1, 1.25f, 1.5f}));
  EXPECT_EQ(toVector<float>(mulScalar(a, 2)), (std::vector<float>{2, 4, 6, 8, 10, 12}));
  // Trailing extents 3 and 2 differ and neither is 1, so they do not broadcast.
  EXPECT_THROW(add(a, fromVector(std::vector<float>{1, 2}, {2})), Error);
  // b is 1-D, so it is reshaped to {1,3} to match a's rank; stacking along dimension 0 gives 3 x 3
  // with b as row 2, hence c[2,1] = 20.
  Tensor c = concat({a, b.ndim == 1 ? reshape(b, {1, 3}) : b}, 0);
  EXPECT_EQ(shapeOf(c), (Shape{3, 3}));
  EXPECT_EQ(at<float>(c, {2, 1}), 20);
  // Along dimension 1 each row of the result is a row of a followed by the same row again.
  EXPECT_EQ(toVector<float>(concat({a, a}, 1)), (std::vector<float>{1, 2, 3, 1, 2, 3, 4, 5, 6, 4, 5, 6}));
}

TEST(Tensor, ReductionsAndArgsort) {
  Tensor a = fromVector(std::vector<float>{1, 2, 3, 4, 6, 8}, {2, 3});
  // Column sums 1+4, 2+6, 3+8; the row sums that follow are 1+2+3=6 and 4+6+8=18, and keepdim
  // keeps the reduced axis as extent 1.
  EXPECT_EQ(toVector<float>(sum(a, 0)), (std::vector<float>{5, 8, 11}));
  EXPECT_EQ(toVector<float>(sum(a, 1)), (std::vector<float>{6, 18}));
  EXPECT_EQ(shapeOf(sum(a, 1, true)), (Shape{2, 1}));
  EXPECT_EQ(toVector<float>(mean(a, 1)), (std::vector<float>{2, 6}));
  // Sample variance: divides by the extent less one.
  EXPECT_EQ(toVector<float>(variance(a, 1)), (std::vector<float>{1, 4}));
  Tensor v = fromVector(std::vector<float>{3, 1, 3, NAN, 0, 1}, {6});
  // Ascending: 0 (index 4), 1 (indices 1, 5), 3 (indices 0, 2), with NaN (index 3) last; equal
  // values keep index order, so the sort is stable.
  EXPECT_EQ(toVector<int64_t>(argsort(v)), (std::vector<int64_t>{4, 1, 5, 0, 2, 3}));
  // Descending reverses the values but still keeps equal values in index order and NaN last.
  EXPECT_EQ(toVector<int64_t>(argsort(v, true)), (std::vector<int64_t>{0, 2, 1, 5, 4, 3}));
}

TEST(Tensor, MatmulAndSvd) {
  Tensor a = fromVector(std::vector<float>{1, 2, 3, 4, 5, 6}, {2, 3});
  Tensor b = fromVector(std::vector<float>{1, 0, 0, 1, 1, 1}, {3, 2});
  // Row [1,2,3] times columns [1,0,1] and [0,1,1] gives 4 and 5; row [4,5,6] gives 10 and 11.
  EXPECT_EQ(toVector<float>(matmul(a, b)), (std::vector<float>{4, 5, 10, 11}));
  // (AB)^T = B^T A^T, so the same four numbers come back transposed.
  EXPECT_EQ(toVector<float>(matmul(transpose2d(b), transpose2d(a))), (std::vector<float>{4, 10, 5, 11}));
  // Inner extents 3 and 2 differ, so a 2 x 3 by 2 x 3 product throws.
  EXPECT_THROW(matmul(a, a), Error);
  Tensor m = fromVector(std::vector<float>{3, 0, 0, -2}, {2, 2});
  // The singular values of diag(3, -2) are 3 and 2, largest first; the sign of -2 goes into U or
  // Vt.
  SvdResult r = svd(m);
  EXPECT_NEAR(at<float>(r.s, {0}), 3, 1e-6);
  EXPECT_NEAR(at<float>(r.s, {1}), 2, 1e-6);
  // U diag(s) Vt reproduces the matrix.
  Tensor us = mul(r.u, reshape(r.s, {1, 2}));
  // Multiplying U by s shaped {1,2} scales column j of U by s[j], which is U diag(s) without
  // building the diagonal matrix.
  std::vector<float> back = toVector<float>(matmul(us, r.vt));
  for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(back[i], toVector<float>(m)[i], 1e-5);
}

TEST(Npy, RoundTripAndDtypes) {
  // A fresh object id in the directory name keeps concurrent runs from sharing files.
  const std::string dir = std::filesystem::temp_directory_path() / ("npy_" + objectIdToHex(newObjectId()));
  std::filesystem::create_directories(dir);
  Tensor t = fromVector(std::vector<float>{1.5f, -2, 3, 4, 5, 6}, {3, 2});
  writeNpy(dir + "/a.npy", t);
  Tensor r = readNpy(dir + "/a.npy");
  EXPECT_EQ(shapeOf(r), (Shape{3, 2}));
  EXPECT_EQ(toVector<float>(r), toVector<float>(t));

  // Big-endian int16 and a version 2.0 header.
  auto writeRaw = [&](const std::string& name, int major, const std::string& dictText, const std::string& data) {
    std::string header = dictText;
    // The preamble is 6 magic bytes, 2 version bytes and a header length of 2 bytes (version 1) or
    // 4 (version 2). The padding loop makes preamble + header + newline a multiple of 64: a
    // 60-character dict in version 1 gives 10+60+1=71, so 57 spaces bring it to 128.
    const size_t pre = major == 1 ? 10 : 12;
    while ((pre + header.size() + 1) % 64) header += ' ';
    header += '\n';
    std::ofstream f(dir + "/" + name, std::ios::binary);
    f.write("\x93NUMPY", 6);
    f.put(static_cast<char>(major));
    f.put(0);
    // The header length is written little-endian; version 2 adds two zero high bytes.
    f.put(static_cast<char>(header.size() & 0xFF));
    f.put(static_cast<char>(header.size() >> 8));
    if (major != 1) {
      f.put(0);
      f.put(0);
    }
    f << header << data;
  };
  // '>i2' is big-endian int16: bytes 00 01 read as 1, ff fe as -2, 01 00 as 256.
  writeRaw("be.npy", 2, "{'descr': '>i2', 'fortran_order': False, 'shape': (3,), }", std::string("\x00\x01\xff\xfe\x01\x00", 6));
  EXPECT_EQ(toVector<float>(readNpy(dir + "/be.npy")), (std::vector<float>{1, -2, 256}));
  struct Bad {
    const char* name;
    std::string dict;
    std::string data;
  };
  // Each file must fail with value_error. "short" declares 4 floats (16 bytes) but holds 8 bytes.
  // "dtype" and "object" use complex and object types. "noshape" lacks the shape key. "huge"
  // declares far more 8-byte values than the file holds.
  const Bad bad[] = {
      {"short", "{'descr': '<f4', 'fortran_order': False, 'shape': (4,), }", std::string(8, '\0')},
      {"dtype", "{'descr': '<c8', 'fortran_order': False, 'shape': (1,), }", std::string(8, '\0')},
      {"object", "{'descr': '|O', 'fortran_order': False, 'shape': (1,), }", std::string(8, '\0')},
      {"noshape", "{'descr': '<f4', 'fortran_order': False, }", std::string(8, '\0')},
      {"huge", "{'descr': '<f8', 'fortran_order': False, 'shape': (999999999999,), }", std::string(8, '\0')},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    writeRaw(std::string(b.name) + ".npy", 1, b.dict, b.data);
    try {
      readNpy(dir + "/" + b.name + ".npy");
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      // The message is streamed so a wrong kind shows which error was raised.
      EXPECT_EQ(e.kind, ErrorKind::value_error) << e.what();
    }
  }
  // A missing file is an io_error, and its message names the path exactly.
  try {
    readNpy(dir + "/missing.npy");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind, ErrorKind::io_error);
    EXPECT_EQ(std::string(e.what()), "cannot open: " + dir + "/missing.npy");
  }
  std::filesystem::remove_all(dir);
}

TEST(Platform, AssertionTextAndObjectIds) {
  // Without a reason the text ends in a space after the backquoted expression; with one the reason
  // follows it.
  EXPECT_EQ(assertionText("dnnl_utils", 534, 14, "face_size[0] == 112"), "dnnl_utils(534, 14) `face_size[0] == 112` ");
  EXPECT_EQ(assertionText("m", 1, 2, "x", "why"), "m(1, 2) `x` why");
  const std::string a = objectIdToHex(newObjectId()), b = objectIdToHex(newObjectId());
  // 24 lowercase hex digits, i.e. 12 bytes per id; two ids taken in a row must differ.
  EXPECT_EQ(a.size(), 24u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Channel, BoundedSendWaitsAndCloseWakes) {
  MessageChannel<int> ch;
  // The channel holds at most 2 messages, so the third send must wait for a slot.
  openChannel(ch, 2);
  EXPECT_TRUE(sendMessage(ch, 1));
  EXPECT_TRUE(sendMessage(ch, 2));
  // This send blocks until the main thread's receive frees a slot; the join makes sure 3 is queued
  // before the channel is filled again.
  std::thread producer([&] { EXPECT_TRUE(sendMessage(ch, 3)); });
  EXPECT_EQ(receiveMessage(ch).value(), 1);
  producer.join();
  // Full again: a blocked sender is woken by close and reports failure.
  std::thread blocked([&] { EXPECT_FALSE(sendMessage(ch, 4)); });
  // Closing while the channel is full wakes the blocked sender, which returns false, so 4 is never
  // queued. Messages already queued still drain after the close, and then receive returns an empty
  // optional.
  closeChannel(ch);
  blocked.join();
  EXPECT_EQ(receiveMessage(ch).value(), 2);
  EXPECT_EQ(receiveMessage(ch).value(), 3);
  EXPECT_FALSE(receiveMessage(ch).has_value());
}
