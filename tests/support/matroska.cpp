#include "support/matroska.h"

#include <bit>
#include <cstdint>
#include <stdexcept>

std::string cutBeforeCues(const std::string& bytes) {
  const std::string cues = "\x1C\x53\xBB\x6B";
  // The SeekHead names the Cues by this ID too, as the data of a 4-byte SeekID element (53 AB 84).
  const std::string seekId = "\x53\xAB\x84";
  size_t at = bytes.rfind(cues);
  while (at != std::string::npos && at >= seekId.size() &&
         bytes.compare(at - seekId.size(), seekId.size(), seekId) == 0) {
    at = at == 0 ? std::string::npos : bytes.rfind(cues, at - 1);
  }
  if (at == std::string::npos) throw std::runtime_error("no Cues element");
  return bytes.substr(0, at);
}

std::string scaleStatedLength(const std::string& bytes, double factor) {
  const std::string info = "\x15\x49\xA9\x66";
  const std::string duration = "\x44\x89\x88";
  const size_t infoAt = bytes.find(info);
  const size_t at = infoAt == std::string::npos ? std::string::npos : bytes.find(duration, infoAt);
  if (at == std::string::npos || at + duration.size() + 8 > bytes.size()) {
    throw std::runtime_error("no 8-byte Duration element in the Segment Info");
  }
  const size_t value = at + duration.size();
  uint64_t raw = 0;
  for (size_t i = 0; i < 8; ++i) raw = raw << 8 | static_cast<uint8_t>(bytes[value + i]);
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
  if ((sizeByte & 0x80) == 0 || at + 3 + length > bytes.size()) throw std::runtime_error("no one-byte MuxingApp size");
  app.resize(length, ' ');
  std::string out = bytes;
  out.replace(at + 3, length, app);
  return out;
}

std::string ebmlElement(uint32_t id, const std::string& payload, int sizeLength, int64_t size) {
  std::string out;
  bool started = false;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto byte = static_cast<uint8_t>(id >> shift);
    started = started || byte != 0;
    if (started) out.push_back(static_cast<char>(byte));
  }
  const int bits = 7 * sizeLength;
  uint64_t value = size == -1 ? payload.size() : size == -2 ? (uint64_t{1} << bits) - 1 : static_cast<uint64_t>(size);
  value |= uint64_t{1} << bits;  // the length marker
  for (int i = sizeLength - 1; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i)));
  return out + payload;
}
