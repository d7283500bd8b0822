// Drawing and presentation of the window: the cost of one frame like the application's at 1920 x 860 (a video
// texture updated from a new RGB frame, panels, buttons and text), the CPU share of a synthetic still screen at the
// 60 fps pace, and the CPU share of the application itself (its start, its frame loop, a dropped video paused with
// the Play/Pause button) while its window shows the drop zone and while it shows a paused video. Prints each
// figure with its target.
//
//   orlo_bench_draw [--frames N] [--idle-seconds S] [--app-seconds S] [--font PATH] [--shared DIR]
//
// Runs on the display in DISPLAY, or headless with SDL_VIDEODRIVER=offscreen. Run from the project's root so that
// the font is found at ./data/Roboto_Mono/ (or give --font). The application runs in a folder of the build laid out
// like the project's root (the shared model, the logo and the font linked in place); the 1080p clip is made from
// the shared clip with the ffmpeg CLI at the first run and kept in the build folder.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/application.h"
#include "app/init_program.h"
#include "bench_common.h"
#include "platform/rl/rl.h"

namespace fs = std::filesystem;

namespace {

constexpr int WIDTH = 1920;
constexpr int HEIGHT = 860;

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// What the application's screen holds: solid textures for panels and buttons, a font, and the video texture.
struct Scene {
  Font font{};
  Texture2D video{};
  Texture2D menu{};
  Texture2D button{};
  Texture2D drop_zone{};
  Texture2D tag{};
  Texture2D hotspots{};
  std::vector<std::vector<unsigned char>> frames;  // RGB video frames, alternated
};

Texture2D solidTexture(int w, int h, Color c) {
  Image image = GenImageColor(w, h, c);
  Texture2D t = LoadTextureFromImage(image);
  UnloadImage(image);
  return t;
}

Scene makeScene(const std::string& font_path) {
  Scene s;
  s.font = LoadFontEx(font_path.c_str(), 20, nullptr, 0);
  std::vector<unsigned char> rgb(static_cast<size_t>(WIDTH) * HEIGHT * 3);
  Image first{rgb.data(), WIDTH, HEIGHT, 1, PIXELFORMAT_UNCOMPRESSED_R8G8B8};
  s.video = LoadTextureFromImage(first);
  for (int f = 0; f < 2; ++f) {
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>((i * 7 + f * 50) >> 4);
    s.frames.push_back(rgb);
  }
  s.menu = solidTexture(252, 7 * 34 + 4, DARKGRAY);
  s.button = solidTexture(240, 30, Color{60, 60, 60, 255});
  s.drop_zone = solidTexture(480, 360, LIGHTGRAY);
  s.tag = solidTexture(60, 26, BLACK);
  s.hotspots = solidTexture(WIDTH, 10, Color{40, 40, 40, 255});
  return s;
}

const char* const MENU[] = {"Register IP Camera", "Register new person", "Register Current frame", "Show database",
                            "Generate Index",     "Play/Pause",          "Upload new Video"};

// The menu in the top right corner, the icon and the message line: on every screen.
void drawChrome(const Scene& s) {
  DrawTexture(s.menu, WIDTH - 252, 0, WHITE);
  for (int i = 0; i < 7; ++i) {
    DrawTexture(s.button, WIDTH - 246, 4 + i * 34, WHITE);
    DrawTextEx(s.font, MENU[i], {static_cast<float>(WIDTH - 242), static_cast<float>(8 + i * 34)}, 20.0f, 0.0f,
               RAYWHITE);
  }
  GuiDrawIcon(101, 600, 20, 2, LIME);
}

// A playback frame: a new video frame, the panel, the seek bar, the hotspots and three face tags.
void playbackFrame(const Scene& s, int n) {
  BeginDrawing();
  ClearBackground(BLACK);
  UpdateTexture(s.video, s.frames[n % 2].data());
  DrawTexture(s.video, 0, 0, WHITE);
  drawChrome(s);
  DrawRectangle(0, HEIGHT - 30, WIDTH, 8, LIGHTGRAY);
  DrawRectangle(0, HEIGHT - 30, WIDTH * (n % 100) / 100, 8, RED);
  DrawTexture(s.hotspots, 0, HEIGHT - 20, WHITE);
  for (int f = 0; f < 3; ++f) {
    int x = 300 + f * 400;
    DrawRectangleLinesEx({static_cast<float>(x), 200.0f, 200.0f, 240.0f}, 2.0f, LIME);
    DrawTexture(s.tag, x, 174, WHITE);
    DrawTextEx(s.font, "Id: 3", {static_cast<float>(x + 4), 176.0f}, 20.0f, 0.0f, LIME);
  }
  EndDrawing();
}

// The start screen: the drop zone and the chrome; `mark` moves one pixel each frame when set (a screen that
// changes every frame), or stays put (a still screen).
void idleFrame(const Scene& s, int n, bool mark) {
  BeginDrawing();
  ClearBackground(BLACK);
  DrawTexture(s.drop_zone, 20, 100, WHITE);
  DrawTextEx(s.font, "Drag/drop a video", {22.0f, 102.0f}, 20.0f, 0.0f, BLACK);
  drawChrome(s);
  if (mark) DrawPixel(n % WIDTH, HEIGHT - 1, WHITE);
  EndDrawing();
}

// Milliseconds per playback frame (median of `frames` frames, no pacing).
double playbackMs(const Scene& s, int frames) {
  SetTargetFPS(0);
  for (int n = 0; n < 10; ++n) playbackFrame(s, n);
  std::vector<double> times;
  for (int n = 0; n < frames; ++n) {
    double t0 = nowSeconds();
    playbackFrame(s, n);
    times.push_back((nowSeconds() - t0) * 1000.0);
  }
  return median(times);
}

// Per cent of one core used while showing the start screen at the 60 fps pace for `seconds`.
double idlePercent(const Scene& s, double seconds, bool mark) {
  SetTargetFPS(60);
  for (int n = 0; n < 10; ++n) idleFrame(s, n, mark);
  double wall0 = nowSeconds();
  double cpu0 = cpuSeconds();
  int n = 0;
  while (nowSeconds() - wall0 < seconds) idleFrame(s, n++, mark);
  return 100.0 * (cpuSeconds() - cpu0) / (nowSeconds() - wall0);
}

// ---- The application's own window ----

// The share of a core that a window showing a still screen may use.
constexpr double STILL_TARGET_PERCENT = 2.0;

// One state of the application's window, measured over its own frame loop.
struct AppStill {
  std::string what;
  double seconds = 0.0;
  int64_t frames = 0;
  double percent = 0.0;              // CPU of the whole process (every thread), share of one core
  double presented_per_frame = 0.0;  // pixels
  uint64_t texture_updates = 0;      // in all
};

// A folder laid out like the project's root, with the model, the logo and the font linked in place.
fs::path appRoot(const fs::path& shared) {
  const fs::path root = fs::path(ORLO_BINARY_DIR) / "bench" / "app_root";
  fs::create_directories(root / "assets");
  auto link = [](const fs::path& target, const fs::path& at, bool folder) {
    std::error_code ec;
    fs::remove(at, ec);
    if (folder) {
      fs::create_directory_symlink(target, at);
    } else {
      fs::create_symlink(target, at);
    }
  };
  link(shared / "models" / "faceEmbeddingsPipeline.bin", root / "assets" / "faceEmbeddingsPipeline.bin", false);
  link(fs::path(ORLO_SOURCE_DIR) / "assets" / "logo.png", root / "assets" / "logo.png", false);
  link(fs::path(ORLO_SOURCE_DIR) / "data", root / "data", true);
  return root;
}

void stepFrames(int n) {
  for (int i = 0; i < n && !WindowShouldClose(); ++i) appFrame();
}

// Steps frames until cond holds or `max` frames ran; returns cond().
template <class Cond>
bool stepUntil(Cond cond, int max) {
  for (int i = 0; i < max && !cond() && !WindowShouldClose(); ++i) appFrame();
  return cond();
}

// The mouse where no widget is, and frames until no hover shows.
void mouseAway() {
  rlInjectMouseMove(1200.0f, 500.0f);
  stepFrames(3);
}

// A click at a window point: read at the end of the next frame, handled in the one after.
void clickAt(int64_t x, int64_t y) {
  rlInjectMouseMove(static_cast<float>(x), static_cast<float>(y));
  rlInjectMouseButton(MOUSE_BUTTON_LEFT, true);
  rlInjectMouseButton(MOUSE_BUTTON_LEFT, false);
  stepFrames(4);
}

void clickMenu(MenuButton which) {
  const Button& b = *app.menuButtons[which];
  clickAt(b.x + b.width / 2, b.y + b.height / 2);
}

// Drops a video onto the drop zone, lets it play a few frames, then pauses it with the Play/Pause button; "" on
// success, else what went wrong.
std::string openAndPause(const std::string& path) {
  rlInjectFileDrop(path.c_str(), 200.0f, 200.0f);
  stepFrames(2);
  if (!stepUntil([] { return app.playbackReader.open_state != playback_opening; }, 1200) || !app.videoActive) {
    return "the video did not open: " + app.playbackReader.error;
  }
  if (!stepUntil([] { return app.playbackReader.frame_count >= 10 || !app.videoActive; }, 1200) || !app.videoActive) {
    return "the video did not play";
  }
  clickMenu(menu_playPause);
  if (!app.paused) return "the Play/Pause button did not pause";
  mouseAway();
  return "";
}

// Runs the application's frame loop for `seconds` after a second of settling.
AppStill measureApp(const std::string& what, double seconds) {
  stepFrames(60);
  AppStill m;
  m.what = what;
  const RlWorkCounters work0 = rlWorkCounters();
  const double wall0 = nowSeconds();
  const double cpu0 = cpuSeconds();
  while (nowSeconds() - wall0 < seconds && !WindowShouldClose()) {
    appFrame();
    m.frames += 1;
  }
  m.seconds = nowSeconds() - wall0;
  m.percent = 100.0 * (cpuSeconds() - cpu0) / m.seconds;
  const RlWorkCounters work1 = rlWorkCounters();
  m.presented_per_frame = m.frames > 0 ? static_cast<double>(work1.presented_pixels - work0.presented_pixels) /
                                             static_cast<double>(m.frames)
                                       : 0.0;
  m.texture_updates = work1.texture_updates - work0.texture_updates;
  return m;
}

// The application started as the program starts it, its window measured with the drop zone, with the 1080p clip
// paused and with the shared clip paused. Throws what the start throws; "" or what went wrong.
std::string measureApplication(const fs::path& root, const std::string& hd, const std::string& clip, double seconds,
                               std::vector<AppStill>& rows) {
  const fs::path previous = fs::current_path();
  fs::current_path(root);
  std::string failure;
  {
    QuietStdout quiet;  // the application's own lines
    initProgram();
    initModules();
    // The window of a full HD desktop: 1920 x 860.
    rlSetMonitorSizeOverride(1920, 1080);
    appStart();
    mouseAway();
    rows.push_back(measureApp("drop zone, no video", seconds));
    failure = openAndPause(hd);
    if (failure.empty()) {
      rows.push_back(measureApp("paused 1080p clip (panel " + std::to_string(app.videoPanel.width) + " x " +
                                    std::to_string(app.videoPanel.height) + ")",
                                seconds));
      clickMenu(menu_uploadNewVideo);
      failure = openAndPause(clip);
    }
    if (failure.empty()) {
      rows.push_back(measureApp("paused shared clip (panel " + std::to_string(app.videoPanel.width) + " x " +
                                    std::to_string(app.videoPanel.height) + ")",
                                seconds));
    }
    appShutdown();
    rlSetMonitorSizeOverride(0, 0);
  }
  fs::current_path(previous);
  return failure;
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 200;
  double idle_seconds = 3.0;
  double app_seconds = 10.0;
  std::string font_path = "./data/Roboto_Mono/RobotoMono-Medium.ttf";
  std::string shared = ORLO_SHARED_DIR;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    if (arg == "--frames") frames = std::max(1, std::atoi(argv[i + 1]));
    if (arg == "--idle-seconds") idle_seconds = std::max(0.5, std::atof(argv[i + 1]));
    if (arg == "--app-seconds") app_seconds = std::max(1.0, std::atof(argv[i + 1]));
    if (arg == "--font") font_path = argv[i + 1];
    if (arg == "--shared") shared = argv[i + 1];
  }
  SetTraceLogLevel(LOG_WARNING);
  InitWindow(WIDTH, HEIGHT, "orlo_bench_draw");
  if (!IsWindowReady()) {
    std::fprintf(stderr, "no window could be opened\n");
    return 1;
  }
  Scene scene = makeScene(font_path);
  if (scene.font.texture.id == 0) {
    std::fprintf(stderr, "font %s not loaded: %s\n", font_path.c_str(), rlFontError());
    return 1;
  }
  const char* driver = std::getenv("SDL_VIDEODRIVER");
  std::printf("Window drawing at %d x %d (video driver: %s)\n\n", WIDTH, HEIGHT,
              driver != nullptr ? driver : "default");
  const double frame_ms = playbackMs(scene, frames);
  const double still = idlePercent(scene, idle_seconds, false);
  const double changing = idlePercent(scene, idle_seconds, true);
  UnloadFont(scene.font);
  CloseWindow();

  const fs::path shared_dir = fs::absolute(shared);
  const std::string clip = (shared_dir / "video" / "short_hamilton_clip.mp4").string();
  const fs::path media = fs::path(ORLO_BINARY_DIR) / "bench" / "media";
  fs::create_directories(media);
  const std::string hd = (media / "hamilton_1080p_3s.mp4").string();
  std::vector<AppStill> rows;
  std::string failure;
  if (!makeVideoOnce(hd, {"-i", clip, "-t", "3", "-an", "-vf", "scale=1920:1080", "-c:v", "libx264", "-preset",
                          "veryfast", "-crf", "20", "-pix_fmt", "yuv420p"})) {
    failure = "ffmpeg could not make " + hd;
  } else {
    try {
      failure = measureApplication(appRoot(shared_dir), hd, clip, app_seconds, rows);
    } catch (const std::exception& e) {
      failure = std::string("the application did not start: ") + e.what();
    }
  }

  std::printf("\n| measure | figure | target |\n|---|---|---|\n");
  std::printf("| playback frame: video update, drawing and presentation | %.2f ms | <= 3 ms |\n", frame_ms);
  std::printf("| synthetic still screen (the layer alone) at 60 fps: CPU over %.0f s | %.1f %% of a core | <= 5 %% |\n",
              idle_seconds, still);
  std::printf("| synthetic screen that changes every frame at 60 fps: CPU over %.0f s | %.1f %% of a core | "
              "(for comparison) |\n",
              idle_seconds, changing);
  for (const AppStill& r : rows) {
    std::printf("| application window 1920 x 860, %s: CPU of the process over %.1f s, %lld frames, %.0f pixels "
                "presented a frame, %llu texture updates | %.1f %% of a core | <= %.0f %%: %s |\n",
                r.what.c_str(), r.seconds, static_cast<long long>(r.frames), r.presented_per_frame,
                static_cast<unsigned long long>(r.texture_updates), r.percent,
                STILL_TARGET_PERCENT, r.percent <= STILL_TARGET_PERCENT ? "met" : "not met");
  }
  if (!failure.empty()) std::printf("| application window | not measured: %s | |\n", failure.c_str());
  std::printf("{\"frame_ms\": %.3f, \"idle_percent\": %.2f, \"changing_percent\": %.2f", frame_ms, still,
              changing);
  const char* const keys[] = {"app_drop_zone_percent", "app_paused_1080p_percent", "app_paused_clip_percent"};
  for (size_t i = 0; i < rows.size() && i < std::size(keys); ++i) std::printf(", \"%s\": %.2f", keys[i], rows[i].percent);
  std::printf("}\n");
  return failure.empty() ? 0 : 1;
}
