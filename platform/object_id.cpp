/*
 * Builds object identifiers from a big-endian seconds timestamp in bytes 0 to 3, a per-process
 * random value in bytes 4 to 8 and a counter in bytes 9 to 11, and renders them as lowercase hex.
 * Seeding happens once per process through call_once on a shared static state, and it draws both
 * the random value and the counter's start. newObjectId seeds on demand, so seedObjectIds only
 * moves that cost earlier.
 */
#include "platform/object_id.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>

namespace {
struct IdState {
  std::once_flag seeded;
  uint64_t random_part = 0;  // 5 bytes used
  std::atomic<uint32_t> counter{0};  // 3 bytes used
};

IdState& idState() {
  static IdState state;
  return state;
}

void seedOnce() {
  IdState& s = idState();
  std::call_once(s.seeded, [&s] {
    auto now = std::chrono::high_resolution_clock::now().time_since_epoch().count();
    // The generator mixes the clock with random_device, so processes started in the same instant
    // still differ.
    std::mt19937_64 gen(static_cast<uint64_t>(now) ^ std::random_device{}());
    // The random value is masked to 40 bits for its five bytes, and the counter start is masked to
    // 24 bits for its three.
    s.random_part = gen() & 0xFFFFFFFFFFull;
    s.counter.store(static_cast<uint32_t>(gen()) & 0xFFFFFF);
  });
}
}  // namespace

void seedObjectIds() { seedOnce(); }

ObjectId newObjectId() {
  seedOnce();
  IdState& s = idState();
  ObjectId id{};
  const uint32_t seconds = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // fetch_add is atomic, so concurrent callers get distinct counts; only the low 24 bits are
  // written, so the count repeats after 2^24 ids.
  const uint32_t count = s.counter.fetch_add(1) + 1;
  for (int i = 0; i < 4; ++i) id[i] = static_cast<uint8_t>(seconds >> (24 - 8 * i));
  for (int i = 0; i < 5; ++i) id[4 + i] = static_cast<uint8_t>(s.random_part >> (32 - 8 * i));
  // A count of 0x01A2B3 gives bytes 01, A2 and B3, most significant first.
  for (int i = 0; i < 3; ++i) id[9 + i] = static_cast<uint8_t>(count >> (16 - 8 * i));
  return id;
}

std::string objectIdToHex(const ObjectId& id) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(24);
  for (uint8_t b : id) {
    // The high nibble comes first, so byte 0x5f becomes "5f".
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}
