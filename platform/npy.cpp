// NumPy .npy reading (versions 1.0, 2.0 and 3.0 headers) into float32, and writing float32 files.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/errors.h"
#include "platform/tensor.h"

namespace {

// FileOwner closes the FILE whenever the owner goes out of scope, including when any bad or
// raiseError call throws out of readNpy.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FileOwner = std::unique_ptr<std::FILE, FileCloser>;

// Every format problem is reported as value_error with the path, while failures to open, seek or
// read are io_error.
[[noreturn]] void bad(const std::string& path, const std::string& what) {
  raiseError(ErrorKind::value_error, "malformed .npy file " + path + ": " + what);
}

// Value of `key` in the header dictionary, as its raw text up to the next top-level comma or brace.
std::string headerField(const std::string& header, const std::string& key, const std::string& path) {
  // Both quoting styles are tried, single first, so 'descr' and "descr" are each found.
  const std::string quoted1 = "'" + key + "'", quoted2 = "\"" + key + "\"";
  size_t at = header.find(quoted1);
  size_t len = quoted1.size();
  if (at == std::string::npos) {
    at = header.find(quoted2);
    len = quoted2.size();
  }
  if (at == std::string::npos) bad(path, "no '" + key + "' in the header");
  size_t colon = header.find(':', at + len);
  if (colon == std::string::npos) bad(path, "no value for '" + key + "'");
  size_t start = colon + 1;
  while (start < header.size() && header[start] == ' ') ++start;
  if (start >= header.size()) bad(path, "no value for '" + key + "'");
  size_t end = start;
  // A parenthesised value is returned with both parentheses, since its commas are not separators;
  // "(3, 4)" comes back whole for parseShape.
  if (header[start] == '(') {
    end = header.find(')', start);
    if (end == std::string::npos) bad(path, "unterminated shape");
    return header.substr(start, end - start + 1);
  }
  // A quoted value is returned without its quotes, so 'descr': '<f4' gives <f4.
  if (header[start] == '\'' || header[start] == '"') {
    end = header.find(header[start], start + 1);
    if (end == std::string::npos) bad(path, "unterminated text");
    return header.substr(start + 1, end - start - 1);
  }
  while (end < header.size() && header[end] != ',' && header[end] != '}') ++end;
  std::string value = header.substr(start, end - start);
  while (!value.empty() && value.back() == ' ') value.pop_back();
  return value;
}

Shape parseShape(const std::string& text, const std::string& path) {
  Shape shape;
  // Parsing starts after the opening parenthesis and skips blanks and commas: "(3, 4)" gives {3,
  // 4}, "(5,)" gives {5}, and "()" gives an empty shape.
  size_t i = 1;  // after '('
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == ',')) ++i;
    if (i >= text.size() || text[i] == ')') break;
    size_t j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    // At most 15 digits keeps stoll far inside int64, and a non-digit where a number is due
    // rejects the shape.
    if (j == i || j - i > 15) bad(path, "bad shape " + text);
    shape.push_back(std::stoll(text.substr(i, j - i)));
    i = j;
  }
  if (shape.size() > TENSOR_MAX_DIMS) bad(path, "more than 6 dimensions");
  return shape;
}

bool hostIsLittleEndian() {
  const uint16_t one = 1;
  uint8_t first = 0;
  std::memcpy(&first, &one, 1);
  return first == 1;
}

// The bytes are copied out before reversing, so unaligned positions in the read buffer are fine.
template <class T>
T loadValue(const uint8_t* p, bool swap) {
  uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, p, sizeof(T));
  if (swap)
    for (size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(bytes[i], bytes[sizeof(T) - 1 - i]);
  T v;
  std::memcpy(&v, bytes, sizeof(T));
  return v;
}

}  // namespace

// The whole file is checked against the sizes in its header before any data is read, and every
// element type is converted to float32 in stored order.
Tensor readNpy(const std::string& path) {
  FileOwner file(std::fopen(path.c_str(), "rb"));
  if (!file) raiseError(ErrorKind::io_error, "cannot open: " + path);
  std::FILE* f = file.get();
  if (std::fseek(f, 0, SEEK_END) != 0) raiseError(ErrorKind::io_error, "cannot seek: " + path);
  const long fileSize = std::ftell(f);
  if (fileSize < 0) raiseError(ErrorKind::io_error, "cannot tell the size of: " + path);
  std::rewind(f);

  uint8_t preamble[12];
  // The first 10 bytes hold the magic, the version bytes and at least a 2-byte length; versions 2
  // and 3 read two more length bytes below.
  if (fileSize < 10 || std::fread(preamble, 1, 10, f) != 10) bad(path, "too short");
  if (std::memcmp(preamble, "\x93NUMPY", 6) != 0) bad(path, "no magic string");
  const int major = preamble[6];
  size_t headerLen = 0, headerStart = 0;
  if (major == 1) {
    // The header length is little-endian: bytes 0x76 and 0x00 give 118.
    headerLen = preamble[8] | (static_cast<size_t>(preamble[9]) << 8);
    headerStart = 10;
  } else if (major == 2 || major == 3) {
    if (std::fread(preamble + 10, 1, 2, f) != 2) bad(path, "too short");
    headerLen = preamble[8] | (static_cast<size_t>(preamble[9]) << 8) | (static_cast<size_t>(preamble[10]) << 16) |
                (static_cast<size_t>(preamble[11]) << 24);
    headerStart = 12;
  } else {
    bad(path, "unsupported version " + std::to_string(major));
  }
  // At this point the file holds at least headerStart bytes, so the unsigned subtraction does not
  // wrap.
  if (headerLen > static_cast<size_t>(fileSize) - headerStart) bad(path, "header longer than the file");
  std::string header(headerLen, '\0');
  if (headerLen > 0 && std::fread(header.data(), 1, headerLen, f) != headerLen) bad(path, "truncated header");

  const std::string descr = headerField(header, "descr", path);
  const std::string fortran = headerField(header, "fortran_order", path);
  const Shape shape = parseShape(headerField(header, "shape", path), path);
  if (fortran != "False" && fortran != "True") bad(path, "bad fortran_order");
  if (descr.size() < 3) bad(path, "bad descr '" + descr + "'");

  const char order = descr[0];
  const char kind = descr[1];
  int width = 0;
  try {
    width = std::stoi(descr.substr(2));
  } catch (...) {
    bad(path, "bad descr '" + descr + "'");
  }
  // The byte order '|' is accepted only for one-byte types, so '|u1' passes and '|f4' is rejected;
  // '=' takes the host's order.
  const bool little = order == '<' || (order == '|' && width == 1) || (order == '=' && hostIsLittleEndian());
  const bool big = order == '>' || (order == '=' && !hostIsLittleEndian());
  if (!little && !big && !(order == '|' && width == 1)) bad(path, "bad byte order in '" + descr + "'");
  // Bytes are reversed only for multi-byte values whose stored order differs from the host's.
  const bool swap = width > 1 && (little != hostIsLittleEndian());
  const bool known = (kind == 'f' && (width == 4 || width == 8)) ||
                     ((kind == 'i' || kind == 'u') && (width == 1 || width == 2 || width == 4 || width == 8));
  if (!known) bad(path, "unsupported element type '" + descr + "'");

  int64_t count = 1;
  for (int64_t e : shape) {
    // The test keeps count under INT64_MAX/16 before each multiply, so count times a width of at
    // most 8 cannot overflow; a zero extent skips it and makes count 0.
    if (e != 0 && count > (INT64_MAX / 16) / e) bad(path, "shape too large");
    count *= e;
  }
  const size_t dataStart = headerStart + headerLen;
  const size_t dataBytes = static_cast<size_t>(count) * static_cast<size_t>(width);
  if (dataBytes > static_cast<size_t>(fileSize) - dataStart)
    bad(path, "data shorter than its shape (" + std::to_string(count) + " values of " + std::to_string(width) + " bytes)");

  Tensor t = zeros(shape, DType::f32);
  float* out = dataPtr<float>(t);
  // Read in bounded chunks and convert.
  constexpr size_t CHUNK = 1 << 20;
  // The buffer is at most 1 MiB and at least one byte, even for empty data.
  std::vector<uint8_t> buffer(std::min(CHUNK, std::max<size_t>(dataBytes, 1)));
  size_t done = 0;
  while (done < dataBytes) {
    const size_t n = std::min(buffer.size(), dataBytes - done);
    if (std::fread(buffer.data(), 1, n, f) != n) {
      if (std::ferror(f)) raiseError(ErrorKind::io_error, "read error in " + path + ": " + std::strerror(errno));
      bad(path, "truncated data");
    }
    // Chunk sizes are multiples of every width (1 << 20 divides by 8, and dataBytes is count times
    // width), so no value straddles two chunks, and done / width is the index of the chunk's first
    // value.
    const size_t first = done / static_cast<size_t>(width);
    for (size_t k = 0; k < n / static_cast<size_t>(width); ++k) {
      const uint8_t* p = buffer.data() + k * static_cast<size_t>(width);
      float v = 0;
      if (kind == 'f') {
        // float64 and large integers are rounded to the nearest float32.
        v = width == 4 ? loadValue<float>(p, swap) : static_cast<float>(loadValue<double>(p, swap));
      } else if (kind == 'i') {
        switch (width) {
          case 1: v = static_cast<float>(loadValue<int8_t>(p, swap)); break;
          case 2: v = static_cast<float>(loadValue<int16_t>(p, swap)); break;
          case 4: v = static_cast<float>(loadValue<int32_t>(p, swap)); break;
          default: v = static_cast<float>(loadValue<int64_t>(p, swap)); break;
        }
      } else {
        switch (width) {
          case 1: v = static_cast<float>(loadValue<uint8_t>(p, swap)); break;
          case 2: v = static_cast<float>(loadValue<uint16_t>(p, swap)); break;
          case 4: v = static_cast<float>(loadValue<uint32_t>(p, swap)); break;
          default: v = static_cast<float>(loadValue<uint64_t>(p, swap)); break;
        }
      }
      out[first + k] = v;
    }
    done += n;
  }
  return t;
}

std::vector<uint8_t> encodeNpy(const Tensor& t) {
  if (t.dtype != DType::f32) raiseError(ErrorKind::value_error, "encodeNpy writes float32 tensors only");
  std::string shape = "(";
  // A 1-D shape keeps its trailing comma, giving "(5,)" rather than "(5)"; a 0-D tensor gives
  // "()".
  for (int d = 0; d < t.ndim; ++d) shape += std::to_string(t.shape[d]) + (t.ndim == 1 ? "," : (d + 1 < t.ndim ? ", " : ""));
  shape += ")";
  std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': " + shape + ", }";
  while ((10 + header.size() + 1) % 64 != 0) header += ' ';
  header += '\n';
  const uint8_t preamble[10] = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0, static_cast<uint8_t>(header.size() & 0xFF),
                                static_cast<uint8_t>(header.size() >> 8)};
  const std::vector<float> values = toVector<float>(t);
  std::vector<uint8_t> bytes(sizeof(preamble) + header.size() + values.size() * 4);
  std::memcpy(bytes.data(), preamble, sizeof(preamble));
  std::memcpy(bytes.data() + sizeof(preamble), header.data(), header.size());
  // Values are copied as raw float32 bytes after the header.
  if (!values.empty()) std::memcpy(bytes.data() + sizeof(preamble) + header.size(), values.data(), values.size() * 4);
  return bytes;
}

void writeNpy(const std::string& path, const Tensor& t) {
  const std::vector<uint8_t> bytes = encodeNpy(t);
  // "wb" replaces any existing file at the path.
  FileOwner file(std::fopen(path.c_str(), "wb"));
  if (!file) raiseError(ErrorKind::io_error, "cannot open: " + path);
  if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size())
    raiseError(ErrorKind::io_error, "cannot write: " + path);
}
