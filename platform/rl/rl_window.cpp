// rl: the window, its clock and frame pacing, and presentation of the CPU frame buffer (SDL2).
#include "platform/rl/rl_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <thread>

using namespace rl_internal;

namespace rl_internal {

// The single shared state of the rl layer: the window, frame buffer, clock, input, fonts and
// textures all live here.
PlatformData platform;

// Case-insensitive match on SDL driver names; a null name is not headless.
bool isHeadlessDriverName(const char *name) {
    return name != nullptr && (SDL_strcasecmp(name, "offscreen") == 0 || SDL_strcasecmp(name, "dummy") == 0);
}

}  // namespace rl_internal

namespace {

// Copies the frame's pixels [x0, x1) x [y0, y1) to the window and shows them.
void present(int x0, int y0, int x1, int y1) {
    // Nothing to show without a window or before a frame buffer exists.
    if (platform.window == nullptr || platform.frame.empty()) return;
    SDL_Surface *target = SDL_GetWindowSurface(platform.window);
    if (target == nullptr) return;
    // The frame's bytes are b, g, r, a: the same as XRGB8888/ARGB8888 words on a little-endian machine.
    Uint32 target_format = target->format->format;
    // SDL_PIXELFORMAT_RGB888 is SDL's name for XRGB8888. A matching layout is copied as bytes, and
    // the ABGR/XBGR layouts get red and blue swapped per pixel.
    bool same = target_format == SDL_PIXELFORMAT_RGB888 || target_format == SDL_PIXELFORMAT_ARGB8888;
    bool swap_rb = target_format == SDL_PIXELFORMAT_XBGR8888 || target_format == SDL_PIXELFORMAT_ABGR8888;
    // Any other layout, or a failed lock, falls through to the converting blit below.
    if ((swap_rb || same) && SDL_LockSurface(target) == 0) {
        // Common 32-bit layouts: copy rows directly, swapping red and blue where needed.
        x1 = std::min({x1, target->w, platform.screen_w});
        y1 = std::min({y1, target->h, platform.screen_h});
        // The x0 < x1 test skips all rows when clipping leaves no width.
        for (int y = y0; y < y1 && x0 < x1; y++) {
            const uint32_t *src = platform.frame.data() + static_cast<size_t>(y) * platform.screen_w + x0;
            // Destination rows are addressed through pitch because surface rows can be wider than
            // w pixels.
            auto *dst = reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(target->pixels) +
                                                     static_cast<size_t>(y) * target->pitch) + x0;
            if (same) {
                std::memcpy(dst, src, static_cast<size_t>(x1 - x0) * 4);
            } else {
                swapRedBlue(reinterpret_cast<const uint8_t *>(src), reinterpret_cast<uint8_t *>(dst),
                            static_cast<size_t>(x1 - x0));
            }
        }
        SDL_UnlockSurface(target);
        // A full-surface range uses the plain update. Otherwise only the changed rectangle is
        // pushed.
        bool whole = x0 == 0 && y0 == 0 && x1 >= target->w && y1 >= target->h;
        SDL_Rect part{x0, y0, std::max(x1 - x0, 0), std::max(y1 - y0, 0)};
        if (whole) {
            SDL_UpdateWindowSurface(platform.window);
        } else {
            SDL_UpdateWindowSurfaceRects(platform.window, &part, 1);
        }
        return;
    }
    // Wraps the frame's pixels as a BGRA32 surface and lets SDL convert during the blit. Blending
    // is off so frame alpha is copied rather than mixed, and the whole window is then updated.
    SDL_Surface *source = SDL_CreateRGBSurfaceWithFormatFrom(platform.frame.data(), platform.screen_w,
                                                             platform.screen_h, 32, platform.screen_w * 4,
                                                             SDL_PIXELFORMAT_BGRA32);
    if (source == nullptr) return;
    SDL_SetSurfaceBlendMode(source, SDL_BLENDMODE_NONE);
    SDL_BlitSurface(source, nullptr, target, nullptr);
    SDL_FreeSurface(source);
    SDL_UpdateWindowSurface(platform.window);
}

}  // namespace

// ---- Window and timing ----

void SetConfigFlags(unsigned int flags) { platform.config_flags = flags; }

void InitWindow(int width, int height, const char *title) {
    // A second call while the window is open does nothing.
    if (platform.ready) return;
    // Hints are set before SDL_Init so video initialisation sees them.
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        TraceLog(LOG_WARNING, "SDL: Failed to initialize video: %s", SDL_GetError());
        return;
    }
    // X11 and the headless drivers have a native window surface: use it rather than a texture-backed one,
    // which costs a full upload and present per frame.
    const char *driver = SDL_GetCurrentVideoDriver();
    // This hint is set before the window surface is first requested in present, so the surface is
    // created without texture backing.
    if (driver != nullptr && (SDL_strcmp(driver, "x11") == 0 || isHeadlessDriverName(driver))) {
        SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    }
    // A size of zero or less takes the monitor size. This needs video to be initialised, which is
    // why it comes after SDL_Init.
    if (width <= 0) width = GetMonitorWidth(0);
    if (height <= 0) height = GetMonitorHeight(0);
    Uint32 flags = 0;
    if ((platform.config_flags & FLAG_WINDOW_RESIZABLE) != 0) flags |= SDL_WINDOW_RESIZABLE;
    flags |= (platform.config_flags & FLAG_WINDOW_HIDDEN) != 0 ? SDL_WINDOW_HIDDEN : SDL_WINDOW_SHOWN;
    platform.window = SDL_CreateWindow(title != nullptr ? title : "", SDL_WINDOWPOS_CENTERED,
                                       SDL_WINDOWPOS_CENTERED, width, height, flags);
    if (platform.window == nullptr) {
        TraceLog(LOG_WARNING, "SDL: Failed to create window: %s", SDL_GetError());
        SDL_Quit();
        return;
    }
    int w = 0, h = 0;
    SDL_GetWindowSize(platform.window, &w, &h);
    // The frame buffer follows the size SDL actually gave the window, not the size requested.
    resizeFrame(w, h);
    platform.inject_event = SDL_RegisterEvents(1);
    // SDL returns (Uint32)-1 when no event numbers are left, and 0 then stands for none.
    if (platform.inject_event == static_cast<Uint32>(-1)) platform.inject_event = 0;
    SDL_StartTextInput();
    platform.ready = true;
    platform.close_requested = false;
    platform.resized = false;
    // GetTime counts from here, and the pacing and fps history restart with it.
    platform.start = std::chrono::steady_clock::now();
    platform.previous = 0.0;
    platform.frame_time = 0.0;
    platform.update_time = 0.0;
    platform.fps_count = 0;
    platform.fps_index = 0;
    platform.work = RlWorkCounters{};
    TraceLog(LOG_INFO, "DISPLAY: Window opened (%i x %i, driver %s)", w, h, SDL_GetCurrentVideoDriver());
}

void CloseWindow() {
    // Events are dropped and drawing reset first, and fonts are freed before the texture table and
    // window go. Input and frame state are then wiped so a later InitWindow starts clean.
    if (!platform.ready) return;
    discardEvents();
    resetDrawing();
    releaseAllFonts();
    platform.textures.clear();
    SDL_DestroyWindow(platform.window);
    platform.window = nullptr;
    SDL_Quit();
    platform.ready = false;
    platform.close_requested = false;
    platform.inject_event = 0;
    platform.key_down.fill(false);
    platform.key_pressed.fill(false);
    platform.key_released.fill(false);
    platform.mouse_down.fill(false);
    platform.mouse_pressed.fill(false);
    platform.mouse_released.fill(false);
    platform.key_queue.clear();
    platform.char_queue.clear();
    platform.wheel = 0.0f;
    platform.drop_in_progress = false;
    ClearDroppedFiles();
    platform.frame.clear();
    platform.screen_w = platform.screen_h = 0;
    TraceLog(LOG_INFO, "Window closed successfully");
}

bool IsWindowReady() { return platform.ready; }

// Also true when no window is open, so a loop on it ends at once after a failed InitWindow.
bool WindowShouldClose() { return !platform.ready || platform.close_requested; }

bool IsWindowResized() { return platform.resized; }

void SetWindowSize(int width, int height) {
    if (!platform.ready) return;
    // SDL may apply a different size than asked, so the actual size is read back and the frame is
    // resized only when it changed.
    SDL_SetWindowSize(platform.window, width, height);
    int w = 0, h = 0;
    SDL_GetWindowSize(platform.window, &w, &h);
    if (w != platform.screen_w || h != platform.screen_h) resizeFrame(w, h);
}

void SetWindowIcon(Image image) {
    if (!platform.ready || !validImage(image)) return;
    // Converted on a copy, leaving the caller's image untouched. The surface borrows the copy's
    // pixels, so it is freed before the copy.
    Image rgba = ImageCopy(image);
    ImageFormat(&rgba, PIXELFORMAT_UNCOMPRESSED_R8G8B8A8);
    SDL_Surface *icon = SDL_CreateRGBSurfaceWithFormatFrom(rgba.data, rgba.width, rgba.height, 32, rgba.width * 4,
                                                           SDL_PIXELFORMAT_RGBA32);
    if (icon != nullptr) {
        SDL_SetWindowIcon(platform.window, icon);
        SDL_FreeSurface(icon);
    }
    UnloadImage(rgba);
}

void SetWindowTitle(const char *title) {
    if (platform.ready) SDL_SetWindowTitle(platform.window, title != nullptr ? title : "");
}

int GetMonitorWidth(int monitor) {
    if (platform.monitor_override_w > 0) return platform.monitor_override_w;
    SDL_DisplayMode mode;
    if (SDL_WasInit(SDL_INIT_VIDEO) == 0 || SDL_GetDesktopDisplayMode(monitor, &mode) != 0) {
        TraceLog(LOG_WARNING, "SDL: Failed to find selected monitor");
        return 0;
    }
    return mode.w;
}

int GetMonitorHeight(int monitor) {
    if (platform.monitor_override_h > 0) return platform.monitor_override_h;
    SDL_DisplayMode mode;
    if (SDL_WasInit(SDL_INIT_VIDEO) == 0 || SDL_GetDesktopDisplayMode(monitor, &mode) != 0) {
        TraceLog(LOG_WARNING, "SDL: Failed to find selected monitor");
        return 0;
    }
    return mode.h;
}

int GetScreenWidth() { return platform.screen_w; }

int GetScreenHeight() { return platform.screen_h; }

void SetTargetFPS(int fps) { platform.target_time = fps < 1 ? 0.0 : 1.0 / static_cast<double>(fps); }

int GetFPS() {
    // Averages up to FPS_FRAMES recent frame durations and inverts the average. For example, an
    // average of 0.0167 s gives 60.
    if (platform.fps_count == 0) return 0;
    double sum = 0.0;
    for (int i = 0; i < platform.fps_count; i++) sum += platform.fps_history[i];
    double average = sum / platform.fps_count;
    if (average <= 0.0) return 0;
    return static_cast<int>(std::lround(1.0 / average));
}

float GetFrameTime() { return static_cast<float>(platform.frame_time); }

double GetTime() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - platform.start).count();
}

void SetTraceLogLevel(int logLevel) { platform.log_level = logLevel; }

void TraceLog(int logLevel, const char *text, ...) {
    // Messages below the set level are dropped. The level is clamped into the prefix table, and
    // the body is cut at 1023 characters.
    if (logLevel < platform.log_level || text == nullptr) return;
    static const char *const names[] = {"", "TRACE: ", "DEBUG: ", "INFO: ", "WARNING: ", "ERROR: ", "FATAL: ", ""};
    char body[1024];
    va_list args;
    va_start(args, text);
    std::vsnprintf(body, sizeof body, text, args);
    va_end(args);
    std::string line = names[std::clamp(logLevel, 0, 7)];
    line += body;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// ---- Frame ----

void BeginDrawing() {
    // The time since the previous mark (the end of the last EndDrawing) counts as update time.
    double now = GetTime();
    platform.update_time = now - platform.previous;
    platform.previous = now;
}

void EndDrawing() {
    if (!platform.ready) return;
    // finishFrame receives present to copy the frame to the window.
    finishFrame(present);
    double now = GetTime();
    double draw = now - platform.previous;
    platform.previous = now;
    double frame = platform.update_time + draw;
    // Sleeps off whatever remains of the target, and the frame time then includes the actual
    // sleep. For example, with a target of 1/60, 5 ms of update and 3 ms of drawing, it sleeps
    // about 8.7 ms.
    if (frame < platform.target_time) {
        std::this_thread::sleep_for(std::chrono::duration<double>(platform.target_time - frame));
        now = GetTime();
        frame += now - platform.previous;
        platform.previous = now;
    }
    platform.frame_time = frame;
    platform.fps_history[platform.fps_index] = frame;
    platform.fps_index = (platform.fps_index + 1) % FPS_FRAMES;
    platform.fps_count = std::min(platform.fps_count + 1, FPS_FRAMES);
    // Input is polled after pacing, so the next frame sees the events that arrived during the
    // sleep.
    PollInputEvents();
}

void PollInputEvents() {
    if (!platform.ready) return;
    // The key and character queues are cleared only when nothing read them during the frame. The
    // pressed and released flags, wheel and resize flag are always reset before new events are
    // handled.
    if (!platform.queue_read) {
        platform.key_queue.clear();
        platform.char_queue.clear();
    }
    platform.queue_read = false;
    platform.key_pressed.fill(false);
    platform.key_released.fill(false);
    platform.mouse_pressed.fill(false);
    platform.mouse_released.fill(false);
    platform.wheel = 0.0f;
    platform.resized = false;
    SDL_Event e;
    while (SDL_PollEvent(&e) == 1) handleEvent(e);
}

