// rl: CPU images: decoding (stb_image), format conversion, rectangles, and writing files (stb_image_write).
#include "platform/rl/rl_internal.h"

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include <algorithm>
#include <cstdlib>

using namespace rl_internal;

// ---- Images ----

Image LoadImage(const char *fileName) {
    // Every failure path returns this all-zero image (null data, zero size), so callers can test
    // data or use validImage to tell a failed load apart.
    Image image{nullptr, 0, 0, 0, 0};
    if (fileName == nullptr) return image;
    int w = 0, h = 0, channels = 0;
    // Asking for 0 channels keeps the file's own channel count, from 1 to 4, and that count then
    // picks the pixel format.
    unsigned char *pixels = stbi_load(fileName, &w, &h, &channels, 0);
    if (pixels == nullptr) {
        TraceLog(LOG_WARNING, "IMAGE: [%s] Failed to load data (%s)", fileName, stbi_failure_reason());
        return image;
    }
    // Indexed by the channel count that stb_image reports; index 0 goes unused because a
    // successful load gives 1 to 4 channels. For example, a PNG with alpha reports 4 and gets
    // R8G8B8A8.
    static const int formats[5] = {0, PIXELFORMAT_UNCOMPRESSED_GRAYSCALE, PIXELFORMAT_UNCOMPRESSED_GRAY_ALPHA,
                                   PIXELFORMAT_UNCOMPRESSED_R8G8B8, PIXELFORMAT_UNCOMPRESSED_R8G8B8A8};
    // Rows are packed with no padding, so a 640x480 RGB file needs 640*480*3 = 921600 bytes.
    size_t bytes = static_cast<size_t>(w) * h * channels;
    // The pixels are copied into std::malloc memory so that UnloadImage's std::free matches it,
    // while the decoder's own buffer goes back through stbi_image_free.
    image.data = std::malloc(bytes);
    if (image.data == nullptr) {
        stbi_image_free(pixels);
        // Running out of memory throws rather than returning an empty image, so a caller never
        // receives a half-built Image.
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

// Frees only the pixel memory. The caller's copy of the Image still holds the freed pointer, so it
// must not be drawn from or unloaded again.
void UnloadImage(Image image) { std::free(image.data); }

// Each pixel is filled by copying the Color's 4 bytes, so the byte order follows the Color's field
// order, r, g, b, a.
Image GenImageColor(int width, int height, Color color) {
    Image image{nullptr, 0, 0, 0, 0};
    // Non-positive sizes return the empty image instead of making a zero-byte allocation.
    if (width <= 0 || height <= 0) return image;
    size_t count = static_cast<size_t>(width) * height;
    auto *data = static_cast<uint8_t *>(allocPixels(count * 4));
    for (size_t i = 0; i < count; i++) std::memcpy(data + i * 4, &color, 4);
    image = {data, width, height, 1, PIXELFORMAT_UNCOMPRESSED_R8G8B8A8};
    return image;
}

Image ImageCopy(Image image) {
    Image copy{nullptr, 0, 0, 0, 0};
    if (!validImage(image)) return copy;
    // The byte count comes from the format, so a 2x2 GRAY_ALPHA image copies 8 bytes. Width,
    // height, mipmaps and format are carried over by the struct copy.
    size_t bytes = static_cast<size_t>(GetPixelDataSize(image.width, image.height, image.format));
    copy = image;
    copy.data = allocPixels(bytes);
    std::memcpy(copy.data, image.data, bytes);
    return copy;
}

// Converts in place by passing each pixel through RGBA: toRgba and then fromRgba. Converting to
// grayscale therefore uses greyOf and drops alpha, while grayscale to RGB repeats the grey value
// in r, g and b.
void ImageFormat(Image *image, int newFormat) {
    if (image == nullptr || !validImage(*image) || image->format == newFormat) return;
    // bytesPerPixel gives 0 for formats this layer cannot convert, and in that case the image is
    // left untouched.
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
    for (size_t i = 0; i < count; i++) {
        toRgba(in + i * from, image->format, px);
        fromRgba(px, newFormat, out + i * to);
    }
    // The old buffer is freed only after the new one is fully written. Mipmaps are reset to 1
    // because the new buffer holds only the base level.
    std::free(image->data);
    image->data = out;
    image->format = newFormat;
    image->mipmaps = 1;
}

// Writes the colour, converted to the image's format and not blended, into the rectangle clipped
// to the image. Example: posX = -3 and width = 10 on a 5-wide image gives x0 = 0 and x1 = min(7,
// 5) = 5.
void ImageDrawRectangle(Image *dst, int posX, int posY, int width, int height, Color color) {
    if (dst == nullptr || !validImage(*dst) || width <= 0 || height <= 0) return;
    int bpp = bytesPerPixel(dst->format);
    uint8_t rgba[4] = {color.r, color.g, color.b, color.a};
    uint8_t px[4];
    fromRgba(rgba, dst->format, px);
    int x0 = std::max(posX, 0);
    int y0 = std::max(posY, 0);
    // The sum is done in long long so that posX + width cannot overflow int before it is clipped.
    int x1 = static_cast<int>(std::min<long long>(static_cast<long long>(posX) + width, dst->width));
    int y1 = static_cast<int>(std::min<long long>(static_cast<long long>(posY) + height, dst->height));
    auto *data = static_cast<uint8_t *>(dst->data);
    for (int y = y0; y < y1; y++) {
        uint8_t *row = data + (static_cast<size_t>(y) * dst->width) * bpp;
        for (int x = x0; x < x1; x++) std::memcpy(row + static_cast<size_t>(x) * bpp, px, bpp);
    }
}

// The casts truncate toward zero, so a rec.x of 1.9 starts drawing at column 1.
void ImageDrawRectangleRec(Image *dst, Rectangle rec, Color color) {
    ImageDrawRectangle(dst, static_cast<int>(rec.x), static_cast<int>(rec.y), static_cast<int>(rec.width),
                       static_cast<int>(rec.height), color);
}

// Draws four bands, each thick pixels wide: full-width top and bottom bands, and left and right
// sides between them that are shortened by 2*thick so the corners are not drawn twice. Example: a
// 10x10 rec with thick 2 gives sides 6 pixels tall starting at y+2.
void ImageDrawRectangleLines(Image *dst, Rectangle rec, int thick, Color color) {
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

// Chooses the encoder by the name's extension, ignoring case; any other extension, or none, writes
// PNG. The channel count is the format's bytes per pixel, so the pixels are passed exactly as
// stored.
bool ExportImage(Image image, const char *fileName) {
    if (!validImage(image) || fileName == nullptr) return false;
    int channels = bytesPerPixel(image.format);
    std::string name = fileName;
    auto ends_with = [&](const char *ext) {
        size_t n = std::strlen(ext);
        return name.size() >= n && SDL_strcasecmp(name.c_str() + name.size() - n, ext) == 0;
    };
    int ok = 0;
    if (ends_with(".bmp")) {
        ok = stbi_write_bmp(fileName, image.width, image.height, channels, image.data);
    } else if (ends_with(".tga")) {
        ok = stbi_write_tga(fileName, image.width, image.height, channels, image.data);
    } else if (ends_with(".jpg") || ends_with(".jpeg")) {
        // 90 is the JPEG quality on stb's scale of 1 to 100.
        ok = stbi_write_jpg(fileName, image.width, image.height, channels, image.data, 90);
    } else {
        // The last argument is the row stride in bytes, which equals width*channels because rows
        // are packed.
        ok = stbi_write_png(fileName, image.width, image.height, channels, image.data, image.width * channels);
    }
    if (ok == 0) TraceLog(LOG_WARNING, "FILEIO: [%s] Failed to export image", fileName);
    return ok != 0;
}

// Gives 0 for non-positive sizes; for example, a 4x3 RGBA image is 4*3*4 = 48 bytes.
int GetPixelDataSize(int width, int height, int format) {
    if (width <= 0 || height <= 0) return 0;
    return width * height * bytesPerPixel(format);
}

Image LoadImageFromScreen() {
    Image image{nullptr, 0, 0, 0, 0};
    // Rasterises any recorded calls not yet drawn, so the copy matches everything drawn so far
    // this frame.
    flushDrawing();
    if (platform.frame.empty()) return image;
    size_t bytes = platform.frame.size() * 4;
    auto *data = static_cast<uint8_t *>(allocPixels(bytes));
    // The frame stores b, g, r, a per pixel, and swapping the first and third bytes gives the r,
    // g, b, a order the image needs.
    swapRedBlue(reinterpret_cast<const uint8_t *>(platform.frame.data()), data, platform.frame.size());
    // Every alpha is set to 255 so the capture is opaque, whatever alpha bytes the frame held.
    for (size_t i = 3; i < bytes; i += 4) data[i] = 255;
    image = {data, platform.screen_w, platform.screen_h, 1, PIXELFORMAT_UNCOMPRESSED_R8G8B8A8};
    return image;
}

// If the capture is empty, ExportImage returns false without writing anything, and UnloadImage
// frees a null pointer, which std::free allows.
void TakeScreenshot(const char *fileName) {
    Image image = LoadImageFromScreen();
    ExportImage(image, fileName);
    UnloadImage(image);
}

