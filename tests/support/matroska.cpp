#include "support/matroska.h"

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
