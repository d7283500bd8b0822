// Test helper for damaged Matroska files.
#pragma once

#include <string>

// The bytes of a Matroska file up to its top-level Cues element (its index): the file as an unfinished download or
// a recording stopped before its end leaves it, with every frame present. Throws when the file has no Cues.
std::string cutBeforeCues(const std::string& bytes);

// The bytes of a Matroska file whose Segment Info states a length `factor` times the one it states (an 8-byte float
// Duration element, as FFmpeg's muxer writes it): a header that promises more than the file holds. Throws when the
// file states no such length.
std::string scaleStatedLength(const std::string& bytes, double factor);
