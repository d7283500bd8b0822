/*
 * Makes the index tests' clips on demand and caches them under the build folder. indexClipPath
 * returns a clip's path, building the clip first through makeClip when it is absent. makeClip
 * either runs the ffmpeg command line or derives a clip from the bytes of intra25.mp4, which it
 * asks indexClipPath for, so that clip is made first when needed. Failures are recorded as
 * non-fatal test failures, and the path is still returned.
 */
#include "index_clips.h"

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "app_harness.h"

namespace fs = std::filesystem;

namespace {

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

void runFfmpeg(std::vector<std::string> args, const std::string& out) {
  // The output path is appended after all options; a nonzero exit records a failure with ffmpeg's
  // standard error, and the caller carries on.
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-y", "-loglevel", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(out);
  ProcessResult r = runProcess(argv, "", {}, 120);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// Writes clip `name` to `tmp`.
void makeClip(const std::string& name, const std::string& tmp) {
  const std::string lin = sharedPath("faces/lin-manuel-miranda.png");
  if (name == "intra25.mp4") {
    runFfmpeg({"-loop", "1", "-framerate", "25", "-t", "10", "-i", lin, "-vf",
               "scale=640:480:force_original_aspect_ratio=decrease,pad=640:480:(ow-iw)/2:(oh-ih)/2,setsar=1", "-c:v",
               "mpeg4", "-q:v", "5", "-g", "1", "-pix_fmt", "yuv420p", "-movflags", "+faststart"},
              tmp);
  } else if (name == "truncated.mp4") {
    std::string bytes = readBytes(indexClipPath("intra25.mp4"));
    // Keeps the first 70 % of the bytes: a 1000-byte file becomes its first 700.
    writeBytes(tmp, bytes.substr(0, bytes.size() * 7 / 10));
  } else if (name == "corrupted.mp4") {
    std::string bytes = readBytes(indexClipPath("intra25.mp4"));
    // A fixed seed with a linear congruential step gives the same noise on every run. Each byte
    // takes the state's top 8 bits, from 40 % of the size up to but not including 75 %.
    uint32_t x = 12345;
    for (size_t i = bytes.size() * 4 / 10; i < bytes.size() * 3 / 4; ++i) {
      x = x * 1664525u + 1013904223u;
      bytes[i] = static_cast<char>(x >> 24);
    }
    writeBytes(tmp, bytes);
  } else if (name == "audio_longer.mp4") {
    runFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=4", "-f", "lavfi", "-i",
               "sine=frequency=440:duration=7", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
               "-c:a", "aac"},
              tmp);
  } else if (name == "motion.mp4") {
    runFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "6", "-c:v", "libx264", "-preset",
               "veryfast", "-bf", "3", "-g", "50", "-pix_fmt", "yuv420p"},
              tmp);
  } else if (name == "long_one_key.mp4") {
    // One picture repeated: quick to make, while every frame still has to be decoded in turn.
    runFfmpeg({"-i", lin, "-vf", "scale=1280:720,setsar=1,format=yuv420p,loop=loop=4799:size=1:start=0,setpts=N/10/TB",
               "-r", "10", "-c:v", "libx264", "-preset", "ultrafast", "-tune", "stillimage", "-qp", "30",
               "-x264-params", "keyint=infinite:scenecut=0:rc-lookahead=0:sync-lookahead=0"},
              tmp);
  } else {
    // An unknown name leaves no file at tmp, so the rename below fails and a second failure is
    // added.
    ADD_FAILURE() << "no recipe for " << name;
  }
}

}  // namespace

std::string indexClipPath(const std::string& name) {
  // Recursive because makeClip, while this lock is held, calls back in on the same thread for
  // intra25.mp4.
  static std::recursive_mutex lock;
  std::lock_guard<std::recursive_mutex> guard(lock);
  std::string dir = std::string(ORLO_BINARY_DIR) + "/tests/app/media";
  fs::create_directories(dir);
  std::string path = dir + "/" + name;
  if (fs::exists(path)) return path;
  // Made under a name of this process and renamed, so parallel test processes never see half a file; the
  // extension stays last for ffmpeg.
  std::string tmp = dir + "/tmp_" + std::to_string(getpid()) + "_" + name;
  makeClip(name, tmp);
  std::error_code ec;
  fs::rename(tmp, path, ec);
  // A failed rename counts only when no clip is in place, as when another process put its copy
  // there first.
  if (ec && !fs::exists(path)) ADD_FAILURE() << "could not make " << path << ": " << ec.message();
  // Clears a leftover temporary file. After a successful rename nothing is there, and the error is
  // ignored.
  fs::remove(tmp, ec);
  return path;
}
