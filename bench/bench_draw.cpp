// Drawing and presentation of the window: the cost of one frame like the application's at 1920 x 860 (a video
// texture updated from a new RGB frame, panels, buttons and text) and the CPU share of a window that shows a still
// screen at the 60 fps pace. Prints each figure with its target.
//
//   orlo_bench_draw [--frames N] [--idle-seconds S] [--font PATH]
//
// Runs on the display in DISPLAY, or headless with SDL_VIDEODRIVER=offscreen. Run from the project's root so that
// the font is found at ./data/Roboto_Mono/ (or give --font).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_common.h"
#include "platform/rl/rl.h"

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

}  // namespace

int main(int argc, char** argv) {
  int frames = 200;
  double idle_seconds = 3.0;
  std::string font_path = "./data/Roboto_Mono/RobotoMono-Medium.ttf";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    if (arg == "--frames") frames = std::max(1, std::atoi(argv[i + 1]));
    if (arg == "--idle-seconds") idle_seconds = std::max(0.5, std::atof(argv[i + 1]));
    if (arg == "--font") font_path = argv[i + 1];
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
  std::printf("| measure | figure | target |\n|---|---|---|\n");
  std::printf("| playback frame: video update, drawing and presentation | %.2f ms | <= 3 ms |\n", frame_ms);
  std::printf("| still screen at 60 fps: CPU | %.1f %% of a core | <= 5 %% |\n", still);
  std::printf("| a screen that changes every frame at 60 fps: CPU | %.1f %% of a core | (for comparison) |\n",
              changing);
  std::printf("{\"frame_ms\": %.3f, \"idle_percent\": %.2f, \"changing_percent\": %.2f}\n", frame_ms, still,
              changing);
  UnloadFont(scene.font);
  CloseWindow();
  return 0;
}
