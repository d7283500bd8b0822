// Start-up: what shows, the model's lines, the window fitted to the monitor, the networks' thread count, the program
// run again as it was started, and start failures.
#include "app_harness.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "layers/inference_threads.h"
#include "platform/processors.h"
#include "support/process.h"

TEST_F(AppTest, StartShowsOnlyMenuIconAndDropZone) {
  EXPECT_TRUE(app.menuPanel->visible);
  EXPECT_FALSE(app.databasePanel->visible);
  EXPECT_FALSE(app.confirmDialog->visible);
  EXPECT_FALSE(app.registerDialog->visible);
  EXPECT_FALSE(app.ipCameraDialog->visible);
  EXPECT_FALSE(app.videoActive);
  EXPECT_TRUE(app.paused);
  EXPECT_FALSE(app.indexing);
  EXPECT_EQ(app.faceDb.count, 0);
  EXPECT_EQ(app.windowWidth, 1920);
  EXPECT_EQ(app.windowHeight, 860);

  // The detector's line comes before the pipeline's.
  size_t detector = startOutput.find("Weights Loaded Successfully");
  size_t pipeline = startOutput.find("Weights Loaded successfully.");
  ASSERT_NE(detector, std::string::npos) << startOutput;
  ASSERT_NE(pipeline, std::string::npos) << startOutput;
  EXPECT_LT(detector, pipeline);

  frames(3);
  Screen s = grabScreen();
  ASSERT_EQ(s.width, 1920);
  ASSERT_EQ(s.height, 860);
  // Drop zone: a LIGHTGRAY 480 x 360 label at (20, 100) with its text.
  int64_t grey = s.count(20, 100, 480, 360, LIGHTGRAY);
  EXPECT_GT(grey, 480 * 360 * 9 / 10);
  EXPECT_LT(grey, 480 * 360);
  // Menu icon at (600, 20), 32 x 32, in LIME.
  EXPECT_GT(s.count(600, 20, 33, 33, LIME), 20);
  // Menu panel at the right edge: DARKGRAY background, its buttons inside.
  const Window& menu = *app.menuPanel;
  EXPECT_EQ(menu.x + menu.width, 1920);
  EXPECT_EQ(menu.y, 0);
  EXPECT_GT(s.count(menu.x, menu.y, menu.width, menu.height, DARKGRAY), 0);
  EXPECT_GT(s.count(menu.x, menu.y, menu.width, menu.height, Color{60, 60, 60, 255}), 7 * 240 * 10);
  // Hidden: database panel (BLACK with DARKGRAY border at (0, 36)), the dialogs and the message line (YELLOW).
  EXPECT_EQ(s.count(0, 36, 20, 700, DARKGRAY), 0);
  EXPECT_EQ(s.count(600, 300, 420, 300, DARKGRAY), 0);
  EXPECT_EQ(s.count(400, 400, 420, 160, DARKGRAY), 0);
  EXPECT_EQ(s.count(640, 16, 640, 50, LIGHTGRAY), 0);
  EXPECT_EQ(s.count(800, 20, 600, 36, YELLOW), 0);
  EXPECT_FALSE(app.messageLine->showing);
}

TEST_F(AppTest, WindowFitsTheMonitor) {
  struct Row {
    int monitor_w, monitor_h;
    int64_t width, height;
  };
  const Row rows[] = {
      {1366, 768, 1366, 744},   // both axes too small
      {3840, 2160, 1920, 860},  // fits
      {3840, 850, 3840, 826},   // only the height is short: both axes are replaced
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.monitor_w) + "x" + std::to_string(row.monitor_h));
    restartApp(row.monitor_w, row.monitor_h);
    EXPECT_EQ(app.windowWidth, row.width);
    EXPECT_EQ(app.windowHeight, row.height);
    EXPECT_EQ(GetScreenWidth(), row.width);
    EXPECT_EQ(GetScreenHeight(), row.height);
    frames(2);
    EXPECT_EQ(app.menuPanel->x, row.width - app.menuPanel->width);
    EXPECT_EQ(app.confirmDialog->x, (row.width - app.confirmDialog->width) / 2);
  }
}

// Started in a folder without the model: the message (on standard error as in the box) names the path and the
// folder it was looked for in.
TEST(AppProgram, MissingModelEndsWithClearErrorAndCodeOne) {
  WorkDir dir(false);
  ProcessResult r = runProcess({std::string(ORLO_BINARY_DIR) + "/app/orlo"}, dir.path(),
                               {"SDL_VIDEODRIVER=offscreen"}, 120);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1);
  const std::string folder = std::filesystem::canonical(dir.path()).string();
  EXPECT_NE(r.err.find("Error: unhandled exception: cannot open: ./assets/faceEmbeddingsPipeline.bin (looked in " +
                       folder + ") [IOError]"),
            std::string::npos)
      << r.err;
  // Nothing of the model is left behind.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_NE(entry.path().filename().string().rfind("tmp_", 0), 0u) << entry.path();
  }
}

// The networks' thread count is set before they are built: a positive count in OMP_NUM_THREADS up to the usable
// processors (said on standard output when it is lowered, with the count as written, however large), otherwise
// the split's share of the processors.
TEST_F(AppTest, StartSplitsTheProcessorsBeforeTheNetworksAreBuilt) {
  const int processors = usableProcessors();
  const int share = threadSplit(processors).inference;
  auto lowered = [&](const std::string& asked) {
    return "[WARNING]: OMP_NUM_THREADS asks for " + asked + " threads, more than the " +
           std::to_string(processors) + " usable processors: the networks use " + std::to_string(processors) +
           "\n";
  };
  const std::string other = std::to_string(share + 1);
  struct Row {
    const char* value;  // null: not set
    int expected;
    std::string line;  // said on standard output ("": nothing about the count)
  };
  const Row rows[] = {{nullptr, share, ""},
                      {"0", share, ""},
                      {"abc", share, ""},
                      {"-3", share, ""},
                      {other.c_str(), std::min(share + 1, processors), share < processors ? "" : lowered(other)},
                      {"100000", processors, lowered("100000")},
                      {"99999999999", processors, lowered("99999999999")},
                      {"99999999999999999999999", processors, lowered("99999999999999999999999")}};
  const SavedVariable saved("OMP_NUM_THREADS");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value ? row.value : "(not set)");
    setVariable("OMP_NUM_THREADS", row.value);
    StdoutCapture capture;
    restartApp(1920, 1080);
    const std::string out = capture.take();
    EXPECT_EQ(inferenceThreads(), row.expected);
    if (row.line.empty()) {
      EXPECT_EQ(out.find("OMP_NUM_THREADS"), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find(row.line), std::string::npos) << out;
    }
  }
  frames(1);
}

// Without the icon the window opens all the same; the warning names the folder the icon was looked for in.
TEST_F(AppTest, MissingIconIsWarnedWithTheFolderItWasLookedIn) {
  std::filesystem::remove(dir->path() + "/assets/logo.png");
  StdoutCapture capture;
  restartApp(1920, 1080);
  const std::string out = capture.take();
  EXPECT_TRUE(IsWindowReady());
  EXPECT_NE(out.find("[WARNING]: Failed to load fileName as ./assets/logo.png doesnot exits! (looked in " +
                     std::filesystem::canonical(dir->path()).string() + ")\n"),
            std::string::npos)
      << out;
  frames(1);
}

namespace {

std::string fileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The first of the NUL-ended entries of `text` that starts with `prefix` ("": none).
std::string entry(const std::string& text, const std::string& prefix) {
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, prefix.size(), prefix) == 0) return text.substr(at, end - at);
    at = end + 1;
  }
  return "";
}

// A wait status in words.
std::string ending(int status) {
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "exit code " + std::to_string(WEXITSTATUS(status));
}

// A started child process, killed with its process group when the record goes unless it was reaped.
struct StartedChild {
  pid_t pid = -1;
  ~StartedChild() { killProcess(pid); }
  // Waits up to `seconds` for the child to end: true with its exit status in `status` (and the child reaped).
  bool ended(double seconds, int& status) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
};

// Starts the program offscreen with `command` (after the environment's settings, without the caller's OpenMP wait
// settings), waits until it has built its networks, checks its name `comm` and its wait setting, ends it with
// SIGTERM and checks that it ended through its frame loop with code 0, having said `line` ("": nothing checked).
void startAndEnd(const std::vector<std::string>& command, const std::string& comm, const std::string& line) {
  WorkDir dir(true);
  std::vector<std::string> argv = {"env", "-u", "OMP_WAIT_POLICY", "-u", "GOMP_SPINCOUNT",
                                   "SDL_VIDEODRIVER=offscreen"};
  argv.insert(argv.end(), command.begin(), command.end());
  const std::string outPath = dir.path() + "/out.txt";
  const std::string errPath = dir.path() + "/err.txt";
  StartedChild child;
  child.pid = spawnLogged(argv, outPath, errPath);
  ASSERT_GT(child.pid, 0);
  // The networks are built and the window opens right after; a busy machine may take long.
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (fileText(outPath).find("Weights Loaded successfully.") == std::string::npos) {
    ASSERT_FALSE(child.ended(0.0, status))
        << "ended early: " << ending(status) << "\n" << fileText(outPath) << fileText(errPath);
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << fileText(outPath) << fileText(errPath);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string proc = "/proc/" + std::to_string(child.pid);
  EXPECT_EQ(fileText(proc + "/comm"), comm + "\n");
  // Started again with the setting in its environment.
  EXPECT_EQ(entry(fileText(proc + "/environ"), "GOMP_SPINCOUNT="), "GOMP_SPINCOUNT=100000");
  kill(child.pid, SIGTERM);
  ASSERT_TRUE(child.ended(60.0, status)) << fileText(outPath) << fileText(errPath);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << ending(status) << "\n" << fileText(outPath) << fileText(errPath);
  const std::string out = fileText(outPath);
  EXPECT_NE(out.find("Weights Loaded successfully."), std::string::npos) << out;
  if (!line.empty()) {
    EXPECT_NE(out.find(line), std::string::npos) << out;
  }
}

}  // namespace

// The program started with a huge OMP_NUM_THREADS (also one beyond an int), through the dynamic loader, and by its own path: each time it
// runs itself again with the OpenMP wait setting under the name it was started with, opens its window and ends at
// SIGTERM through its frame loop with code 0.
TEST(AppProgram, StartsAgainAsItWasStartedAndRunsItsWindow) {
  const std::string orlo = std::string(ORLO_BINARY_DIR) + "/app/orlo";
  const std::string loader = "/lib64/ld-linux-x86-64.so.2";
  const int processors = usableProcessors();
  struct Row {
    const char* name;
    std::vector<std::string> command;
    const char* comm;  // the process's name
    std::string line;  // a line expected on standard output ("": none)
  };
  auto lowered = [&](const std::string& asked) {
    return "[WARNING]: OMP_NUM_THREADS asks for " + asked + " threads, more than the " + std::to_string(processors) +
           " usable processors: the networks use " + std::to_string(processors) + "\n";
  };
  const Row rows[] = {
      {"OMP_NUM_THREADS=100000", {"OMP_NUM_THREADS=100000", orlo}, "orlo", lowered("100000")},
      {"OMP_NUM_THREADS beyond an int", {"OMP_NUM_THREADS=99999999999", orlo}, "orlo", lowered("99999999999")},
      {"through the loader", {loader, orlo}, "ld-linux-x86-64", ""},
      {"by its path", {orlo}, "orlo", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.command.front() == loader && access(loader.c_str(), X_OK) != 0) {
      ADD_FAILURE() << loader << " is not there";
      continue;
    }
    startAndEnd(row.command, row.comm, row.line);
  }
}
