// Start-up failures of the program itself: no display, a missing or damaged font, and the error box's signals.
#include "app_harness.h"

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::string orloPath() { return std::string(ORLO_BINARY_DIR) + "/app/orlo"; }

}  // namespace

TEST(AppProgram, NoDisplayEndsAtOnceWithClearErrorAndCodeOne) {
  WorkDir dir(true);  // with the model: without the check the program would run on, invisibly
  auto started = std::chrono::steady_clock::now();
  ProcessResult r = runProcess({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "SDL_VIDEODRIVER", orloPath()},
                               dir.path(), {}, 60);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("[Error]: no display available"), std::string::npos) << r.err;
  EXPECT_LT(seconds, 30.0);                                                   // before the model is even read
  EXPECT_EQ(r.out.find("Weights Loaded"), std::string::npos) << r.out;
}

// A missing font is said with the folder it was looked for in.
TEST(AppProgram, MissingOrDamagedFontEndsWithClearErrorAndCodeOne) {
  struct Row {
    const char* name;
    std::string content;  // "" with present false: no file
    bool present;
    const char* reason;
    bool folder;  // the reason is followed by " (looked in <the folder>)"
  };
  std::string random(8192, '\0');
  unsigned state = 7;
  for (char& c : random) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 16);
  }
  const Row rows[] = {
      {"missing", "", false, " not found", true},
      {"random bytes", random, true, " cannot be used: ", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WorkDir dir(true);
    const fs::path font_dir = fs::path(dir.path()) / "data" / "Roboto_Mono";
    fs::remove(font_dir);  // the link to the real font
    fs::create_directories(font_dir);
    if (row.present) std::ofstream(font_dir / "RobotoMono-Medium.ttf", std::ios::binary) << row.content;
    ProcessResult r = runProcess({orloPath()}, dir.path(), {"SDL_VIDEODRIVER=offscreen"}, 120);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    const std::string folder = row.folder ? " (looked in " + fs::canonical(dir.path()).string() + ")" : "";
    EXPECT_NE(r.err.find("Error: unhandled exception: font file ./data/Roboto_Mono/RobotoMono-Medium.ttf" +
                         std::string(row.reason) + folder),
              std::string::npos)
        << r.err;
  }
}

// The box stays up until the signal comes, the signal is not swallowed, and the box goes with the program.
TEST(AppProgram, TheErrorBoxEndsWithTheProgram) {
  const std::string xvfb = "/usr/bin/Xvfb";
  if (access(xvfb.c_str(), X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  WorkDir dir(false);  // no model: start-up fails and the error box comes up on the virtual display
  // One virtual display that picks its own free number (no race with other displays being started). Per signal:
  // the box is every process under the program once its error line is out; after the program ends, however it
  // ends, each of them must be gone (or a zombie) within 5 s.
  const std::string script =
      "xvfb=$1; prog=$2; shift 2\n"
      "\"$xvfb\" -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>display.txt >/dev/null 2>&1 & server=$!\n"
      "trap 'kill $server' EXIT\n"
      "i=0; while ! grep -q '[0-9]' display.txt && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
      "export DISPLAY=:$(cat display.txt)\n"
      "kids() { grep -ls \"^PPid:[[:space:]]*$1\\$\" /proc/[0-9]*/status | cut -d/ -f3; }\n"
      "alive() { for p in $box; do grep -qs '^State:[[:space:]]*[^Z]' /proc/$p/status && return 0; done; return 1; }\n"
      "for sig in \"$@\"; do\n"
      "  rm -f err.txt\n"
      "  \"$prog\" 2>err.txt & pid=$!\n"
      "  i=0; while ! grep -q 'unhandled exception' err.txt 2>/dev/null && [ $i -lt 600 ]; do sleep 0.05; "
      "i=$((i+1)); done\n"
      "  sleep 0.5\n"
      "  box=''; todo=$pid\n"
      "  while [ -n \"$todo\" ]; do next=''; for p in $todo; do next=\"$next $(kids $p)\"; done; box=\"$box $next\"; "
      "todo=$(echo $next); done\n"
      "  [ -n \"$(echo $box)\" ] && echo \"$sig: box up\"\n"
      "  kill -$sig $pid\n"
      "  wait $pid; echo \"$sig: exit $?\"\n"
      "  i=0; while alive && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done\n"
      "  if alive; then echo \"$sig: box stayed\"; kill -KILL $box 2>/dev/null; else echo \"$sig: box gone\"; fi\n"
      "done\n";
  struct Row {
    const char* signal;
    int exit_code;
  };
  const Row rows[] = {{"TERM", 1}, {"INT", 1}, {"KILL", 128 + 9}};
  std::vector<std::string> argv = {"env", "-u", "SDL_VIDEODRIVER", "sh", "-c", script, "sh", xvfb, orloPath()};
  for (const Row& row : rows) argv.push_back(row.signal);
  ProcessResult r = runProcess(argv, dir.path(), {}, 150);
  EXPECT_FALSE(r.timed_out);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.signal);
    const std::string tag = std::string(row.signal) + ": ";
    EXPECT_NE(r.out.find(tag + "box up\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find(tag + "exit " + std::to_string(row.exit_code) + "\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find(tag + "box gone\n"), std::string::npos) << r.out << r.err;
  }
}
