/*
 * Test helpers that find Matroska elements by searching raw EBML IDs, decode EBML size fields, and
 * return edited copies of the byte string, leaving the input untouched. cutBeforeCues and
 * overwriteLastCueTime both find the index through topLevelCues. scaleStatedLength and
 * withMuxingApp patch values in place without changing their length. ebmlElement builds a new
 * element from an ID, a payload and a chosen size width. Any failure throws std::runtime_error.
 */
#include "support/matroska.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <stdexcept>

namespace {

// Where the top-level Cues element starts, or npos.
size_t topLevelCues(const std::string& bytes) {
  const std::string cues = "\x1C\x53\xBB\x6B";
  // The SeekHead names the Cues by this ID too, as the data of a 4-byte SeekID element (53 AB 84).
  const std::string seekId = "\x53\xAB\x84";
  // The search runs backwards from the end. A match directly preceded by 53 AB 84 is a SeekHead
  // reference, so it is skipped in favour of an earlier match.
  size_t at = bytes.rfind(cues);
  while (at != std::string::npos && at >= seekId.size() &&
         bytes.compare(at - seekId.size(), seekId.size(), seekId) == 0) {
    at = at == 0 ? std::string::npos : bytes.rfind(cues, at - 1);
  }
  return at;
}

// The size stated by the size field at `at`; `at` moves past it. Throws on a field that runs past the bytes.
uint64_t sizeField(const std::string& bytes, size_t& at) {
  if (at >= bytes.size()) throw std::runtime_error("an element size past the end");
  const auto first = static_cast<uint8_t>(bytes[at]);
  // The leading zero bits give the field's width. For example, 0x42 has one leading zero, so the
  // field is 2 bytes long, and 0x00 gives 9, which is rejected.
  const int length = std::countl_zero(first) + 1;
  if (length > 8 || at + static_cast<size_t>(length) > bytes.size()) throw std::runtime_error("a bad element size");
  // Masking drops the width marker bit. For 42 80, the code computes 0x02, then 0x02<<8|0x80 =
  // 640.
  uint64_t size = first & (0xFFu >> length);
  for (int i = 1; i < length; ++i) size = size << 8 | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
  at += static_cast<size_t>(length);
  return size;
}

}  // namespace

std::string cutBeforeCues(const std::string& bytes) {
  const size_t at = topLevelCues(bytes);
  if (at == std::string::npos) throw std::runtime_error("no Cues element");
  return bytes.substr(0, at);
}

std::string overwriteLastCueTime(const std::string& bytes, const std::string& field) {
  const size_t cues = topLevelCues(bytes);
  if (cues == std::string::npos) throw std::runtime_error("no Cues element");
  // This skips the 4-byte Cues ID to reach its size field.
  size_t at = cues + 4;
  const uint64_t cuesSize = sizeField(bytes, at);
  // The end is clamped to the buffer so that a Cues whose stated size runs past a truncated file
  // is still scanned.
  const size_t end = static_cast<size_t>(std::min<uint64_t>(at + cuesSize, bytes.size()));
  size_t lastPoint = std::string::npos;
  size_t lastPointEnd = 0;
  while (at < end) {  // the Cues' children: one-byte IDs (CuePoint, CRC-32, Void)
    const bool point = static_cast<uint8_t>(bytes[at]) == 0xBB;
    const size_t start = at++;
    const uint64_t size = sizeField(bytes, at);
    // min keeps end - at from underflowing once at has passed end.
    if (size > end - std::min(at, end)) throw std::runtime_error("a Cues child past its Cues");
    if (point) {
      lastPoint = start;
      lastPointEnd = at + static_cast<size_t>(size);
    }
    at += static_cast<size_t>(size);
  }
  if (lastPoint == std::string::npos) throw std::runtime_error("no CuePoint");
  // The CuePoint ID is one byte, and skipping its size field lands on its first child.
  size_t time = lastPoint + 1;
  sizeField(bytes, time);
  if (time >= bytes.size() || static_cast<uint8_t>(bytes[time]) != 0xB3) {
    throw std::runtime_error("the last CuePoint does not start with a CueTime");
  }
  if (time + 1 + field.size() > lastPointEnd) throw std::runtime_error("the CueTime's new bytes pass its CuePoint");
  std::string out = bytes;
  // The replacement has the same length, so it overwrites the CueTime's size and value bytes
  // without shifting later data.
  out.replace(time + 1, field.size(), field);
  return out;
}

std::string scaleStatedLength(const std::string& bytes, double factor) {
  const std::string info = "\x15\x49\xA9\x66";
  const std::string duration = "\x44\x89\x88";
  const size_t infoAt = bytes.find(info);
  // Only the first Duration after the Info ID is used. The 0x88 byte in the pattern is a one-byte
  // size of 8, so the value is an 8-byte float.
  const size_t at = infoAt == std::string::npos ? std::string::npos : bytes.find(duration, infoAt);
  if (at == std::string::npos || at + duration.size() + 8 > bytes.size()) {
    throw std::runtime_error("no 8-byte Duration element in the Segment Info");
  }
  const size_t value = at + duration.size();
  uint64_t raw = 0;
  for (size_t i = 0; i < 8; ++i) raw = raw << 8 | static_cast<uint8_t>(bytes[value + i]);
  // The big-endian bits are reinterpreted as an IEEE double and scaled. A factor of 2 doubles the
  // stated duration.
  raw = std::bit_cast<uint64_t>(std::bit_cast<double>(raw) * factor);
  std::string out = bytes;
  for (size_t i = 0; i < 8; ++i) out[value + i] = static_cast<char>(raw >> (56 - 8 * i));
  return out;
}

std::string withMuxingApp(const std::string& bytes, std::string app) {
  const size_t at = bytes.find("\x4d\x80");
  if (at == std::string::npos || at + 3 > bytes.size()) throw std::runtime_error("no MuxingApp element");
  const uint8_t sizeByte = static_cast<uint8_t>(bytes[at + 2]);
  const size_t length = sizeByte & 0x7f;
  // Only one-byte sizes are accepted, where the marker bit is 0x80 and the low 7 bits hold the
  // length.
  if ((sizeByte & 0x80) == 0 || at + 3 + length > bytes.size()) throw std::runtime_error("no one-byte MuxingApp size");
  // The text is padded with spaces or truncated to the existing length, so the element size never
  // changes. With length 5, "ab" becomes "ab   ".
  app.resize(length, ' ');
  std::string out = bytes;
  out.replace(at + 3, length, app);
  return out;
}

std::string ebmlElement(uint32_t id, const std::string& payload, int sizeLength, int64_t size) {
  std::string out;
  bool started = false;
  // The ID is written big-endian without its leading zero bytes. For example, 0xBB gives one byte
  // and 0x1A45DFA3 gives four.
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto byte = static_cast<uint8_t>(id >> shift);
    started = started || byte != 0;
    if (started) out.push_back(static_cast<char>(byte));
  }
  const int bits = 7 * sizeLength;
  // A size of -1 means the payload's length, and -2 means an all-ones value. With sizeLength 1 and
  // a 3-byte payload, the result is 3|0x80 = 0x83.
  uint64_t value = size == -1 ? payload.size() : size == -2 ? (uint64_t{1} << bits) - 1 : static_cast<uint64_t>(size);
  value |= uint64_t{1} << bits;  // the length marker
  for (int i = sizeLength - 1; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i)));
  return out + payload;
}
