// Test helpers for Matroska files: damaged copies, a changed header, and elements built byte by byte.
#pragma once

#include <cstdint>
#include <string>

// The bytes of a Matroska file up to its top-level Cues element (its index): the file as an unfinished download or
// a recording stopped before its end leaves it, with every frame present. Throws when the file has no Cues.
std::string cutBeforeCues(const std::string& bytes);

// The bytes of a Matroska file whose Segment Info states a length `factor` times the one it states (an 8-byte float
// Duration element, as FFmpeg's muxer writes it): a header that promises more than the file holds. Throws when the
// file states no such length.
std::string scaleStatedLength(const std::string& bytes, double factor);

// The bytes of a Matroska file whose header names `app` as its muxing application (element 0x4D80 with a one-byte
// size), cut or padded with blanks to the old length so that no size changes. Throws when there is none.
std::string withMuxingApp(const std::string& bytes, std::string app);

// The bytes of a Matroska file whose last CuePoint's CueTime has `field` (a size field and what follows it) written
// over its own size field and the bytes after it, in place: no size changes, as damage on disk leaves a file.
// Throws when the file has no Cues with a CuePoint that starts with a CueTime, or `field` runs past that CuePoint.
std::string overwriteLastCueTime(const std::string& bytes, const std::string& field);

// One EBML element: `id` (its bytes as written, marker included), a size of `sizeLength` bytes (1 to 8) that
// states `size` (the payload's own size when `size` is -1; all ones, "unknown", when -2), then `payload`.
std::string ebmlElement(uint32_t id, const std::string& payload, int sizeLength = 8, int64_t size = -1);
