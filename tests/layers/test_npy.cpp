// .npy reading as the weight loaders rely on it: accepted element types of either byte order, and a table of
// malformed files that must give a clear error without reading past the file.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "layer_test_utils.h"
#include "platform/errors.h"
#include "platform/tensor.h"

using namespace layer_test;

namespace {

using Bytes = std::vector<uint8_t>;

// A file with the given header dictionary (padded as NumPy does), version 1 or 2, then the data bytes.
Bytes npyFile(const std::string& dict, const Bytes& data, int version = 1) {
  // The prefix is the 6-byte magic, 2 version bytes and the length field, which is 2 bytes in
  // version 1 and 4 in version 2, so 10 or 12. Spaces are added until prefix, header and newline
  // fill a multiple of 64: the 57-character dictionary from dictOf("<f4", "(6,)") gives 10 + 57 +
  // 1 = 68, so it is padded to 128 with a header length of 118.
  const size_t prefix = version == 1 ? 10 : 12;
  std::string header = dict;
  while ((prefix + header.size() + 1) % 64 != 0) header += ' ';
  header += '\n';
  // Magic bytes, then the major version and a minor version of 0.
  Bytes out = {0x93, 'N', 'U', 'M', 'P', 'Y', static_cast<uint8_t>(version), 0};
  const size_t n = header.size();
  // The header length is stored little-endian, low byte first.
  out.push_back(static_cast<uint8_t>(n & 0xFF));
  out.push_back(static_cast<uint8_t>((n >> 8) & 0xFF));
  if (version != 1) {
    out.push_back(static_cast<uint8_t>((n >> 16) & 0xFF));
    out.push_back(static_cast<uint8_t>((n >> 24) & 0xFF));
  }
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// The fortran value is pasted in as raw text, so an invalid value such as "Maybe" can be written.
std::string dictOf(const std::string& descr, const std::string& shape, const char* fortran = "False") {
  return "{'descr': '" + descr + "', 'fortran_order': " + fortran + ", 'shape': " + shape + ", }";
}

// The bytes of the values in the given width and byte order.
template <class T>
Bytes encode(const std::vector<T>& values, bool bigEndian) {
  Bytes out;
  for (T v : values) {
    uint8_t b[sizeof(T)];
    // The value's bytes are copied in host order and then reversed for big-endian output, so the
    // result is big-endian when the host is little-endian. For example, uint16 60000 (0xEA60)
    // becomes EA 60.
    std::memcpy(b, &v, sizeof(T));
    if (bigEndian)
      for (size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(b[i], b[sizeof(T) - 1 - i]);
    out.insert(out.end(), b, b + sizeof(T));
  }
  return out;
}

void writeBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

TEST(ReadNpy, AcceptsFloatAndIntegerTypesOfEitherByteOrder) {
  TempDir dir;
  const std::vector<float> expected = {-3, 0, 1, 2, 100, 7};
  struct Row {
    std::string descr;
    Bytes data;
  };
  // Each copy holds the same six values, and every one is exact in each type, since -3 to 100 fit
  // even in int8.
  const std::vector<double> d(expected.begin(), expected.end());
  const std::vector<int64_t> i64(expected.begin(), expected.end());
  const std::vector<int32_t> i32(expected.begin(), expected.end());
  const std::vector<int16_t> i16(expected.begin(), expected.end());
  const std::vector<int8_t> i8(expected.begin(), expected.end());
  // The unsigned cases are kept apart because -3 has no unsigned form. 60000 and 255 are above the
  // signed range of the same width, so a signed reading would give other values.
  const std::vector<uint16_t> u16 = {0, 1, 2, 3, 60000, 7};
  const std::vector<uint8_t> u8 = {0, 1, 2, 3, 255, 7};
  const Row rows[] = {
      {"<f4", encode(expected, false)}, {">f4", encode(expected, true)}, {"<f8", encode(d, false)},
      {">f8", encode(d, true)},         {"<i8", encode(i64, false)},     {">i8", encode(i64, true)},
      {"<i4", encode(i32, false)},      {">i2", encode(i16, true)},      {"|i1", encode(i8, false)},
  };
  // Every row writes over the same file before it is read back.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.descr);
    const std::string path = dir.path + "/a.npy";
    writeBytes(path, npyFile(dictOf(r.descr, "(2, 3)"), r.data));
    const Tensor t = readNpy(path);
    // Whatever the stored type, the result must be f32 with the declared 2×3 shape.
    EXPECT_EQ(t.dtype, DType::f32);
    EXPECT_EQ(shapeOf(t), (Shape{2, 3}));
    EXPECT_EQ(toVector<float>(t), expected);
  }
  const std::string path = dir.path + "/u.npy";
  writeBytes(path, npyFile(dictOf(">u2", "(6,)"), encode(u16, true)));
  EXPECT_EQ(toVector<float>(readNpy(path)), (std::vector<float>{0, 1, 2, 3, 60000, 7}));
  writeBytes(path, npyFile(dictOf("|u1", "(6,)"), encode(u8, false)));
  EXPECT_EQ(toVector<float>(readNpy(path)), (std::vector<float>{0, 1, 2, 3, 255, 7}));
  // Version 2.0 headers, and Fortran order kept in file order (not transposed).
  writeBytes(path, npyFile(dictOf("<f4", "(2, 3)", "True"), encode(expected, false), 2));
  EXPECT_EQ(toVector<float>(readNpy(path)), expected);
  // Extra bytes after the data are ignored; a scalar has one value.
  Bytes extra = npyFile(dictOf("<f4", "()"), encode(std::vector<float>{4.5f, 9.0f}, false));
  writeBytes(path, extra);
  EXPECT_EQ(toVector<float>(readNpy(path)), std::vector<float>{4.5f});
}

TEST(ReadNpy, MalformedFilesGiveClearErrors) {
  TempDir dir;
  // Six little-endian floats, 24 bytes, are enough data for shape (6,).
  const Bytes six = encode(std::vector<float>(6, 1.0f), false);
  Bytes badMagic = npyFile(dictOf("<f4", "(6,)"), six);
  // Byte 1 is the 'N' of the magic.
  badMagic[1] = 'X';
  Bytes version4 = npyFile(dictOf("<f4", "(6,)"), six);
  // Byte 6 is the major version.
  version4[6] = 4;
  Bytes longHeader1 = npyFile(dictOf("<f4", "(6,)"), six);
  // Bytes 8 and 9 are the version 1 header length; 0xFFFF = 65535 is far past the 128-byte file.
  longHeader1[8] = 0xFF;
  longHeader1[9] = 0xFF;
  Bytes longHeader2 = npyFile(dictOf("<f4", "(6,)"), six, 2);
  // In version 2 the length takes bytes 8 to 11.
  for (int i = 8; i < 12; ++i) longHeader2[i] = 0xFF;
  Bytes cutHeader = npyFile(dictOf("<f4", "(6,)"), {});
  // The file is 128 bytes and declares 118 header bytes; cutting it to 40 bytes leaves only 30 of
  // them.
  cutHeader.resize(40);
  struct Row {
    const char* name;
    Bytes file;
  };
  // The huge-shape row declares 10^12 four-byte elements against 24 bytes of data. In the overflow
  // row, 2^32 × 2^32 × 4 = 2^66 elements does not fit in 64 bits.
  const Row rows[] = {
      {"empty file", {}},
      {"shorter than the preamble", {0x93, 'N', 'U', 'M'}},
      {"bad magic", badMagic},
      {"unknown version", version4},
      {"v1 header length past the end", longHeader1},
      {"v2 header length past the end", longHeader2},
      {"header cut short", cutHeader},
      {"data shorter than the shape", npyFile(dictOf("<f4", "(7,)"), six)},
      {"data far shorter than a huge shape", npyFile(dictOf("<f4", "(1000000, 1000000)"), six)},
      {"shape product overflows", npyFile(dictOf("<f4", "(4294967296, 4294967296, 4)"), six)},
      {"negative extent", npyFile(dictOf("<f4", "(-6,)"), six)},
      {"more than six dimensions", npyFile(dictOf("<f4", "(1, 1, 1, 1, 1, 1, 6)"), six)},
      {"half floats", npyFile(dictOf("<f2", "(6,)"), six)},
      {"complex", npyFile(dictOf("<c8", "(3,)"), six)},
      {"booleans", npyFile(dictOf("|b1", "(6,)"), six)},
      {"text", npyFile(dictOf("<U1", "(6,)"), six)},
      {"objects", npyFile(dictOf("|O", "(6,)"), six)},
      {"no width", npyFile(dictOf("<f", "(6,)"), six)},
      {"multi-byte type without byte order", npyFile(dictOf("|f4", "(6,)"), six)},
      {"no shape", npyFile("{'descr': '<f4', 'fortran_order': False, }", six)},
      {"no descr", npyFile("{'fortran_order': False, 'shape': (6,), }", six)},
      {"bad fortran_order", npyFile(dictOf("<f4", "(6,)", "Maybe"), six)},
  };
  // Each malformed file must throw Error with value_error, and the message must name the path so
  // the faulty file can be found.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = dir.path + "/bad.npy";
    writeBytes(path, r.file);
    try {
      readNpy(path);
      // Reached only if readNpy returns; an exception of any other type leaves the test and fails
      // it.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind, ErrorKind::value_error) << e.what();
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
  }
  // A missing file counts as an I/O failure, not a format error, and the exact message text is
  // checked.
  try {
    readNpy(dir.path + "/missing.npy");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind, ErrorKind::io_error);
    EXPECT_EQ(std::string(e.what()), "cannot open: " + dir.path + "/missing.npy");
  }
}
