#include "app_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "app/init_program.h"
#include "support/matroska.h"

#include <omp.h>

namespace fs = std::filesystem;

std::string sharedPath(const std::string& relative) { return std::string(ORLO_SHARED_DIR) + "/" + relative; }
std::string sourcePath(const std::string& relative) { return std::string(ORLO_SOURCE_DIR) + "/" + relative; }

// ---------------------------------------------------------------------------------------------------------------
// Threads

namespace {

// Each test program runs alongside others under ctest -j: two OpenMP threads per program keep the networks from
// oversubscribing the machine (an OMP_NUM_THREADS given by the caller wins). The application reads the variable
// when it starts.
class OpenMpThreads : public testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv("OMP_NUM_THREADS") == nullptr) {
      setenv("OMP_NUM_THREADS", "2", 0);
      omp_set_num_threads(2);
    }
  }
};

const testing::Environment* const openMpThreads = testing::AddGlobalTestEnvironment(new OpenMpThreads);

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Processes

namespace {

std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

std::vector<char*> cArgs(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& cwd,
                         const std::vector<std::string>& env, double timeout_s) {
  ProcessResult result;
  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return result;
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    // Only 1 and 2 lead to the pipes: a process that outlives the child with other descriptors (an X server that
    // sends its output elsewhere) must not keep the reads below from ending.
    close(out_pipe[1]);
    close(err_pipe[1]);
    int null_in = open("/dev/null", O_RDONLY);
    dup2(null_in, 0);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args = cArgs(argv);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  std::string out, err;
  std::thread out_reader([&] { out = readAll(out_pipe[0]); });
  std::thread err_reader([&] { err = readAll(err_pipe[0]); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      result.timed_out = true;
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  out_reader.join();
  err_reader.join();
  close(out_pipe[0]);
  close(err_pipe[0]);
  result.out = out;
  result.err = err;
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.exit_code = 128 + WTERMSIG(status);
  return result;
}

// ---------------------------------------------------------------------------------------------------------------
// Loopback stream server

LoopbackStreamServer::LoopbackStreamServer(const std::string& path, size_t sendBytes, bool holdOpen)
    : hold_open_(holdOpen) {
  std::ifstream in(path, std::ios::binary);
  data_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  send_bytes_ = std::min(sendBytes, data_.size());
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  listen(fd_, 1);
  thread_ = std::thread([this] { serve(); });
}

LoopbackStreamServer::~LoopbackStreamServer() {
  stop_ = true;
  thread_.join();
  close(fd_);
}

std::string LoopbackStreamServer::address() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

void LoopbackStreamServer::serve() {
  // Waits at most 60 s for the client. Its polls wait 50 ms, so that they are never taken for FFmpeg's (100 ms).
  pollfd p{fd_, POLLIN, 0};
  for (int i = 0; i < 1200 && !stop_; ++i) {
    if (poll(&p, 1, 50) > 0) break;
  }
  if (stop_ || (p.revents & POLLIN) == 0) return;
  int client = accept(fd_, nullptr, nullptr);
  if (client < 0) return;
  size_t sent = 0;
  while (!stop_ && sent < send_bytes_) {
    // Never blocks in send: a client that stops reading must not keep the server from stopping.
    pollfd out{client, POLLOUT, 0};
    if (poll(&out, 1, 50) <= 0) continue;
    size_t n = std::min<size_t>(16384, send_bytes_ - sent);
    ssize_t w = send(client, data_.data() + sent, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (w <= 0) break;
    sent += static_cast<size_t>(w);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  sent_all_ = sent >= send_bytes_;
  while (hold_open_ && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  close(client);
}

// ---------------------------------------------------------------------------------------------------------------
// FIFO watchdog

FifoWatchdog::FifoWatchdog(std::string path, double afterSeconds) : path_(std::move(path)) {
  const auto start = std::chrono::steady_clock::now();
  thread_ = std::thread([this, start, afterSeconds] {
    while (!stop_) {
      const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (release_now_ || waited >= afterSeconds) {
        releaseFifoOpen(path_);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
}

FifoWatchdog::~FifoWatchdog() {
  stop_ = true;
  thread_.join();
}

// ---------------------------------------------------------------------------------------------------------------
// Media

namespace {

struct MediaRecipe {
  const char* name;
  std::vector<std::string> args;  // ffmpeg arguments before the output path
};

std::vector<MediaRecipe> recipes() {
  std::string lin = sharedPath("faces/lin-manuel-miranda.png");
  std::string obama = sharedPath("faces/obama.jpg");
  std::vector<std::string> enc = {"-c:v", "mpeg4", "-q:v", "3", "-pix_fmt", "yuv420p", "-r", "10"};
  auto still = [&](const std::string& img, const char* seconds, const char* filter) {
    std::vector<std::string> a = {"-loop", "1", "-framerate", "10", "-t", seconds, "-i", img, "-vf", filter};
    a.insert(a.end(), enc.begin(), enc.end());
    return a;
  };
  std::vector<MediaRecipe> list;
  list.push_back({"lin_still.mp4", still(lin, "3", "scale=640:-2")});
  list.push_back({"short3s.mp4", still(obama, "3", "scale=-2:480")});
  {
    std::vector<std::string> a = {"-loop", "1", "-framerate", "10", "-t", "10", "-i", lin,
                                  "-loop", "1", "-framerate", "10", "-t", "10", "-i", obama,
                                  "-filter_complex", "[0]scale=-2:480[a];[1]scale=-2:480[b];[a][b]hstack=inputs=2"};
    a.insert(a.end(), enc.begin(), enc.end());
    list.push_back({"pair.mp4", a});
  }
  {
    const char* fit = "scale=640:480:force_original_aspect_ratio=decrease,pad=640:480:(ow-iw)/2:(oh-ih)/2,setsar=1";
    std::string graph = std::string("[0]") + fit + "[a];[1]" + fit + "[b];[a][b]concat=n=2:v=1:a=0";
    std::vector<std::string> a = {"-loop", "1", "-framerate", "10", "-t", "5", "-i", lin,
                                  "-loop", "1", "-framerate", "10", "-t", "5", "-i", obama,
                                  "-filter_complex", graph};
    a.insert(a.end(), enc.begin(), enc.end());
    list.push_back({"halves.mp4", a});
  }
  {
    const char* fit = "scale=640:480:force_original_aspect_ratio=decrease,pad=640:480:(ow-iw)/2:(oh-ih)/2,setsar=1";
    std::string graph = std::string("[0]") + fit + "[a];[1]" + fit + "[b];[a][b]concat=n=2:v=1:a=0";
    std::vector<std::string> a = {"-loop", "1", "-framerate", "10", "-t", "30", "-i", lin,
                                  "-loop", "1", "-framerate", "10", "-t", "30", "-i", obama,
                                  "-filter_complex", graph};
    a.insert(a.end(), enc.begin(), enc.end());
    list.push_back({"long60.mp4", a});
  }
  list.push_back({"wide.mp4", still(lin, "5", "scale=-2:600,pad=2400:600:(ow-iw)/2:0")});
  list.push_back({"slow5fps.mp4",
                  {"-loop", "1", "-framerate", "5", "-t", "6", "-i", lin, "-vf", "scale=640:-2", "-c:v", "mpeg4",
                   "-q:v", "3", "-pix_fmt", "yuv420p", "-r", "5"}});
  {
    // The photo and a white bar below it move 8 pixels to the right in every frame.
    std::vector<std::string> a = {"-f", "lavfi", "-i", "color=c=black:s=640x360:r=10:d=4",
                                  "-loop", "1", "-framerate", "10", "-t", "4", "-i", obama,
                                  "-f", "lavfi", "-i", "color=c=white:s=4x30:r=10:d=4",
                                  "-filter_complex",
                                  "[1]scale=-2:300[f];[0][f]overlay=x=20+8*n:y=20:shortest=1[a];"
                                  "[a][2]overlay=x=20+8*n:y=326:shortest=1"};
    a.insert(a.end(), enc.begin(), enc.end());
    list.push_back({"moving.mp4", a});
  }
  list.push_back({"noface.png", {"-f", "lavfi", "-i", "color=c=gray:s=320x240", "-frames:v", "1"}});
  // Index clips. Every frame a key frame, 25 fps, 10 s: the photo (index at the front).
  list.push_back({"intra25.mp4",
                  {"-loop", "1", "-framerate", "25", "-t", "10", "-i", lin, "-vf",
                   "scale=640:480:force_original_aspect_ratio=decrease,pad=640:480:(ow-iw)/2:(oh-ih)/2,setsar=1",
                   "-c:v", "mpeg4", "-q:v", "5", "-g", "1", "-pix_fmt", "yuv420p", "-movflags", "+faststart"}});
  list.push_back({"audio_longer.mp4",
                  {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=4", "-f", "lavfi", "-i",
                   "sine=frequency=440:duration=7", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
                   "-c:a", "aac"}});
  for (const auto& [name, seconds] : {std::pair{"timeline_same.ts", "8"}, std::pair{"timeline_longer.ts", "11"}}) {
    list.push_back({name,
                    {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=10:duration=8", "-f", "lavfi", "-i",
                     std::string("sine=frequency=440:duration=") + seconds, "-c:v", "libx264", "-preset",
                     "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac"}});
  }
  // A face over a moving pattern, with sound, in a transport stream: its timestamps start about 1.4 s in.
  list.push_back({"lin_timeline.ts",
                  {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=10:duration=8", "-loop", "1", "-framerate",
                   "10", "-t", "8", "-i", lin, "-f", "lavfi", "-i", "sine=frequency=440:duration=8",
                   "-filter_complex", "[1]scale=-2:300[f];[0][f]overlay=x=(W-w)/2:y=(H-h)/2:shortest=1[v]", "-map",
                   "[v]", "-map", "2:a", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a",
                   "aac"}});
  // Sound from 0 s to 4 s, pictures only from 4 s to 5 s.
  list.push_back({"pictures_late.mkv",
                  {"-f", "lavfi", "-i", "sine=frequency=440:duration=4", "-loop", "1", "-framerate", "10", "-t",
                   "1", "-i", lin, "-vf", "scale=640:-2,setpts=PTS+4/TB", "-c:v", "mpeg4", "-q:v", "3", "-pix_fmt",
                   "yuv420p", "-c:a", "aac"}});
  list.push_back({"motion.mp4",
                  {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "6", "-c:v", "libx264", "-preset",
                   "veryfast", "-bf", "3", "-g", "50", "-pix_fmt", "yuv420p"}});
  list.push_back({"pattern_intra.mp4",
                  {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=10", "-c:v", "mpeg4", "-q:v", "5",
                   "-g", "1", "-pix_fmt", "yuv420p", "-movflags", "+faststart"}});
  // One picture repeated: quick to make, while every frame still has to be decoded in turn.
  list.push_back({"long_one_key.mp4",
                  {"-i", lin, "-vf",
                   "scale=1280:720,setsar=1,format=yuv420p,loop=loop=14399:size=1:start=0,setpts=N/10/TB", "-r", "10", "-c:v", "libx264", "-preset", "ultrafast", "-tune", "stillimage", "-qp", "30",
                   "-x264-params", "keyint=infinite:scenecut=0:rc-lookahead=0:sync-lookahead=0"}});
  return list;
}

// Copies of audio_longer.mp4 in another container or with other track tags, whole or cut. FFmpeg's Matroska muxer
// writes each track's end as its "DURATION" tag in the header, in front of any cut.
enum class TrackTags : uint8_t {
  as_written,
  none,      // every DURATION tag renamed "DURATIOX", as from muxers that write none
  language,  // the video's tag named "DURATION-eng"
  stale,     // the video's tag says the pictures end at 1 s
};

struct AudioLongerCopy {
  const char* name;  // the extension decides the container
  TrackTags tags;
  bool cut;  // only the first 60 % of the bytes of a copy with its index in front, so that either half can seek
};

constexpr AudioLongerCopy AUDIO_LONGER_COPIES[] = {
    {"audio_longer.mkv", TrackTags::as_written, false},
    {"audio_longer_cut.mp4", TrackTags::as_written, true},
    {"audio_longer_indexed_cut.mkv", TrackTags::as_written, true},
    {"audio_longer_untagged.mkv", TrackTags::none, false},
    {"audio_longer_untagged_cut.mkv", TrackTags::none, true},
    {"audio_longer_eng.mkv", TrackTags::language, false},
    {"audio_longer_eng_cut.mkv", TrackTags::language, true},
    {"audio_longer_stale_cut.mkv", TrackTags::stale, true},
};

// The parts of a timeline clip's name, "timeline_<start>_<sound>[_cut].<ext>" (see app_harness.h).
struct TimelineName {
  std::string start;
  std::string sound;
  std::string ext;
  bool cut = false;
};

std::optional<TimelineName> timelineName(const std::string& name) {
  for (const char* start : {"zero", "copyts", "offset600"}) {
    for (const char* sound : {"same", "longer"}) {
      for (const char* ext : {"mp4", "mkv"}) {
        for (bool cut : {false, true}) {
          if (name == std::string("timeline_") + start + "_" + sound + (cut ? "_cut." : ".") + ext) {
            return TimelineName{start, sound, ext, cut};
          }
        }
      }
    }
  }
  return std::nullopt;
}

bool isTimelineClip(const std::string& name) {
  return name == "timeline_audio_cut.mp4" || name == "timeline_stated_longer.mkv" ||
         timelineName(name).has_value();
}

// A file that holds something (a failed make may leave an empty or no file).
bool madeFile(const std::string& path) {
  std::error_code ec;
  const bool regular = fs::is_regular_file(path, ec);
  const std::uintmax_t size = regular ? fs::file_size(path, ec) : 0;
  return regular && !ec && size > 0;
}

// The path of the clip `name` that another one is made from, made first when needed. When it could not be made,
// `failure` says so (its own cause was reported as it failed).
std::string sourceClip(const std::string& name, std::string& failure) {
  const std::string path = mediaPath(name);
  if (failure.empty() && !madeFile(path)) failure = "its source " + name + " could not be made";
  return path;
}

// The bytes of sourceClip(name); "" when it could not be made.
std::string sourceBytes(const std::string& name, std::string& failure) {
  const std::string path = sourceClip(name, failure);
  if (!failure.empty()) return "";
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Runs a tool that makes or reads clips, unless `failure` is already set. Every file given to it after -i must
// exist (a -f lavfi graph is no file). Sets `failure` to the tool's name and why it failed: a missing input, a tool
// that is not installed or did not finish, or an exit status outside `accepted` and what it wrote on standard error.
ProcessResult runTool(const std::vector<std::string>& argv, double timeout_s, std::string& failure,
                      const std::vector<int>& accepted = {0}) {
  ProcessResult r;
  if (!failure.empty()) return r;
  for (size_t i = 1; i < argv.size(); ++i) {
    const bool graph = i >= 3 && argv[i - 3] == "-f" && argv[i - 2] == "lavfi";
    if (argv[i - 1] == "-i" && !graph && argv[i] != "-" && !fs::exists(argv[i])) {
      failure = argv[0] + "'s input " + argv[i] + " is missing";
      return r;
    }
  }
  r = runProcess(argv, "", {}, timeout_s);
  if (r.timed_out) {
    failure = argv[0] + " did not finish within " + std::to_string(static_cast<int>(timeout_s)) + " s";
  } else if (r.exit_code == 127) {
    failure = argv[0] + " could not be run (scripts/install-deps.sh installs it)";
  } else if (std::find(accepted.begin(), accepted.end(), r.exit_code) == accepted.end()) {
    failure = argv[0] + " failed with exit status " + std::to_string(r.exit_code) + ": " + r.err;
  }
  return r;
}

// Makes the timeline clip `name` at `out`; why it could not ("" when it could).
std::string makeTimelineClip(const std::string& name, const std::string& out) {
  std::string failure;
  const TimelineName part = timelineName(name).value_or(TimelineName{});
  if (name == "timeline_audio_cut.mp4") {
    // Past its last picture the file holds only sound.
    const std::string whole = sourceClip("timeline_zero_longer.mp4", failure);
    ProcessResult r = runTool({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "packet=pos,size",
                               "-of", "csv=p=0", whole},
                              60, failure);
    std::string bytes = sourceBytes("timeline_zero_longer.mp4", failure);
    if (!failure.empty()) return failure;
    std::istringstream lines(r.out);
    size_t picturesEnd = 0;
    for (std::string line; std::getline(lines, line);) {
      size_t pos = 0, size = 0;
      if (std::sscanf(line.c_str(), "%zu,%zu", &pos, &size) == 2) picturesEnd = std::max(picturesEnd, pos + size);
    }
    if (picturesEnd == 0 || picturesEnd >= bytes.size()) return "ffprobe found no sound past the pictures of " + whole;
    bytes.resize((picturesEnd + bytes.size()) / 2);
    writeBytes(out, bytes);
  } else if (name == "timeline_stated_longer.mkv") {
    const std::string bytes = sourceBytes("timeline_zero_same.mkv", failure);
    if (!failure.empty()) return failure;
    writeBytes(out, scaleStatedLength(bytes, 1.5));
  } else if (part.cut) {
    std::string bytes = sourceBytes("timeline_" + part.start + "_" + part.sound + "." + part.ext, failure);
    if (!failure.empty()) return failure;
    bytes.resize(bytes.size() * 6 / 10);
    writeBytes(out, bytes);
  } else {
    // One run of ffmpeg writes every whole clip of this sound that keeps or shifts the timestamps as this one does:
    // the others are kept too (made under names of this process and renamed).
    const bool copyts = part.start == "copyts";
    std::vector<std::string> argv = {"ffmpeg", "-y", "-loglevel", "error"};
    if (copyts) argv.push_back("-copyts");
    argv.insert(argv.end(), {"-i", sourceClip("timeline_" + part.sound + ".ts", failure)});
    const std::string dir = fs::path(out).parent_path().string();
    std::vector<std::pair<std::string, std::string>> others;  // made, then renamed to
    const std::vector<std::string> starts =
        copyts ? std::vector<std::string>{"copyts"} : std::vector<std::string>{"zero", "offset600"};
    for (const std::string& start : starts) {
      for (const std::string ext : {"mp4", "mkv"}) {
        const std::string clip = "timeline_" + start + "_" + part.sound + "." + ext;
        std::string file = out;
        if (clip != name) {
          file = dir + "/tmp_" + std::to_string(getpid()) + "_" + clip;
          others.emplace_back(file, dir + "/" + clip);
        }
        argv.insert(argv.end(), {"-c", "copy"});
        if (start == "offset600") argv.insert(argv.end(), {"-output_ts_offset", "600"});
        // The index in front: a cut copy can still seek.
        if (ext == "mp4") argv.insert(argv.end(), {"-movflags", "+faststart"});
        if (ext == "mkv") argv.insert(argv.end(), {"-reserve_index_space", "1024"});
        argv.push_back(file);
      }
    }
    runTool(argv, 60, failure);
    for (const auto& [file, path] : others) {
      std::error_code ec;
      if (failure.empty() && madeFile(file) && !madeFile(path)) fs::rename(file, path, ec);
      fs::remove(file, ec);
    }
  }
  return failure;
}

// The parts of a face timeline clip's name, "lin_timeline_<start>[_cut].<mp4|mkv|mkvmerge.mkv>" (see app_harness.h).
struct FaceTimelineName {
  std::string start;
  std::string ext;
  bool cut = false;
};

std::optional<FaceTimelineName> faceTimelineName(const std::string& name) {
  for (const char* start : {"zero", "copyts", "offset30", "offset600"}) {
    for (const char* ext : {"mp4", "mkv", "video.mkv", "mkvmerge.mkv", "nostat.mkvmerge.mkv", "remux.mkv",
                            "gst_mp4.mkv", "gst_mkv.mkv"}) {
      for (bool cut : {false, true}) {
        if (name == std::string("lin_timeline_") + start + (cut ? "_cut." : ".") + ext) {
          return FaceTimelineName{start, ext, cut};
        }
      }
    }
  }
  return std::nullopt;
}

// Makes the face timeline clip `name` at `out`: FFmpeg's copies of lin_timeline.ts, mkvmerge's remux of FFmpeg's
// Matroska copy (timestamps kept), FFmpeg's remux of that (timestamps kept), GStreamer's matroskamux copy of
// FFmpeg's MP4 or Matroska copy that starts at 0 with its clusters moved, or the first 60 % of a whole one's bytes.
// Returns why it could not ("" when it could).
std::string makeFaceTimelineClip(const FaceTimelineName& part, const std::string& out) {
  std::string failure;
  const std::string whole = "lin_timeline_" + part.start + "." + part.ext;
  if (part.cut) {
    std::string bytes = sourceBytes(whole, failure);
    if (!failure.empty()) return failure;
    bytes.resize(bytes.size() * 6 / 10);
    writeBytes(out, bytes);
    return "";
  }
  if (part.ext == "mkvmerge.mkv" || part.ext == "nostat.mkvmerge.mkv") {
    const std::string source = sourceClip("lin_timeline_" + part.start + ".mkv", failure);
    std::vector<std::string> argv = {"mkvmerge", "-q"};
    if (part.ext == "nostat.mkvmerge.mkv") argv.push_back("--disable-track-statistics-tags");
    argv.insert(argv.end(), {"-o", out, source});
    runTool(argv, 60, failure, {0, 1});  // 1: warnings only
    return failure;
  }
  if (part.ext == "remux.mkv") {
    const std::string source = sourceClip("lin_timeline_" + part.start + ".mkvmerge.mkv", failure);
    runTool({"ffmpeg", "-y", "-loglevel", "error", "-copyts", "-i", source, "-c", "copy", "-f", "matroska", out}, 60,
            failure);
    return failure;
  }
  if (part.ext == "gst_mp4.mkv" || part.ext == "gst_mkv.mkv") {
    const bool mp4 = part.ext == "gst_mp4.mkv";
    const std::string offset = part.start == "zero"       ? "0"
                               : part.start == "copyts"   ? "1400000000"
                               : part.start == "offset30" ? "30000000000"
                                                          : "600000000000";
    const std::string source = sourceClip(mp4 ? "lin_timeline_zero.mp4" : "lin_timeline_zero.mkv", failure);
    if (!failure.empty()) return failure;
    runTool({"gst-launch-1.0", "-q", "filesrc", "location=" + source, "!", mp4 ? "qtdemux" : "matroskademux",
             "name=d", "d.video_0", "!", "queue", "!", "m.video_0", "d.audio_0", "!", "queue", "!", "m.audio_0",
             "matroskamux", "name=m", "cluster-timestamp-offset=" + offset, "!", "filesink", "location=" + out},
            60, failure);
    return failure;
  }
  std::vector<std::string> argv = {"ffmpeg", "-y", "-loglevel", "error"};
  if (part.start == "copyts") argv.push_back("-copyts");
  argv.insert(argv.end(), {"-i", sourceClip("lin_timeline.ts", failure), "-c", "copy"});
  if (part.start == "offset30") argv.insert(argv.end(), {"-output_ts_offset", "30"});
  if (part.start == "offset600") argv.insert(argv.end(), {"-output_ts_offset", "600"});
  // The index in front: a cut copy can still seek.
  if (part.ext == "mp4") argv.insert(argv.end(), {"-movflags", "+faststart"});
  if (part.ext != "mp4") argv.insert(argv.end(), {"-reserve_index_space", "1024"});
  // Without sound the pictures start exactly where the timeline does, on whole tenths of a second.
  if (part.ext == "video.mkv") argv.insert(argv.end(), {"-an", "-f", "matroska"});
  argv.push_back(out);
  runTool(argv, 60, failure);
  return failure;
}

const AudioLongerCopy* audioLongerCopy(const std::string& name) {
  for (const AudioLongerCopy& copy : AUDIO_LONGER_COPIES) {
    if (name == copy.name) return &copy;
  }
  return nullptr;
}

// Rewrites the DURATION tags of FFmpeg's Matroska header in place, sizes kept; false when a tag was not found.
// Each is a SimpleTag: TagName (0x45A3) of 8 bytes, then TagString (0x4487) of 20 bytes ("HH:MM:SS.fffffffff" and
// two zeros). The video's says 00:00:04.
bool patchTrackTags(std::string& bytes, TrackTags tags) {
  const std::string tag("\x45\xa3\x88" "DURATION" "\x44\x87\x94", 14);
  if (tags == TrackTags::as_written) return true;
  if (tags == TrackTags::none) {
    int renamed = 0;
    for (size_t at = bytes.find(tag); at != std::string::npos; at = bytes.find(tag, at + tag.size())) {
      bytes[at + 10] = 'X';
      renamed += 1;
    }
    return renamed == 2;
  }
  size_t at = bytes.find(tag);
  while (at != std::string::npos && bytes.compare(at + tag.size(), 9, "00:00:04.") != 0) {
    at = bytes.find(tag, at + tag.size());
  }
  if (at == std::string::npos) return false;
  const size_t value = at + tag.size();
  if (tags == TrackTags::stale) {
    bytes.replace(value, 20, std::string("00:00:01.000000000\0\0", 20));
  } else {
    // A 12-byte name and a 16-byte value: "00:00:04.0nnnnn" still parses.
    std::string renamed = std::string("\x45\xa3\x8c" "DURATION-eng" "\x44\x87\x90", 18) +
                          bytes.substr(value, 15) + std::string(1, '\0');
    bytes.replace(at, tag.size() + 20, renamed);
  }
  return true;
}

// Returns why the copy could not be made ("" when it could).
std::string makeAudioLongerCopy(const AudioLongerCopy& copy, const std::string& full, const std::string& out) {
  std::string failure;
  std::vector<std::string> argv = {"ffmpeg", "-y", "-loglevel", "error", "-i", sourceClip("audio_longer.mp4", failure),
                                   "-c", "copy"};
  if (copy.cut && fs::path(copy.name).extension() == ".mp4") argv.insert(argv.end(), {"-movflags", "+faststart"});
  if (copy.cut && fs::path(copy.name).extension() == ".mkv") argv.insert(argv.end(), {"-reserve_index_space", "1024"});
  argv.push_back(full);
  runTool(argv, 60, failure);
  std::string bytes;
  {
    std::ifstream in(full, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::error_code ignored;
  fs::remove(full, ignored);
  if (!failure.empty()) return failure;
  if (!patchTrackTags(bytes, copy.tags)) return std::string("no DURATION tag to patch in ") + copy.name;
  if (copy.cut) bytes.resize(bytes.size() * 6 / 10);
  writeBytes(out, bytes);
  return "";
}

std::recursive_mutex media_lock;

// Makes the clip `name` at `tmp`; why it could not ("" when it could).
std::string makeMedia(const std::string& name, const std::string& dir, const std::string& tmp) {
  std::string failure;
  if (name == "notimage.png") {
    writeBytes(tmp, "this is plain text, not a picture\n");
  } else if (name == "truncated.mp4" || name == "corrupted.mp4") {
    std::string bytes = sourceBytes("intra25.mp4", failure);
    if (!failure.empty()) return failure;
    if (name == "truncated.mp4") {
      bytes.resize(bytes.size() * 7 / 10);
    } else {
      uint32_t x = 12345;
      for (size_t i = bytes.size() * 4 / 10; i < bytes.size() * 3 / 4; ++i) {
        x = x * 1664525u + 1013904223u;
        bytes[i] = static_cast<char>(x >> 24);
      }
    }
    writeBytes(tmp, bytes);
  } else if (name == "pattern_intra.mkv") {
    // Room for the Cues of 250 key frames in front.
    runTool({"ffmpeg", "-y", "-loglevel", "error", "-i", sourceClip("pattern_intra.mp4", failure), "-c", "copy",
             "-reserve_index_space", "50000", tmp},
            60, failure);
  } else if (name == "pattern_intra_cut.mp4" || name == "pattern_intra_cut.mkv") {
    const std::string whole = name == "pattern_intra_cut.mp4" ? "pattern_intra.mp4" : "pattern_intra.mkv";
    std::string bytes = sourceBytes(whole, failure);
    if (!failure.empty()) return failure;
    bytes.resize(bytes.size() * 6 / 10);
    writeBytes(tmp, bytes);
  } else if (name == "lin_still.ts" || name == "long60.ts") {
    // MPEG-2 in a transport stream carries its sequence headers in band, as a live source does.
    const std::string source = sourceClip(name == "lin_still.ts" ? "lin_still.mp4" : "long60.mp4", failure);
    runTool({"ffmpeg", "-y", "-loglevel", "error", "-i", source, "-c:v", "mpeg2video", "-q:v", "3", "-f", "mpegts",
             tmp},
            60, failure);
  } else if (const AudioLongerCopy* copy = audioLongerCopy(name)) {
    failure = makeAudioLongerCopy(*copy, dir + "/tmp_" + std::to_string(getpid()) + "_full_" + name, tmp);
  } else if (isTimelineClip(name)) {
    failure = makeTimelineClip(name, tmp);
  } else if (const std::optional<FaceTimelineName> part = faceTimelineName(name)) {
    failure = makeFaceTimelineClip(*part, tmp);
  } else if (name == "audio_longer_no_cues.mkv") {
    const std::string bytes = sourceBytes("audio_longer.mkv", failure);
    if (!failure.empty()) return failure;
    writeBytes(tmp, cutBeforeCues(bytes));
  } else if (name == "lin_still.mkv") {
    runTool({"ffmpeg", "-y", "-loglevel", "error", "-i", sourceClip("lin_still.mp4", failure), "-c", "copy", tmp}, 60,
            failure);
  } else if (name == "lin_still_piped.mkv") {
    // Written to a pipe the muxer cannot go back to write the length.
    ProcessResult r = runTool({"ffmpeg", "-y", "-loglevel", "error", "-i", sourceClip("lin_still.mp4", failure), "-c",
                               "copy", "-f", "matroska", "-"},
                              60, failure);
    if (failure.empty()) writeBytes(tmp, r.out);
  } else {
    const std::vector<MediaRecipe> list = recipes();
    const auto recipe = std::find_if(list.begin(), list.end(), [&](const MediaRecipe& r) { return name == r.name; });
    if (recipe == list.end()) return "no recipe for " + name;
    std::vector<std::string> argv = {"ffmpeg", "-y", "-loglevel", "error"};
    argv.insert(argv.end(), recipe->args.begin(), recipe->args.end());
    // The extension of the temporary name decides the container; keep it last.
    argv.push_back(tmp);
    runTool(argv, 120, failure);
  }
  return failure;
}

}  // namespace

std::string mediaPath(const std::string& name) {
  std::lock_guard<std::recursive_mutex> guard(media_lock);
  std::string dir = std::string(ORLO_BINARY_DIR) + "/tests/app/media";
  fs::create_directories(dir);
  std::string path = dir + "/" + name;
  if (madeFile(path)) return path;
  // Made under a name of this process and renamed, so parallel test processes never see half a file, and kept only
  // when whole: a failed make leaves nothing behind and is tried again the next time.
  std::string tmp = dir + "/tmp_" + std::to_string(getpid()) + "_" + name;
  std::string failure;
  try {
    failure = makeMedia(name, dir, tmp);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure.empty() && !madeFile(tmp)) failure = "nothing was written";
  std::error_code ec;
  if (failure.empty()) {
    fs::rename(tmp, path, ec);
    if (ec && !madeFile(path)) failure = "could not rename " + tmp + ": " + ec.message();
  }
  fs::remove(tmp, ec);
  if (!failure.empty()) {
    // An empty copy left by an older failed make goes too.
    if (!madeFile(path)) fs::remove(path, ec);
    ADD_FAILURE() << "could not make " << path << ": " << failure;
  }
  return path;
}

// ---------------------------------------------------------------------------------------------------------------
// Screen

Color Screen::at(int64_t x, int64_t y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return Color{0, 0, 0, 0};
  size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4;
  return Color{rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
}

bool sameRgb(Color a, Color b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

int64_t Screen::count(int64_t x, int64_t y, int64_t w, int64_t h, Color c) const {
  int64_t n = 0;
  for (int64_t yy = y; yy < y + h; ++yy) {
    for (int64_t xx = x; xx < x + w; ++xx) {
      if (xx >= 0 && yy >= 0 && xx < width && yy < height && sameRgb(at(xx, yy), c)) ++n;
    }
  }
  return n;
}

Screen grabScreen() {
  Screen s;
  Image img = LoadImageFromScreen();
  if (img.data == nullptr) return s;
  s.width = img.width;
  s.height = img.height;
  const uint8_t* p = static_cast<const uint8_t*>(img.data);
  s.rgba.assign(p, p + static_cast<size_t>(img.width) * static_cast<size_t>(img.height) * 4);
  UnloadImage(img);
  return s;
}

// ---------------------------------------------------------------------------------------------------------------
// Working directory

WorkDir::WorkDir(bool withModel) {
  previous_ = fs::current_path().string();
  char pattern[] = "/tmp/orlo_app_test_XXXXXX";
  char* made = mkdtemp(pattern);
  path_ = made != nullptr ? made : "";
  fs::create_directories(path_ + "/assets");
  fs::create_directories(path_ + "/data");
  if (withModel) {
    fs::create_symlink(sharedPath("models/faceEmbeddingsPipeline.bin"), path_ + "/assets/faceEmbeddingsPipeline.bin");
  }
  fs::copy_file(sourcePath("assets/logo.png"), path_ + "/assets/logo.png");
  fs::create_directory_symlink(sourcePath("data/Roboto_Mono"), path_ + "/data/Roboto_Mono");
  fs::current_path(path_);
}

WorkDir::~WorkDir() {
  std::error_code ec;
  fs::current_path(previous_, ec);
  if (!path_.empty()) fs::remove_all(path_, ec);
}

// ---------------------------------------------------------------------------------------------------------------
// AppTest

void AppTest::SetUp() {
  static bool modules = false;
  setenv("SDL_VIDEODRIVER", "offscreen", 0);
  if (!modules) {
    initModules();
    modules = true;
  }
  rlSetMonitorSizeOverride(1920, 1080);
  dir = std::make_unique<WorkDir>(true);
  testing::internal::CaptureStdout();
  try {
    appStart();
  } catch (...) {
    startOutput = testing::internal::GetCapturedStdout();
    throw;
  }
  startOutput = testing::internal::GetCapturedStdout();
  // Windows take their final size and place at their first update.
  frames(2);
}

void restartApp(int monitorWidth, int monitorHeight) {
  appShutdown();
  rlSetMonitorSizeOverride(monitorWidth, monitorHeight);
  appStart();
}

void AppTest::TearDown() {
  appShutdown();
  rlSetMonitorSizeOverride(0, 0);
  dir.reset();
}

void AppTest::frames(int n) {
  for (int i = 0; i < n; ++i) appFrame();
}

AppTest::Pace AppTest::framesFor(double seconds) {
  using Clock = std::chrono::steady_clock;
  Pace pace;
  Clock::time_point start = Clock::now();
  while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
    Clock::time_point before = Clock::now();
    appFrame();
    pace.frames += 1;
    pace.longest = std::max(pace.longest, std::chrono::duration<double>(Clock::now() - before).count());
  }
  return pace;
}

bool AppTest::framesUntil(const std::function<bool()>& cond, int max) {
  for (int i = 0; i < max; ++i) {
    if (cond()) return true;
    appFrame();
  }
  return cond();
}

bool AppTest::framesWithin(const std::function<bool()>& cond, double seconds) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    if (cond()) return true;
    appFrame();
  }
  return cond();
}

bool waitUntil(const std::function<bool()>& cond, double seconds) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(seconds));
  while (!cond() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return cond();
}

bool threadWaitsForNetworkData() {
  std::error_code ec;
  for (const fs::directory_entry& task : fs::directory_iterator("/proc/self/task", ec)) {
    // "number arg1 arg2 arg3 ..." while the thread is blocked in a system call, "running" otherwise.
    std::ifstream in(task.path() / "syscall");
    long number = -1;
    std::string fds, count, timeout;
    if (!(in >> number >> fds >> count >> timeout)) continue;
    // poll(fds, 1, 100) on x86-64.
    if (number == 7 && count == "0x1" && timeout == "0x64") return true;
  }
  return false;
}

void AppTest::clickAt(int64_t x, int64_t y) {
  rlInjectMouseMove(static_cast<float>(x), static_cast<float>(y));
  rlInjectMouseButton(MOUSE_BUTTON_LEFT, true);
  rlInjectMouseButton(MOUSE_BUTTON_LEFT, false);
  // Read, queued, handled; one more frame lets a window the handler showed lay out its children.
  frames(4);
}

void AppTest::dragKnobTo(int64_t knobX) {
  const Slider& seek = *app.seekBar;
  const DraggableRect& knob = *seek.knob;
  // A playing knob moves on by a few pixels a frame: it is taken right of its centre.
  const int64_t above = seek.y - 10;
  ASSERT_GE(above, knob.y) << "the press is on the knob";
  rlInjectMouseMove(static_cast<float>(knob.x + knob.width * 3 / 4), static_cast<float>(above));
  rlInjectMouseButton(MOUSE_BUTTON_LEFT, true);
  frames(3);
  ASSERT_TRUE(isKnobDragged(seek));
  rlInjectMouseMove(static_cast<float>(knobX + knob.grab_dx), static_cast<float>(above));
  frames(3);
}

void AppTest::moveMouseAway() {
  rlInjectMouseMove(1200, 500);
  frames(3);
}

void AppTest::clickButton(const Button& button) {
  ASSERT_TRUE(button.visible);
  clickAt(button.x + button.width / 2, button.y + button.height / 2);
}

void AppTest::clickMenu(MenuButton which) { clickButton(*app.menuButtons[which]); }

void AppTest::dropAt(const std::string& path, int64_t x, int64_t y) {
  rlInjectFileDrop(path.c_str(), static_cast<float>(x), static_cast<float>(y));
  frames(2);
}

void AppTest::dropVideo(const std::string& path) {
  dropAt(path, 200, 200);
  openSettled();
}

void AppTest::dropVideoPaused(const std::string& path) {
  dropVideo(path);
  ASSERT_TRUE(app.videoActive) << path << " did not open: " << app.playbackReader.error;
  clickMenu(menu_playPause);
  ASSERT_TRUE(app.videoActive) << path << " ended before the pause landed";
  ASSERT_TRUE(app.paused);
}

bool AppTest::openSettled(int max) {
  return framesUntil([] { return app.playbackReader.open_state != playback_opening; }, max);
}

bool AppTest::videoFrames(int n, int max) {
  int64_t until = app.playbackReader.frame_count + n;
  return framesUntil([until] { return app.playbackReader.frame_count >= until || !app.videoActive; }, max) &&
         app.playbackReader.frame_count >= until;
}

void AppTest::registerImage(const std::string& path) {
  if (!app.registerDialog->visible) clickMenu(menu_registerNewPerson);
  // The dialog grows to fit its children at its first update after they were added.
  const ImageView& view = *app.registerImageView;
  dropAt(path, view.x + view.width / 2, view.y + view.height / 2);
}

bool AppTest::messageSeen(const std::string& text, int max) {
  return framesUntil(
      [&] {
        const Toast& t = *app.messageLine;
        if (t.showing && t.text == text) return true;
        for (const std::string& p : t.pending) {
          if (p == text) return true;
        }
        return false;
      },
      max);
}

std::string AppTest::messageStarting(const std::string& prefix, int max) {
  std::string found;
  auto starts = [&](const std::string& text) { return text.compare(0, prefix.size(), prefix) == 0; };
  framesUntil(
      [&] {
        const Toast& t = *app.messageLine;
        if (t.showing && starts(t.text)) found = t.text;
        for (const std::string& p : t.pending) {
          if (found.empty() && starts(p)) found = p;
        }
        return !found.empty();
      },
      max);
  return found;
}

void AppTest::typeText(const std::string& text) {
  for (char c : text) {
    rlInjectChar(static_cast<unsigned char>(c));
    frames(1);
  }
  frames(1);
}

std::vector<std::shared_ptr<Button>> AppTest::buttonsOf(const Window& window) {
  std::vector<std::shared_ptr<Button>> list;
  for (const std::shared_ptr<Child>& child : window.children) {
    if (child->kind == child_button) list.push_back(child->button);
  }
  return list;
}
