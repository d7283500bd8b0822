// rl: raylib-style window, drawing and input over SDL2 (window, events, message box) and stb (image decoding,
// PNG writing, TrueType rasterising). Everything is drawn by the CPU into one RGBA frame buffer that EndDrawing
// copies to the window surface.
#include "platform/rl/rl.h"

#include <SDL.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <stb/stb_truetype.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

// Key state arrays are indexed by raylib key code, so codes outside 1 to 511 are ignored
// everywhere.
constexpr int MAX_KEYS = 512;
constexpr int MAX_MOUSE_BUTTONS = 8;
// Limit per frame for both the key queue and the character queue; further entries are dropped,
// although their pressed flags are still set.
constexpr int MAX_QUEUE = 16;
// GetFPS averages the last 30 frame times.
constexpr int FPS_FRAMES = 30;
// Transparent pixels left around each glyph in a font atlas; DrawTextEx draws each glyph with this
// border included.
constexpr int FONT_PADDING = 4;
// Pixel height LoadFontEx uses when it is given a size of zero or less.
constexpr int FONT_DEFAULT_SIZE = 32;

// Pixels of one texture, always kept as RGBA; `format` is what callers see and pass pixels in.
struct TextureData {
    int width = 0;
    int height = 0;
    // The format the texture was loaded with. UpdateTextureRec reads incoming pixels in it, and
    // LoadImageFromTexture converts back to it.
    int format = 0;
    // width * height * 4 bytes, row-major, converted once when the texture is loaded or updated.
    std::vector<uint8_t> rgba;

    // Every alpha is 255 (formats without alpha).
    bool opaque() const {
        // Lets the untinted fast path copy whole rows instead of blending them.
        return format == PIXELFORMAT_UNCOMPRESSED_GRAYSCALE || format == PIXELFORMAT_UNCOMPRESSED_R8G8B8;
    }
};

// Kinds of the layer's own injected events (test hooks), carried by an SDL user event.
enum InjectKind : int { inject_mouse_move = 1, inject_file_drop = 2 };

// Payload of an injected event.
struct InjectPayload {
    float x = 0.0f;
    float y = 0.0f;
    // Used only by injected file drops; mouse moves leave it empty.
    std::string path;
};

// The layer's window, frame, clock and input state.
struct PlatformData {
    SDL_Window *window = nullptr;
    // Set only once the window exists; most window, frame and injection calls do nothing while it
    // is false.
    bool ready = false;
    // Read only by InitWindow, so SetConfigFlags must be called before it.
    unsigned int config_flags = 0;
    int screen_w = 0;
    int screen_h = 0;
    // Set by a size-change event and cleared at the start of every PollInputEvents, so it holds
    // for one frame.
    bool resized = false;
    // Set by quit or close events; WindowShouldClose reports it.
    bool close_requested = false;
    std::vector<uint32_t> frame;  // one RGBA pixel (bytes r, g, b, a) per cell, screen_w x screen_h

    // Clock (seconds since InitWindow) and pacing.
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    // Time of the last BeginDrawing or EndDrawing mark, in seconds since start.
    double previous = 0.0;
    // Time from the previous EndDrawing mark to BeginDrawing, i.e. the game's update work.
    double update_time = 0.0;
    // Duration of the last whole frame, including any pacing sleep.
    double frame_time = 0.0;
    // Seconds per frame that EndDrawing pads to; 0 turns pacing off.
    double target_time = 0.0;
    // Ring buffer of frame durations: fps_index is the next slot to write, and fps_count is how
    // many slots are filled (at most FPS_FRAMES).
    std::array<double, FPS_FRAMES> fps_history{};
    int fps_count = 0;
    int fps_index = 0;

    // Input.
    std::array<bool, MAX_KEYS> key_down{};
    // Edge flags: set by events and cleared at each poll, so they are true for one frame.
    std::array<bool, MAX_KEYS> key_pressed{};
    std::array<bool, MAX_KEYS> key_released{};
    // Keys in press order for GetKeyPressed, capped at MAX_QUEUE.
    std::deque<int> key_queue;
    std::deque<int> char_queue;
    // Set when a queue is read during a frame. If neither queue was read, PollInputEvents discards
    // both, so stale entries never reach a later frame.
    bool queue_read = false;
    std::array<bool, MAX_MOUSE_BUTTONS> mouse_down{};
    std::array<bool, MAX_MOUSE_BUTTONS> mouse_pressed{};
    std::array<bool, MAX_MOUSE_BUTTONS> mouse_released{};
    Vector2 mouse{0.0f, 0.0f};
    // Sum of wheel movement since the last poll.
    float wheel = 0.0f;
    std::vector<std::string> dropped;
    // C string pointers into dropped, for GetDroppedFiles. They are rebuilt after every change,
    // because adding a string can move the others' storage.
    std::vector<char *> dropped_ptrs;
    // True between SDL_DROPBEGIN and SDL_DROPCOMPLETE, when drops add to the list instead of
    // replacing it.
    bool drop_in_progress = false;
    // SDL event type registered for injected events; 0 means none, and the injection hooks then do
    // nothing.
    Uint32 inject_event = 0;

    int log_level = LOG_INFO;
    // A positive value replaces the desktop mode's size in GetMonitorWidth and GetMonitorHeight; 0
    // or less uses the display.
    int monitor_override_w = 0;
    int monitor_override_h = 0;

    // Texture pixels keyed by Texture2D id.
    std::unordered_map<unsigned int, TextureData> textures;
    // Id 0 means no texture, so ids start at 1 and skip 0 if the counter wraps. Ids are not reused
    // after CloseWindow.
    unsigned int next_texture_id = 1;
};

// All window, input and texture state lives in this one object and is accessed without locks.
PlatformData platform;

// ---- Key mapping (SDL scancodes to raylib keys) ----

struct KeyPair {
    SDL_Scancode scancode;
    int key;
};

// Searched linearly in both directions. A key missing here reads as KEY_NULL on input and cannot
// be injected.
constexpr KeyPair KEY_TABLE[] = {
    {SDL_SCANCODE_APOSTROPHE, KEY_APOSTROPHE}, {SDL_SCANCODE_COMMA, KEY_COMMA},
    {SDL_SCANCODE_MINUS, KEY_MINUS}, {SDL_SCANCODE_PERIOD, KEY_PERIOD}, {SDL_SCANCODE_SLASH, KEY_SLASH},
    {SDL_SCANCODE_0, KEY_ZERO}, {SDL_SCANCODE_1, KEY_ONE}, {SDL_SCANCODE_2, KEY_TWO}, {SDL_SCANCODE_3, KEY_THREE},
    {SDL_SCANCODE_4, KEY_FOUR}, {SDL_SCANCODE_5, KEY_FIVE}, {SDL_SCANCODE_6, KEY_SIX}, {SDL_SCANCODE_7, KEY_SEVEN},
    {SDL_SCANCODE_8, KEY_EIGHT}, {SDL_SCANCODE_9, KEY_NINE}, {SDL_SCANCODE_SEMICOLON, KEY_SEMICOLON},
    {SDL_SCANCODE_EQUALS, KEY_EQUAL}, {SDL_SCANCODE_A, KEY_A}, {SDL_SCANCODE_B, KEY_B}, {SDL_SCANCODE_C, KEY_C},
    {SDL_SCANCODE_D, KEY_D}, {SDL_SCANCODE_E, KEY_E}, {SDL_SCANCODE_F, KEY_F}, {SDL_SCANCODE_G, KEY_G},
    {SDL_SCANCODE_H, KEY_H}, {SDL_SCANCODE_I, KEY_I}, {SDL_SCANCODE_J, KEY_J}, {SDL_SCANCODE_K, KEY_K},
    {SDL_SCANCODE_L, KEY_L}, {SDL_SCANCODE_M, KEY_M}, {SDL_SCANCODE_N, KEY_N}, {SDL_SCANCODE_O, KEY_O},
    {SDL_SCANCODE_P, KEY_P}, {SDL_SCANCODE_Q, KEY_Q}, {SDL_SCANCODE_R, KEY_R}, {SDL_SCANCODE_S, KEY_S},
    {SDL_SCANCODE_T, KEY_T}, {SDL_SCANCODE_U, KEY_U}, {SDL_SCANCODE_V, KEY_V}, {SDL_SCANCODE_W, KEY_W},
    {SDL_SCANCODE_X, KEY_X}, {SDL_SCANCODE_Y, KEY_Y}, {SDL_SCANCODE_Z, KEY_Z},
    {SDL_SCANCODE_LEFTBRACKET, KEY_LEFT_BRACKET}, {SDL_SCANCODE_BACKSLASH, KEY_BACKSLASH},
    {SDL_SCANCODE_RIGHTBRACKET, KEY_RIGHT_BRACKET}, {SDL_SCANCODE_GRAVE, KEY_GRAVE},
    {SDL_SCANCODE_SPACE, KEY_SPACE}, {SDL_SCANCODE_ESCAPE, KEY_ESCAPE}, {SDL_SCANCODE_RETURN, KEY_ENTER},
    {SDL_SCANCODE_TAB, KEY_TAB}, {SDL_SCANCODE_BACKSPACE, KEY_BACKSPACE}, {SDL_SCANCODE_INSERT, KEY_INSERT},
    {SDL_SCANCODE_DELETE, KEY_DELETE}, {SDL_SCANCODE_RIGHT, KEY_RIGHT}, {SDL_SCANCODE_LEFT, KEY_LEFT},
    {SDL_SCANCODE_DOWN, KEY_DOWN}, {SDL_SCANCODE_UP, KEY_UP}, {SDL_SCANCODE_PAGEUP, KEY_PAGE_UP},
    {SDL_SCANCODE_PAGEDOWN, KEY_PAGE_DOWN}, {SDL_SCANCODE_HOME, KEY_HOME}, {SDL_SCANCODE_END, KEY_END},
    {SDL_SCANCODE_CAPSLOCK, KEY_CAPS_LOCK}, {SDL_SCANCODE_SCROLLLOCK, KEY_SCROLL_LOCK},
    {SDL_SCANCODE_NUMLOCKCLEAR, KEY_NUM_LOCK}, {SDL_SCANCODE_PRINTSCREEN, KEY_PRINT_SCREEN},
    {SDL_SCANCODE_PAUSE, KEY_PAUSE}, {SDL_SCANCODE_F1, KEY_F1}, {SDL_SCANCODE_F2, KEY_F2},
    {SDL_SCANCODE_F3, KEY_F3}, {SDL_SCANCODE_F4, KEY_F4}, {SDL_SCANCODE_F5, KEY_F5}, {SDL_SCANCODE_F6, KEY_F6},
    {SDL_SCANCODE_F7, KEY_F7}, {SDL_SCANCODE_F8, KEY_F8}, {SDL_SCANCODE_F9, KEY_F9}, {SDL_SCANCODE_F10, KEY_F10},
    {SDL_SCANCODE_F11, KEY_F11}, {SDL_SCANCODE_F12, KEY_F12}, {SDL_SCANCODE_LSHIFT, KEY_LEFT_SHIFT},
    {SDL_SCANCODE_LCTRL, KEY_LEFT_CONTROL}, {SDL_SCANCODE_LALT, KEY_LEFT_ALT}, {SDL_SCANCODE_LGUI, KEY_LEFT_SUPER},
    {SDL_SCANCODE_RSHIFT, KEY_RIGHT_SHIFT}, {SDL_SCANCODE_RCTRL, KEY_RIGHT_CONTROL},
    {SDL_SCANCODE_RALT, KEY_RIGHT_ALT}, {SDL_SCANCODE_RGUI, KEY_RIGHT_SUPER},
    {SDL_SCANCODE_APPLICATION, KEY_KB_MENU}, {SDL_SCANCODE_KP_0, KEY_KP_0}, {SDL_SCANCODE_KP_1, KEY_KP_1},
    {SDL_SCANCODE_KP_2, KEY_KP_2}, {SDL_SCANCODE_KP_3, KEY_KP_3}, {SDL_SCANCODE_KP_4, KEY_KP_4},
    {SDL_SCANCODE_KP_5, KEY_KP_5}, {SDL_SCANCODE_KP_6, KEY_KP_6}, {SDL_SCANCODE_KP_7, KEY_KP_7},
    {SDL_SCANCODE_KP_8, KEY_KP_8}, {SDL_SCANCODE_KP_9, KEY_KP_9}, {SDL_SCANCODE_KP_PERIOD, KEY_KP_DECIMAL},
    {SDL_SCANCODE_KP_DIVIDE, KEY_KP_DIVIDE}, {SDL_SCANCODE_KP_MULTIPLY, KEY_KP_MULTIPLY},
    {SDL_SCANCODE_KP_MINUS, KEY_KP_SUBTRACT}, {SDL_SCANCODE_KP_PLUS, KEY_KP_ADD},
    {SDL_SCANCODE_KP_ENTER, KEY_KP_ENTER}, {SDL_SCANCODE_KP_EQUALS, KEY_KP_EQUAL},
};

// Unmapped scancodes give KEY_NULL, which handleEvent's key <= 0 test drops.
int keyFromScancode(SDL_Scancode scancode) {
    for (const KeyPair &pair : KEY_TABLE) {
        if (pair.scancode == scancode) return pair.key;
    }
    return KEY_NULL;
}

// rlInjectKey gives up on keys that are not found here.
SDL_Scancode scancodeFromKey(int key) {
    for (const KeyPair &pair : KEY_TABLE) {
        if (pair.key == key) return pair.scancode;
    }
    return SDL_SCANCODE_UNKNOWN;
}

// raylib mouse button from an SDL button (-1 when unknown).
int mouseButtonFromSdl(Uint8 button) {
    // Buttons beyond the five mapped give -1, and handleEvent skips them.
    switch (button) {
    case SDL_BUTTON_LEFT: return MOUSE_BUTTON_LEFT;
    case SDL_BUTTON_RIGHT: return MOUSE_BUTTON_RIGHT;
    case SDL_BUTTON_MIDDLE: return MOUSE_BUTTON_MIDDLE;
    case SDL_BUTTON_X1: return MOUSE_BUTTON_SIDE;
    case SDL_BUTTON_X2: return MOUSE_BUTTON_EXTRA;
    default: return -1;
    }
}

// SDL numbers its buttons from 1, so 0 marks an unknown button for rlInjectMouseButton.
Uint8 sdlButtonFromMouse(int button) {
    switch (button) {
    case MOUSE_BUTTON_LEFT: return SDL_BUTTON_LEFT;
    case MOUSE_BUTTON_RIGHT: return SDL_BUTTON_RIGHT;
    case MOUSE_BUTTON_MIDDLE: return SDL_BUTTON_MIDDLE;
    case MOUSE_BUTTON_SIDE: return SDL_BUTTON_X1;
    case MOUSE_BUTTON_EXTRA: return SDL_BUTTON_X2;
    default: return 0;
    }
}

// ---- UTF-8 ----

// Codepoint at text (bytes used in *size); an invalid sequence gives '?' and one byte.
int nextCodepoint(const char *text, int *size) {
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    *size = 1;
    // A byte below 0x80 is ASCII, one byte long.
    if (s[0] < 0x80) return s[0];
    int length = 0;
    int code = 0;
    // The lead byte's top bits give the length and its low bits start the code. For example, 0xC3
    // 0xA9 gives (0x03 << 6) | 0x29 = 0xE9.
    if ((s[0] & 0xE0) == 0xC0) {
        length = 2;
        code = s[0] & 0x1F;
    } else if ((s[0] & 0xF0) == 0xE0) {
        length = 3;
        code = s[0] & 0x0F;
    } else if ((s[0] & 0xF8) == 0xF0) {
        length = 4;
        code = s[0] & 0x07;
    } else {
        // A stray continuation byte or a byte of 0xF8 and above is not a lead byte.
        return '?';
    }
    for (int i = 1; i < length; i++) {
        // The terminating NUL fails this test, so a sequence cut short by the string's end never
        // reads past it. *size stays 1, and the caller resumes at the next byte.
        if ((s[i] & 0xC0) != 0x80) return '?';
        code = (code << 6) | (s[i] & 0x3F);
    }
    *size = length;
    return code;
}

// UTF-8 bytes of a codepoint (at most 4) into out; returns the count.
int encodeUtf8(int code, char *out) {
    // out must have room for 4 bytes, and no terminator is written; rlInjectChar relies on its
    // zeroed buffer for that. For example, 0xE9 encodes as 0xC3 0xA9, and codes from 0x10000 take
    // 4 bytes.
    if (code < 0x80) {
        out[0] = static_cast<char>(code);
        return 1;
    }
    if (code < 0x800) {
        out[0] = static_cast<char>(0xC0 | (code >> 6));
        out[1] = static_cast<char>(0x80 | (code & 0x3F));
        return 2;
    }
    if (code < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (code >> 12));
        out[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (code & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (code >> 18));
    out[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (code & 0x3F));
    return 4;
}

// ---- Pixel helpers ----

inline uint8_t mul255(unsigned a, unsigned b) { return static_cast<uint8_t>((a * b + 127) / 255); }

// Alpha blend (source over) of one RGBA colour into an RGBA pixel.
inline void blendPixel(uint8_t *d, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    // An opaque source replaces the pixel outright.
    if (a == 255) {
        d[0] = r;
        d[1] = g;
        d[2] = b;
        d[3] = 255;
        return;
    }
    // A fully transparent source leaves the pixel unchanged.
    if (a == 0) return;
    // Each channel is mixed with rounding. For example, red 255 at a = 128 over red 0 gives (32640
    // + 0 + 127) / 255 = 128. The stored alpha mixes a with itself the same way: over alpha 255, a
    // = 128 gives (16384 + 32385 + 127) / 255 = 191.
    unsigned ia = 255 - a;
    d[0] = static_cast<uint8_t>((r * a + d[0] * ia + 127) / 255);
    d[1] = static_cast<uint8_t>((g * a + d[1] * ia + 127) / 255);
    d[2] = static_cast<uint8_t>((b * a + d[2] * ia + 127) / 255);
    d[3] = static_cast<uint8_t>((a * a + d[3] * ia + 127) / 255);
}

// Unsupported formats give 0, and validImage rejects images in them.
int bytesPerPixel(int format) {
    switch (format) {
    case PIXELFORMAT_UNCOMPRESSED_GRAYSCALE: return 1;
    case PIXELFORMAT_UNCOMPRESSED_GRAY_ALPHA: return 2;
    case PIXELFORMAT_UNCOMPRESSED_R8G8B8: return 3;
    case PIXELFORMAT_UNCOMPRESSED_R8G8B8A8: return 4;
    default: return 0;
    }
}

// Grey value of a colour as raylib computes it (normalised weights, truncated).
uint8_t greyOf(uint8_t r, uint8_t g, uint8_t b) {
    // Weights are applied to values scaled to 0..1 and the result truncated: pure red (255, 0, 0)
    // gives 0.299 * 255 = 76.2, stored as 76.
    float grey = (static_cast<float>(r) / 255.0f) * 0.299f + (static_cast<float>(g) / 255.0f) * 0.587f +
                 (static_cast<float>(b) / 255.0f) * 0.114f;
    return static_cast<uint8_t>(grey * 255.0f);
}

// One pixel in a supported format to RGBA.
inline void toRgba(const uint8_t *src, int format, uint8_t *dst) {
    // The default case handles R8G8B8A8; callers pass only the four supported formats.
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
    // RGB output drops alpha, and the grey outputs use greyOf's weighted value.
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
    // Grey bytes come back exactly as stored in the red channel, without passing through greyOf's
    // weighted sum.
    switch (format) {
    case PIXELFORMAT_UNCOMPRESSED_GRAYSCALE: dst[0] = src[0]; break;
    case PIXELFORMAT_UNCOMPRESSED_GRAY_ALPHA:
        dst[0] = src[0];
        // For grey with alpha, the alpha byte comes from the fourth RGBA byte.
        dst[1] = src[3];
        break;
    default: fromRgba(src, format, dst); break;
    }
}

// `count` pixels in a supported format to RGBA.
void rowToRgba(const uint8_t *src, int format, uint8_t *dst, size_t count) {
    // RGB and RGBA rows take direct loops. Grey formats (1 or 2 bytes per pixel) go pixel by pixel
    // through toRgba.
    switch (format) {
    case PIXELFORMAT_UNCOMPRESSED_R8G8B8:
        for (size_t i = 0; i < count; i++, src += 3, dst += 4) {
            dst[0] = src[0];
            dst[1] = src[1];
            dst[2] = src[2];
            dst[3] = 255;
        }
        break;
    case PIXELFORMAT_UNCOMPRESSED_R8G8B8A8: std::memcpy(dst, src, count * 4); break;
    default: {
        int bpp = format == PIXELFORMAT_UNCOMPRESSED_GRAYSCALE ? 1 : 2;
        for (size_t i = 0; i < count; i++, src += bpp, dst += 4) toRgba(src, format, dst);
        break;
    }
    }
}

bool validImage(const Image &image) {
    // Requires pixel data, positive size and one of the four supported formats.
    return image.data != nullptr && image.width > 0 && image.height > 0 && bytesPerPixel(image.format) > 0;
}

void *allocPixels(size_t bytes) {
    // A zero-byte request asks for 1 byte, so a null result always means failure. Failure throws
    // instead of returning null.
    void *data = std::malloc(bytes == 0 ? 1 : bytes);
    if (data == nullptr) throw std::bad_alloc();
    return data;
}

// ---- Frame drawing ----

// Bytes of frame pixel (x, y).
inline uint8_t *framePixel(int x, int y) {
    // No bounds check; every caller clips coordinates to the frame first.
    return reinterpret_cast<uint8_t *>(platform.frame.data() + static_cast<size_t>(y) * platform.screen_w + x);
}

void resizeFrame(int width, int height) {
    // Negative sizes become 0. The frame is refilled with BLACK, discarding what was drawn before.
    platform.screen_w = std::max(width, 0);
    platform.screen_h = std::max(height, 0);
    uint32_t black = 0;
    std::memcpy(&black, &BLACK, 4);
    platform.frame.assign(static_cast<size_t>(platform.screen_w) * platform.screen_h, black);
}

// Blend a colour over the pixels [x0, x1) x [y0, y1), clipped to the frame.
void fillFrame(int x0, int y0, int x1, int y1, Color c) {
    // Clipping to the frame keeps framePixel in bounds; a fully transparent colour is skipped.
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, platform.screen_w);
    y1 = std::min(y1, platform.screen_h);
    if (x0 >= x1 || y0 >= y1 || c.a == 0) return;
    for (int y = y0; y < y1; y++) {
        uint8_t *row = framePixel(x0, y);
        for (int x = x0; x < x1; x++, row += 4) blendPixel(row, c.r, c.g, c.b, c.a);
    }
}

// Pixel index range [first, last) whose centres lie inside [start, start + length).
inline void pixelSpan(float start, float length, int *first, int *last) {
    *first = static_cast<int>(std::ceil(start - 0.5f));
    *last = static_cast<int>(std::ceil(start + length - 0.5f));
}

// Texture part `source` drawn into `dest` (nearest texel at each pixel centre), rotated by `rotation` degrees
// about (dest.x, dest.y), the texture's top-left corner being at -origin from that point; texels multiplied by tint.
void drawTextureData(const TextureData &tex, Rectangle source, Rectangle dest, Vector2 origin, float rotation,
                     Color tint) {
    // Zero or negative destination sizes, or an empty texture, draw nothing.
    if (dest.width <= 0.0f || dest.height <= 0.0f || tex.width <= 0 || tex.height <= 0) return;
    // A negative source width or height mirrors the texture on that axis; the absolute size is
    // used from here on.
    bool flip_x = source.width < 0.0f;
    bool flip_y = source.height < 0.0f;
    if (flip_x) source.width = -source.width;
    if (flip_y) source.height = -source.height;
    // A white, opaque tint leaves texels unchanged, so the multiply is skipped.
    bool white = tint.r == 255 && tint.g == 255 && tint.b == 255 && tint.a == 255;

    // Fast path: unrotated, unscaled, unflipped, whole pixels, source inside the texture.
    float left = dest.x - origin.x;
    float top = dest.y - origin.y;
    // All values are whole numbers and the scale is 1:1, so frame pixel dx + i takes texel sx + i
    // exactly. Because the source lies inside the texture, no wrapping is needed.
    if (rotation == 0.0f && !flip_x && !flip_y && source.width == dest.width && source.height == dest.height &&
        left == std::floor(left) && top == std::floor(top) && source.x == std::floor(source.x) &&
        source.y == std::floor(source.y) && source.width == std::floor(source.width) &&
        source.height == std::floor(source.height) && source.x >= 0.0f && source.y >= 0.0f &&
        source.x + source.width <= static_cast<float>(tex.width) &&
        source.y + source.height <= static_cast<float>(tex.height)) {
        int dx = static_cast<int>(left);
        int dy = static_cast<int>(top);
        int sx = static_cast<int>(source.x);
        int sy = static_cast<int>(source.y);
        int w = static_cast<int>(source.width);
        int h = static_cast<int>(source.height);
        // Clipped to the frame; x0 - dx and y - dy give the offset into the source where clipping
        // cut off the start.
        int x0 = std::max(dx, 0);
        int y0 = std::max(dy, 0);
        int x1 = std::min(dx + w, platform.screen_w);
        int y1 = std::min(dy + h, platform.screen_h);
        for (int y = y0; y < y1; y++) {
            // For example, with dy = -3 and y0 = 0, copying starts at texel row sy + 3.
            const uint8_t *s = tex.rgba.data() + (static_cast<size_t>(sy + y - dy) * tex.width + sx + x0 - dx) * 4;
            uint8_t *d = framePixel(x0, y);
            // With an opaque texture and no tint, blending would overwrite every pixel anyway, so
            // whole rows are copied.
            if (white && tex.opaque()) {
                if (x1 > x0) std::memcpy(d, s, static_cast<size_t>(x1 - x0) * 4);
                continue;
            }
            for (int x = x0; x < x1; x++, s += 4, d += 4) {
                if (white) {
                    blendPixel(d, s[0], s[1], s[2], s[3]);
                } else {
                    blendPixel(d, mul255(s[0], tint.r), mul255(s[1], tint.g), mul255(s[2], tint.b),
                               mul255(s[3], tint.a));
                }
            }
        }
        return;
    }

    // General path: inverse-map each pixel centre of the bounding box.
    double radians = static_cast<double>(rotation) * M_PI / 180.0;
    double cs = std::cos(radians);
    double sn = std::sin(radians);
    // Corners of the destination rectangle relative to the rotation point (dest.x, dest.y),
    // shifted by -origin.
    double corners[4][2] = {{-origin.x, -origin.y},
                            {-origin.x + dest.width, -origin.y},
                            {-origin.x, -origin.y + dest.height},
                            {-origin.x + dest.width, -origin.y + dest.height}};
    double min_x = 1e30, min_y = 1e30, max_x = -1e30, max_y = -1e30;
    for (auto &corner : corners) {
        // Rotates each corner and moves it to the rotation point, to find the screen area the
        // rotated rectangle can touch.
        double x = dest.x + corner[0] * cs - corner[1] * sn;
        double y = dest.y + corner[0] * sn + corner[1] * cs;
        min_x = std::min(min_x, x);
        max_x = std::max(max_x, x);
        min_y = std::min(min_y, y);
        max_y = std::max(max_y, y);
    }
    int x0 = std::max(static_cast<int>(std::floor(min_x)), 0);
    int y0 = std::max(static_cast<int>(std::floor(min_y)), 0);
    // The +1 on the far edges includes pixels the rectangle only partly covers; the box is then
    // clipped to the frame.
    int x1 = std::min(static_cast<int>(std::ceil(max_x)) + 1, platform.screen_w);
    int y1 = std::min(static_cast<int>(std::ceil(max_y)) + 1, platform.screen_h);
    for (int y = y0; y < y1; y++) {
        for (int x = x0; x < x1; x++) {
            // Pixel centre relative to the rotation point.
            double px = x + 0.5 - dest.x;
            double py = y + 0.5 - dest.y;
            // Rotates back by the same angle and adds origin, giving the position inside the
            // unrotated destination, 0 to dest.width by 0 to dest.height.
            double lx = px * cs + py * sn + origin.x;
            double ly = -px * sn + py * cs + origin.y;
            // Centres outside the rotated rectangle are skipped.
            if (lx < 0.0 || ly < 0.0 || lx >= dest.width || ly >= dest.height) continue;
            double u = lx / dest.width;
            double v = ly / dest.height;
            if (flip_x) u = 1.0 - u;
            if (flip_y) v = 1.0 - v;
            // Nearest texel. For example, with dest 20 pixels wide from x = 10, source 10 wide
            // from 0 and no rotation, pixel 15 gives lx = 5.5, u = 0.275 and tx = floor(2.75) = 2.
            int tx = static_cast<int>(std::floor(source.x + u * source.width));
            int ty = static_cast<int>(std::floor(source.y + v * source.height));
            // Wraps in both directions, so a source reaching outside the texture repeats it: tx =
            // -1 on a 4-wide texture gives ((-1 % 4) + 4) % 4 = 3.
            tx = ((tx % tex.width) + tex.width) % tex.width;
            ty = ((ty % tex.height) + tex.height) % tex.height;
            const uint8_t *s = tex.rgba.data() + (static_cast<size_t>(ty) * tex.width + tx) * 4;
            uint8_t *d = framePixel(x, y);
            if (white) {
                blendPixel(d, s[0], s[1], s[2], s[3]);
            } else {
                blendPixel(d, mul255(s[0], tint.r), mul255(s[1], tint.g), mul255(s[2], tint.b),
                           mul255(s[3], tint.a));
            }
        }
    }
}

// ---- Built-in digit font of DrawFPS (5 x 7 cells) ----

struct TinyGlyph {
    char c;
    // Seven rows of five cells each; '#' marks a lit cell.
    const char *rows[7];
};

// Covers only the characters DrawFPS prints: digits and F, P, S.
constexpr TinyGlyph TINY_FONT[] = {
    {'0', {".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###."}},
    {'1', {"..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###."}},
    {'2', {".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####"}},
    {'3', {"####.", "....#", "....#", ".###.", "....#", "....#", "####."}},
    {'4', {"...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#."}},
    {'5', {"#####", "#....", "####.", "....#", "....#", "#...#", ".###."}},
    {'6', {"..##.", ".#...", "#....", "####.", "#...#", "#...#", ".###."}},
    {'7', {"#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#..."}},
    {'8', {".###.", "#...#", "#...#", ".###.", "#...#", "#...#", ".###."}},
    {'9', {".###.", "#...#", "#...#", ".####", "....#", "...#.", ".##.."}},
    {'F', {"#####", "#....", "#....", "####.", "#....", "#....", "#...."}},
    {'P', {"####.", "#...#", "#...#", "####.", "#....", "#....", "#...."}},
    {'S', {".####", "#....", "#....", ".###.", "....#", "....#", "####."}},
};

// Each lit cell is a scale x scale square, blended through fillFrame. Characters not in TINY_FONT,
// such as the space, draw nothing but still advance 6 * scale: five cells and a one-cell gap.
void drawTinyText(const char *text, int x, int y, int scale, Color colour) {
    int pen = x;
    for (const char *p = text; *p != '\0'; p++) {
        for (const TinyGlyph &glyph : TINY_FONT) {
            if (glyph.c != *p) continue;
            for (int r = 0; r < 7; r++) {
                for (int c = 0; c < 5; c++) {
                    if (glyph.rows[r][c] == '#') {
                        fillFrame(pen + c * scale, y + r * scale, pen + (c + 1) * scale, y + (r + 1) * scale, colour);
                    }
                }
            }
        }
        pen += 6 * scale;
    }
}

// ---- Icons ----

// Whether bit (x, y) of a 16 x 16 icon is set.
bool iconBit(int icon_id, int x, int y) {
    // Only icons 101 and 128 have pixels; any other id draws nothing.
    switch (icon_id) {
    case 101: {  // menu: a 3 x 3 grid of 4-pixel squares
        // Columns and rows 1-4, 6-9 and 11-14 are set: three 4-pixel runs with 1-pixel gaps
        // between them.
        auto in_cell = [](int v) { return v >= 1 && v <= 14 && v != 5 && v != 10; };
        return in_cell(x) && in_cell(y);
    }
    case 128:  // close: a cross of two 2-pixel diagonals
        // Two pixels wide on each diagonal: for row 2, x is 2, 3, 12 or 13.
        return y >= 2 && y <= 13 && (x == y || x == y + 1 || x == 14 - y || x == 15 - y);
    default: return false;
    }
}

// ---- Fonts ----

int glyphIndex(const Font &font, int codepoint) {
    // Linear search. An unknown codepoint gets the glyph for '?' (the last one, if there are
    // several), or glyph 0 if the font has none.
    int fallback = 0;
    for (int i = 0; i < font.glyphCount; i++) {
        if (font.glyphs[i].value == codepoint) return i;
        if (font.glyphs[i].value == '?') fallback = i;
    }
    return fallback;
}

// ---- Events ----

bool isHeadlessDriverName(const char *name) {
    // Compared case-insensitively; a null name is not headless.
    return name != nullptr && (SDL_strcasecmp(name, "offscreen") == 0 || SDL_strcasecmp(name, "dummy") == 0);
}

void setDropped(const std::string &path) {
    // Outside a drop batch, each new file replaces the previous list.
    if (!platform.drop_in_progress) ClearDroppedFiles();
    platform.dropped.push_back(path);
    // The pointers are rebuilt because push_back may have moved every string's storage.
    platform.dropped_ptrs.clear();
    for (std::string &p : platform.dropped) platform.dropped_ptrs.push_back(p.data());
}

void handleEvent(const SDL_Event &e) {
    switch (e.type) {
    case SDL_QUIT: platform.close_requested = true; break;
    case SDL_WINDOWEVENT:
        if (e.window.event == SDL_WINDOWEVENT_CLOSE) {
            platform.close_requested = true;
        } else if (e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
            // The frame is reallocated, and so cleared to black, only when the size really
            // changed; the resized flag is raised either way.
            if (e.window.data1 != platform.screen_w || e.window.data2 != platform.screen_h) {
                resizeFrame(e.window.data1, e.window.data2);
            }
            platform.resized = true;
        }
        break;
    case SDL_KEYDOWN: {
        // Auto-repeat events are ignored, so pressed fires once per physical press.
        if (e.key.repeat != 0) break;
        int key = keyFromScancode(e.key.keysym.scancode);
        // Unmapped keys (KEY_NULL) and codes beyond the state arrays are ignored.
        if (key <= 0 || key >= MAX_KEYS) break;
        platform.key_down[key] = true;
        platform.key_pressed[key] = true;
        // Beyond MAX_QUEUE keys in one frame, presses still set the flags but are not queued.
        if (static_cast<int>(platform.key_queue.size()) < MAX_QUEUE) platform.key_queue.push_back(key);
        break;
    }
    case SDL_KEYUP: {
        int key = keyFromScancode(e.key.keysym.scancode);
        if (key <= 0 || key >= MAX_KEYS) break;
        platform.key_down[key] = false;
        platform.key_released[key] = true;
        break;
    }
    case SDL_TEXTINPUT: {
        const char *p = e.text.text;
        // One text event can carry several codepoints; each is queued separately, up to MAX_QUEUE.
        while (*p != '\0') {
            int size = 1;
            int code = nextCodepoint(p, &size);
            if (static_cast<int>(platform.char_queue.size()) < MAX_QUEUE) platform.char_queue.push_back(code);
            p += size;
        }
        break;
    }
    case SDL_MOUSEMOTION:
        platform.mouse = {static_cast<float>(e.motion.x), static_cast<float>(e.motion.y)};
        break;
    case SDL_MOUSEBUTTONDOWN: {
        int button = mouseButtonFromSdl(e.button.button);
        // Buttons with no raylib counterpart are ignored.
        if (button < 0) break;
        platform.mouse_down[button] = true;
        platform.mouse_pressed[button] = true;
        break;
    }
    case SDL_MOUSEBUTTONUP: {
        int button = mouseButtonFromSdl(e.button.button);
        if (button < 0) break;
        platform.mouse_down[button] = false;
        platform.mouse_released[button] = true;
        break;
    }
    case SDL_MOUSEWHEEL: {
        // preciseY keeps fractional scrolling. Flipped-direction devices are negated, so a
        // positive value always has the same meaning.
        float move = e.wheel.preciseY;
        if (e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) move = -move;
        platform.wheel += move;
        break;
    }
    // Starts a batch: the old list is cleared, and files add up until SDL_DROPCOMPLETE.
    case SDL_DROPBEGIN:
        ClearDroppedFiles();
        platform.drop_in_progress = true;
        break;
    case SDL_DROPCOMPLETE: platform.drop_in_progress = false; break;
    case SDL_DROPFILE: {
        // SDL gives no drop position: take the pointer's place over the window where the system can tell it.
        const char *driver = SDL_GetCurrentVideoDriver();
        // Only under x11 is the global pointer position read; it is made window-relative by
        // subtracting the window position. Elsewhere, mouse keeps its last motion position.
        if (driver != nullptr && SDL_strcmp(driver, "x11") == 0 && platform.window != nullptr) {
            int gx = 0, gy = 0, wx = 0, wy = 0;
            SDL_GetGlobalMouseState(&gx, &gy);
            SDL_GetWindowPosition(platform.window, &wx, &wy);
            platform.mouse = {static_cast<float>(gx - wx), static_cast<float>(gy - wy)};
        }
        if (e.drop.file != nullptr) {
            setDropped(e.drop.file);
            // SDL allocates the path; it is freed once setDropped has copied it.
            SDL_free(e.drop.file);
        }
        break;
    }
    default:
        // The payload belongs to the event and is deleted here once used. Both kinds move the
        // pointer, and a file drop also adds its path, replacing the list unless a batch is open.
        if (platform.inject_event != 0 && e.type == platform.inject_event) {
            auto *payload = static_cast<InjectPayload *>(e.user.data1);
            if (payload == nullptr) break;
            platform.mouse = {payload->x, payload->y};
            if (e.user.code == inject_file_drop) setDropped(payload->path);
            delete payload;
        }
        break;
    }
}

// Drop every pending event, freeing what injected or drop events own.
void discardEvents() {
    // CloseWindow calls this before SDL_Quit, so payloads of events still queued are freed rather
    // than lost.
    SDL_Event e;
    while (SDL_PollEvent(&e) == 1) {
        if (e.type == SDL_DROPFILE || e.type == SDL_DROPTEXT) SDL_free(e.drop.file);
        if (platform.inject_event != 0 && e.type == platform.inject_event) {
            delete static_cast<InjectPayload *>(e.user.data1);
        }
    }
}

bool pushEvent(SDL_Event &e) {
    // Nothing can be pushed before InitWindow has succeeded.
    if (!platform.ready) return false;
    // Only built-in event types, which lie below SDL_USEREVENT, get the current tick count as
    // their timestamp.
    if (e.type != SDL_USEREVENT && e.type < SDL_USEREVENT) {
        e.common.timestamp = SDL_GetTicks();
    }
    return SDL_PushEvent(&e) == 1;
}

// The payload is allocated here, deleted by handleEvent or discardEvents, or deleted at once if
// SDL refuses the event.
void pushInjected(int kind, float x, float y, const char *path) {
    if (!platform.ready || platform.inject_event == 0) return;
    auto *payload = new InjectPayload{x, y, path != nullptr ? std::string(path) : std::string()};
    SDL_Event e;
    SDL_zero(e);
    e.type = platform.inject_event;
    e.user.code = kind;
    e.user.data1 = payload;
    if (SDL_PushEvent(&e) != 1) delete payload;
}

void present() {
    if (platform.window == nullptr || platform.frame.empty()) return;
    // Each frame goes to the window's own surface.
    SDL_Surface *target = SDL_GetWindowSurface(platform.window);
    if (target == nullptr) return;
    Uint32 target_format = target->format->format;
    // Read as 32-bit words on a little-endian host, frame pixels have red in the low byte. That
    // matches SDL's ABGR and XBGR layouts, while RGB888 and ARGB8888 need red and blue swapped.
    bool swap_rb = target_format == SDL_PIXELFORMAT_RGB888 || target_format == SDL_PIXELFORMAT_ARGB8888;
    bool same = target_format == SDL_PIXELFORMAT_XBGR8888 || target_format == SDL_PIXELFORMAT_ABGR8888;
    // If the surface is another layout or cannot be locked, the blit below is used instead.
    if ((swap_rb || same) && SDL_LockSurface(target) == 0) {
        // Common 32-bit layouts: copy rows directly, swapping red and blue where needed.
        int w = std::min(target->w, platform.screen_w);
        int h = std::min(target->h, platform.screen_h);
        for (int y = 0; y < h; y++) {
            const uint32_t *src = platform.frame.data() + static_cast<size_t>(y) * platform.screen_w;
            auto *dst = reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(target->pixels) +
                                                     static_cast<size_t>(y) * target->pitch);
            if (same) {
                std::memcpy(dst, src, static_cast<size_t>(w) * 4);
            } else {
                for (int x = 0; x < w; x++) {
                    uint32_t v = src[x];
                    // For example, 0xFF112233 becomes (0xFF002200) | (0x33 << 16) | 0x11 =
                    // 0xFF332211.
                    dst[x] = (v & 0xFF00FF00u) | ((v & 0xFFu) << 16) | ((v >> 16) & 0xFFu);
                }
            }
        }
        SDL_UnlockSurface(target);
        SDL_UpdateWindowSurface(platform.window);
        return;
    }
    // Wraps the frame without copying it and lets SDL convert. Blending is off, so frame alpha
    // does not mix with the surface's old contents.
    SDL_Surface *source = SDL_CreateRGBSurfaceWithFormatFrom(platform.frame.data(), platform.screen_w,
                                                             platform.screen_h, 32, platform.screen_w * 4,
                                                             SDL_PIXELFORMAT_RGBA32);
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
    // A second call while a window is open does nothing.
    if (platform.ready) return;
    // Hints are set before SDL_Init so that initialisation sees them.
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        TraceLog(LOG_WARNING, "SDL: Failed to initialize video: %s", SDL_GetError());
        return;
    }
    // X11 and the headless drivers have a native window surface: use it rather than a texture-backed one,
    // which costs a full upload and present per frame.
    const char *driver = SDL_GetCurrentVideoDriver();
    if (driver != nullptr && (SDL_strcmp(driver, "x11") == 0 || isHeadlessDriverName(driver))) {
        SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    }
    // A size of zero or less takes the monitor's size, or the override set by
    // rlSetMonitorSizeOverride.
    if (width <= 0) width = GetMonitorWidth(0);
    if (height <= 0) height = GetMonitorHeight(0);
    Uint32 flags = 0;
    if ((platform.config_flags & FLAG_WINDOW_RESIZABLE) != 0) flags |= SDL_WINDOW_RESIZABLE;
    // Without FLAG_WINDOW_HIDDEN, the window is shown at once.
    flags |= (platform.config_flags & FLAG_WINDOW_HIDDEN) != 0 ? SDL_WINDOW_HIDDEN : SDL_WINDOW_SHOWN;
    platform.window = SDL_CreateWindow(title != nullptr ? title : "", SDL_WINDOWPOS_CENTERED,
                                       SDL_WINDOWPOS_CENTERED, width, height, flags);
    if (platform.window == nullptr) {
        TraceLog(LOG_WARNING, "SDL: Failed to create window: %s", SDL_GetError());
        // SDL is shut down again, so a later InitWindow starts from scratch; ready stays false.
        SDL_Quit();
        return;
    }
    // The frame follows the size the window actually got, which can differ from the one requested.
    int w = 0, h = 0;
    SDL_GetWindowSize(platform.window, &w, &h);
    resizeFrame(w, h);
    // One user event type carries injected events; SDL's -1, meaning none left, is stored as 0,
    // which disables injection.
    platform.inject_event = SDL_RegisterEvents(1);
    if (platform.inject_event == static_cast<Uint32>(-1)) platform.inject_event = 0;
    // Text input is needed for SDL_TEXTINPUT events, which feed GetCharPressed.
    SDL_StartTextInput();
    platform.ready = true;
    platform.close_requested = false;
    platform.resized = false;
    // GetTime counts from here on, and the frame timing starts afresh.
    platform.start = std::chrono::steady_clock::now();
    platform.previous = 0.0;
    platform.frame_time = 0.0;
    platform.update_time = 0.0;
    platform.fps_count = 0;
    platform.fps_index = 0;
    TraceLog(LOG_INFO, "DISPLAY: Window opened (%i x %i, driver %s)", w, h, SDL_GetCurrentVideoDriver());
}

void CloseWindow() {
    if (!platform.ready) return;
    // Pending events are freed before SDL_Quit, while the injected event type is still known.
    discardEvents();
    // Texture ids held by callers no longer find any data, so drawing them does nothing.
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

// Also true before InitWindow or after it failed, so a main loop never runs without a window.
bool WindowShouldClose() { return !platform.ready || platform.close_requested; }

bool IsWindowResized() { return platform.resized; }

void SetWindowSize(int width, int height) {
    if (!platform.ready) return;
    SDL_SetWindowSize(platform.window, width, height);
    int w = 0, h = 0;
    // Reads back the size the window really took, since it can differ from the request.
    SDL_GetWindowSize(platform.window, &w, &h);
    if (w != platform.screen_w || h != platform.screen_h) resizeFrame(w, h);
}

void SetWindowIcon(Image image) {
    if (!platform.ready || !validImage(image)) return;
    // Converts a copy to RGBA for SDL; the caller's image is left as it was.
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
    // The override wins. Without it, this works only after SDL video is initialised and otherwise
    // warns and returns 0.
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

// Values below 1 turn pacing off; 60 gives about 0.0167 s per frame.
void SetTargetFPS(int fps) { platform.target_time = fps < 1 ? 0.0 : 1.0 / static_cast<double>(fps); }

int GetFPS() {
    // Averages up to the last 30 frame durations and rounds the inverse: an average of 0.0167 s
    // gives 60.
    if (platform.fps_count == 0) return 0;
    double sum = 0.0;
    for (int i = 0; i < platform.fps_count; i++) sum += platform.fps_history[i];
    double average = sum / platform.fps_count;
    if (average <= 0.0) return 0;
    return static_cast<int>(std::lround(1.0 / average));
}

float GetFrameTime() { return static_cast<float>(platform.frame_time); }

double GetTime() {
    // Before InitWindow, this counts from when platform was constructed.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - platform.start).count();
}

void SetTraceLogLevel(int logLevel) { platform.log_level = logLevel; }

void TraceLog(int logLevel, const char *text, ...) {
    // Messages below the current level are dropped.
    if (logLevel < platform.log_level || text == nullptr) return;
    // Names are indexed by level, clamped to 0..7. The formatted text is cut to 1023 characters by
    // vsnprintf.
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
    double now = GetTime();
    // Time since the last mark, which EndDrawing set after its pacing sleep: the update time.
    platform.update_time = now - platform.previous;
    platform.previous = now;
}

void EndDrawing() {
    if (!platform.ready) return;
    present();
    double now = GetTime();
    // Time spent drawing and presenting since BeginDrawing.
    double draw = now - platform.previous;
    platform.previous = now;
    // For example, with a target of 1/60 s and a frame of 10 ms, it sleeps about 6.7 ms. The frame
    // time then includes the real time slept.
    double frame = platform.update_time + draw;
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
    // Events are taken at the end of each frame, so the next frame sees everything that arrived up
    // to now.
    PollInputEvents();
}

void PollInputEvents() {
    if (!platform.ready) return;
    // Queues are cleared only if no one read them during the frame; otherwise leftover entries
    // carry over.
    if (!platform.queue_read) {
        platform.key_queue.clear();
        platform.char_queue.clear();
    }
    platform.queue_read = false;
    // Edge flags and the wheel are cleared before new events arrive, so each lasts exactly one
    // frame.
    platform.key_pressed.fill(false);
    platform.key_released.fill(false);
    platform.mouse_pressed.fill(false);
    platform.mouse_released.fill(false);
    platform.wheel = 0.0f;
    platform.resized = false;
    SDL_Event e;
    while (SDL_PollEvent(&e) == 1) handleEvent(e);
}

void ClearBackground(Color color) {
    uint32_t px = 0;
    // Copied as bytes r, g, b, a without blending, so the given alpha is stored as is.
    std::memcpy(&px, &color, 4);
    std::fill(platform.frame.begin(), platform.frame.end(), px);
}

// ---- Shapes ----

void DrawPixel(int posX, int posY, Color color) { fillFrame(posX, posY, posX + 1, posY + 1, color); }

// Integer line from start to end with both endpoints included. Each pixel goes through fillFrame,
// so it is clipped and blended. For example, (0,0) to (3,1) sets (0,0), (1,0), (2,1) and (3,1).
void DrawLine(int startPosX, int startPosY, int endPosX, int endPosY, Color color) {
    int dx = std::abs(endPosX - startPosX);
    int dy = -std::abs(endPosY - startPosY);
    int sx = startPosX < endPosX ? 1 : -1;
    int sy = startPosY < endPosY ? 1 : -1;
    int err = dx + dy;
    int x = startPosX;
    int y = startPosY;
    while (true) {
        DrawPixel(x, y, color);
        if (x == endPosX && y == endPosY) break;
        int e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            x += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y += sy;
        }
    }
}

void DrawRectangle(int posX, int posY, int width, int height, Color color) {
    if (width <= 0 || height <= 0) return;
    fillFrame(posX, posY, posX + width, posY + height, color);
}

void DrawRectangleV(Vector2 position, Vector2 size, Color color) {
    DrawRectangleRec({position.x, position.y, size.x, size.y}, color);
}

void DrawRectangleRec(Rectangle rec, Color color) {
    // Covers the pixels whose centres fall inside the rectangle. For example, x 0.2 with width 2
    // gives pixels 0 and 1, centres 0.5 and 1.5.
    if (rec.width <= 0.0f || rec.height <= 0.0f) return;
    int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    pixelSpan(rec.x, rec.width, &x0, &x1);
    pixelSpan(rec.y, rec.height, &y0, &y1);
    fillFrame(x0, y0, x1, y1, color);
}

void DrawRectangleLines(int posX, int posY, int width, int height, Color color) {
    DrawRectangleLinesEx({static_cast<float>(posX), static_cast<float>(posY), static_cast<float>(width),
                          static_cast<float>(height)},
                         1.0f, color);
}

void DrawRectangleLinesEx(Rectangle rec, float lineThick, Color color) {
    // A thickness larger than a side is cut to half the shorter side; a square keeps it unchanged.
    if (lineThick > rec.width || lineThick > rec.height) {
        if (rec.width > rec.height) {
            lineThick = rec.height / 2;
        } else if (rec.width < rec.height) {
            lineThick = rec.width / 2;
        }
    }
    // Top and bottom bands span the full width. The side bands fit between them, so corners are
    // not blended twice.
    DrawRectangleRec({rec.x, rec.y, rec.width, lineThick}, color);
    DrawRectangleRec({rec.x, rec.y - lineThick + rec.height, rec.width, lineThick}, color);
    DrawRectangleRec({rec.x, rec.y + lineThick, lineThick, rec.height - lineThick * 2}, color);
    DrawRectangleRec({rec.x - lineThick + rec.width, rec.y + lineThick, lineThick, rec.height - lineThick * 2},
                     color);
}

// ---- Images ----

Image LoadImage(const char *fileName) {
    Image image{nullptr, 0, 0, 0, 0};
    if (fileName == nullptr) return image;
    int w = 0, h = 0, channels = 0;
    // Asking for 0 channels keeps the file's own count, 1 to 4, which formats maps to a pixel
    // format.
    unsigned char *pixels = stbi_load(fileName, &w, &h, &channels, 0);
    if (pixels == nullptr) {
        TraceLog(LOG_WARNING, "IMAGE: [%s] Failed to load data (%s)", fileName, stbi_failure_reason());
        return image;
    }
    static const int formats[5] = {0, PIXELFORMAT_UNCOMPRESSED_GRAYSCALE, PIXELFORMAT_UNCOMPRESSED_GRAY_ALPHA,
                                   PIXELFORMAT_UNCOMPRESSED_R8G8B8, PIXELFORMAT_UNCOMPRESSED_R8G8B8A8};
    size_t bytes = static_cast<size_t>(w) * h * channels;
    // The pixels are copied into malloc memory, so UnloadImage's std::free matches however stb
    // allocated them.
    image.data = std::malloc(bytes);
    if (image.data == nullptr) {
        stbi_image_free(pixels);
        throw std::bad_alloc();
    }
    std::memcpy(image.data, pixels, bytes);
    stbi_image_free(pixels);
    image.width = w;
    image.height = h;
    image.mipmaps = 1;
    image.format = formats[channels];
    TraceLog(LOG_INFO, "IMAGE: [%s] Data loaded successfully (%ix%i)", fileName, w, h);
    return image;
}

// free accepts the null data of an empty image.
void UnloadImage(Image image) { std::free(image.data); }

Image GenImageColor(int width, int height, Color color) {
    Image image{nullptr, 0, 0, 0, 0};
    if (width <= 0 || height <= 0) return image;
    size_t count = static_cast<size_t>(width) * height;
    auto *data = static_cast<uint8_t *>(allocPixels(count * 4));
    // The Color's four bytes are written as r, g, b, a.
    for (size_t i = 0; i < count; i++) std::memcpy(data + i * 4, &color, 4);
    image = {data, width, height, 1, PIXELFORMAT_UNCOMPRESSED_R8G8B8A8};
    return image;
}

Image ImageCopy(Image image) {
    Image copy{nullptr, 0, 0, 0, 0};
    if (!validImage(image)) return copy;
    size_t bytes = static_cast<size_t>(GetPixelDataSize(image.width, image.height, image.format));
    // Keeps the size, format and mipmaps, with a buffer of its own.
    copy = image;
    copy.data = allocPixels(bytes);
    std::memcpy(copy.data, image.data, bytes);
    return copy;
}

void ImageFormat(Image *image, int newFormat) {
    // Null, invalid or same-format images are left alone.
    if (image == nullptr || !validImage(*image) || image->format == newFormat) return;
    int to = bytesPerPixel(newFormat);
    if (to == 0) {
        TraceLog(LOG_WARNING, "IMAGE: Pixel format %i is not supported", newFormat);
        return;
    }
    size_t count = static_cast<size_t>(image->width) * image->height;
    int from = bytesPerPixel(image->format);
    auto *out = static_cast<uint8_t *>(allocPixels(count * to));
    const auto *in = static_cast<const uint8_t *>(image->data);
    uint8_t px[4];
    // Every pixel passes through RGBA. Grey to RGB replicates the value, RGB to grey uses greyOf,
    // and alpha is dropped where the new format has none.
    for (size_t i = 0; i < count; i++) {
        toRgba(in + i * from, image->format, px);
        fromRgba(px, newFormat, out + i * to);
    }
    std::free(image->data);
    image->data = out;
    image->format = newFormat;
    image->mipmaps = 1;
}

void ImageDrawRectangle(Image *dst, int posX, int posY, int width, int height, Color color) {
    if (dst == nullptr || !validImage(*dst) || width <= 0 || height <= 0) return;
    int bpp = bytesPerPixel(dst->format);
    uint8_t rgba[4] = {color.r, color.g, color.b, color.a};
    uint8_t px[4];
    // The colour is converted once to the image's format and written without blending.
    fromRgba(rgba, dst->format, px);
    int x0 = std::max(posX, 0);
    int y0 = std::max(posY, 0);
    // The sum is taken in 64 bits, so posX + width cannot overflow int.
    int x1 = static_cast<int>(std::min<long long>(static_cast<long long>(posX) + width, dst->width));
    int y1 = static_cast<int>(std::min<long long>(static_cast<long long>(posY) + height, dst->height));
    auto *data = static_cast<uint8_t *>(dst->data);
    for (int y = y0; y < y1; y++) {
        uint8_t *row = data + (static_cast<size_t>(y) * dst->width) * bpp;
        for (int x = x0; x < x1; x++) std::memcpy(row + static_cast<size_t>(x) * bpp, px, bpp);
    }
}

void ImageDrawRectangleRec(Image *dst, Rectangle rec, Color color) {
    ImageDrawRectangle(dst, static_cast<int>(rec.x), static_cast<int>(rec.y), static_cast<int>(rec.width),
                       static_cast<int>(rec.height), color);
}

void ImageDrawRectangleLines(Image *dst, Rectangle rec, int thick, Color color) {
    // Top band, two side bands between the top and bottom bands, then the bottom band. If thick is
    // more than half the height, the side heights go negative and are skipped.
    auto t = static_cast<float>(thick);
    ImageDrawRectangle(dst, static_cast<int>(rec.x), static_cast<int>(rec.y), static_cast<int>(rec.width), thick,
                       color);
    ImageDrawRectangle(dst, static_cast<int>(rec.x), static_cast<int>(rec.y + t), thick,
                       static_cast<int>(rec.height - t * 2), color);
    ImageDrawRectangle(dst, static_cast<int>(rec.x + rec.width - t), static_cast<int>(rec.y + t), thick,
                       static_cast<int>(rec.height - t * 2), color);
    ImageDrawRectangle(dst, static_cast<int>(rec.x), static_cast<int>(rec.y + rec.height - t),
                       static_cast<int>(rec.width), thick, color);
}

bool ExportImage(Image image, const char *fileName) {
    if (!validImage(image) || fileName == nullptr) return false;
    int channels = bytesPerPixel(image.format);
    std::string name = fileName;
    auto ends_with = [&](const char *ext) {
        size_t n = std::strlen(ext);
        // Extension compared case-insensitively.
        return name.size() >= n && SDL_strcasecmp(name.c_str() + name.size() - n, ext) == 0;
    };
    int ok = 0;
    if (ends_with(".bmp")) {
        ok = stbi_write_bmp(fileName, image.width, image.height, channels, image.data);
    } else if (ends_with(".tga")) {
        ok = stbi_write_tga(fileName, image.width, image.height, channels, image.data);
    } else if (ends_with(".jpg") || ends_with(".jpeg")) {
        ok = stbi_write_jpg(fileName, image.width, image.height, channels, image.data, 90);
    } else {
        // Any other name is written as PNG, with rows of width * channels bytes. JPEG uses quality
        // 90.
        ok = stbi_write_png(fileName, image.width, image.height, channels, image.data, image.width * channels);
    }
    if (ok == 0) TraceLog(LOG_WARNING, "FILEIO: [%s] Failed to export image", fileName);
    return ok != 0;
}

int GetPixelDataSize(int width, int height, int format) {
    if (width <= 0 || height <= 0) return 0;
    // An unsupported format gives 0.
    return width * height * bytesPerPixel(format);
}

Image LoadImageFromScreen() {
    Image image{nullptr, 0, 0, 0, 0};
    if (platform.frame.empty()) return image;
    size_t bytes = platform.frame.size() * 4;
    auto *data = static_cast<uint8_t *>(allocPixels(bytes));
    std::memcpy(data, platform.frame.data(), bytes);
    // Alpha is forced to 255, since blending and ClearBackground can leave frame alpha below that.
    for (size_t i = 3; i < bytes; i += 4) data[i] = 255;
    image = {data, platform.screen_w, platform.screen_h, 1, PIXELFORMAT_UNCOMPRESSED_R8G8B8A8};
    return image;
}

void TakeScreenshot(const char *fileName) {
    // With no frame, the image is empty: ExportImage returns false, and UnloadImage frees null.
    Image image = LoadImageFromScreen();
    ExportImage(image, fileName);
    UnloadImage(image);
}

// ---- Textures ----

Texture2D LoadTextureFromImage(Image image) {
    Texture2D texture{0, 0, 0, 0, 0};
    if (!validImage(image)) {
        TraceLog(LOG_WARNING, "IMAGE: Data is not valid to load texture");
        return texture;
    }
    TextureData data;
    data.width = image.width;
    data.height = image.height;
    data.format = image.format;
    size_t count = static_cast<size_t>(image.width) * image.height;
    data.rgba.resize(count * 4);
    // Pixels are converted to RGBA once here; drawing works only from that copy.
    rowToRgba(static_cast<const uint8_t *>(image.data), image.format, data.rgba.data(), count);
    unsigned int id = platform.next_texture_id++;
    if (platform.next_texture_id == 0) platform.next_texture_id = 1;
    platform.textures[id] = std::move(data);
    // mipmaps is reported as at least 1.
    texture = {id, image.width, image.height, image.mipmaps < 1 ? 1 : image.mipmaps, image.format};
    return texture;
}

void UnloadTexture(Texture2D texture) {
    if (texture.id != 0) platform.textures.erase(texture.id);
}

void UpdateTexture(Texture2D texture, const void *pixels) {
    auto found = platform.textures.find(texture.id);
    if (found == platform.textures.end()) return;
    // The whole texture: pixels must hold width * height pixels in the texture's format.
    UpdateTextureRec(texture, {0.0f, 0.0f, static_cast<float>(found->second.width),
                               static_cast<float>(found->second.height)},
                     pixels);
}

void UpdateTextureRec(Texture2D texture, Rectangle rec, const void *pixels) {
    auto found = platform.textures.find(texture.id);
    if (found == platform.textures.end() || pixels == nullptr) return;
    TextureData &tex = found->second;
    // The rectangle is truncated toward zero.
    int rx = static_cast<int>(rec.x);
    int ry = static_cast<int>(rec.y);
    int rw = static_cast<int>(rec.width);
    int rh = static_cast<int>(rec.height);
    if (rw <= 0 || rh <= 0) return;
    int bpp = bytesPerPixel(tex.format);
    const auto *in = static_cast<const uint8_t *>(pixels);
    int x0 = std::max(rx, 0);
    int x1 = std::min(rx + rw, tex.width);
    int y0 = std::max(ry, 0);
    int y1 = std::min(ry + rh, tex.height);
    for (int y = y0; y < y1; y++) {
        // pixels is an rw x rh block, and clipping skips its cut-off start. For example, rec x =
        // -2 with width 10 reads from column 2 of each row.
        const uint8_t *src = in + (static_cast<size_t>(y - ry) * rw + (x0 - rx)) * bpp;
        uint8_t *dst = tex.rgba.data() + (static_cast<size_t>(y) * tex.width + x0) * 4;
        if (x1 > x0) rowToRgba(src, tex.format, dst, static_cast<size_t>(x1 - x0));
    }
}

Image LoadImageFromTexture(Texture2D texture) {
    Image image{nullptr, 0, 0, 0, 0};
    auto found = platform.textures.find(texture.id);
    if (found == platform.textures.end()) {
        TraceLog(LOG_WARNING, "TEXTURE: [ID %u] Failed to retrieve pixel data", texture.id);
        return image;
    }
    const TextureData &tex = found->second;
    int bpp = bytesPerPixel(tex.format);
    size_t count = static_cast<size_t>(tex.width) * tex.height;
    auto *out = static_cast<uint8_t *>(allocPixels(count * bpp));
    if (tex.format == PIXELFORMAT_UNCOMPRESSED_R8G8B8A8) {
        std::memcpy(out, tex.rgba.data(), count * 4);
    } else {
        // Grey and RGB formats are converted back; RGBA is copied whole.
        for (size_t i = 0; i < count; i++) fromTextureRgba(tex.rgba.data() + i * 4, tex.format, out + i * bpp);
    }
    image = {out, tex.width, tex.height, 1, tex.format};
    return image;
}

void DrawTexture(Texture2D texture, int posX, int posY, Color tint) {
    DrawTextureEx(texture, {static_cast<float>(posX), static_cast<float>(posY)}, 0.0f, 1.0f, tint);
}

void DrawTextureV(Texture2D texture, Vector2 position, Color tint) {
    DrawTextureEx(texture, position, 0.0f, 1.0f, tint);
}

void DrawTextureEx(Texture2D texture, Vector2 position, float rotation, float scale, Color tint) {
    Rectangle source{0.0f, 0.0f, static_cast<float>(texture.width), static_cast<float>(texture.height)};
    // scale sizes the destination; rotation turns about position, since origin is zero.
    Rectangle dest{position.x, position.y, static_cast<float>(texture.width) * scale,
                   static_cast<float>(texture.height) * scale};
    DrawTexturePro(texture, source, dest, {0.0f, 0.0f}, rotation, tint);
}

void DrawTextureRec(Texture2D texture, Rectangle source, Vector2 position, Color tint) {
    // The destination takes the absolute source size, so a negative source mirrors the texture
    // without a negative destination.
    Rectangle dest{position.x, position.y, std::fabs(source.width), std::fabs(source.height)};
    DrawTexturePro(texture, source, dest, {0.0f, 0.0f}, 0.0f, tint);
}

void DrawTexturePro(Texture2D texture, Rectangle source, Rectangle dest, Vector2 origin, float rotation,
                    Color tint) {
    // Id 0 or an id with no data draws nothing.
    if (texture.id == 0) return;
    auto found = platform.textures.find(texture.id);
    if (found == platform.textures.end()) return;
    drawTextureData(found->second, source, dest, origin, rotation, tint);
}

// ---- Fonts and text ----

Font LoadFontEx(const char *fileName, int fontSize, int *fontChars, int glyphCount) {
    Font font{0, 0, 0, {0, 0, 0, 0, 0}, nullptr, nullptr};
    if (fileName == nullptr) return font;
    std::ifstream in(fileName, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    stbtt_fontinfo info;
    // A read error other than end-of-file discards what was read.
    if (!in.good() && !in.eof()) bytes.clear();
    if (bytes.empty() || stbtt_InitFont(&info, bytes.data(), stbtt_GetFontOffsetForIndex(bytes.data(), 0)) == 0) {
        TraceLog(LOG_WARNING, "FONT: [%s] Failed to load font", fileName);
        return font;
    }
    if (fontSize <= 0) fontSize = FONT_DEFAULT_SIZE;
    std::vector<int> codepoints;
    if (fontChars == nullptr || glyphCount <= 0) {
        // Without a list, the 95 printable ASCII codepoints 32 to 126 are used.
        for (int c = 32; c < 127; c++) codepoints.push_back(c);
    } else {
        codepoints.assign(fontChars, fontChars + glyphCount);
    }
    // Scale at which the font's full height spans fontSize pixels.
    float scale = stbtt_ScaleForPixelHeight(&info, static_cast<float>(fontSize));
    int ascent = 0, descent = 0, line_gap = 0;
    stbtt_GetFontVMetrics(&info, &ascent, &descent, &line_gap);

    int count = static_cast<int>(codepoints.size());
    auto *glyphs = static_cast<GlyphInfo *>(std::calloc(count, sizeof(GlyphInfo)));
    auto *recs = static_cast<Rectangle *>(std::calloc(count, sizeof(Rectangle)));
    if (glyphs == nullptr || recs == nullptr) {
        std::free(glyphs);
        std::free(recs);
        throw std::bad_alloc();
    }
    for (int i = 0; i < count; i++) {
        GlyphInfo &g = glyphs[i];
        g.value = codepoints[i];
        int advance = 0;
        stbtt_GetCodepointHMetrics(&info, g.value, &advance, nullptr);
        g.advanceX = static_cast<int>(static_cast<float>(advance) * scale);
        int w = 0, h = 0;
        unsigned char *bitmap = nullptr;
        // The space gets a blank image as wide as its advance and fontSize high instead of a
        // bitmap.
        if (g.value == ' ') {
            w = g.advanceX;
            h = fontSize;
        } else {
            bitmap = stbtt_GetCodepointBitmap(&info, scale, scale, g.value, &w, &h, &g.offsetX, &g.offsetY);
            // stb's offset is relative to the baseline; adding the scaled ascent makes it relative
            // to the top of the line.
            g.offsetY += static_cast<int>(static_cast<float>(ascent) * scale);
        }
        size_t bytes_needed = static_cast<size_t>(std::max(w, 0)) * std::max(h, 0);
        // Each glyph gets a buffer of its own, at least 1 byte, which UnloadFont frees.
        auto *pixels = static_cast<uint8_t *>(std::calloc(bytes_needed == 0 ? 1 : bytes_needed, 1));
        if (bitmap != nullptr && pixels != nullptr) std::memcpy(pixels, bitmap, bytes_needed);
        if (bitmap != nullptr) stbtt_FreeBitmap(bitmap, nullptr);
        g.image = {pixels, std::max(w, 0), std::max(h, 0), 1, PIXELFORMAT_UNCOMPRESSED_GRAYSCALE};
    }

    // Atlas: glyphs in rows, each with FONT_PADDING free pixels around it; white with coverage as alpha.
    long long area = 0;
    for (int i = 0; i < count; i++) {
        area += static_cast<long long>(glyphs[i].image.width + 2 * FONT_PADDING) *
                (glyphs[i].image.height + 2 * FONT_PADDING);
    }
    int atlas_w = 64;
    while (static_cast<long long>(atlas_w) * atlas_w < area * 2) atlas_w *= 2;
    int pen_x = 0, pen_y = 0, row_h = 0;
    for (int i = 0; i < count; i++) {
        int cell_w = glyphs[i].image.width + 2 * FONT_PADDING;
        int cell_h = glyphs[i].image.height + 2 * FONT_PADDING;
        // A cell that does not fit on the current row starts a new row below the tallest cell so
        // far.
        if (pen_x + cell_w > atlas_w) {
            pen_x = 0;
            pen_y += row_h;
            row_h = 0;
        }
        recs[i] = {static_cast<float>(pen_x + FONT_PADDING), static_cast<float>(pen_y + FONT_PADDING),
                   static_cast<float>(glyphs[i].image.width), static_cast<float>(glyphs[i].image.height)};
        pen_x += cell_w;
        row_h = std::max(row_h, cell_h);
    }
    // Only as many rows as were used; at least 1.
    int atlas_h = std::max(pen_y + row_h, 1);
    Image atlas{allocPixels(static_cast<size_t>(atlas_w) * atlas_h * 2), atlas_w, atlas_h, 1,
                PIXELFORMAT_UNCOMPRESSED_GRAY_ALPHA};
    auto *atlas_px = static_cast<uint8_t *>(atlas.data);
    // Every atlas pixel is white with alpha 0. Coverage goes into alpha below, so the tint decides
    // the text colour.
    for (size_t i = 0; i < static_cast<size_t>(atlas_w) * atlas_h; i++) {
        atlas_px[i * 2] = 255;
        atlas_px[i * 2 + 1] = 0;
    }
    for (int i = 0; i < count; i++) {
        const Image &img = glyphs[i].image;
        const auto *src = static_cast<const uint8_t *>(img.data);
        int ox = static_cast<int>(recs[i].x);
        int oy = static_cast<int>(recs[i].y);
        for (int y = 0; y < img.height; y++) {
            for (int x = 0; x < img.width; x++) {
                atlas_px[(static_cast<size_t>(oy + y) * atlas_w + ox + x) * 2 + 1] = src[y * img.width + x];
            }
        }
    }
    // The atlas becomes a grey-alpha texture. The glyph images stay in font.glyphs until
    // UnloadFont.
    font.texture = LoadTextureFromImage(atlas);
    UnloadImage(atlas);
    font.baseSize = fontSize;
    font.glyphCount = count;
    font.glyphPadding = FONT_PADDING;
    font.recs = recs;
    font.glyphs = glyphs;
    TraceLog(LOG_INFO, "FONT: [%s] Font loaded successfully (%i glyphs, size %i)", fileName, count, fontSize);
    return font;
}

void UnloadFont(Font font) {
    if (font.glyphs != nullptr) {
        // Frees each glyph image, both arrays and the atlas texture; a font with null glyphs frees
        // only the arrays and texture.
        for (int i = 0; i < font.glyphCount; i++) std::free(font.glyphs[i].image.data);
    }
    std::free(font.glyphs);
    std::free(font.recs);
    UnloadTexture(font.texture);
}

Vector2 MeasureTextEx(Font font, const char *text, float fontSize, float spacing) {
    Vector2 size{0.0f, 0.0f};
    // An empty or unloaded font measures as zero.
    if (text == nullptr || font.baseSize <= 0 || font.glyphs == nullptr || font.glyphCount <= 0) return size;
    int length = static_cast<int>(std::strlen(text));
    int temp_len = 0;
    int len_counter = 0;
    float text_width = 0.0f;
    float temp_width = 0.0f;
    auto text_height = static_cast<float>(font.baseSize);
    float scale = fontSize / static_cast<float>(font.baseSize);
    for (int i = 0; i < length;) {
        len_counter++;
        int next = 1;
        int letter = nextCodepoint(text + i, &next);
        i += next;
        if (letter != '\n') {
            int index = glyphIndex(font, letter);
            if (font.glyphs[index].advanceX != 0) {
                text_width += static_cast<float>(font.glyphs[index].advanceX);
            } else {
                // A glyph with zero advance is measured by its width plus its x offset.
                text_width += font.recs[index].width + static_cast<float>(font.glyphs[index].offsetX);
            }
        } else {
            temp_width = std::max(temp_width, text_width);
            len_counter = 0;
            text_width = 0.0f;
            // Each newline adds 1.5 base sizes of height and starts a new line width.
            text_height += static_cast<float>(font.baseSize) * 1.5f;
        }
        temp_len = std::max(temp_len, len_counter);
    }
    temp_width = std::max(temp_width, text_width);
    // Widths add up at base size and are scaled. Spacing is added once between characters of the
    // line with the most characters. For example, "ab" with advances 10, base size 20, fontSize 40
    // and spacing 2 measures 40 + 2 = 42 by 40.
    size.x = temp_width * scale + static_cast<float>(temp_len - 1) * spacing;
    size.y = text_height * scale;
    return size;
}

void DrawTextEx(Font font, const char *text, Vector2 position, float fontSize, float spacing, Color tint) {
    // An empty or unloaded font, or one whose atlas texture is gone, draws nothing.
    if (text == nullptr || font.baseSize <= 0 || font.glyphs == nullptr || font.glyphCount <= 0) return;
    auto found = platform.textures.find(font.texture.id);
    if (font.texture.id == 0 || found == platform.textures.end()) return;
    float scale = fontSize / static_cast<float>(font.baseSize);
    auto pad = static_cast<float>(font.glyphPadding);
    float offset_x = 0.0f;
    float offset_y = 0.0f;
    int length = static_cast<int>(std::strlen(text));
    for (int i = 0; i < length;) {
        int next = 1;
        int codepoint = nextCodepoint(text + i, &next);
        i += next;
        int index = glyphIndex(font, codepoint);
        if (codepoint == '\n') {
            // A newline moves down baseSize + baseSize / 2 (integer), scaled and truncated to
            // whole pixels, and returns to the line start.
            offset_y += static_cast<float>(static_cast<int>(
                static_cast<float>(font.baseSize + font.baseSize / 2) * scale));
            offset_x = 0.0f;
            continue;
        }
        const GlyphInfo &g = font.glyphs[index];
        const Rectangle &r = font.recs[index];
        // Spaces and tabs only advance the pen.
        if (codepoint != ' ' && codepoint != '\t') {
            // The source includes the glyph's padding. The destination is moved back by the scaled
            // padding, so the glyph's own pixels land at its offset.
            Rectangle source{r.x - pad, r.y - pad, r.width + 2.0f * pad, r.height + 2.0f * pad};
            Rectangle dest{position.x + offset_x + static_cast<float>(g.offsetX) * scale - pad * scale,
                           position.y + offset_y + static_cast<float>(g.offsetY) * scale - pad * scale,
                           (r.width + 2.0f * pad) * scale, (r.height + 2.0f * pad) * scale};
            // The exact-copy path applies only at scale 1 with whole-pixel positions; otherwise
            // each pixel samples the nearest texel.
            drawTextureData(found->second, source, dest, {0.0f, 0.0f}, 0.0f, tint);
        }
        // The pen moves by the scaled advance, or by the glyph width when the advance is 0, plus
        // spacing.
        if (g.advanceX == 0) {
            offset_x += r.width * scale + spacing;
        } else {
            offset_x += static_cast<float>(g.advanceX) * scale + spacing;
        }
    }
}

void DrawFPS(int posX, int posY) {
    int fps = GetFPS();
    Color colour = LIME;
    // Below 15 FPS the text is red, below 30 orange, otherwise lime.
    if (fps < 15) {
        colour = RED;
    } else if (fps < 30) {
        colour = ORANGE;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%2i FPS", fps);
    // Tiny font at twice its cell size, 3 pixels below the given position.
    drawTinyText(text, posX, posY + 3, 2, colour);
}

// ---- raygui icons ----

void GuiDrawIcon(int iconId, int posX, int posY, int pixelSize, Color color) {
    // Every set bit of the 16 x 16 icon becomes a pixelSize square.
    if (pixelSize <= 0) return;
    for (int y = 0; y < 16; y++) {
        for (int x = 0; x < 16; x++) {
            if (iconBit(iconId, x, y)) {
                DrawRectangle(posX + x * pixelSize, posY + y * pixelSize, pixelSize, pixelSize, color);
            }
        }
    }
}

// ---- Input ----

bool IsKeyPressed(int key) { return key > 0 && key < MAX_KEYS && platform.key_pressed[key]; }

bool IsKeyDown(int key) { return key > 0 && key < MAX_KEYS && platform.key_down[key]; }

bool IsKeyReleased(int key) { return key > 0 && key < MAX_KEYS && platform.key_released[key]; }

// Keys outside the state arrays always read as up.
bool IsKeyUp(int key) { return !IsKeyDown(key); }

int GetKeyPressed() {
    // Marks the queues as read, so the next poll keeps what is left for the following frame.
    // Returns 0 when the queue is empty.
    platform.queue_read = true;
    if (platform.key_queue.empty()) return 0;
    int key = platform.key_queue.front();
    platform.key_queue.pop_front();
    return key;
}

int GetCharPressed() {
    // Also marks the queues read; returns 0 when no character is waiting.
    platform.queue_read = true;
    if (platform.char_queue.empty()) return 0;
    int code = platform.char_queue.front();
    platform.char_queue.pop_front();
    return code;
}

bool IsMouseButtonPressed(int button) {
    return button >= 0 && button < MAX_MOUSE_BUTTONS && platform.mouse_pressed[button];
}

bool IsMouseButtonDown(int button) { return button >= 0 && button < MAX_MOUSE_BUTTONS && platform.mouse_down[button]; }

bool IsMouseButtonReleased(int button) {
    return button >= 0 && button < MAX_MOUSE_BUTTONS && platform.mouse_released[button];
}

// Buttons outside 0 to 7 always read as up.
bool IsMouseButtonUp(int button) { return !IsMouseButtonDown(button); }

Vector2 GetMousePosition() { return platform.mouse; }

// Truncated toward zero.
int GetMouseX() { return static_cast<int>(platform.mouse.x); }

int GetMouseY() { return static_cast<int>(platform.mouse.y); }

float GetMouseWheelMove() { return platform.wheel; }

bool IsFileDropped() { return !platform.dropped.empty(); }

char **GetDroppedFiles(int *count) {
    if (count != nullptr) *count = static_cast<int>(platform.dropped.size());
    // The pointers stay valid until the next drop or ClearDroppedFiles; null when the list is
    // empty.
    return platform.dropped_ptrs.empty() ? nullptr : platform.dropped_ptrs.data();
}

void ClearDroppedFiles() {
    platform.dropped.clear();
    platform.dropped_ptrs.clear();
}

// ---- Message box ----

bool rlIsHeadless() {
    // Once SDL video runs, the driver actually chosen decides. Before that, a headless
    // SDL_VIDEODRIVER or the absence of both DISPLAY and WAYLAND_DISPLAY counts as headless.
    if (SDL_WasInit(SDL_INIT_VIDEO) != 0) return isHeadlessDriverName(SDL_GetCurrentVideoDriver());
    if (isHeadlessDriverName(std::getenv("SDL_VIDEODRIVER"))) return true;
    const char *display = std::getenv("DISPLAY");
    const char *wayland = std::getenv("WAYLAND_DISPLAY");
    return (display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0');
}

void rlShowMessageBox(const char *title, const char *message) {
    const char *t = title != nullptr ? title : "";
    const char *m = message != nullptr ? message : "";
    // The message always goes to standard error, and a dialog follows only when a display is
    // available.
    std::string line = std::string(t) + ": " + m + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    if (rlIsHeadless()) return;
    // A null window, before InitWindow or after CloseWindow, gives a dialog without a parent.
    SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, t, m, platform.window);
}

// ---- Test hooks ----

void rlInjectMouseMove(float x, float y) { pushInjected(inject_mouse_move, x, y, nullptr); }

void rlInjectMouseButton(int button, bool down) {
    // Uses the current pointer position and goes through SDL's queue, so handleEvent treats it
    // like a real click at the next poll.
    Uint8 sdl_button = sdlButtonFromMouse(button);
    if (sdl_button == 0) return;
    SDL_Event e;
    SDL_zero(e);
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.button = sdl_button;
    e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.button.clicks = 1;
    e.button.x = static_cast<Sint32>(platform.mouse.x);
    e.button.y = static_cast<Sint32>(platform.mouse.y);
    pushEvent(e);
}

void rlInjectMouseWheel(float move) {
    SDL_Event e;
    SDL_zero(e);
    e.type = SDL_MOUSEWHEEL;
    e.wheel.preciseY = move;
    e.wheel.y = static_cast<Sint32>(move);
    // The normal direction keeps handleEvent from negating the value.
    e.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
    pushEvent(e);
}

void rlInjectKey(int key, bool down) {
    SDL_Scancode scancode = scancodeFromKey(key);
    // Keys missing from KEY_TABLE cannot be injected.
    if (scancode == SDL_SCANCODE_UNKNOWN) return;
    SDL_Event e;
    SDL_zero(e);
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.scancode = scancode;
    // handleEvent reads only the scancode. SDL_zero leaves repeat at 0, so the event is not
    // skipped as auto-repeat.
    e.key.keysym.sym = SDL_GetKeyFromScancode(scancode);
    pushEvent(e);
}

void rlInjectChar(int codepoint) {
    // Only valid Unicode codepoints from 1 to 0x10FFFF are accepted.
    if (codepoint <= 0 || codepoint > 0x10FFFF) return;
    SDL_Event e;
    SDL_zero(e);
    e.type = SDL_TEXTINPUT;
    // The zeroed event leaves a NUL after the encoded bytes, which handleEvent's loop stops at.
    encodeUtf8(codepoint, e.text.text);
    pushEvent(e);
}

void rlInjectFileDrop(const char *path, float x, float y) {
    // A null path is ignored. The injected drop moves the pointer to (x, y) and, outside a drop
    // batch, replaces the dropped list.
    if (path != nullptr) pushInjected(inject_file_drop, x, y, path);
}

void rlInjectCloseRequest() {
    SDL_Event e;
    SDL_zero(e);
    // handleEvent turns SDL_QUIT into close_requested at the next poll.
    e.type = SDL_QUIT;
    pushEvent(e);
}

void rlSetMonitorSizeOverride(int width, int height) {
    // Each dimension is overridden only while its value is positive, including the sizes
    // InitWindow takes for non-positive width or height.
    platform.monitor_override_w = width;
    platform.monitor_override_h = height;
}
