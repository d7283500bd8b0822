// Test helper for damaged Matroska files.
#pragma once

#include <string>

// The bytes of a Matroska file up to its top-level Cues element (its index): the file as an unfinished download or
// a recording stopped before its end leaves it, with every frame present. Throws when the file has no Cues.
std::string cutBeforeCues(const std::string& bytes);
