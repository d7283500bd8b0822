#include "clips.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "support/matroska.h"
#include "support/process.h"

extern char** environ;

namespace {

// ffmpeg arguments of the standard clips: lavfi test sources, a few seconds at small sizes.
std::vector<std::string> testSource(const std::string& size, const std::string& seconds) {
  return {"-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=25", "-t", seconds};
}

std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<std::string> H264 = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
const std::vector<std::string> SINE = {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000"};
const std::vector<std::string> SINE48K = {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"};

// Runs the tool whose arguments `argv` gives for an output path (at most two minutes); it writes a temporary file
// that becomes the clip `name` only when the tool succeeded, so a failure is never taken for the clip. Throws with
// the cause.
std::string makeWithTool(const std::string& name,
                         const std::function<std::vector<std::string>(const std::string&)>& argv) {
  const std::string path = testTempDir() + "/" + name;
  if (std::filesystem::exists(path)) return path;
  const std::string partial = testTempDir() + "/partial_" + name;
  const std::vector<std::string> tool = argv(partial);
  std::vector<std::string> args = {"timeout", "120"};
  args.insert(args.end(), tool.begin(), tool.end());
  if (!runQuiet(args)) {
    std::filesystem::remove(partial);
    throw std::runtime_error(tool.front() + " could not make " + name +
                             " (it failed, or it is not installed: see scripts/install-deps.sh)");
  }
  std::filesystem::rename(partial, path);
  return path;
}

// A clip of the timeline family, "[keyed_]timeline_<start>[_cut].<kind>" (see clips.h).
std::string makeTimelineClip(const std::string& name) {
  const std::string family = name.rfind("keyed_", 0) == 0 ? "keyed_" : "";
  const std::string own = name.substr(family.size());
  if (own == "timeline.ts") {
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=10:duration=8", "-f", "lavfi",
                                     "-i", "sine=frequency=440:duration=8", "-c:v", "libx264", "-preset", "veryfast",
                                     "-pix_fmt", "yuv420p", "-c:a", "aac"};
    if (!family.empty()) args.insert(args.end(), {"-g", "10"});
    return makeClip(name, args);
  }
  const size_t dot = own.find('.');
  std::string start = own.substr(9, dot - 9);  // after "timeline_"
  const std::string kind = own.substr(dot + 1);
  if (start.size() > 4 && start.compare(start.size() - 4, 4, "_cut") == 0) {
    const std::string whole = family + "timeline_" + start.substr(0, start.size() - 4) + "." + kind;
    const std::string bytes = readWholeFile(clipPath(whole));
    return writeTempFile(name, bytes.substr(0, bytes.size() * 6 / 10));
  }
  const std::string offset = start == "offset30" ? "30" : start == "offset600" ? "600" : "";
  if (start != "zero" && start != "copyts" && offset.empty()) throw std::runtime_error("unknown clip " + name);
  if (kind == "mp4" || kind == "mkv" || kind == "video.mkv") {
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y"};
    if (start == "copyts") args.push_back("-copyts");
    args.insert(args.end(), {"-i", clipPath(family + "timeline.ts"), "-c", "copy"});
    // Without sound the pictures start exactly where the timeline does, on whole tenths of a second.
    if (kind == "video.mkv") args.push_back("-an");
    if (!offset.empty()) args.insert(args.end(), {"-output_ts_offset", offset});
    // The index in front: a cut copy can still seek.
    if (kind == "mp4") args.insert(args.end(), {"-movflags", "+faststart"});
    if (kind != "mp4") args.insert(args.end(), {"-reserve_index_space", "1024"});
    return makeWithTool(name, [&](const std::string& out) { return join(args, {out}); });
  }
  if (kind == "mkvmerge.mkv" || kind == "nostat.mkvmerge.mkv") {
    std::vector<std::string> args = {"mkvmerge", "-q"};
    if (kind == "nostat.mkvmerge.mkv") args.push_back("--disable-track-statistics-tags");
    const std::string source = clipPath(family + "timeline_" + start + ".mkv");
    return makeWithTool(name, [&](const std::string& out) { return join(args, {"-o", out, source}); });
  }
  // FFmpeg's remux of mkvmerge's file that keeps its timestamps: mkvmerge's statistics tags stay, with FFmpeg's own
  // DURATION.
  if (kind == "remux.mkv") {
    const std::string source = clipPath(family + "timeline_" + start + ".mkvmerge.mkv");
    return makeWithTool(name, [&](const std::string& out) {
      return std::vector<std::string>{"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-copyts", "-i", source,
                                      "-c", "copy", out};
    });
  }
  // GStreamer's matroskamux from FFmpeg's MP4 or Matroska copy that starts at 0, its clusters moved to the start.
  if (kind == "gst_mp4.mkv" || kind == "gst_mkv.mkv") {
    const bool mp4 = kind == "gst_mp4.mkv";
    const std::string nanoseconds = start == "zero" ? "0" : start == "copyts" ? "1400000000" : offset + "000000000";
    const std::string source = clipPath(family + (mp4 ? "timeline_zero.mp4" : "timeline_zero.mkv"));
    return makeWithTool(name, [&](const std::string& out) {
      return std::vector<std::string>{"gst-launch-1.0", "-q", "filesrc", "location=" + source, "!",
                                      mp4 ? "qtdemux" : "matroskademux", "name=d", "d.video_0", "!", "queue", "!",
                                      "m.video_0", "d.audio_0", "!", "queue", "!", "m.audio_0", "matroskamux",
                                      "name=m", "cluster-timestamp-offset=" + nanoseconds, "!", "filesink",
                                      "location=" + out};
    });
  }
  throw std::runtime_error("unknown clip " + name);
}

// 3 s at 600 s written by FFmpeg: 10 fps with sound and a key frame every second, so its cues name 600, 601 and
// 602 s; at the end ("cue_offset600.mkv") or in front ("cue_front_offset600.mkv"), and damaged (see clips.h).
std::string makeCueClip(const std::string& name) {
  if (name == "cue_offset600.mkv" || name == "cue_front_offset600.mkv") {
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=10:duration=3", "-f", "lavfi",
                                     "-i", "sine=frequency=440:duration=3", "-c:v", "libx264", "-preset", "veryfast",
                                     "-pix_fmt", "yuv420p", "-g", "10", "-c:a", "aac", "-output_ts_offset", "600"};
    if (name == "cue_front_offset600.mkv") args.insert(args.end(), {"-reserve_index_space", "1024"});
    return makeClip(name, args);
  }
  // The clip damaged and what is written over its last CueTime's size field and the bytes after it.
  const std::map<std::string, std::pair<std::string, std::string>> damages = {
      {"cue_offset600_max.mkv", {"cue_offset600.mkv", std::string("\x88\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 9)}},
      {"cue_offset600_pow62.mkv", {"cue_offset600.mkv", std::string("\x88\x40\0\0\0\0\0\0\0", 9)}},
      {"cue_offset600_unknown.mkv", {"cue_offset600.mkv", std::string("\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8)}},
      {"cue_offset600_nine.mkv", {"cue_offset600.mkv", std::string("\x89\1\1\1\1\1\1\1\1\1", 10)}},
      {"cue_front_offset600_ffffff.mkv", {"cue_front_offset600.mkv", std::string("\x83\xFF\xFF\xFF", 4)}},
  };
  const auto damage = damages.find(name);
  if (damage == damages.end()) throw std::runtime_error("unknown clip " + name);
  const auto& [clip, field] = damage->second;
  return writeTempFile(name, overwriteLastCueTime(readWholeFile(clipPath(clip)), field));
}

std::string makeStandardClip(const std::string& name) {
  if (name.rfind("timeline", 0) == 0 || name.rfind("keyed_timeline", 0) == 0) return makeTimelineClip(name);
  if (name.rfind("cue_offset600", 0) == 0 || name.rfind("cue_front_offset600", 0) == 0) return makeCueClip(name);
  if (name == "testsrc.mp4") return makeClip(name, join(testSource("160x120", "2"), H264));
  if (name == "testsrc_audio.mkv") {
    return makeClip(name, join(join(testSource("160x120", "2"), SINE),
                               join(H264, {"-c:a", "flac", "-t", "2"})));
  }
  if (name == "testsrc_audio.mp4") {
    return makeClip(name, join(join(testSource("160x120", "2"), SINE), join(H264, {"-c:a", "aac", "-t", "2"})));
  }
  if (name == "odd.mkv") return makeClip(name, join(testSource("161x97", "1"), {"-pix_fmt", "yuv420p", "-c:v", "ffv1"}));
  if (name == "odd.mp4") {
    return makeClip(name, join(testSource("75x33", "1"), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv444p"}));
  }
  if (name == "large.mp4") return makeClip(name, join(testSource("320x240", "1"), H264));
  if (name == "audio.mkv") return makeClip(name, join(SINE, {"-t", "1", "-c:a", "flac"}));
  // Four seconds with a key frame every second and B-frames, so the decoder holds pictures back.
  if (name == "seek.mp4" || name == "seek.mkv") {
    return makeClip(name, join(testSource("160x120", "4"),
                               {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "25", "-bf", "3"}));
  }
  // Left half red, right half blue.
  if (name == "halves.mp4") {
    return makeClip(name, {"-f", "lavfi", "-i", "color=red:size=32x48:rate=25", "-f", "lavfi", "-i",
                           "color=blue:size=32x48:rate=25", "-filter_complex", "hstack", "-t", "0.2", "-c:v",
                           "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv444p", "-qp", "0"});
  }
  if (name == "truncated.mp4") {
    std::string bytes = readWholeFile(clipPath("testsrc.mp4"));
    return writeTempFile(name, bytes.substr(0, bytes.size() / 2));
  }
  if (name == "truncated.mkv") {
    std::string bytes = readWholeFile(clipPath("testsrc_audio.mkv"));
    return writeTempFile(name, bytes.substr(0, bytes.size() / 2));
  }
  if (name == "corrupt.mp4") {
    std::string bytes(20000, '\0');
    uint32_t x = 12345;
    for (char& c : bytes) {
      x = x * 1664525u + 1013904223u;
      c = static_cast<char>(x >> 24);
    }
    return writeTempFile(name, bytes);
  }
  // A Matroska file whose video codec id no decoder knows.
  if (name == "unknown_codec.mkv") {
    std::string bytes = readWholeFile(makeClip("h264.mkv", join(testSource("160x120", "1"), H264)));
    const std::string id = "V_MPEG4/ISO/AVC";
    size_t at = bytes.find(id);
    if (at == std::string::npos) throw std::runtime_error("codec id not found");
    bytes.replace(at, id.size(), "V_ORLO/UNKNOWN!");
    return writeTempFile(name, bytes);
  }
  // An HLS playlist dressed as .mkv that names another local file.
  if (name == "playlist.mkv") {
    return writeTempFile(name, "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n" + clipPath("testsrc.mp4") +
                                   "\n#EXT-X-ENDLIST\n");
  }
  // MPEG-TS whose frame size changes from 160x120 to 320x240 after one second.
  if (name == "sizes.ts") {
    std::vector<std::string> mpeg2 = {"-c:v", "mpeg2video", "-pix_fmt", "yuv420p", "-f", "mpegts"};
    std::string a = readWholeFile(makeClip("size_a.ts", join(testSource("160x120", "1"), mpeg2)));
    std::vector<std::string> later = join(mpeg2, {"-output_ts_offset", "1"});
    std::string b = readWholeFile(makeClip("size_b.ts", join(testSource("320x240", "1"), later)));
    return writeTempFile(name, a + b);
  }
  // An H.264 elementary stream: no container, no timestamps, no duration.
  if (name == "raw.h264") {
    return makeClip(name, join(testSource("160x120", "1"), {"-c:v", "libx264", "-preset", "veryfast", "-bf", "2"}));
  }
  // Eight seconds of MPEG-TS for the stream tests.
  if (name == "stream.ts") {
    return makeClip(name, join(testSource("160x120", "8"), {"-c:v", "mpeg2video", "-f", "mpegts"}));
  }
  // MPEG-TS whose first three seconds carry only sound: its pictures start at 3 s, some 150 KB in.
  if (name == "late_video.ts") {
    return makeClip(name, join(join(SINE48K, {"-itsoffset", "3"}), join(testSource("160x120", "1"),
                               {"-map", "0:a", "-map", "1:v", "-t", "4", "-c:v", "mpeg2video", "-c:a", "mp2", "-f",
                                "mpegts"})));
  }
  // Audio in the first stream, video in the second.
  if (name == "audio_first.mkv") {
    return makeClip(name, join(join(testSource("160x120", "2"), SINE),
                               join({"-map", "1", "-map", "0"}, join(H264, {"-c:a", "flac", "-t", "2"}))));
  }
  // A 64x64 PNG cover picture beside the video.
  if (name == "cover.mp4") {
    const std::string cover = makeClip("cover.png", {"-f", "lavfi", "-i", "color=red:size=64x64", "-frames:v", "1"});
    return makeClip(name, join(join({"-i", cover}, testSource("160x120", "2")),
                               {"-map", "0", "-map", "1", "-c:v:0", "png", "-c:v:1", "libx264", "-preset",
                                "ultrafast", "-pix_fmt", "yuv420p", "-disposition:v:0", "attached_pic"}));
  }
  // Index first, a key frame every second: the damaged copies below keep their index and lose frames.
  if (name == "indexed.mp4") {
    return makeClip(name, join(testSource("160x120", "10"),
                               join(H264, {"-g", "25", "-movflags", "+faststart"})));
  }
  // Cut off at 60 %.
  if (name == "cut.mp4") {
    std::string bytes = readWholeFile(clipPath("indexed.mp4"));
    return writeTempFile(name, bytes.substr(0, bytes.size() * 6 / 10));
  }
  // indexed.mp4 in Matroska with its Cues in front, and that cut off at 60 %.
  if (name == "indexed.mkv") {
    const std::string source = clipPath("indexed.mp4");
    return makeWithTool(name, [&](const std::string& out) {
      return std::vector<std::string>{"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", source, "-c", "copy",
                                      "-reserve_index_space", "1024", out};
    });
  }
  if (name == "cut.mkv") {
    std::string bytes = readWholeFile(clipPath("indexed.mkv"));
    return writeTempFile(name, bytes.substr(0, bytes.size() * 6 / 10));
  }
  // 30 % to 70 % of the bytes overwritten with zeros.
  if (name == "damaged.mp4") {
    std::string bytes = readWholeFile(clipPath("indexed.mp4"));
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() * 3 / 10),
              bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() * 7 / 10), '\0');
    return writeTempFile(name, bytes);
  }
  // Everything after 55 % overwritten with zeros: the index still names frames there.
  if (name == "damaged_tail.mp4") {
    std::string bytes = readWholeFile(clipPath("indexed.mp4"));
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() * 55 / 100), bytes.end(), '\0');
    return writeTempFile(name, bytes);
  }
  // Four seconds of pictures and sound in Matroska with a single key frame; the video starts a few milliseconds
  // after 0, behind the sound's first packet.
  if (name == "cues_aac.mkv" || name == "cues_opus.mkv") {
    const std::string audio = name == "cues_aac.mkv" ? "aac" : "libopus";
    return makeClip(name, join(join(testSource("160x120", "4"), SINE48K), join(H264, {"-c:a", audio, "-t", "4"})));
  }
  if (name == "cues_vp9.mkv") {
    return makeClip(name, join(join(testSource("160x120", "4"), SINE48K),
                               {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-c:a", "libopus", "-t", "4"}));
  }
  // The same cut right before their Cues (the index), as an unfinished download leaves them: every frame is there.
  if (name == "no_cues_aac.mkv" || name == "no_cues_opus.mkv" || name == "no_cues_vp9.mkv") {
    return writeTempFile(name, cutBeforeCues(readWholeFile(clipPath(name.substr(3)))));
  }
  // 20 s of 1280x720 at 50 fps with a single key frame: a seek near the end decodes for seconds.
  if (name == "long_gop.mp4") {
    return makeClip(name, {"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=50", "-t", "20", "-c:v", "libx264",
                           "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "100000"});
  }
  throw std::runtime_error("unknown clip " + name);
}

std::recursive_mutex& clipLock() {
  static std::recursive_mutex lock;
  return lock;
}

}  // namespace

const std::string& testTempDir() {
  static ScratchDirectory dir("orlo_video_");
  return dir.path;
}


std::string makeClip(const std::string& name, const std::vector<std::string>& ffmpegArgs) {
  namespace fs = std::filesystem;
  std::string path = testTempDir() + "/" + name;
  if (fs::exists(path)) return path;
  // Written under another name (same extension) and kept only when ffmpeg succeeded and wrote something: a failed
  // make leaves no file that a later call would take for the clip.
  const std::string tmp = testTempDir() + "/tmp_" + name;
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  args.insert(args.end(), ffmpegArgs.begin(), ffmpegArgs.end());
  args.push_back(tmp);
  const bool ran = runShowingErrors(args);
  std::error_code ec;
  const bool wrote = fs::is_regular_file(tmp, ec) && fs::file_size(tmp, ec) > 0 && !ec;
  if (ran && wrote) fs::rename(tmp, path, ec);
  const bool kept = ran && wrote && !ec;
  fs::remove(tmp, ec);
  if (!ran) throw std::runtime_error("ffmpeg could not make " + name + " (its error output is above)");
  if (!kept) throw std::runtime_error("ffmpeg wrote nothing for " + name);
  return path;
}

std::string clipPath(const std::string& name) {
  std::lock_guard<std::recursive_mutex> guard(clipLock());
  static std::map<std::string, std::string> made;
  auto found = made.find(name);
  if (found != made.end()) return found->second;
  std::string path = makeStandardClip(name);
  made[name] = path;
  return path;
}

std::string writeTempFile(const std::string& name, const std::string& bytes) {
  std::string path = testTempDir() + "/" + name;
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string captureStdout(const std::function<void()>& work) {
  testing::internal::CaptureStdout();
  work();
  return testing::internal::GetCapturedStdout();
}

ChildProcess::ChildProcess(const std::vector<std::string>& args) : pid(spawnQuiet(args)) {}

ChildProcess::~ChildProcess() { stop(); }

void ChildProcess::stop() {
  killProcess(pid);
  pid = -1;
}

