#include "video/matroskaHeader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace {

constexpr uint32_t EBML_ID = 0x1A45DFA3;
constexpr uint32_t SEGMENT_ID = 0x18538067;
constexpr uint32_t SEEK_HEAD_ID = 0x114D9B74;
constexpr uint32_t SEEK_ID = 0x4DBB;
constexpr uint32_t SEEK_ID_ID = 0x53AB;
constexpr uint32_t SEEK_POSITION_ID = 0x53AC;
constexpr uint32_t INFO_ID = 0x1549A966;
constexpr uint32_t TIMESTAMP_SCALE_ID = 0x2AD7B1;
constexpr uint32_t MUXING_APP_ID = 0x4D80;
constexpr uint32_t WRITING_APP_ID = 0x5741;
constexpr uint32_t CUES_ID = 0x1C53BB6B;
constexpr uint32_t CUE_POINT_ID = 0xBB;
constexpr uint32_t CUE_TIME_ID = 0xB3;
constexpr uint32_t CLUSTER_ID = 0x1F43B675;

// Bounds against crafted files: elements visited before the first Cluster, SeekHeads followed, the longest
// application name kept, cue points read.
constexpr int MAX_TOP_ELEMENTS = 256;
constexpr int MAX_SEEK_HEADS = 4;
constexpr uint64_t MAX_NAME_BYTES = 4096;
constexpr uint64_t MAX_CUE_POINTS = uint64_t{1} << 22;

struct FileDescriptor {
  int fd = -1;
  explicit FileDescriptor(int descriptor) : fd(descriptor) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd >= 0) close(fd);
  }
};

// The file's bytes through a window of 64 KB: element headers and small values are read where they lie.
struct ByteSource {
  int fd = -1;
  uint64_t size = 0;
  std::vector<uint8_t> window = std::vector<uint8_t>(65536);
  uint64_t window_at = 0;
  size_t window_length = 0;
};

// Copies `count` bytes at `at` into `out`; false when they are not all in the file.
bool readAt(ByteSource& source, uint64_t at, size_t count, uint8_t* out) {
  if (count > source.window.size() || at > source.size || count > source.size - at) return false;
  if (at < source.window_at || at + count > source.window_at + source.window_length) {
    size_t got = 0;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(source.window.size(), source.size - at));
    while (got < want) {
      const ssize_t n = pread(source.fd, source.window.data() + got, want - got, static_cast<off_t>(at + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    source.window_at = at;
    source.window_length = got;
    if (got < count) return false;
  }
  std::memcpy(out, source.window.data() + (at - source.window_at), count);
  return true;
}

struct Element {
  uint32_t id = 0;
  uint64_t data = 0;  // where its data start
  uint64_t end = 0;   // where its data end: its stated end, or its parent's for an unknown size
  bool unknown_size = false;
};

// The element whose header starts at `at`, inside a parent that ends at `parentEnd`; none when its header is not
// a valid one there. An element longer than its parent ends with it when `clamp` (a file cut short), else is none.
std::optional<Element> elementAt(ByteSource& source, uint64_t at, uint64_t parentEnd, bool clamp) {
  std::array<uint8_t, 12> bytes{};
  const uint64_t available = parentEnd > at ? parentEnd - at : 0;
  const size_t count = static_cast<size_t>(std::min<uint64_t>(bytes.size(), available));
  if (count < 2 || !readAt(source, at, count, bytes.data())) return std::nullopt;
  const int idLength = std::countl_zero(bytes[0]) + 1;
  if (idLength > 4 || static_cast<size_t>(idLength) >= count) return std::nullopt;
  Element element;
  for (int i = 0; i < idLength; ++i) element.id = element.id << 8 | bytes[static_cast<size_t>(i)];
  const uint8_t first = bytes[static_cast<size_t>(idLength)];
  const int sizeLength = std::countl_zero(first) + 1;
  if (sizeLength > 8 || static_cast<size_t>(idLength + sizeLength) > count) return std::nullopt;
  uint64_t size = first & (0xFFu >> sizeLength);
  bool allOnes = size == (0xFFu >> sizeLength);
  for (int i = 1; i < sizeLength; ++i) {
    const uint8_t byte = bytes[static_cast<size_t>(idLength + i)];
    size = size << 8 | byte;
    allOnes = allOnes && byte == 0xFF;
  }
  element.data = at + static_cast<uint64_t>(idLength + sizeLength);
  element.unknown_size = allOnes;
  if (allOnes || size > parentEnd - element.data) {
    if (!allOnes && !clamp) return std::nullopt;
    element.end = parentEnd;
  } else {
    element.end = element.data + size;
  }
  return element;
}

// Only master elements may have an unknown size: a value element with one, or longer than its type allows, is
// damage, and its value is not read.
std::optional<uint64_t> unsignedValue(ByteSource& source, const Element& element) {
  const uint64_t length = element.end - element.data;
  if (element.unknown_size || length > 8) return std::nullopt;
  std::array<uint8_t, 8> bytes{};
  if (!readAt(source, element.data, static_cast<size_t>(length), bytes.data())) return std::nullopt;
  uint64_t value = 0;
  for (uint64_t i = 0; i < length; ++i) value = value << 8 | bytes[i];
  return value;
}

std::optional<std::string> stringValue(ByteSource& source, const Element& element) {
  const uint64_t length = element.end - element.data;
  if (element.unknown_size || length > MAX_NAME_BYTES) return std::nullopt;
  std::string text(static_cast<size_t>(length), '\0');
  if (!readAt(source, element.data, text.size(), reinterpret_cast<uint8_t*>(text.data()))) return std::nullopt;
  // A string element may be padded with zeros.
  text.resize(std::strlen(text.c_str()));
  return text;
}

// What the Segment's top level holds and where.
struct SegmentMap {
  uint64_t start = 0;  // where the Segment's data start: SeekPositions count from here
  uint64_t end = 0;
  std::optional<uint64_t> info;
  std::optional<uint64_t> cues;
  std::vector<uint64_t> seek_heads;
};

// Notes the positions a SeekHead names.
void readSeekHead(ByteSource& source, const Element& head, SegmentMap& map) {
  for (uint64_t at = head.data; at < head.end;) {
    const std::optional<Element> seek = elementAt(source, at, head.end, false);
    if (!seek) return;
    at = seek->end;
    if (seek->id != SEEK_ID) continue;
    std::optional<uint64_t> id;
    std::optional<uint64_t> position;
    for (uint64_t inner = seek->data; inner < seek->end;) {
      const std::optional<Element> child = elementAt(source, inner, seek->end, false);
      if (!child) break;
      inner = child->end;
      if (child->id == SEEK_ID_ID) id = unsignedValue(source, *child);
      if (child->id == SEEK_POSITION_ID) position = unsignedValue(source, *child);
    }
    if (!id || !position || *position >= map.end - map.start) continue;
    const uint64_t target = map.start + *position;
    if (*id == INFO_ID && !map.info) map.info = target;
    if (*id == CUES_ID && !map.cues) map.cues = target;
    if (*id == SEEK_HEAD_ID && map.seek_heads.size() < MAX_SEEK_HEADS &&
        std::find(map.seek_heads.begin(), map.seek_heads.end(), target) == map.seek_heads.end()) {
      map.seek_heads.push_back(target);
    }
  }
}

// Reads the Info at `at` into `header`; the TimestampScale in nanoseconds goes to `scale`.
void readInfo(ByteSource& source, const SegmentMap& map, uint64_t at, MatroskaHeader& header, uint64_t& scale) {
  const std::optional<Element> info = elementAt(source, at, map.end, false);
  if (!info || info->id != INFO_ID || info->unknown_size) return;
  for (uint64_t inner = info->data; inner < info->end;) {
    const std::optional<Element> child = elementAt(source, inner, info->end, false);
    if (!child) return;
    inner = child->end;
    if (child->id == MUXING_APP_ID || child->id == WRITING_APP_ID) {
      const std::optional<std::string> text = stringValue(source, *child);
      if (!text) return;
      (child->id == MUXING_APP_ID ? header.muxing_app : header.writing_app) = *text;
    }
    if (child->id == TIMESTAMP_SCALE_ID) {
      const std::optional<uint64_t> value = unsignedValue(source, *child);
      if (value && *value > 0) scale = *value;
    }
  }
  header.read = true;
}

// The latest CueTime of the Cues at `at`, in ticks of the TimestampScale.
std::optional<uint64_t> latestCueTime(ByteSource& source, const SegmentMap& map, uint64_t at) {
  const std::optional<Element> cues = elementAt(source, at, map.end, false);
  if (!cues || cues->id != CUES_ID || cues->unknown_size) return std::nullopt;
  std::optional<uint64_t> latest;
  uint64_t points = 0;
  for (uint64_t inner = cues->data; inner < cues->end && points < MAX_CUE_POINTS; ++points) {
    const std::optional<Element> point = elementAt(source, inner, cues->end, false);
    if (!point) break;
    inner = point->end;
    if (point->id != CUE_POINT_ID) continue;
    for (uint64_t field = point->data; field < point->end;) {
      const std::optional<Element> child = elementAt(source, field, point->end, false);
      if (!child) break;
      field = child->end;
      if (child->id != CUE_TIME_ID) continue;
      if (const std::optional<uint64_t> time = unsignedValue(source, *child)) {
        latest = std::max(latest.value_or(0), *time);
      }
      break;
    }
  }
  return latest;
}

MatroskaHeader readHeader(ByteSource& source) {
  MatroskaHeader header;
  const std::optional<Element> ebml = elementAt(source, 0, source.size, false);
  if (!ebml || ebml->id != EBML_ID || ebml->unknown_size) return header;
  // The Segment follows the EBML header; a file cut short keeps what it has of it.
  const std::optional<Element> segment = elementAt(source, ebml->end, source.size, true);
  if (!segment || segment->id != SEGMENT_ID) return header;
  SegmentMap map;
  map.start = segment->data;
  map.end = segment->end;
  // The top level up to the first Cluster: SeekHeads, and the Info and Cues when they come there.
  uint64_t at = map.start;
  for (int count = 0; count < MAX_TOP_ELEMENTS && at < map.end; ++count) {
    const std::optional<Element> element = elementAt(source, at, map.end, true);
    if (!element || element->id == CLUSTER_ID || element->unknown_size) break;
    if (element->id == SEEK_HEAD_ID) readSeekHead(source, *element, map);
    if (element->id == INFO_ID && !map.info) map.info = at;
    if (element->id == CUES_ID && !map.cues) map.cues = at;
    at = element->end;
  }
  // A SeekHead may name another one, further in the file.
  for (size_t i = 0; i < map.seek_heads.size(); ++i) {
    const std::optional<Element> head = elementAt(source, map.seek_heads[i], map.end, false);
    if (head && head->id == SEEK_HEAD_ID) readSeekHead(source, *head, map);
  }
  uint64_t scale = 1000000;
  if (map.info) readInfo(source, map, *map.info, header, scale);
  if (!header.read) return header;
  if (map.cues) {
    if (const std::optional<uint64_t> latest = latestCueTime(source, map, *map.cues)) {
      header.last_cue = static_cast<double>(*latest) * static_cast<double>(scale) / 1.0e9;
    }
  }
  return header;
}

}  // namespace

MatroskaHeader readMatroskaHeader(const std::string& path) {
  // Non-blocking, so that a FIFO put in the file's place cannot hold the open.
  const FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (file.fd < 0 || fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) return {};
  ByteSource source;
  source.fd = file.fd;
  source.size = static_cast<uint64_t>(info.st_size);
  return readHeader(source);
}
