// 12-byte unique ids: Unix seconds, a random value drawn once, a process-wide counter; all big-endian.
#pragma once

#include <array>
#include <cstdint>
#include <string>

using ObjectId = std::array<uint8_t, 12>;

// Seeds the random part and the counter from the clock; optional (the first id seeds on its own). Thread-safe.
void seedObjectIds();
// A new id; the counter part is incremented on every call. Thread-safe.
ObjectId newObjectId();
// 24 lowercase hexadecimal characters.
std::string objectIdToHex(const ObjectId& id);
