// Test helpers: tiny clips made once per test program with the ffmpeg command, child processes, loopback ports.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/process.h"

// A folder of this test program, removed when the program ends.
const std::string& testTempDir();

// Path of the clip `name` in the temp folder, made on first use by `ffmpeg -y <args> <path>`.
std::string makeClip(const std::string& name, const std::vector<std::string>& ffmpegArgs);

// Path of the named clip of the standard set (see clips.cpp); made on first use. Among them, the timeline family:
//   "timeline.ts"    8 s, 10 fps, 320 x 240 test pattern with 8 s of sound; its timestamps start about 1.6 s in
//   "timeline_<start>.<kind>" a copy of it whose timestamps start at 0 ("zero"), where the transport stream's start
//                    ("copyts"; 1.4 s for GStreamer's), at 30 s ("offset30") or at 600 s ("offset600"), written by
//                    FFmpeg ("mp4", "mkv": index in front; "video.mkv" without sound), by mkvmerge from FFmpeg's Matroska copy ("mkvmerge.mkv",
//                    "nostat.mkvmerge.mkv" without statistics tags), by FFmpeg from mkvmerge's keeping its timestamps
//                    ("remux.mkv"), or by GStreamer's matroskamux from FFmpeg's copy that starts at 0 ("gst_mp4.mkv",
//                    "gst_mkv.mkv"); "timeline_<start>_cut.<kind>": its first 60 % of bytes;
//   "keyed_timeline..." the same family from a "keyed_timeline.ts" with a key frame every second
//   "cue_offset600.mkv" 3 s at 600 s written by FFmpeg, 10 fps with sound, a key frame every second: cues at 600,
//                    601 and 602 s, at the end ("cue_front_offset600.mkv": in front, read when the file opens);
//                    "<that>_<damage>.mkv" the same with its last CueTime's size field and value overwritten in
//                    place: 2^64-1 ("max"), 2^62 ("pow62"), nine bytes ("nine"), an unknown size (01 FF FF FF FF FF
//                    FF FF, "unknown") that leaves eight bytes of its CuePoint after it, or in front 2^24-1 ms
//                    ("ffffff", which the demuxer's index holds too)
std::string clipPath(const std::string& name);

// What `work` printed on standard output.
std::string captureStdout(const std::function<void()>& work);

// Writes `bytes` to a file in the temp folder and returns its path.
std::string writeTempFile(const std::string& name, const std::string& bytes);
std::string readWholeFile(const std::string& path);

// A child process started on a PATH program with output discarded; killed and reaped by stop() or the destructor.
struct ChildProcess {
  pid_t pid = -1;
  explicit ChildProcess(const std::vector<std::string>& args);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();
  void stop();
};
