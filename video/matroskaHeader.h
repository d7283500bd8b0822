// What a Matroska file's own header says about who wrote it and where its index reaches, read from the file
// itself: FFmpeg gives the muxing application as its "encoder" key, which a global ENCODER tag (copied by
// GStreamer's matroskamux and mkvmerge from their source) replaces, and it reads the cues only at the first seek.
// Internal to the video module.
#pragma once

#include <optional>
#include <string>

struct MatroskaHeader {
  bool read = false;        // the Segment Info was found and read whole
  std::string muxing_app;   // MuxingApp: the library that wrote the file ("Lavf59.27.100", "libebml ... libmatroska")
  std::string writing_app;  // WritingApp: the program ("Lavf59.27.100", "mkvmerge v74.0.0 ...")
  std::optional<double> last_cue;  // the latest CueTime in seconds, when the file holds cues
};

// Reads the EBML header, the Segment, its SeekHead and the Info and Cues it points at (or that come before the
// first Cluster). Bounded: reads nothing past the end of the file or an element, allocates a 64 KB window and
// strings of at most 4 KB, and gives `read` false for a file whose header is damaged or missing.
MatroskaHeader readMatroskaHeader(const std::string& path);
