/*
 * Wraps raylib for the widget code: it owns textures, images and fonts, builds and converts packed
 * pixel buffers, and provides hit tests, an event ring buffer and the Label and Icon widgets.
 * Images made here are heap buffers whose ImageRL flags say how they are freed: std::free,
 * UnloadImage, or not at all when borrowed. They usually reach the screen through textureFromImage
 * or UpdateTextureRec. TextureRL, OwnedImage and ImageRL are move-only, and each move empties its
 * source so that only one owner releases a resource. Widgets are driven per frame: update
 * functions read the mouse and draw functions issue raylib draw calls.
 */
#include "gui/utils_raylib.h"

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/numeric.h"
#include "platform/print.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr const char* MODULE = "utils_raylib";

// Bytes per pixel of the two formats the toolkit writes; 0 for any other.
int64_t bytesPerPixel(int format) {
  // Only the two packed byte formats are known; callers treat the 0 result as "unsupported" and
  // return early.
  if (format == FORMAT_RGB) return 3;
  if (format == FORMAT_RGBA) return 4;
  return 0;
}

// Heap buffer of n bytes; raises resource_exhausted when it cannot be had.
uint8_t* allocatePixels(int64_t n) {
  // At least one byte is requested, so a zero-area or unknown-format image still gets a non-null
  // pointer and stays distinct from the empty image, whose data is null.
  void* p = std::malloc(static_cast<size_t>(std::max<int64_t>(n, 1)));
  if (p == nullptr) raiseError(ErrorKind::resource_exhausted, "out of memory for a pixel buffer");
  return static_cast<uint8_t*>(p);
}

// Negative sizes are clamped to 0 before the byte count is formed, so the result is at worst a
// 1-byte buffer with width or height 0. The buffer is marked heap_allocated, so its owner frees it
// with std::free.
ImageRL heapImage(int64_t height, int64_t width, int format) {
  ImageRL result;
  int64_t h = std::max<int64_t>(height, 0);
  int64_t w = std::max<int64_t>(width, 0);
  result.image.data = allocatePixels(h * w * bytesPerPixel(format));
  result.image.width = static_cast<int>(w);
  result.image.height = static_cast<int>(h);
  result.image.mipmaps = 1;
  result.image.format = format;
  result.heap_allocated = true;
  return result;
}

// data must hold pixel_count * channels bytes, and channels must be 3 or 4 because only the first
// channels bytes of rgba are copied.
void fillPixels(uint8_t* data, int64_t pixel_count, int64_t channels, Color colour) {
  const uint8_t rgba[4] = {colour.r, colour.g, colour.b, colour.a};
  if (pixel_count <= 0) return;
  // Fill the first pixel, then double the filled span.
  std::memcpy(data, rgba, static_cast<size_t>(channels));
  int64_t filled = channels;
  const int64_t total = pixel_count * channels;
  // Each pass copies the already-filled prefix onto the space right after it, so source and
  // destination never overlap. For 4 RGB pixels (total 12), filled goes 3 → 6 → 12 in two copies
  // instead of four.
  while (filled < total) {
    // The final pass is cut short at the end of the buffer; when total is not a power-of-two
    // multiple of channels, the last copy is partial but still a whole number of pixels.
    int64_t n = std::min(filled, total - filled);
    std::memcpy(data + filled, data, static_cast<size_t>(n));
    filled += n;
  }
}

// Paints the rectangle [x0, x1) x [y0, y1), clipped to the image, into packed pixels.
void paintRect(uint8_t* data, int64_t iw, int64_t ih, int64_t channels, int64_t x0, int64_t y0, int64_t x1,
               int64_t y1, Color colour) {
  // Clipping happens in pixel coordinates before any address is formed. For a 100-wide image with
  // x0 = -5 and x1 = 20, columns 0 to 19 are painted.
  x0 = std::max<int64_t>(x0, 0);
  y0 = std::max<int64_t>(y0, 0);
  x1 = std::min(x1, iw);
  y1 = std::min(y1, ih);
  // An empty or fully clipped rectangle writes nothing, which also covers x1 <= x0 as given by the
  // caller.
  if (x0 >= x1 || y0 >= y1) return;
  const uint8_t rgba[4] = {colour.r, colour.g, colour.b, colour.a};
  for (int64_t row = y0; row < y1; ++row) {
    uint8_t* p = data + (row * iw + x0) * channels;
    for (int64_t col = x0; col < x1; ++col, p += channels) std::memcpy(p, rgba, static_cast<size_t>(channels));
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------

void initGuiModule() { SetTraceLogLevel(5); }

// Each channel is clamped to 0..255 after the add, so a negative n darkens without wrapping. For
// example, 250 + 30 gives 255 and 10 − 30 gives 0. Alpha is forced to 255.
Color lightenColour(Color c, int64_t n) {
  auto up = [n](uint8_t v) -> uint8_t {
    int64_t s = static_cast<int64_t>(v) + n;
    return s < 256 ? static_cast<uint8_t>(std::max<int64_t>(s, 0)) : 255;
  };
  return Color{up(c.r), up(c.g), up(c.b), 255};
}

PointI64 mousePixel() {
  Vector2 m = GetMousePosition();
  // Truncation toward zero means a position of -0.5 maps to pixel 0, the same as 0.5.
  return PointI64{truncToInt(m.x), truncToInt(m.y)};
}

bool isMouseOver(int64_t x, int64_t y, int64_t w, int64_t h) {
  PointI64 m = mousePixel();
  // Both edges are inclusive, so a rectangle of width w covers w + 1 columns of mouse positions.
  // Adjacent widgets that share an edge both report hover on it.
  return x <= m.x && m.x <= x + w && y <= m.y && m.y <= y + h;
}

bool isClicked(int64_t x, int64_t y, int64_t w, int64_t h) {
  // IsMouseButtonPressed(0) is true only in the frame the left button goes down, so holding the
  // button does not repeat the click.
  return IsMouseButtonPressed(0) && isMouseOver(x, y, w, h);
}

bool isPressedOutside(int64_t x, int64_t y, int64_t w, int64_t h) {
  return IsMouseButtonPressed(0) && !isMouseOver(x, y, w, h);
}

// Capacity is always a power of two (4, 8, 16, …). This lets index wrap-around use & mask instead
// of a modulo, and mask is -1 only before the first push.
void pushEvent(EventQueue& q, uint8_t code) {
  if (!q.storage) {
    q.storage = std::make_unique<uint8_t[]>(4);
    q.head = q.tail = q.count = 0;
    q.mask = 3;
  } else if (q.count == q.mask + 1) {
    // Full: double the room, oldest code first.
    int64_t capacity = q.mask + 1;
    auto bigger = std::make_unique<uint8_t[]>(static_cast<size_t>(capacity * 2));
    // The full ring is unrolled in age order into the new buffer. For capacity 4, head 2 and count
    // 4, cells 2, 3, 0, 1 become 0..3, head becomes 0, tail 4 and mask 7.
    for (int64_t i = 0; i < q.count; ++i) bigger[i] = q.storage[(q.head + i) & q.mask];
    q.storage = std::move(bigger);
    q.head = 0;
    q.tail = q.count;
    q.mask = capacity * 2 - 1;
  }
  // tail always points at a free cell here because the queue was grown above whenever count
  // reached capacity.
  q.storage[q.tail] = code;
  q.tail = (q.tail + 1) & q.mask;
  ++q.count;
}

bool popEvent(EventQueue& q, uint8_t& code) {
  if (q.count == 0) return false;
  code = q.storage[q.head];
  // The cell is zeroed after it is read, so a consumed slot never holds a stale code.
  q.storage[q.head] = 0;
  q.head = (q.head + 1) & q.mask;
  --q.count;
  return true;
}

// storage is checked instead of mask, because mask is -1 before the first push and mask + 1 would
// also give 0.
int64_t eventQueueCapacity(const EventQueue& q) { return q.storage ? q.mask + 1 : 0; }

// ---------------------------------------------------------------------------------------------------------------
// Owners

namespace {
void unloadTextureIfLive(Texture2D& t) {
  // The GPU texture is freed only while the window is ready. Otherwise the handle is just
  // forgotten. Either way the slot is reset to id 0, so a second call does nothing.
  if (t.id != 0 && IsWindowReady()) UnloadTexture(t);
  t = Texture2D{};
}
void unloadImageIfSet(Image& i) {
  if (i.data != nullptr) UnloadImage(i);
  i = Image{};
}
// There are three ownership cases: borrowed pixels are never freed, heap_allocated ones go back to
// std::free, and any other non-null data is treated as raylib's and passed to UnloadImage.
// Clearing the flags afterwards makes a repeated call harmless.
void freeImageRL(ImageRL& img) {
  if (!img.borrowed) {
    if (img.heap_allocated) {
      std::free(img.image.data);
    } else if (img.image.data != nullptr) {
      UnloadImage(img.image);
    }
  }
  img.image = Image{};
  img.heap_allocated = false;
  img.borrowed = false;
}
}  // namespace

// The source is emptied to id 0, so its destructor skips the unload and the texture is released
// exactly once.
TextureRL::TextureRL(TextureRL&& other) noexcept : texture(other.texture) { other.texture = Texture2D{}; }
TextureRL& TextureRL::operator=(TextureRL&& other) noexcept {
  // The self-move guard matters because the old texture is unloaded before the new one is taken.
  // Without it, a self-move would unload the texture it then keeps.
  if (this != &other) {
    unloadTextureIfLive(texture);
    texture = other.texture;
    other.texture = Texture2D{};
  }
  return *this;
}
// The raw texture becomes owned here; the previous one is released first, the same rule
// setLabelColour and showImageIn rely on when they assign.
TextureRL& TextureRL::operator=(Texture2D t) {
  unloadTextureIfLive(texture);
  texture = t;
  return *this;
}
TextureRL::~TextureRL() { unloadTextureIfLive(texture); }

OwnedImage::OwnedImage(OwnedImage&& other) noexcept : image(other.image) { other.image = Image{}; }
OwnedImage& OwnedImage::operator=(OwnedImage&& other) noexcept {
  if (this != &other) {
    unloadImageIfSet(image);
    image = other.image;
    other.image = Image{};
  }
  return *this;
}
OwnedImage& OwnedImage::operator=(Image i) {
  unloadImageIfSet(image);
  image = i;
  return *this;
}
OwnedImage::~OwnedImage() { unloadImageIfSet(image); }

// Both flags move with the pixels. Otherwise the destination would free the buffer through the
// wrong routine, or free a borrowed one.
ImageRL::ImageRL(ImageRL&& other) noexcept
    : image(other.image), heap_allocated(other.heap_allocated), borrowed(other.borrowed) {
  other.image = Image{};
  other.heap_allocated = false;
  other.borrowed = false;
}
ImageRL& ImageRL::operator=(ImageRL&& other) noexcept {
  if (this != &other) {
    // The current buffer is released by its own flags before the incoming image and flags are
    // taken.
    freeImageRL(*this);
    image = other.image;
    heap_allocated = other.heap_allocated;
    borrowed = other.borrowed;
    other.image = Image{};
    other.heap_allocated = false;
    other.borrowed = false;
  }
  return *this;
}
ImageRL::~ImageRL() { freeImageRL(*this); }

FontRL::~FontRL() {
  bool closed = !IsWindowReady();
  printLine("Trying to destroy but window closed: ", closed ? "true" : "false",
            " i own memory: ", own ? "true" : "false", " my id is: ", font.texture.id);
  // Only fonts loaded by newFontRL for kind 1 have own set; other FontRL objects never unload,
  // whatever their texture id.
  if (own && font.texture.id != 0 && !closed) UnloadFont(font);
}

// ---------------------------------------------------------------------------------------------------------------
// Images and textures

ImageRL loadImageFile(const std::string& path) {
  ImageRL result;
  // When the file is missing, the result stays the empty image, with null data and both flags
  // false, so destroying it frees nothing.
  if (fileExists(path)) {
    // Because heap_allocated stays false, a loaded image is later released with UnloadImage, not
    // std::free.
    result.image = LoadImage(path.c_str());
  } else {
    printLine("[WARNING]: Failed to load fileName as ", path, " doesnot exits!", lookedIn(path));
  }
  return result;
}

ImageRL newImageBufferRGB(int64_t height, int64_t width, int64_t C, int64_t mipmaps) {
  checkAssertion(C == 3, MODULE, 27, 14, "C == 3",
                 "expected channels 3 , if override, update result.format field as well.");
  checkAssertion(mipmaps == 1, MODULE, 28, 14, "mipmaps == 1", "Donot mess with it for now");
  return heapImage(height, width, FORMAT_RGB);
}

ImageRL newImageBufferRGBA(int64_t height, int64_t width, int64_t C, int64_t mipmaps) {
  checkAssertion(C == 4, MODULE, 42, 14, "C == 4",
                 "expected channels 3 + 1 alpha channel , if override, update result.format field as well.");
  checkAssertion(mipmaps == 1, MODULE, 43, 14, "mipmaps == 1", "Donot mess with it for now");
  return heapImage(height, width, FORMAT_RGBA);
}

ImageRL newSolidImage(int64_t height, int64_t width, int64_t channels, Color colour) {
  if (channels != 3 && channels != 4) return ImageRL{};
  ImageRL img = channels == 3 ? newImageBufferRGB(height, width, 3, 1) : newImageBufferRGBA(height, width, 4, 1);
  // The pixel count comes from the stored width and height, which heapImage already clamped to be
  // non-negative, so a negative size fills nothing.
  fillPixels(static_cast<uint8_t*>(img.image.data), int64_t{img.image.width} * img.image.height, channels, colour);
  return img;
}

Texture2D textureFromImage(const Image& image) {
  if (image.data == nullptr || image.width <= 0 || image.height <= 0) return Texture2D{};
  return LoadTextureFromImage(image);
}

Texture2D newSolidTexture(int64_t width, int64_t height, Color colour) {
  if (width <= 0 || height <= 0) return Texture2D{};
  // The temporary RGBA image lives only until the return; its pixels are uploaded first, and the
  // caller owns the texture returned.
  ImageRL img = newSolidImage(height, width, 4, colour);
  return textureFromImage(img.image);
}

void fillTexture(const Texture2D& texture, Color colour) {
  int64_t channels = bytesPerPixel(texture.format);
  if (channels == 0) {
    printLine("[WARNING]: texture format: ", texture.format, " is not supported for now.");
    return;
  }
  if (texture.id == 0 || texture.width <= 0 || texture.height <= 0) return;
  // The CPU image is built in the texture's own format (3 or 4 bytes per pixel), so
  // UpdateTextureRec gets a buffer laid out exactly as the texture expects.
  ImageRL img = newSolidImage(texture.height, texture.width, channels, colour);
  UpdateTextureRec(texture, Rectangle{0, 0, static_cast<float>(texture.width), static_cast<float>(texture.height)},
                   img.image.data);
}

void updateTextureRect(const Texture2D& texture, int64_t x, int64_t y, int64_t w, int64_t h, const uint8_t* pixels) {
  int64_t bpp = bytesPerPixel(texture.format);
  if (texture.id == 0 || bpp == 0 || pixels == nullptr || w <= 0 || h <= 0) return;
  // Clip to the texture; a rectangle partly outside writes only its inside part.
  int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
  int64_t x1 = std::min<int64_t>(x + w, texture.width), y1 = std::min<int64_t>(y + h, texture.height);
  if (x0 >= x1 || y0 >= y1) return;
  Rectangle rec{static_cast<float>(x0), static_cast<float>(y0), static_cast<float>(x1 - x0),
                static_cast<float>(y1 - y0)};
  // When clipping changed nothing, the caller's buffer is uploaded directly with no copy.
  if (x0 == x && y0 == y && x1 == x + w && y1 == y + h) {
    UpdateTextureRec(texture, rec, pixels);
    return;
  }
  int64_t cw = x1 - x0, ch = y1 - y0;
  std::vector<uint8_t> part(static_cast<size_t>(cw * ch * bpp));
  for (int64_t r = 0; r < ch; ++r) {
    // For a clipped rectangle, the source row stride stays the full w while only cw bytes-worth of
    // pixels are taken. For x = -10, w = 30 on a 20-wide texture, each row starts 10 pixels in and
    // copies 20 pixels.
    const uint8_t* src = pixels + ((y0 - y + r) * w + (x0 - x)) * bpp;
    std::memcpy(part.data() + r * cw * bpp, src, static_cast<size_t>(cw * bpp));
  }
  UpdateTextureRec(texture, rec, part.data());
}

ImageRL toRGBA(const ImageRL& img) {
  int format = img.image.format;
  checkAssertion(format == FORMAT_RGB || format == FORMAT_RGBA, MODULE, 59, 14,
                 "img.image.format == 4 or img.image.format == 7");
  ImageRL out = newImageBufferRGBA(img.image.height, img.image.width, 4, 1);
  int64_t n = int64_t{img.image.width} * img.image.height;
  const uint8_t* src = static_cast<const uint8_t*>(img.image.data);
  uint8_t* dst = static_cast<uint8_t*>(out.image.data);
  if (format == FORMAT_RGBA) {
    // RGBA input is copied as one block of n * 4 bytes; the n > 0 check avoids passing a possibly
    // null source when the image is empty.
    if (n > 0) std::memcpy(dst, src, static_cast<size_t>(n * 4));
  } else {
    for (int64_t i = 0; i < n; ++i) {
      dst[i * 4 + 0] = src[i * 3 + 0];
      dst[i * 4 + 1] = src[i * 3 + 1];
      dst[i * 4 + 2] = src[i * 3 + 2];
      // RGB pixels gain full opacity, so an RGB image converted here draws opaque.
      dst[i * 4 + 3] = 255;
    }
  }
  return out;
}

ImageRL toRGB(const ImageRL& img) {
  ImageRL out = newImageBufferRGB(img.image.height, img.image.width, 3, 1);
  int64_t n = int64_t{img.image.width} * img.image.height;
  const uint8_t* src = static_cast<const uint8_t*>(img.image.data);
  uint8_t* dst = static_cast<uint8_t*>(out.image.data);
  // Unlike toRGBA, this function does not assert. An unknown format or null pixels instead gives a
  // black buffer of the same size and a warning.
  if (img.image.format == FORMAT_RGB && src != nullptr) {
    if (n > 0) std::memcpy(dst, src, static_cast<size_t>(n * 3));
  } else if (img.image.format == FORMAT_RGBA && src != nullptr) {
    for (int64_t i = 0; i < n; ++i) {
      dst[i * 3 + 0] = src[i * 4 + 0];
      dst[i * 3 + 1] = src[i * 4 + 1];
      dst[i * 3 + 2] = src[i * 4 + 2];
    }
  } else {
    printLine("[WARNING]: Could  not convert RGBA to RGB.");
    if (n > 0) std::memset(dst, 0, static_cast<size_t>(n * 3));
  }
  return out;
}

ImageRL resizeNearest(const uint8_t* src, int64_t H, int64_t W, int64_t C, SizeI64 target) {
  checkAssertion(C == 3 || C == 4, MODULE, 251, 14, "inpC == 3 or inpC == 4");
  int64_t w = std::max<int64_t>(target.w, 0), h = std::max<int64_t>(target.h, 0);
  ImageRL out = C == 3 ? newImageBufferRGB(h, w, 3, 1) : newImageBufferRGBA(h, w, 4, 1);
  // For an empty target or source, the allocated output is returned with its pixels left unset.
  if (w == 0 || h == 0 || H <= 0 || W <= 0 || src == nullptr) return out;
  uint8_t* dst = static_cast<uint8_t*>(out.image.data);
  // ry and rx are source pixels per target pixel, and each target pixel takes the source pixel at
  // floor(ratio * index). For H = 4 and h = 8, ry is 0.5, so target row 5 reads source row 2.
  const double ry = static_cast<double>(H) / static_cast<double>(h);
  const double rx = static_cast<double>(W) / static_cast<double>(w);
  std::vector<int64_t> sx(static_cast<size_t>(w));
  for (int64_t x = 0; x < w; ++x) {
    // Column sources are computed once and reused for every row. The clamp to W − 1 keeps floating
    // rounding from indexing past the last column.
    sx[x] = std::min(static_cast<int64_t>(std::floor(rx * static_cast<double>(x))), W - 1);
  }
  for (int64_t y = 0; y < h; ++y) {
    int64_t sy = std::min(static_cast<int64_t>(std::floor(ry * static_cast<double>(y))), H - 1);
    const uint8_t* srow = src + sy * W * C;
    uint8_t* drow = dst + y * w * C;
    for (int64_t x = 0; x < w; ++x) std::memcpy(drow + x * C, srow + sx[x] * C, static_cast<size_t>(C));
  }
  return out;
}

ImageRL resizeImageRL(const ImageRL& img, SizeI64 target, int64_t channels) {
  // The channel count comes from the caller, not the image format, so it must match how the pixels
  // are actually packed.
  return resizeNearest(static_cast<const uint8_t*>(img.image.data), img.image.height, img.image.width, channels,
                       target);
}

ImageRL wrapRGBPixels(uint8_t* pixels, int64_t height, int64_t width) {
  ImageRL result;
  result.image.data = pixels;
  result.image.width = static_cast<int>(width);
  result.image.height = static_cast<int>(height);
  result.image.mipmaps = 1;
  result.image.format = FORMAT_RGB;
  // borrowed makes freeImageRL leave the buffer alone; the caller still owns it.
  result.borrowed = true;
  return result;
}

std::shared_ptr<FontRL> newFontRL(int64_t kind, int64_t size) {
  Font loaded{};
  if (kind == 1) {
    loaded = LoadFontEx(FONT_PATH, static_cast<int>(size), nullptr, 0);
    // A texture id of 0 is taken as a failed load. The error says whether the file is missing or
    // present but unusable.
    if (loaded.texture.id == 0) {
      const std::string file = std::string("font file ") + FONT_PATH;
      const std::string fix = " (scripts/install-deps.sh installs it)";
      if (!fileExists(FONT_PATH)) raiseError(ErrorKind::io_error, file + " not found" + lookedIn(FONT_PATH) + fix);
      raiseError(ErrorKind::io_error, file + " cannot be used: " + rlFontError() + fix);
    }
  }
  auto font = std::make_shared<FontRL>();
  font->font_size = size;
  // For any kind other than 1, the font stays default-initialised with own false, so it is never
  // unloaded here.
  if (kind == 1) {
    font->font = loaded;
    font->own = true;
  }
  return font;
}

void assignFontRL(std::shared_ptr<FontRL>& slot, std::shared_ptr<FontRL> font) {
  // Resetting first lets the old reference drop, and possibly run the FontRL destructor, before
  // the new font is stored.
  slot.reset();
  slot = std::move(font);
}

void releaseFontRL(std::shared_ptr<FontRL>& slot) { slot.reset(); }

void drawImageRectLines(ImageRL& image, int64_t x, int64_t y, int64_t w, int64_t h, int64_t thickness,
                        Color colour) {
  int64_t channels = bytesPerPixel(image.image.format);
  if (image.image.data == nullptr || channels == 0) return;
  uint8_t* data = static_cast<uint8_t*>(image.image.data);
  int64_t iw = image.image.width, ih = image.image.height;
  int64_t t = thickness;
  // Four bands as ImageDrawRectangleLines draws them: top, bottom, then left and right between them.
  paintRect(data, iw, ih, channels, x, y, x + w, y + t, colour);
  // With x = 0, y = 0, w = 10, h = 6, t = 2, the bands are rows 0–1 and 4–5 across all columns,
  // then columns 0–1 and 8–9 over rows 2–3, so the corners are painted once. paintRect clips each
  // band on its own.
  paintRect(data, iw, ih, channels, x, y + h - t, x + w, y + h, colour);
  paintRect(data, iw, ih, channels, x, y + t, x + t, y + h - t, colour);
  paintRect(data, iw, ih, channels, x + w - t, y + t, x + w, y + h - t, colour);
}

void drawText(const FontRL& font, const std::string& text, PointI64 position, int64_t spacing, Color colour) {
  DrawTextEx(font.font, text.c_str(), Vector2{static_cast<float>(position.x), static_cast<float>(position.y)},
             static_cast<float>(font.font_size), static_cast<float>(spacing), colour);
}

void drawTextureWithText(const FontRL& font, const std::string& text, PointI64 position, PointI64 offset,
                         int64_t spacing, Color colour, const Texture2D& texture) {
  DrawTexture(texture, static_cast<int>(position.x), static_cast<int>(position.y), WHITE);
  drawText(font, text, PointI64{position.x + offset.x, position.y + offset.y}, spacing, colour);
}

SizeI64 measureText(const FontRL& font, const std::string& text, int64_t spacing) {
  Vector2 m = MeasureTextEx(font.font, text.c_str(), static_cast<float>(font.font_size), static_cast<float>(spacing));
  // Both components are truncated, so a width of 41.9 reports 41. Layout built on this can be a
  // pixel short of the drawn text.
  return SizeI64{truncToInt(m.x), truncToInt(m.y)};
}

std::string firstDroppedPath() {
  if (!IsFileDropped()) return "";
  int count = 0;
  char** paths = GetDroppedFiles(&count);
  // Only the first path is returned; raylib's drop list is left pending for the caller to clear.
  if (paths == nullptr || count <= 0 || paths[0] == nullptr) return "";
  return std::string(paths[0]);
}

std::string fileExtension(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  size_t name = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = path.rfind('.');
  // A dot before the last separator belongs to a directory name. For example, "dir.v/file" has no
  // extension, while "a.tar.gz" gives ".gz".
  if (dot == std::string::npos || dot < name) return "";
  return path.substr(dot);
}

// ---------------------------------------------------------------------------------------------------------------
// Label

Label initLabel(SizeI64 size, PointI64 position, const std::string& text, int64_t font_kind, Color text_colour,
                int64_t font_size, Color bg_colour) {
  Label label;
  label.x = position.x;
  label.y = position.y;
  label.text_x = position.x;
  label.text_y = position.y;
  label.bg_colour = bg_colour;
  label.text_colour = text_colour;
  label.font_size = font_size;
  label.spacing = 0;
  label.font = newFontRL(font_kind, font_size);
  // The 2-pixel inset moves the text in from the corner and is added to the measured size, so a
  // text 40 wide needs a label at least 42 wide.
  int64_t inset = 0;
  if (!text.empty()) {
    label.text = text;
    inset = 2;
    label.text_x = position.x + 2;
    label.text_y = position.y + 2;
  }
  // An empty text is still measured, so the label is sized from size alone unless the font reports
  // a non-zero height for "".
  SizeI64 t = measureText(*label.font, label.text, label.spacing);
  label.height = std::max(size.h, t.h + inset);
  label.width = std::max(size.w, t.w + inset);
  setLabelColour(label, bg_colour);
  return label;
}

void setLabelColour(Label& label, Color c) {
  // A 3-channel image drops the colour's alpha, so the texture is opaque. Assigning to
  // label.texture releases the previous texture.
  ImageRL img = newSolidImage(label.height, label.width, 3, c);
  label.texture = textureFromImage(img.image);
}

namespace {
// Shows an image in a texture slot: pixels written into the texture in place when it already has the image's size
// and format (a video frame each frame), else a new texture.
void showImageIn(TextureRL& slot, const Image& image) {
  const Texture2D& t = slot.texture;
  // In-place update needs the same size and format; otherwise a new texture is created and the old
  // one is released by the TextureRL assignment.
  if (t.id != 0 && image.data != nullptr && t.width == image.width && t.height == image.height &&
      t.format == image.format) {
    UpdateTextureRec(t, Rectangle{0, 0, static_cast<float>(t.width), static_cast<float>(t.height)}, image.data);
    return;
  }
  slot = textureFromImage(image);
}
}  // namespace

void setLabelImage(Label& label, const ImageRL& img) {
  // An image already at the label's size is shown as is, in its own format. Only the resize path
  // assumes 3 channels.
  if (img.image.width == label.width && img.image.height == label.height) {
    showImageIn(label.texture, img.image);
    return;
  }
  ImageRL resized = resizeNearest(static_cast<const uint8_t*>(img.image.data), img.image.height, img.image.width, 3,
                                  SizeI64{label.width, label.height});
  showImageIn(label.texture, resized.image);
}

void updateLabel(Label&) {}

void drawLabel(const Label& label, Color tint) {
  DrawTexture(label.texture.texture, static_cast<int>(label.x), static_cast<int>(label.y), tint);
  if (!label.text.empty() && label.font) {
    drawText(*label.font, label.text, PointI64{label.text_x, label.text_y}, label.spacing, label.text_colour);
  }
}

DropResult getDroppedFile(const Label& label, const std::vector<std::string>& extensions) {
  DropResult result;
  // A drop that happens away from the label is left pending, so another widget can still claim it
  // in the same frame.
  if (!IsFileDropped() || !isMouseOver(label.x, label.y, label.width, label.height)) return result;
  std::string path = firstDroppedPath();
  // The drop list is cleared before the checks, so an over-the-label drop with a rejected
  // extension is consumed and lost.
  ClearDroppedFiles();
  if (path.empty() || !fileExists(path)) return result;
  std::string ext = fileExtension(path);
  for (const std::string& e : extensions) {
    // Extensions are compared byte for byte with the dot included, so ".PNG" does not match
    // ".png".
    if (ext == e) {
      result.dropped = true;
      result.path = path;
      return result;
    }
  }
  return result;
}

bool isVideoFile(const std::string& path) {
  std::string ext = fileExtension(path);
  return ext.size() == 4 && (ext == ".mkv" || ext == ".mp4");
}

// ---------------------------------------------------------------------------------------------------------------
// Icon

Icon initIcon(int64_t icon_id, PointI64 position, int64_t pixel_size, Color colour) {
  Icon icon;
  icon.icon_id = icon_id;
  icon.x = position.x;
  icon.y = position.y;
  icon.pixel_size = pixel_size;
  // The icon's hit box is a 16-unit square scaled by pixel_size, for example 32 × 32 at pixel_size
  // 2.
  icon.width = icon.height = 16 * pixel_size;
  icon.base_colour = icon.colour = colour;
  return icon;
}

void updateIcon(Icon& icon) {
  // Colour is recomputed from base_colour every frame, so the lightening never accumulates across
  // frames.
  icon.colour = isMouseOver(icon.x, icon.y, icon.width, icon.height) ? lightenColour(icon.base_colour, 30)
                                                                      : icon.base_colour;
}

void drawIcon(const Icon& icon) {
  GuiDrawIcon(static_cast<int>(icon.icon_id), static_cast<int>(icon.x), static_cast<int>(icon.y),
              static_cast<int>(icon.pixel_size), icon.colour);
}

// Uses the same inclusive bounds as updateIcon, so any pixel that shows the hover colour also
// accepts the click.
bool isIconClicked(const Icon& icon) { return isClicked(icon.x, icon.y, icon.width, icon.height); }
