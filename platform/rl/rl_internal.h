// Internal state and helpers shared by the rl layer's source files (not part of its interface).
#pragma once

#include "platform/rl/rl.h"

#include <SDL.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

namespace rl_internal {

constexpr int MAX_KEYS = 512;
constexpr int MAX_MOUSE_BUTTONS = 8;
constexpr int MAX_QUEUE = 16;
constexpr int FPS_FRAMES = 30;

// Pixels of one texture kept as RGBA; `format` is what callers see and pass pixels in. RGB textures (video frames)
// keep their pixels as given in `rgb` too, and `rgba` follows them only when something needs it.
struct TextureData {
    int width = 0;
    int height = 0;
    int format = 0;
    std::vector<uint8_t> rgba;
    std::vector<uint8_t> rgb;
    bool rgba_stale = false;
    uint64_t version = 0;  // grows with every change of the pixels

    // Every alpha is 255 (formats without alpha).
    bool opaque() const {
        return format == PIXELFORMAT_UNCOMPRESSED_GRAYSCALE || format == PIXELFORMAT_UNCOMPRESSED_R8G8B8;
    }
};

// Kinds of the layer's own injected events (test hooks), carried by an SDL user event.
enum InjectKind : int { inject_mouse_move = 1, inject_file_drop = 2 };

// Payload of an injected event.
struct InjectPayload {
    float x = 0.0f;
    float y = 0.0f;
    std::string path;
};

// One recorded draw call: the frame is rasterised from these at EndDrawing (or when it is read back), and a frame
// whose list equals the previous one is not rasterised again. Compared bytewise: made zeroed by drawCommand(), and
// with no hidden padding, so that copies compare equal too.
struct DrawCommand {
    enum Kind : uint8_t { clear = 1, fill = 2, texture = 3 };
    uint8_t kind;
    Color colour;             // clear or fill colour, texture tint
    uint8_t pad0[3];
    int x0, y0, x1, y1;       // fill: pixels [x0, x1) x [y0, y1), clipped to the frame
    unsigned int texture_id;  // texture: which one, at which version of its pixels
    uint32_t pad1;
    uint64_t version;
    Rectangle source;
    Rectangle dest;
    Vector2 origin;
    float rotation;
    uint32_t pad2;
};
static_assert(sizeof(DrawCommand) == 88, "DrawCommand has padding that a bytewise compare would read");

// A loaded font: the record handed out (its glyph memory is owned here), what it was loaded from, and how many
// loads share it (the default glyph set of a file at a size is rasterised once).
struct FontEntry {
    Font font{};
    std::string file;  // resolved path
    int size = 0;
    bool shared = false;
    int users = 0;
};

// The layer's window, frame, clock and input state.
struct PlatformData {
    SDL_Window *window = nullptr;
    bool ready = false;
    unsigned int config_flags = 0;
    int screen_w = 0;
    int screen_h = 0;
    bool resized = false;
    bool close_requested = false;
    std::vector<uint32_t> frame;  // one pixel (bytes b, g, r, a: the usual window surface layout) per cell,
                                  // screen_w x screen_h

    // Clock (seconds since InitWindow) and pacing.
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    double previous = 0.0;
    double update_time = 0.0;
    double frame_time = 0.0;
    double target_time = 0.0;
    std::array<double, FPS_FRAMES> fps_history{};
    int fps_count = 0;
    int fps_index = 0;

    // Input.
    std::array<bool, MAX_KEYS> key_down{};
    std::array<bool, MAX_KEYS> key_pressed{};
    std::array<bool, MAX_KEYS> key_released{};
    std::deque<int> key_queue;
    std::deque<int> char_queue;
    bool queue_read = false;
    std::array<bool, MAX_MOUSE_BUTTONS> mouse_down{};
    std::array<bool, MAX_MOUSE_BUTTONS> mouse_pressed{};
    std::array<bool, MAX_MOUSE_BUTTONS> mouse_released{};
    Vector2 mouse{0.0f, 0.0f};
    float wheel = 0.0f;
    std::vector<std::string> dropped;
    std::vector<char *> dropped_ptrs;
    bool drop_in_progress = false;
    Uint32 inject_event = 0;

    int log_level = LOG_INFO;
    int monitor_override_w = 0;
    int monitor_override_h = 0;

    std::unordered_map<unsigned int, TextureData> textures;
    std::unordered_map<unsigned int, FontEntry> fonts;  // by atlas texture id
    std::string font_error;                             // why the last font load failed

    // Recorded drawing: this frame's calls (the first `executed` already rasterised), the calls of the frame on
    // screen, and whether the frame buffer still holds exactly that frame as presented.
    std::vector<DrawCommand> commands;
    std::vector<DrawCommand> shown;
    size_t executed = 0;
    bool frame_current = false;
    unsigned int next_texture_id = 1;

    RlWorkCounters work{};  // since InitWindow
};


extern PlatformData platform;

// ---- UTF-8 (text) ----

// Codepoint at text (bytes used in *size); an invalid sequence gives '?' and one byte.
int nextCodepoint(const char *text, int *size);
// UTF-8 bytes of a codepoint (at most 4) into out; returns the count.
int encodeUtf8(int code, char *out);

// ---- Pixel helpers (drawing) ----

inline uint8_t mul255(unsigned a, unsigned b) { return static_cast<uint8_t>((a * b + 127) / 255); }

// Alpha blend (source over) of one colour into a pixel whose bytes are in the same order as the arguments.
inline void blendPixel(uint8_t *d, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    if (a == 255) {
        d[0] = r;
        d[1] = g;
        d[2] = b;
        d[3] = 255;
        return;
    }
    if (a == 0) return;
    unsigned ia = 255 - a;
    d[0] = static_cast<uint8_t>((r * a + d[0] * ia + 127) / 255);
    d[1] = static_cast<uint8_t>((g * a + d[1] * ia + 127) / 255);
    d[2] = static_cast<uint8_t>((b * a + d[2] * ia + 127) / 255);
    d[3] = static_cast<uint8_t>((a * a + d[3] * ia + 127) / 255);
}


int bytesPerPixel(int format);
// Grey value of a colour as raylib computes it (normalised weights, truncated).
uint8_t greyOf(uint8_t r, uint8_t g, uint8_t b);

// One pixel in a supported format to RGBA.
inline void toRgba(const uint8_t *src, int format, uint8_t *dst) {
    switch (format) {
    case PIXELFORMAT_UNCOMPRESSED_GRAYSCALE:
        dst[0] = dst[1] = dst[2] = src[0];
        dst[3] = 255;
        break;
    case PIXELFORMAT_UNCOMPRESSED_GRAY_ALPHA:
        dst[0] = dst[1] = dst[2] = src[0];
        dst[3] = src[1];
        break;
    case PIXELFORMAT_UNCOMPRESSED_R8G8B8:
        dst[0] = src[0];
        dst[1] = src[1];
        dst[2] = src[2];
        dst[3] = 255;
        break;
    default:
        std::memcpy(dst, src, 4);
        break;
    }
}

// One RGBA pixel to a supported format.
inline void fromRgba(const uint8_t *src, int format, uint8_t *dst) {
    switch (format) {
    case PIXELFORMAT_UNCOMPRESSED_GRAYSCALE: dst[0] = greyOf(src[0], src[1], src[2]); break;
    case PIXELFORMAT_UNCOMPRESSED_GRAY_ALPHA:
        dst[0] = greyOf(src[0], src[1], src[2]);
        dst[1] = src[3];
        break;
    case PIXELFORMAT_UNCOMPRESSED_R8G8B8:
        dst[0] = src[0];
        dst[1] = src[1];
        dst[2] = src[2];
        break;
    default: std::memcpy(dst, src, 4); break;
    }
}

// Pixels read back from a texture keep their exact bytes: grey values were replicated into r, g and b.
inline void fromTextureRgba(const uint8_t *src, int format, uint8_t *dst) {
    switch (format) {
    case PIXELFORMAT_UNCOMPRESSED_GRAYSCALE: dst[0] = src[0]; break;
    case PIXELFORMAT_UNCOMPRESSED_GRAY_ALPHA:
        dst[0] = src[0];
        dst[1] = src[3];
        break;
    default: fromRgba(src, format, dst); break;
    }
}

// `count` pixels in a supported format to RGBA.
void rowToRgba(const uint8_t *src, int format, uint8_t *dst, size_t count);
bool validImage(const Image &image);
void *allocPixels(size_t bytes);

// ---- Frame drawing ----

// Bytes of frame pixel (x, y): b, g, r, a.
inline uint8_t *framePixel(int x, int y) {
    return reinterpret_cast<uint8_t *>(platform.frame.data() + static_cast<size_t>(y) * platform.screen_w + x);
}

// Alpha blend of an RGBA colour into a frame pixel.
inline void blendFrame(uint8_t *d, uint8_t r, uint8_t g, uint8_t b, uint8_t a) { blendPixel(d, b, g, r, a); }

// Swaps the first and third byte of each 4-byte pixel (RGBA to BGRA or back).
void swapRedBlue(const uint8_t *src, uint8_t *dst, size_t count);

void resizeFrame(int width, int height);
// Records a blend of a colour over the pixels [x0, x1) x [y0, y1), clipped to the frame.
void fillFrame(int x0, int y0, int x1, int y1, Color c);
// Records a texture drawn as DrawTexturePro draws it (nothing for an unknown texture).
void drawTexture(unsigned int id, Rectangle source, Rectangle dest, Vector2 origin, float rotation, Color tint);
// Rasterises the recorded calls not yet rasterised.
void flushDrawing();
// Ends the frame: rasterises and presents what differs from the frame on screen (nothing when it repeats it).
void finishFrame(void (*present)(int x0, int y0, int x1, int y1));
// Forgets recorded drawing (the window closes).
void resetDrawing();

// Pixel index range [first, last) whose centres lie inside [start, start + length).
inline void pixelSpan(float start, float length, int *first, int *last) {
    *first = static_cast<int>(std::ceil(start - 0.5f));
    *last = static_cast<int>(std::ceil(start + length - 0.5f));
}


// ---- Fonts ----

// Frees every loaded font (the window is closing and takes their atlases with it).
void releaseAllFonts();

// ---- Events (input) ----

bool isHeadlessDriverName(const char *name);
void handleEvent(const SDL_Event &e);
// Drop every pending event, freeing what injected or drop events own.
void discardEvents();
bool pushEvent(SDL_Event &e);
void pushInjected(int kind, float x, float y, const char *path);

}  // namespace rl_internal
