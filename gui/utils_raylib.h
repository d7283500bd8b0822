// Widget toolkit basics: resource owners for textures, images and fonts, image operations, the shared widget
// conventions (event queue, stored callbacks, hit tests, hover colour) and the two plain widgets Label and Icon.
//
//   initGuiModule();                                   // once, before the window opens
//   std::shared_ptr<FontRL> font = newFontRL(1, 20);   // after InitWindow
//   TextureRL box = newSolidTexture(60, 26, BLACK);
//   drawTextureWithText(*font, "Id: 3", {10, 10}, {0, 0}, 0, RAYWHITE, box.texture);
//
// Window thread only. Coordinates are window pixels, origin top-left, y down. Pixel buffers are packed rows of
// R,G,B (format 4) or R,G,B,A (format 7) bytes.
#pragma once

#include "platform/rl/rl.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------------------------------------------
// Small value types

// A position or offset in window pixels.
struct PointI64 {
  int64_t x = 0;
  int64_t y = 0;
};

// A size in pixels.
struct SizeI64 {
  int64_t w = 0;
  int64_t h = 0;
};

// raylib pixel formats used by the toolkit.
constexpr int FORMAT_RGB = 4;   // R8G8B8, 3 bytes per pixel
constexpr int FORMAT_RGBA = 7;  // R8G8B8A8, 4 bytes per pixel

// ---------------------------------------------------------------------------------------------------------------
// Module start-up and shared conventions

// Sets raylib's trace log level to errors only; run once before the application's main procedure.
void initGuiModule();

// Hover colour: r, g, b each + n, saturating at 255; alpha becomes 255.
Color lightenColour(Color colour, int64_t n);

// The mouse position truncated toward zero to whole pixels.
PointI64 mousePixel();

// Inclusive hit test: x <= mx <= x + w and y <= my <= y + h for the truncated mouse position.
bool isMouseOver(int64_t x, int64_t y, int64_t w, int64_t h);

// The left button went down in this frame with the mouse over the rectangle.
bool isClicked(int64_t x, int64_t y, int64_t w, int64_t h);

// The left button went down in this frame with the mouse not over the rectangle.
bool isPressedOutside(int64_t x, int64_t y, int64_t w, int64_t h);

// First-in first-out ring of one-byte event codes; no storage until the first push (4 cells), doubles when full.
struct EventQueue {
  std::unique_ptr<uint8_t[]> storage;  // capacity cells
  int64_t head = 0;                    // index of the oldest code
  int64_t tail = 0;                    // index of the next free cell
  int64_t count = 0;                   // codes queued
  int64_t mask = -1;                   // capacity - 1
};

// Appends one code.
void pushEvent(EventQueue& queue, uint8_t code);

// Takes the oldest code into `code` and clears its cell; false when the queue is empty.
bool popEvent(EventQueue& queue, uint8_t& code);

// Number of cells the queue holds room for (0 before the first push).
int64_t eventQueueCapacity(const EventQueue& queue);

// Stored callback: a procedure and its optional environment (captured state shared with whoever made it).
// The procedure gets the widget and the environment, or null when the environment is absent.
template <class Widget>
struct Closure {
  void (*procedure)(Widget& widget, void* environment) = nullptr;
  std::shared_ptr<void> environment;
};

// Calls the closure with the widget (nothing when it has no procedure). The environment is kept alive for the
// call even when the handler replaces its own slot.
template <class Widget>
void callClosure(const Closure<Widget>& closure, Widget& widget) {
  if (closure.procedure == nullptr) return;
  Closure<Widget> keep = closure;
  keep.procedure(widget, keep.environment.get());
}

// Moves a closure into a handler slot; the slot's old environment is dropped.
template <class Widget>
void setClosure(Closure<Widget>& slot, Closure<Widget> closure) {
  slot = std::move(closure);
}

// ---------------------------------------------------------------------------------------------------------------
// Resource owners

// A texture owned by its holder: unloaded when destroyed or replaced, only when its id is not 0 and the window is
// still open.
struct TextureRL {
  Texture2D texture{};

  TextureRL() = default;
  explicit TextureRL(Texture2D t) : texture(t) {}
  TextureRL(const TextureRL&) = delete;
  TextureRL& operator=(const TextureRL&) = delete;
  TextureRL(TextureRL&& other) noexcept;
  TextureRL& operator=(TextureRL&& other) noexcept;
  TextureRL& operator=(Texture2D t);  // releases the old texture, then takes t
  ~TextureRL();
};

// A CPU image whose pixels raylib allocated (UnloadImage when the data is not null), the window open or not.
struct OwnedImage {
  Image image{};

  OwnedImage() = default;
  explicit OwnedImage(Image i) : image(i) {}
  OwnedImage(const OwnedImage&) = delete;
  OwnedImage& operator=(const OwnedImage&) = delete;
  OwnedImage(OwnedImage&& other) noexcept;
  OwnedImage& operator=(OwnedImage&& other) noexcept;
  OwnedImage& operator=(Image i);  // unloads the old image, then takes i
  ~OwnedImage();
};

// An owning image buffer. Pixels are the program's (heap_allocated, freed with std::free), someone else's
// (borrowed, never freed) or raylib's (UnloadImage). A null data pointer is the empty image.
struct ImageRL {
  Image image{};
  bool heap_allocated = false;
  bool borrowed = false;

  ImageRL() = default;
  ImageRL(const ImageRL&) = delete;
  ImageRL& operator=(const ImageRL&) = delete;
  ImageRL(ImageRL&& other) noexcept;
  ImageRL& operator=(ImageRL&& other) noexcept;
  ~ImageRL();
};

// A font and the size it was loaded at (used for every measurement and drawing with it). Shared. Owners of the same
// size hold the same rasterised font (same texture id); the drawing layer frees it at the last owner's release.
// Destroying one prints "Trying to destroy but window closed: ..." and unloads the font only when `own` is set,
// the texture id is not 0 and the window is open.
struct FontRL {
  bool own = false;
  Font font{};
  int64_t font_size = 0;

  FontRL() = default;
  FontRL(const FontRL&) = delete;
  FontRL& operator=(const FontRL&) = delete;
  ~FontRL();
};

// Path of the monospace font (font kind 1), relative to the current directory.
inline constexpr const char* FONT_PATH = "./data/Roboto_Mono/RobotoMono-Medium.ttf";

// ---------------------------------------------------------------------------------------------------------------
// Image and texture operations

// LoadImage(path) when the file exists, else the empty image and a warning line (which names the current directory
// for a relative path).
ImageRL loadImageFile(const std::string& path);

// Heap-allocated RGB buffer, pixels not set; asserts C == 3 and mipmaps == 1.
ImageRL newImageBufferRGB(int64_t height, int64_t width, int64_t C, int64_t mipmaps);

// Heap-allocated RGBA buffer, pixels not set; asserts C == 4 and mipmaps == 1.
ImageRL newImageBufferRGBA(int64_t height, int64_t width, int64_t C, int64_t mipmaps);

// Every pixel the colour: channels 3 (r, g, b) or 4 (r, g, b, a); any other channel count gives the empty image.
ImageRL newSolidImage(int64_t height, int64_t width, int64_t channels, Color colour);

// A texture (RGBA) of one colour; a zero or negative size gives the empty texture (id 0) and loads nothing.
Texture2D newSolidTexture(int64_t width, int64_t height, Color colour);

// LoadTextureFromImage, except that an image with no pixels or no area gives the empty texture (id 0).
Texture2D textureFromImage(const Image& image);

// Repaints a whole texture (format 4 or 7) in one colour; other formats print a warning and change nothing.
void fillTexture(const Texture2D& texture, Color colour);

// UpdateTextureRec(texture, {x, y, w, h}, pixels) for a packed w x h buffer in the texture's format. The rectangle
// is clipped to the texture; only the part inside is written.
void updateTextureRect(const Texture2D& texture, int64_t x, int64_t y, int64_t w, int64_t h, const uint8_t* pixels);

// Heap-allocated RGB copy (format 4 copied, format 7 alpha dropped; other formats warn).
ImageRL toRGB(const ImageRL& img);

// Heap-allocated RGBA copy (format 4 gets alpha 255, format 7 copied); asserts format 4 or 7.
ImageRL toRGBA(const ImageRL& img);

// Nearest-neighbour resize of a packed H x W x C buffer (C 3 or 4, asserted) to w x h.
ImageRL resizeNearest(const uint8_t* src, int64_t H, int64_t W, int64_t C, SizeI64 target);

// resizeNearest over the image's pixels.
ImageRL resizeImageRL(const ImageRL& img, SizeI64 target, int64_t channels);

// A borrowed RGB image over the caller's buffer (nothing copied; the buffer must outlive the result).
ImageRL wrapRGBPixels(uint8_t* pixels, int64_t height, int64_t width);

// The monospace font (kind 1) at a size; needs the window to be open. Fonts of one size share one rasterised
// copy. A missing or unusable font file raises an io_error that names the file and the reason (for a missing one,
// the current directory it was looked for in).
std::shared_ptr<FontRL> newFontRL(int64_t kind, int64_t size);

// Stores a font reference in a slot (the old one dropped first).
void assignFontRL(std::shared_ptr<FontRL>& slot, std::shared_ptr<FontRL> font);

// Drops one reference.
void releaseFontRL(std::shared_ptr<FontRL>& slot);

// Rectangle outline of the given thickness drawn into a CPU image (format 4 or 7), clipped to the image.
void drawImageRectLines(ImageRL& image, int64_t x, int64_t y, int64_t w, int64_t h, int64_t thickness, Color colour);

// The text at the font's own size.
void drawText(const FontRL& font, const std::string& text, PointI64 position, int64_t spacing, Color colour);

// The texture at `position`, then the text at position + offset.
void drawTextureWithText(const FontRL& font, const std::string& text, PointI64 position, PointI64 offset,
                         int64_t spacing, Color colour, const Texture2D& texture);

// MeasureTextEx at the font's size, each component truncated toward zero.
SizeI64 measureText(const FontRL& font, const std::string& text, int64_t spacing);

// The first pending dropped path, "" when none (does not clear the drop).
std::string firstDroppedPath();

// Extension of the file name (from its last dot, the dot included), or "" when it has none.
std::string fileExtension(const std::string& path);

// ---------------------------------------------------------------------------------------------------------------
// Label: a textured rectangle with an optional one-line text (move-only plain record).

struct Label {
  int64_t x = 0, y = 0;
  int64_t height = 0, width = 0;
  Color bg_colour{};
  TextureRL texture;
  std::shared_ptr<FontRL> font;
  int64_t font_size = 0;
  int64_t spacing = 0;
  Color text_colour{};
  std::string text;
  int64_t text_x = 0, text_y = 0;
};

// Result of getDroppedFile.
struct DropResult {
  bool dropped = false;
  std::string path;
};

// A label at least as large as its text (inset 2 when there is a text), filled with the background colour.
Label initLabel(SizeI64 size, PointI64 position, const std::string& text, int64_t font_kind, Color text_colour,
                int64_t font_size, Color bg_colour);

// Shows a 3-channel image, resized (nearest) to the label's size unless it already has it. The caller keeps img.
void setLabelImage(Label& label, const ImageRL& img);

// Replaces the texture by an opaque one of the colour's r, g, b.
void setLabelColour(Label& label, Color colour);

// Does nothing.
void updateLabel(Label& label);

// The texture with the tint, then the text when there is one.
void drawLabel(const Label& label, Color tint);

// A file dropped with the mouse over the label: the drop is consumed; (true, path) when it is an existing file
// whose extension is one of `extensions` (byte for byte), else (false, "").
DropResult getDroppedFile(const Label& label, const std::vector<std::string>& extensions);

// The extension is exactly ".mkv" or ".mp4".
bool isVideoFile(const std::string& path);

// ---------------------------------------------------------------------------------------------------------------
// Icon: one raygui icon that reports clicks (plain record).

struct Icon {
  int64_t icon_id = 0;
  int64_t x = 0, y = 0;
  int64_t width = 0, height = 0;  // 16 x pixel_size
  int64_t pixel_size = 0;
  Color base_colour{};
  Color colour{};  // the colour drawn
};

// An icon at a position with its colour.
Icon initIcon(int64_t icon_id, PointI64 position, int64_t pixel_size, Color colour);

// colour = lightenColour(base_colour, 30) while the mouse is over the icon, else base_colour.
void updateIcon(Icon& icon);

// GuiDrawIcon at the icon's position, size and colour.
void drawIcon(const Icon& icon);

// The left button went down in this frame with the mouse over the icon.
bool isIconClicked(const Icon& icon);
