// rl: a thin window, drawing and input layer over SDL2, FreeType and stb that offers the raylib 4.0 calls the widget
// toolkit and the application use, with raylib's names, types, colour values and key codes.
//
// Basic usage (window thread only; nothing here is thread-safe):
//   SetConfigFlags(FLAG_WINDOW_RESIZABLE);
//   InitWindow(800, 600, "title");
//   SetTargetFPS(60);
//   while (!WindowShouldClose()) {
//       BeginDrawing();
//       ClearBackground(BLACK);
//       ... query input, draw ...
//       EndDrawing();            // presents the frame, paces to the target rate, then reads input events
//   }
//   CloseWindow();
//
// Draw calls are recorded and rasterised by the CPU into a frame buffer (RGBA) at EndDrawing, or earlier when the
// frame is read back (LoadImageFromScreen) or a texture drawn in it changes, so everything also runs headless
// (SDL_VIDEODRIVER=offscreen or dummy). A frame that starts with ClearBackground rasterises and presents only the
// part where its calls differ from the frame on screen, and nothing at all when it repeats it.
// Input state is what the events read by the last EndDrawing (or PollInputEvents) said: a button pressed and
// released between two reads still counts as pressed for that frame.
// Textures keep their pixels on the CPU; a texture id 0 means "no texture" and is never drawn.
#pragma once

#include <cstdint>

// ---- Types (raylib's field order and widths) ----

// RGBA colour, one byte per channel.
struct Color {
    unsigned char r;
    unsigned char g;
    unsigned char b;
    unsigned char a;
};

// 2-D point or size in floats.
struct Vector2 {
    float x;
    float y;
};

// Rectangle: top-left corner and size, in floats.
struct Rectangle {
    float x;
    float y;
    float width;
    float height;
};

// CPU image: pixels (malloc'd, rows without gaps) in one of the PixelFormat layouts; data null = empty image.
struct Image {
    void *data;
    int width;
    int height;
    int mipmaps;
    int format;
};

// Texture handle: id 0 = none; width, height and pixel format of the pixels it was made from.
struct Texture {
    unsigned int id;
    int width;
    int height;
    int mipmaps;
    int format;
};

// Same as Texture.
typedef Texture Texture2D;

// One glyph of a font: codepoint, drawing offset from the pen position, advance, and its own image.
struct GlyphInfo {
    int value;
    int offsetX;
    int offsetY;
    int advanceX;
    Image image;
};

// Font: base size in pixels, glyph count, padding around each glyph in the atlas, the atlas texture,
// the glyph rectangles in the atlas and the glyph records. A zero Font (texture id 0) is "no font".
struct Font {
    int baseSize;
    int glyphCount;
    int glyphPadding;
    Texture2D texture;
    Rectangle *recs;
    GlyphInfo *glyphs;
};

// ---- Enumerations (raylib's values) ----

// Window configuration flags for SetConfigFlags (only RESIZABLE and HIDDEN have an effect here).
enum ConfigFlags : unsigned int {
    FLAG_VSYNC_HINT = 0x00000040,
    FLAG_FULLSCREEN_MODE = 0x00000002,
    FLAG_WINDOW_RESIZABLE = 0x00000004,
    FLAG_WINDOW_UNDECORATED = 0x00000008,
    FLAG_WINDOW_HIDDEN = 0x00000080,
    FLAG_MSAA_4X_HINT = 0x00000020,
};

// Trace log levels: messages at or above the set level are printed to standard output.
enum TraceLogLevel : int {
    LOG_ALL = 0,
    LOG_TRACE,
    LOG_DEBUG,
    LOG_INFO,
    LOG_WARNING,
    LOG_ERROR,
    LOG_FATAL,
    LOG_NONE
};

// Pixel formats of images and textures (only the uncompressed 8-bit ones are supported here: 1, 2, 4, 7).
enum PixelFormat : int {
    PIXELFORMAT_UNCOMPRESSED_GRAYSCALE = 1,
    PIXELFORMAT_UNCOMPRESSED_GRAY_ALPHA = 2,
    PIXELFORMAT_UNCOMPRESSED_R5G6B5 = 3,
    PIXELFORMAT_UNCOMPRESSED_R8G8B8 = 4,
    PIXELFORMAT_UNCOMPRESSED_R5G5B5A1 = 5,
    PIXELFORMAT_UNCOMPRESSED_R4G4B4A4 = 6,
    PIXELFORMAT_UNCOMPRESSED_R8G8B8A8 = 7,
};

// Mouse buttons.
enum MouseButton : int {
    MOUSE_BUTTON_LEFT = 0,
    MOUSE_BUTTON_RIGHT = 1,
    MOUSE_BUTTON_MIDDLE = 2,
    MOUSE_BUTTON_SIDE = 3,
    MOUSE_BUTTON_EXTRA = 4,
};

// Keyboard keys (physical keys named after the US layout, raylib/GLFW codes).
enum KeyboardKey : int {
    KEY_NULL = 0,
    KEY_APOSTROPHE = 39,
    KEY_COMMA = 44,
    KEY_MINUS = 45,
    KEY_PERIOD = 46,
    KEY_SLASH = 47,
    KEY_ZERO = 48,
    KEY_ONE = 49,
    KEY_TWO = 50,
    KEY_THREE = 51,
    KEY_FOUR = 52,
    KEY_FIVE = 53,
    KEY_SIX = 54,
    KEY_SEVEN = 55,
    KEY_EIGHT = 56,
    KEY_NINE = 57,
    KEY_SEMICOLON = 59,
    KEY_EQUAL = 61,
    KEY_A = 65,
    KEY_B = 66,
    KEY_C = 67,
    KEY_D = 68,
    KEY_E = 69,
    KEY_F = 70,
    KEY_G = 71,
    KEY_H = 72,
    KEY_I = 73,
    KEY_J = 74,
    KEY_K = 75,
    KEY_L = 76,
    KEY_M = 77,
    KEY_N = 78,
    KEY_O = 79,
    KEY_P = 80,
    KEY_Q = 81,
    KEY_R = 82,
    KEY_S = 83,
    KEY_T = 84,
    KEY_U = 85,
    KEY_V = 86,
    KEY_W = 87,
    KEY_X = 88,
    KEY_Y = 89,
    KEY_Z = 90,
    KEY_LEFT_BRACKET = 91,
    KEY_BACKSLASH = 92,
    KEY_RIGHT_BRACKET = 93,
    KEY_GRAVE = 96,
    KEY_SPACE = 32,
    KEY_ESCAPE = 256,
    KEY_ENTER = 257,
    KEY_TAB = 258,
    KEY_BACKSPACE = 259,
    KEY_INSERT = 260,
    KEY_DELETE = 261,
    KEY_RIGHT = 262,
    KEY_LEFT = 263,
    KEY_DOWN = 264,
    KEY_UP = 265,
    KEY_PAGE_UP = 266,
    KEY_PAGE_DOWN = 267,
    KEY_HOME = 268,
    KEY_END = 269,
    KEY_CAPS_LOCK = 280,
    KEY_SCROLL_LOCK = 281,
    KEY_NUM_LOCK = 282,
    KEY_PRINT_SCREEN = 283,
    KEY_PAUSE = 284,
    KEY_F1 = 290,
    KEY_F2 = 291,
    KEY_F3 = 292,
    KEY_F4 = 293,
    KEY_F5 = 294,
    KEY_F6 = 295,
    KEY_F7 = 296,
    KEY_F8 = 297,
    KEY_F9 = 298,
    KEY_F10 = 299,
    KEY_F11 = 300,
    KEY_F12 = 301,
    KEY_LEFT_SHIFT = 340,
    KEY_LEFT_CONTROL = 341,
    KEY_LEFT_ALT = 342,
    KEY_LEFT_SUPER = 343,
    KEY_RIGHT_SHIFT = 344,
    KEY_RIGHT_CONTROL = 345,
    KEY_RIGHT_ALT = 346,
    KEY_RIGHT_SUPER = 347,
    KEY_KB_MENU = 348,
    KEY_KP_0 = 320,
    KEY_KP_1 = 321,
    KEY_KP_2 = 322,
    KEY_KP_3 = 323,
    KEY_KP_4 = 324,
    KEY_KP_5 = 325,
    KEY_KP_6 = 326,
    KEY_KP_7 = 327,
    KEY_KP_8 = 328,
    KEY_KP_9 = 329,
    KEY_KP_DECIMAL = 330,
    KEY_KP_DIVIDE = 331,
    KEY_KP_MULTIPLY = 332,
    KEY_KP_SUBTRACT = 333,
    KEY_KP_ADD = 334,
    KEY_KP_ENTER = 335,
    KEY_KP_EQUAL = 336,
};

// ---- Named colours (raylib's values) ----

inline constexpr Color LIGHTGRAY{200, 200, 200, 255};  // light grey
inline constexpr Color GRAY{130, 130, 130, 255};       // grey
inline constexpr Color DARKGRAY{80, 80, 80, 255};      // dark grey
inline constexpr Color YELLOW{253, 249, 0, 255};       // yellow
inline constexpr Color GOLD{255, 203, 0, 255};         // gold
inline constexpr Color ORANGE{255, 161, 0, 255};       // orange
inline constexpr Color PINK{255, 109, 194, 255};       // pink
inline constexpr Color RED{230, 41, 55, 255};          // red
inline constexpr Color MAROON{190, 33, 55, 255};       // maroon
inline constexpr Color GREEN{0, 228, 48, 255};         // green
inline constexpr Color LIME{0, 158, 47, 255};          // lime
inline constexpr Color DARKGREEN{0, 117, 44, 255};     // dark green
inline constexpr Color SKYBLUE{102, 191, 255, 255};    // sky blue
inline constexpr Color BLUE{0, 121, 241, 255};         // blue
inline constexpr Color DARKBLUE{0, 82, 172, 255};      // dark blue
inline constexpr Color PURPLE{200, 122, 255, 255};     // purple
inline constexpr Color VIOLET{135, 60, 190, 255};      // violet
inline constexpr Color DARKPURPLE{112, 31, 126, 255};  // dark purple
inline constexpr Color BEIGE{211, 176, 131, 255};      // beige
inline constexpr Color BROWN{127, 106, 79, 255};       // brown
inline constexpr Color DARKBROWN{76, 63, 47, 255};     // dark brown
inline constexpr Color WHITE{255, 255, 255, 255};      // white
inline constexpr Color BLACK{0, 0, 0, 255};            // black
inline constexpr Color BLANK{0, 0, 0, 0};              // transparent black
inline constexpr Color MAGENTA{255, 0, 255, 255};      // magenta
inline constexpr Color RAYWHITE{245, 245, 245, 255};   // off-white

// ---- Window and timing ----

void SetConfigFlags(unsigned int flags);                    // window flags for the next InitWindow
void InitWindow(int width, int height, const char *title);  // open the window (centred) and start the clock
void CloseWindow();                   // close the window; every texture goes with it; IsWindowReady() becomes false
bool IsWindowReady();                 // the window is open
bool WindowShouldClose();             // close button pressed or SIGINT/SIGTERM received (ESC does not quit); true with no window
bool IsWindowResized();               // the window size changed at the last event read
void SetWindowSize(int width, int height);  // resize the window; GetScreenWidth/Height follow at once
void SetWindowIcon(Image image);      // window icon from an image of format 1, 2, 4 or 7 (empty image: unchanged)
void SetWindowTitle(const char *title);     // window title
int GetMonitorWidth(int monitor);     // desktop width of a monitor (or the test override)
int GetMonitorHeight(int monitor);    // desktop height of a monitor (or the test override)
int GetScreenWidth();                 // current window width
int GetScreenHeight();                // current window height
void SetTargetFPS(int fps);           // EndDrawing waits so frames take at least 1/fps seconds (0: no waiting)
int GetFPS();                         // frames per second, averaged over the last 30 frames (0 before the first)
float GetFrameTime();                 // seconds the last frame took, waiting included
double GetTime();                     // seconds since InitWindow
void SetTraceLogLevel(int logLevel);  // minimum level of the layer's own log lines (default LOG_INFO)
void TraceLog(int logLevel, const char *text, ...);  // print "LEVEL: text" to standard output when at or above the level

// ---- Frame ----

void BeginDrawing();                  // start a frame
void EndDrawing();                    // present the frame, wait for the target rate, read input events
void PollInputEvents();               // read pending input events now (EndDrawing does this itself)
void ClearBackground(Color color);    // fill the whole frame with a colour (no blending)

// ---- Shapes (alpha-blended into the frame) ----

void DrawPixel(int posX, int posY, Color color);                                   // one pixel
void DrawLine(int startPosX, int startPosY, int endPosX, int endPosY, Color color);  // 1-pixel line, both ends included
void DrawRectangle(int posX, int posY, int width, int height, Color color);        // filled: columns posX..posX+width-1
void DrawRectangleV(Vector2 position, Vector2 size, Color color);                  // filled, float position and size
void DrawRectangleRec(Rectangle rec, Color color);                                 // filled: pixels whose centre is inside
void DrawRectangleLines(int posX, int posY, int width, int height, Color color);   // 1-pixel outline inside the rectangle
void DrawRectangleLinesEx(Rectangle rec, float lineThick, Color color);            // outline of a given thickness inside

// ---- Images (CPU) ----

Image LoadImage(const char *fileName);  // decode PNG/JPG/BMP/TGA/GIF...: format 1 grey, 2 grey+alpha, 4 RGB, 7 RGBA; empty on failure
void UnloadImage(Image image);          // free the pixels (null data: nothing)
Image GenImageColor(int width, int height, Color color);  // RGBA image of one colour
Image ImageCopy(Image image);           // deep copy
void ImageFormat(Image *image, int newFormat);  // convert in place between formats 1, 2, 4 and 7
void ImageDrawRectangle(Image *dst, int posX, int posY, int width, int height, Color color);  // fill, clipped to the image
void ImageDrawRectangleRec(Image *dst, Rectangle rec, Color color);                          // fill, clipped to the image
void ImageDrawRectangleLines(Image *dst, Rectangle rec, int thick, Color color);  // outline of thickness thick inside rec, clipped
bool ExportImage(Image image, const char *fileName);  // write a PNG file; false on failure
int GetPixelDataSize(int width, int height, int format);  // bytes of width x height pixels in a format (0 if unsupported)
Image LoadImageFromScreen();            // RGBA copy of the current frame buffer (alpha forced to 255)
void TakeScreenshot(const char *fileName);  // LoadImageFromScreen written as PNG to fileName

// ---- Textures ----

Texture2D LoadTextureFromImage(Image image);  // texture of the image's size and format (id 0 if the image is invalid)
void UnloadTexture(Texture2D texture);        // free a texture (id 0 or unknown: nothing)
void UpdateTexture(Texture2D texture, const void *pixels);  // replace all pixels (given in the texture's format)
void UpdateTextureRec(Texture2D texture, Rectangle rec, const void *pixels);  // replace a rectangle (rec.width x rec.height
                                                                              // pixels in the texture's format), clipped to the texture
Image LoadImageFromTexture(Texture2D texture);  // copy of the texture's pixels in its format (empty if unknown)
void DrawTexture(Texture2D texture, int posX, int posY, Color tint);  // texture at a position, multiplied by tint
void DrawTextureV(Texture2D texture, Vector2 position, Color tint);   // same with a float position
void DrawTextureEx(Texture2D texture, Vector2 position, float rotation, float scale, Color tint);  // rotated (degrees) and scaled
void DrawTextureRec(Texture2D texture, Rectangle source, Vector2 position, Color tint);  // part of a texture
void DrawTexturePro(Texture2D texture, Rectangle source, Rectangle dest, Vector2 origin, float rotation,
                    Color tint);  // part of a texture stretched into dest (nearest pixel), rotated about origin

// ---- Fonts and text ----

// A damaged or missing file gives the zero Font (never a crash) and rlFontError() tells why. The default glyph
// set of one file at one size is rasterised once and shared by every load of it until its last UnloadFont. A font
// that was unloaded, or whose window closed, is no font any more: it measures 0 and draws nothing.
Font LoadFontEx(const char *fileName, int fontSize, int *fontChars, int glyphCount);  // TTF at a pixel height
                                                                                      // (fontChars null: codepoints 32..126)
void UnloadFont(Font font);           // free the glyphs and the atlas texture (CloseWindow frees every font)
const char *rlFontError();            // why the last LoadFontEx failed ("" after a success)
Vector2 MeasureTextEx(Font font, const char *text, float fontSize, float spacing);  // width: sum of advances plus spacing
                                                                                    // between glyphs; height: fontSize per line
void DrawTextEx(Font font, const char *text, Vector2 position, float fontSize, float spacing, Color tint);  // UTF-8 text
void DrawFPS(int posX, int posY);     // "NN FPS" in a small built-in digit font (LIME, ORANGE under 30, RED under 15)

// ---- raygui icons ----

void GuiDrawIcon(int iconId, int posX, int posY, int pixelSize, Color color);  // 16x16 icon, each set bit a pixelSize
                                                                              // square; 101 menu grid, 128 close cross

// ---- Input ----

bool IsKeyPressed(int key);           // key went down since the previous event read
bool IsKeyDown(int key);              // key is held
bool IsKeyReleased(int key);          // key went up since the previous event read
bool IsKeyUp(int key);                // key is not held
int GetKeyPressed();                  // oldest queued key press (0 when none); see the queue rule below
int GetCharPressed();                 // oldest queued typed character as a Unicode codepoint (0 when none)
bool IsMouseButtonPressed(int button);   // button went down since the previous event read (latched)
bool IsMouseButtonDown(int button);      // button is held
bool IsMouseButtonReleased(int button);  // button went up since the previous event read (latched)
bool IsMouseButtonUp(int button);        // button is not held
Vector2 GetMousePosition();           // mouse position in window pixels
int GetMouseX();                      // mouse x, truncated
int GetMouseY();                      // mouse y, truncated
float GetMouseWheelMove();            // vertical wheel movement since the previous event read
bool IsFileDropped();                 // files were dropped and not yet cleared
char **GetDroppedFiles(int *count);   // paths of the last drop (valid until ClearDroppedFiles); count set
void ClearDroppedFiles();             // forget the dropped paths
// Queue rule: key presses and typed characters wait in two queues (16 entries each) until read; both queues are
// emptied at an event read that ends a frame in which neither GetKeyPressed nor GetCharPressed was called, so keys
// typed while nothing reads them are never replayed later. A dropped file moves the mouse to the drop position.

// ---- Message box ----

// Print "title: message" to standard error and, when a display is available (not a headless video driver),
// show a modal box with an OK button and wait for it; SIGINT or SIGTERM meanwhile ends the process with code 1. The
// box is a child process that ends with this one, however this one ends.
void rlShowMessageBox(const char *title, const char *message);
bool rlIsHeadless();  // the video driver is "offscreen" or "dummy" (or, before InitWindow, SDL_VIDEODRIVER names one
                      // or there is no DISPLAY nor WAYLAND_DISPLAY)

// ---- Test hooks: events go through the same queue as real ones and are read at the next event read ----

void rlInjectMouseMove(float x, float y);          // mouse moved to (x, y)
void rlInjectMouseButton(int button, bool down);   // mouse button (MOUSE_BUTTON_*) went down or up
void rlInjectMouseWheel(float move);               // vertical wheel moved
void rlInjectKey(int key, bool down);              // key (KEY_*) went down or up
void rlInjectChar(int codepoint);                  // a character was typed
void rlInjectFileDrop(const char *path, float x, float y);  // a file dropped at (x, y)
void rlInjectCloseRequest();                       // the window's close button
void rlSetMonitorSizeOverride(int width, int height);  // GetMonitorWidth/Height report this (0, 0: real size again)

// ---- Work counters: what the layer did since InitWindow (read by tests and benchmarks) ----

struct RlWorkCounters {
    uint64_t frames;             // frames ended (EndDrawing)
    uint64_t rasterised_pixels;  // frame pixels inside the parts the rasteriser went over
    uint64_t presents;           // copies of the frame, or of a part of it, to the window
    uint64_t presented_pixels;   // pixels those copies covered
    uint64_t texture_updates;    // UpdateTexture / UpdateTextureRec calls that wrote pixels
};
RlWorkCounters rlWorkCounters();  // the counters (all 0 while no window is open)
