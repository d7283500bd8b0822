// Library checks and module set-up. The libraries are linked normally and bound at start (-z now); what is left to
// check here is that the versions found at run time are the ones built against.
#include "app/init_program.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <SDL.h>
#include <cblas.h>
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libswscale/swscale.h>
}
#include <oneapi/dnnl/dnnl.h>

#include "gui/utils_raylib.h"
#include "platform/object_id.h"
#include "video/videoIo.h"

namespace {

[[noreturn]] void failStart(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  std::exit(1);
}

// An FFmpeg library's major version at run time against the one of its headers.
void checkMajor(const char* name, unsigned runtime_version, unsigned built_major) {
  unsigned major = runtime_version >> 16;
  if (major != built_major) {
    failStart(std::string("[Error]: ") + name + " major version " + std::to_string(major) + " found, " +
              std::to_string(built_major) + " expected");
  }
}

// SDL_VIDEODRIVER (a comma-separated list) names the driver.
bool driverRequested(const char* driver) {
  const char* requested = std::getenv("SDL_VIDEODRIVER");
  if (driver == nullptr || requested == nullptr) return false;
  std::istringstream list(requested);
  std::string name;
  while (std::getline(list, name, ',')) {
    if (SDL_strcasecmp(name.c_str(), driver) == 0) return true;
  }
  return false;
}

// SDL falls back to a driver without a screen when no display can be opened; run on one only when asked to.
void checkDisplay() {
  if (rlIsHeadless() && !driverRequested(SDL_GetCurrentVideoDriver())) {
    failStart("[Error]: no display available: DISPLAY or WAYLAND_DISPLAY must name a running display server "
              "(SDL_VIDEODRIVER=offscreen runs without one)");
  }
}

// The arguments the kernel started the process with (/proc/self/cmdline, each ended by a NUL): for a program
// started through the dynamic loader, the loader's own arguments with the program's path among them. Empty where
// the file cannot be read.
std::vector<std::string> startArguments() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  std::vector<std::string> arguments;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    arguments.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return arguments;
}

// The file the process runs (/proc/self/exe, the loader when the program was started through it) by its own path,
// from whose name a new process takes its name; "/proc/self/exe" when that path no longer leads to the same file.
std::string runningFile() {
  const char* self = "/proc/self/exe";
  std::vector<char> buffer(4096);
  const ssize_t n = readlink(self, buffer.data(), buffer.size());
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return self;
  const std::string path(buffer.data(), static_cast<size_t>(n));
  struct stat running {};
  struct stat named {};
  if (stat(self, &running) != 0 || stat(path.c_str(), &named) != 0 || running.st_dev != named.st_dev ||
      running.st_ino != named.st_ino) {
    return self;
  }
  return path;
}

}  // namespace

bool setOpenMpWaitSettings() {
  if (std::getenv("OMP_WAIT_POLICY") != nullptr || std::getenv("GOMP_SPINCOUNT") != nullptr) return false;
  return setenv(OPENMP_WAIT_SETTING.name, OPENMP_WAIT_SETTING.value, 1) == 0;
}

void restartWithOpenMpWaitSettings(char** argv) {
  if (argv == nullptr || argv[0] == nullptr) return;
  std::vector<std::string> arguments = startArguments();
  if (arguments.empty()) {
    for (char** a = argv; *a != nullptr; ++a) arguments.emplace_back(*a);
  }
  if (!setOpenMpWaitSettings()) return;
  std::vector<char*> args;
  for (std::string& a : arguments) args.push_back(a.data());
  args.push_back(nullptr);
  execv(runningFile().c_str(), args.data());
  // Not run again: on with libgomp's own settings.
  unsetenv(OPENMP_WAIT_SETTING.name);
}

void initProgram() {
  checkMajor("libavformat", avformat_version(), LIBAVFORMAT_VERSION_MAJOR);
  checkMajor("libavcodec", avcodec_version(), LIBAVCODEC_VERSION_MAJOR);
  checkMajor("libavutil", avutil_version(), LIBAVUTIL_VERSION_MAJOR);
  checkMajor("libswscale", swscale_version(), LIBSWSCALE_VERSION_MAJOR);

  const dnnl_version_t* dnnl = dnnl_version();
  if (dnnl == nullptr || dnnl->major != DNNL_VERSION_MAJOR) {
    failStart("[Error]: oneDNN major version " + std::to_string(dnnl == nullptr ? -1 : dnnl->major) + " found, " +
              std::to_string(DNNL_VERSION_MAJOR) + " expected");
  }

  const char* blas = openblas_get_config();
  if (blas == nullptr || std::string(blas).rfind("OpenBLAS", 0) != 0) {
    failStart("[Error]: OpenBLAS not found behind the BLAS interface");
  }

  SDL_version sdl;
  SDL_GetVersion(&sdl);
  if (sdl.major != SDL_MAJOR_VERSION) {
    failStart("[Error]: SDL major version " + std::to_string(sdl.major) + " found, " +
              std::to_string(SDL_MAJOR_VERSION) + " expected");
  }
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    failStart(std::string("[Error]: cannot initialise video: ") + SDL_GetError());
  }
  checkDisplay();
}

void initModules() {
  initGuiModule();
  SetTraceLogLevel(5);
  initVideoIo();
  seedObjectIds();
}
