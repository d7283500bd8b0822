// rl: the CPU rasteriser: pixel formats, blending, shapes, and textures drawn into the frame buffer.
#include "platform/rl/rl_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

using namespace rl_internal;

namespace rl_internal {

// Returns 0 for any format other than the four uncompressed ones. validImage relies on that 0 to
// reject an image, so a new format needs a size here before it can be loaded.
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
    // Each channel is scaled to 0..1, weighted, then scaled back and truncated. For example,
    // r=255, g=b=0 gives 0.299 * 255 = 76.245, stored as 76.
    float grey = (static_cast<float>(r) / 255.0f) * 0.299f + (static_cast<float>(g) / 255.0f) * 0.587f +
                 (static_cast<float>(b) / 255.0f) * 0.114f;
    return static_cast<uint8_t>(grey * 255.0f);
}

namespace {

// RGB to RGBA (alpha 255), four pixels (three words) at a time: the whole video frame goes through it.
void rgbToRgba(const uint8_t *__restrict src, uint8_t *__restrict dst, size_t count) {
    // The word loop runs while at least 12 source bytes (four pixels) remain, and the byte loop
    // finishes the last 0 to 3 pixels. memcpy reads the words without needing them to be aligned.
    const uint8_t *end = src + count * 3;
    for (; end - src >= 12; src += 12, dst += 16) {
        uint32_t a = 0, b = 0, c = 0;
        std::memcpy(&a, src, 4);
        std::memcpy(&b, src + 4, 4);
        std::memcpy(&c, src + 8, 4);
        // The shifts assume the bytes of a copied word are in little-endian order. Word a holds R0
        // G0 B0 R1, so a | 0xFF000000 gives R0 G0 B0 FF. For the second pixel, (a >> 24) brings R1
        // to the low byte, b << 8 adds G1 and B1, and the OR puts FF over the top byte.
        uint32_t px[4] = {a | 0xFF000000u, (a >> 24) | (b << 8) | 0xFF000000u, (b >> 16) | (c << 16) | 0xFF000000u,
                          (c >> 8) | 0xFF000000u};
        std::memcpy(dst, px, 16);
    }
    for (; src < end; src += 3, dst += 4) {
        dst[0] = src[0];
        dst[1] = src[1];
        dst[2] = src[2];
        dst[3] = 255;
    }
}

#if defined(__x86_64__) || defined(__i386__)
// RGB to BGRA four pixels at a time with a byte shuffle; returns how many pixels were done. Each load takes 16 bytes
// of which 12 are used, so it stops while 16 bytes remain inside the row.
__attribute__((target("ssse3"))) size_t rgbToBgraShuffle(const uint8_t *src, uint8_t *dst, size_t count) {
    // Each output byte takes the source byte at that index, so pixel 0 becomes src[2], src[1],
    // src[0] (B, G, R). An index of -128 has its high bit set, which makes the shuffle write 0
    // there; the OR with alpha then turns that byte into 255.
    const __m128i order = _mm_setr_epi8(2, 1, 0, -128, 5, 4, 3, -128, 8, 7, 6, -128, 11, 10, 9, -128);
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    size_t i = 0;
    // The load at src + i*3 reads up to byte i*3 + 15, which stays inside the count*3 source bytes
    // only while i + 6 <= count. For example, with count 8 only i = 0 runs, it returns 4, and the
    // caller's byte loop converts pixels 4 to 7.
    for (; i + 6 <= count; i += 4) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i * 3));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i * 4), _mm_or_si128(_mm_shuffle_epi8(v, order), alpha));
    }
    return i;
}

// RGBA to BGRA (or back) four pixels at a time; returns how many pixels were done.
__attribute__((target("ssse3"))) size_t swapRedBlueShuffle(const uint8_t *src, uint8_t *dst, size_t count) {
    // Bytes 0 and 2 of each four-byte pixel trade places and alpha stays in place, so one pass
    // serves both directions.
    const __m128i order = _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i * 4));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i * 4), _mm_shuffle_epi8(v, order));
    }
    return i;
}

// Whether the alphas of the first pixels (four at a time) are all 255; returns how many pixels were looked at.
__attribute__((target("ssse3"))) size_t opaqueHead(const uint8_t *rgba, size_t count, bool *opaque) {
    // ANDing every word keeps an alpha bit only if it is set in all the pixels read. After masking
    // to the alpha bytes, each 32-bit lane equals 0xFF000000 only if all alphas were 255, and a
    // movemask of 0xFFFF means all four lanes matched. With fewer than four pixels it reads
    // nothing, returns 0 and reports opaque.
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    __m128i all = alpha;
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        all = _mm_and_si128(all, _mm_loadu_si128(reinterpret_cast<const __m128i *>(rgba + i * 4)));
    }
    *opaque = _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(all, alpha), alpha)) == 0xFFFF;
    return i;
}

// The function-local static is initialised once (thread-safely, as C++ requires), so the CPU is
// queried only on the first call.
bool hasShuffle() {
    static const bool has = __builtin_cpu_supports("ssse3") != 0;
    return has;
}
#endif

// RGB to the frame's BGRA (alpha 255): the whole video frame goes through it.
void rgbToBgra(const uint8_t *__restrict src, uint8_t *__restrict dst, size_t count) {
    // i stays 0 when there is no SSSE3, so the scalar loop converts every pixel; otherwise it
    // converts only the pixels the shuffle left over.
    size_t i = 0;
#if defined(__x86_64__) || defined(__i386__)
    if (hasShuffle()) i = rgbToBgraShuffle(src, dst, count);
#endif
    for (; i < count; i++) {
        dst[i * 4] = src[i * 3 + 2];
        dst[i * 4 + 1] = src[i * 3 + 1];
        dst[i * 4 + 2] = src[i * 3];
        dst[i * 4 + 3] = 255;
    }
}

// Every alpha of `count` RGBA pixels is 255 (a row that needs no blending).
bool opaqueRow(const uint8_t *rgba, size_t count) {
    // If the vector head already found a non-opaque pixel, the scalar loop does not run and false
    // is returned.
    size_t i = 0;
    bool opaque = true;
#if defined(__x86_64__) || defined(__i386__)
    if (hasShuffle()) i = opaqueHead(rgba, count, &opaque);
#endif
    for (; i < count && opaque; i++) opaque = rgba[i * 4 + 3] == 255;
    return opaque;
}

}  // namespace

// r is read before dst[0] is written, so the scalar loop also works when src and dst are the same
// buffer.
void swapRedBlue(const uint8_t *src, uint8_t *dst, size_t count) {
    size_t i = 0;
#if defined(__x86_64__) || defined(__i386__)
    if (hasShuffle()) i = swapRedBlueShuffle(src, dst, count);
#endif
    for (; i < count; i++) {
        uint8_t r = src[i * 4];
        dst[i * 4] = src[i * 4 + 2];
        dst[i * 4 + 1] = src[i * 4 + 1];
        dst[i * 4 + 2] = r;
        dst[i * 4 + 3] = src[i * 4 + 3];
    }
}

// `count` pixels in a supported format to RGBA.
void rowToRgba(const uint8_t *src, int format, uint8_t *dst, size_t count) {
    // The default case treats anything that is not grayscale as two bytes per pixel, so callers
    // must pass one of the four supported formats.
    switch (format) {
    case PIXELFORMAT_UNCOMPRESSED_R8G8B8: rgbToRgba(src, dst, count); break;
    case PIXELFORMAT_UNCOMPRESSED_R8G8B8A8: std::memcpy(dst, src, count * 4); break;
    default: {
        int bpp = format == PIXELFORMAT_UNCOMPRESSED_GRAYSCALE ? 1 : 2;
        for (size_t i = 0; i < count; i++, src += bpp, dst += 4) toRgba(src, format, dst);
        break;
    }
    }
}

// An image needs pixel data, a positive size and a format that bytesPerPixel knows.
bool validImage(const Image &image) {
    return image.data != nullptr && image.width > 0 && image.height > 0 && bytesPerPixel(image.format) > 0;
}

// Asking for at least one byte avoids a null return from malloc(0), so a null pointer can only
// mean the allocation failed, which is reported as std::bad_alloc.
void *allocPixels(size_t bytes) {
    void *data = std::malloc(bytes == 0 ? 1 : bytes);
    if (data == nullptr) throw std::bad_alloc();
    return data;
}

// Pending commands are rasterised into the old frame first. frame_current becomes false so the
// next finishFrame redraws and presents the whole frame instead of comparing it with what was on
// screen. Negative sizes become 0, and black is packed as one word in the frame's B, G, R, A byte
// order.
void resizeFrame(int width, int height) {
    flushDrawing();
    platform.frame_current = false;
    platform.screen_w = std::max(width, 0);
    platform.screen_h = std::max(height, 0);
    uint32_t black = 0;
    const uint8_t bgra[4] = {BLACK.b, BLACK.g, BLACK.r, BLACK.a};
    std::memcpy(&black, bgra, 4);
    platform.frame.assign(static_cast<size_t>(platform.screen_w) * platform.screen_h, black);
}

}  // namespace rl_internal

namespace {

// Zeroing the whole struct, padding included, makes unused fields and padding bytes equal in every
// command. sameCommand's byte comparison depends on this.
DrawCommand drawCommand(uint8_t kind, Color colour) {
    DrawCommand command;
    std::memset(&command, 0, sizeof command);
    command.kind = kind;
    command.colour = colour;
    return command;
}

// The part of the frame being rasterised (all of it, or what changed since the frame on screen).
struct Clip {
    // Half-open bounds: x1 and y1 are one past the last pixel.
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
// Set by rasterise before commands execute, and read by every execute function to limit its
// writes.
Clip clip;

// fillFrame has already clipped the coordinates to the frame; this also clips them to the part
// being rasterised.
void executeFill(int x0, int y0, int x1, int y1, Color c) {
    x0 = std::max(x0, clip.x0);
    y0 = std::max(y0, clip.y0);
    x1 = std::min(x1, clip.x1);
    y1 = std::min(y1, clip.y1);
    for (int y = y0; y < y1; y++) {
        uint8_t *row = framePixel(x0, y);
        for (int x = x0; x < x1; x++, row += 4) blendFrame(row, c.r, c.g, c.b, c.a);
    }
}

// `rgba` of an RGB texture made to match its pixels.
void freshRgba(TextureData &tex) {
    // For RGB textures, UpdateTextureRec writes only rgb and marks rgba stale. The whole rgba copy
    // is rebuilt here the first time it is needed after such an update.
    if (!tex.rgba_stale) return;
    rgbToRgba(tex.rgb.data(), tex.rgba.data(), static_cast<size_t>(tex.width) * tex.height);
    tex.rgba_stale = false;
}

// Whether drawing `source` of a tex_w x tex_h texture into `dest` copies it one to one: unturned, unscaled,
// unflipped (a flipped part has a negative width or height), on whole pixels, the source inside the texture.
bool copiesOneToOne(Rectangle source, Rectangle dest, Vector2 origin, float rotation, int tex_w, int tex_h) {
    // A negative source width or height fails the > 0 test, so flipped parts always take the
    // general path. For example, source {2,3,10,10} drawn at dest {5,5,10,10} with origin 0 copies
    // one to one if the texture is at least 12 x 13.
    float left = dest.x - origin.x;
    float top = dest.y - origin.y;
    return rotation == 0.0f && source.width > 0.0f && source.height > 0.0f && source.width == dest.width &&
           source.height == dest.height && left == std::floor(left) && top == std::floor(top) &&
           source.x == std::floor(source.x) && source.y == std::floor(source.y) &&
           source.width == std::floor(source.width) && source.height == std::floor(source.height) &&
           source.x >= 0.0f && source.y >= 0.0f && source.x + source.width <= static_cast<float>(tex_w) &&
           source.y + source.height <= static_cast<float>(tex_h);
}

// The frame pixels [x0, x1) x [y0, y1) (not clipped) that `dest`, turned by `rotation` degrees about (dest.x,
// dest.y) with the top-left corner at -origin from that point, may cover.
Clip turnedBounds(Rectangle dest, Vector2 origin, float rotation) {
    // The four corners are turned about (dest.x, dest.y) and their extremes are rounded outward;
    // the +1 on the far edges adds one more row and column. For example, rotation 0, dest
    // {10,20,4,3} and origin 0 give {10,20,15,24}. The clamp keeps huge coordinates convertible to
    // int.
    double radians = static_cast<double>(rotation) * M_PI / 180.0;
    double cs = std::cos(radians), sn = std::sin(radians);
    double corners[4][2] = {{-origin.x, -origin.y},
                            {-origin.x + dest.width, -origin.y},
                            {-origin.x, -origin.y + dest.height},
                            {-origin.x + dest.width, -origin.y + dest.height}};
    double min_x = 1e30, min_y = 1e30, max_x = -1e30, max_y = -1e30;
    for (auto &corner : corners) {
        double x = dest.x + corner[0] * cs - corner[1] * sn;
        double y = dest.y + corner[0] * sn + corner[1] * cs;
        min_x = std::min(min_x, x), max_x = std::max(max_x, x);
        min_y = std::min(min_y, y), max_y = std::max(max_y, y);
    }
    auto whole = [](double v) { return static_cast<int>(std::clamp(v, -1e9, 1e9)); };
    return {whole(std::floor(min_x)), whole(std::floor(min_y)), whole(std::ceil(max_x)) + 1,
            whole(std::ceil(max_y)) + 1};
}

// Texture part `source` drawn into `dest` (nearest texel at each pixel centre), rotated by `rotation` degrees
// about (dest.x, dest.y), the texture's top-left corner being at -origin from that point; texels multiplied by tint.

void executeTexture(TextureData &tex, Rectangle source, Rectangle dest, Vector2 origin, float rotation,
                    Color tint) {
    // An empty texture returns here before the wrapping modulo further down, which would otherwise
    // divide by zero.
    if (dest.width <= 0.0f || dest.height <= 0.0f || tex.width <= 0 || tex.height <= 0) return;
    // This is decided before the flips below make the source size positive, because a flipped part
    // must not take the copy path.
    const bool one_to_one = copiesOneToOne(source, dest, origin, rotation, tex.width, tex.height);
    bool flip_x = source.width < 0.0f;
    bool flip_y = source.height < 0.0f;
    if (flip_x) source.width = -source.width;
    if (flip_y) source.height = -source.height;
    // With a white tint the texels are used unchanged, so the tint multiply can be skipped.
    bool white = tint.r == 255 && tint.g == 255 && tint.b == 255 && tint.a == 255;

    // Fast path: copied one to one.
    if (one_to_one) {
        // These casts are exact because copiesOneToOne has already required whole numbers.
        int dx = static_cast<int>(dest.x - origin.x);
        int dy = static_cast<int>(dest.y - origin.y);
        int sx = static_cast<int>(source.x);
        int sy = static_cast<int>(source.y);
        int w = static_cast<int>(source.width);
        int h = static_cast<int>(source.height);
        int x0 = std::max(dx, clip.x0);
        int y0 = std::max(dy, clip.y0);
        int x1 = std::min(dx + w, clip.x1);
        int y1 = std::min(dy + h, clip.y1);
        // RGB pixels are all opaque, so with a white tint they can be converted straight from rgb
        // into the frame. This skips rebuilding the stale rgba copy.
        bool from_rgb = white && tex.format == PIXELFORMAT_UNCOMPRESSED_R8G8B8;  // one pass from the given pixels
        if (!from_rgb) freshRgba(tex);
        for (int y = y0; y < y1; y++) {
            // The source row is sy plus how far y is below dy. The column is offset by x0 - dx,
            // which is positive when the left edge was clipped.
            size_t texel = static_cast<size_t>(sy + y - dy) * tex.width + sx + x0 - dx;
            uint8_t *d = framePixel(x0, y);
            if (from_rgb) {
                if (x1 > x0) rgbToBgra(tex.rgb.data() + texel * 3, d, static_cast<size_t>(x1 - x0));
                continue;
            }
            const uint8_t *s = tex.rgba.data() + texel * 4;
            // A fully opaque row under a white tint replaces the frame pixels outright, so it only
            // needs the RGBA to BGRA reorder and no blending.
            if (white && (tex.opaque() || opaqueRow(s, static_cast<size_t>(std::max(x1 - x0, 0))))) {
                if (x1 > x0) {
                    swapRedBlue(s, d, static_cast<size_t>(x1 - x0));
                }
                continue;
            }
            for (int x = x0; x < x1; x++, s += 4, d += 4) {
                if (white) {
                    blendFrame(d, s[0], s[1], s[2], s[3]);
                } else {
                    blendFrame(d, mul255(s[0], tint.r), mul255(s[1], tint.g), mul255(s[2], tint.b),
                               mul255(s[3], tint.a));
                }
            }
        }
        return;
    }

    // General path: inverse-map each pixel centre of the bounding box.
    freshRgba(tex);
    // General path: each pixel is inverse-mapped to find its texel.
    double radians = static_cast<double>(rotation) * M_PI / 180.0;
    double cs = std::cos(radians);
    double sn = std::sin(radians);
    const Clip box = turnedBounds(dest, origin, rotation);
    int x0 = std::max(box.x0, clip.x0);
    int y0 = std::max(box.y0, clip.y0);
    int x1 = std::min(box.x1, clip.x1);
    int y1 = std::min(box.y1, clip.y1);
    for (int y = y0; y < y1; y++) {
        for (int x = x0; x < x1; x++) {
            // The pixel centre is taken relative to the turning point (dest.x, dest.y).
            double px = x + 0.5 - dest.x;
            double py = y + 0.5 - dest.y;
            // Turning by the negative angle and adding origin gives the point in dest's unturned
            // box. At rotation 0 this is simply x + 0.5 - dest.x + origin.x.
            double lx = px * cs + py * sn + origin.x;
            double ly = -px * sn + py * cs + origin.y;
            // Pixels inside the bounding box but outside the turned rectangle are skipped.
            if (lx < 0.0 || ly < 0.0 || lx >= dest.width || ly >= dest.height) continue;
            double u = lx / dest.width;
            double v = ly / dest.height;
            if (flip_x) u = 1.0 - u;
            if (flip_y) v = 1.0 - v;
            // Scaling works through u and v. For example, with source {0,0,8,8} and dest width 16,
            // lx = 5.5 gives u = 0.34375 and tx = floor(2.75) = 2, so each texel covers two
            // pixels.
            int tx = static_cast<int>(std::floor(source.x + u * source.width));
            int ty = static_cast<int>(std::floor(source.y + v * source.height));
            // The double modulo keeps the index in [0, width) even for negative values, so a
            // source reaching past the texture repeats it. For example, tx = -1 with width 8 gives
            // (-1 + 8) % 8 = 7.
            tx = ((tx % tex.width) + tex.width) % tex.width;
            ty = ((ty % tex.height) + tex.height) % tex.height;
            const uint8_t *s = tex.rgba.data() + (static_cast<size_t>(ty) * tex.width + tx) * 4;
            uint8_t *d = framePixel(x, y);
            if (white) {
                blendFrame(d, s[0], s[1], s[2], s[3]);
            } else {
                blendFrame(d, mul255(s[0], tint.r), mul255(s[1], tint.g), mul255(s[2], tint.b),
                           mul255(s[3], tint.a));
            }
        }
    }
}

// The frame pixels [x0, x1) x [y0, y1) that a texture command overwrites whole (opaque texels, white tint, copied
// one to one); false when it blends, scales or turns.
bool opaqueCover(const DrawCommand &c, int *x0, int *y0, int *x1, int *y1) {
    // Only an untinted, unturned texture command can cover pixels whole.
    if (c.kind != DrawCommand::texture || c.colour.r != 255 || c.colour.g != 255 || c.colour.b != 255 ||
        c.colour.a != 255 || c.rotation != 0.0f) {
        return false;
    }
    auto found = platform.textures.find(c.texture_id);
    // A texture that no longer exists draws nothing, so it covers nothing.
    if (found == platform.textures.end() || !found->second.opaque()) return false;
    const TextureData &tex = found->second;
    const Rectangle s = c.source;
    // The cover is clipped to the frame, not to the current clip; executeClear's fill applies the
    // clip to each band.
    if (!copiesOneToOne(s, c.dest, c.origin, c.rotation, tex.width, tex.height)) return false;
    const float left = c.dest.x - c.origin.x;
    const float top = c.dest.y - c.origin.y;
    *x0 = std::max(static_cast<int>(left), 0);
    *y0 = std::max(static_cast<int>(top), 0);
    *x1 = std::min(static_cast<int>(left + s.width), platform.screen_w);
    *y1 = std::min(static_cast<int>(top + s.height), platform.screen_h);
    return *x0 < *x1 && *y0 < *y1;
}

// Clears the frame, except where a later command of the list overwrites the frame whole anyway (a video frame).
void executeClear(const DrawCommand &c, size_t next) {
    // The clear colour is packed in the frame's B, G, R, A byte order, so it can be written a
    // whole word per pixel.
    uint32_t px = 0;
    const uint8_t bgra[4] = {c.colour.b, c.colour.g, c.colour.r, c.colour.a};
    std::memcpy(&px, bgra, 4);
    int cx0 = 0, cy0 = 0, cx1 = 0, cy1 = 0;
    long long best = 0;
    // The scan stops at the next clear, because commands after it draw over that clear's pixels
    // rather than this one's. Only the largest cover found is left unfilled.
    for (size_t i = next; i < platform.commands.size(); i++) {
        const DrawCommand &later = platform.commands[i];
        if (later.kind == DrawCommand::clear) break;
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        if (opaqueCover(later, &x0, &y0, &x1, &y1) && static_cast<long long>(x1 - x0) * (y1 - y0) > best) {
            best = static_cast<long long>(x1 - x0) * (y1 - y0);
            cx0 = x0, cy0 = y0, cx1 = x1, cy1 = y1;
        }
    }
    auto fill = [&](int x0, int y0, int x1, int y1) {
        x0 = std::max(x0, clip.x0);
        y0 = std::max(y0, clip.y0);
        x1 = std::min(x1, clip.x1);
        y1 = std::min(y1, clip.y1);
        // Empty rows need no check, because the y loop then does not run.
        if (x0 >= x1) return;
        for (int y = y0; y < y1; y++) {
            auto row = platform.frame.begin() + static_cast<ptrdiff_t>(y) * platform.screen_w;
            std::fill(row + x0, row + x1, px);
        }
    };
    // If nothing covers the frame, the whole frame is filled.
    if (best == 0) {
        fill(0, 0, platform.screen_w, platform.screen_h);
        return;
    }
    // The four bands around the cover are top, bottom, left and right. For example, on a 100 x 80
    // frame with cover {10,20,90,60} they are rows 0 to 20, rows 60 to 80, columns 0 to 10 and
    // columns 90 to 100 (the last two for rows 20 to 60).
    fill(0, 0, platform.screen_w, cy0);
    fill(0, cy1, platform.screen_w, platform.screen_h);
    fill(0, cy0, cx0, cy1);
    fill(cx1, cy0, platform.screen_w, cy1);
}

// next is the index of the following command, so a clear looks only at commands recorded after it.
// A texture command whose texture has been unloaded is skipped.
void execute(const DrawCommand &c, size_t next) {
    switch (c.kind) {
    case DrawCommand::clear: executeClear(c, next); break;
    case DrawCommand::fill: executeFill(c.x0, c.y0, c.x1, c.y1, c.colour); break;
    default: {
        auto found = platform.textures.find(c.texture_id);
        if (found != platform.textures.end()) {
            executeTexture(found->second, c.source, c.dest, c.origin, c.rotation, c.colour);
        }
        break;
    }
    }
}

// Frame pixels a command may touch: [x0, x1) x [y0, y1), clipped to the frame (possibly empty).
Clip commandBounds(const DrawCommand &c) {
    // The result matches what execute can touch: a texture with a non-positive destination size
    // draws nothing, so its bounds are empty.
    Clip b;
    switch (c.kind) {
    case DrawCommand::clear: b = {0, 0, platform.screen_w, platform.screen_h}; break;
    case DrawCommand::fill: b = {c.x0, c.y0, c.x1, c.y1}; break;
    default: {
        // The bounding box of the turned destination, as the texture drawing walks it.
        b = turnedBounds(c.dest, c.origin, c.rotation);
        if (!(c.dest.width > 0.0f && c.dest.height > 0.0f)) b = {};
        break;
    }
    }
    b.x0 = std::max(b.x0, 0);
    b.y0 = std::max(b.y0, 0);
    b.x1 = std::min(b.x1, platform.screen_w);
    b.y1 = std::min(b.y1, platform.screen_h);
    return b;
}

// The byte comparison includes the texture version, so a texture updated since the last frame
// makes its command compare as different.
bool sameCommand(const DrawCommand &a, const DrawCommand &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Where this frame's calls differ from those of the frame on screen: the calls outside the common head and tail
// of the two lists are the only ones whose pixels can differ. Both lists start with the same clear.
Clip damage(const std::vector<DrawCommand> &now, const std::vector<DrawCommand> &before) {
    // The head and tail counts never overlap. For example, now = [C,A,B,D] and before = [C,A,X,D]
    // give head 2 and tail 1, so only the bounds of B and X are joined.
    size_t head = 0;
    while (head < now.size() && head < before.size() && sameCommand(now[head], before[head])) head++;
    size_t tail = 0;
    while (tail < now.size() - head && tail < before.size() - head &&
           sameCommand(now[now.size() - 1 - tail], before[before.size() - 1 - tail])) {
        tail++;
    }
    // The box starts inverted (x0 = width, x1 = 0), so it stays empty when no differing command
    // touches the frame.
    Clip d{platform.screen_w, platform.screen_h, 0, 0};
    auto add = [&](const DrawCommand &c) {
        Clip b = commandBounds(c);
        if (b.x0 >= b.x1 || b.y0 >= b.y1) return;
        d = {std::min(d.x0, b.x0), std::min(d.y0, b.y0), std::max(d.x1, b.x1), std::max(d.y1, b.y1)};
    };
    for (size_t i = head; i < now.size() - tail; i++) add(now[i]);
    for (size_t i = head; i < before.size() - tail; i++) add(before[i]);
    return d;
}

// Pixels of a texture are about to change or go: calls recorded before that draw what they held then.
void textureChanging(unsigned int id) {
    // Commands already executed are in the frame already; only pending ones would read the
    // texture's new pixels. A single flush rasterises all of them.
    for (size_t i = platform.executed; i < platform.commands.size(); i++) {
        if (platform.commands[i].kind == DrawCommand::texture && platform.commands[i].texture_id == id) {
            flushDrawing();
            return;
        }
    }
}

}  // namespace

namespace rl_internal {

// Fills are clipped to the frame when recorded. Empty or fully transparent fills are not recorded
// at all.
void fillFrame(int x0, int y0, int x1, int y1, Color c) {
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, platform.screen_w);
    y1 = std::min(y1, platform.screen_h);
    if (x0 >= x1 || y0 >= y1 || c.a == 0) return;
    DrawCommand command = drawCommand(DrawCommand::fill, c);
    command.x0 = x0;
    command.y0 = y0;
    command.x1 = x1;
    command.y1 = y1;
    platform.commands.push_back(command);
}

// Id 0 and unknown ids record nothing. The version is stored so that sameCommand notices when the
// texture's pixels have changed.
void drawTexture(unsigned int id, Rectangle source, Rectangle dest, Vector2 origin, float rotation, Color tint) {
    auto found = platform.textures.find(id);
    if (id == 0 || found == platform.textures.end()) return;
    DrawCommand command = drawCommand(DrawCommand::texture, tint);
    command.texture_id = id;
    command.version = found->second.version;
    command.source = source;
    command.dest = dest;
    command.origin = origin;
    command.rotation = rotation;
    platform.commands.push_back(command);
}

}  // namespace rl_internal

namespace {

// Rasterises the recorded calls not yet rasterised, inside a part of the frame.
void rasterise(Clip part) {
    // The pixel count is added only when there are commands to run. Afterwards the frame no longer
    // matches the window until it is presented.
    clip = part;
    if (platform.executed < platform.commands.size() && part.x0 < part.x1 && part.y0 < part.y1) {
        platform.work.rasterised_pixels += static_cast<uint64_t>(part.x1 - part.x0) * (part.y1 - part.y0);
    }
    for (size_t i = platform.executed; i < platform.commands.size(); i++) execute(platform.commands[i], i + 1);
    platform.executed = platform.commands.size();
    platform.frame_current = false;
}

// Shows a part of the frame, which then holds exactly what the window shows.
void presentPart(void (*present)(int x0, int y0, int x1, int y1), Clip part) {
    // Pixels are counted with negative sizes treated as 0.
    present(part.x0, part.y0, part.x1, part.y1);
    platform.frame_current = true;
    platform.work.presents++;
    platform.work.presented_pixels +=
        static_cast<uint64_t>(std::max(part.x1 - part.x0, 0)) * std::max(part.y1 - part.y0, 0);
}

}  // namespace

namespace rl_internal {

// This rasterises the whole frame, which leaves frame_current false. The next finishFrame
// therefore redraws and presents everything.
void flushDrawing() {
    if (platform.executed == platform.commands.size()) return;
    rasterise({0, 0, platform.screen_w, platform.screen_h});
}

void finishFrame(void (*present)(int x0, int y0, int x1, int y1)) {
    const std::vector<DrawCommand> &now = platform.commands;
    const std::vector<DrawCommand> &before = platform.shown;
    // A frame that starts by clearing depends on its calls alone: the same calls give the same pixels, and calls
    // that differ change only the pixels they cover.
    bool comparable = platform.frame_current && platform.executed == 0 && !now.empty() && !before.empty() &&
                      now.front().kind == DrawCommand::clear && sameCommand(now.front(), before.front());
    Clip changed{0, 0, platform.screen_w, platform.screen_h};
    if (comparable) changed = damage(now, before);
    platform.work.frames++;
    // When the frames can be compared, only the changed box is redrawn; pixels outside it are left
    // from the previous frame, where identical commands drew them. If the frames are comparable
    // and nothing changed, nothing is rasterised or presented.
    if (changed.x0 < changed.x1 && changed.y0 < changed.y1) {
        rasterise(changed);
        presentPart(present, changed);
    } else if (!comparable) {
        rasterise(changed);
        presentPart(present, {0, 0, platform.screen_w, platform.screen_h});
    }
    // The swap keeps this frame's list for the next comparison and reuses the old list's storage
    // for the next recording.
    platform.shown.swap(platform.commands);
    platform.commands.clear();
    platform.executed = 0;
}

void resetDrawing() {
    platform.commands.clear();
    platform.shown.clear();
    platform.executed = 0;
    platform.frame_current = false;
}

}  // namespace rl_internal

void ClearBackground(Color color) {
    // Everything recorded before is hidden by the clear.
    if (platform.executed == 0) platform.commands.clear();
    platform.commands.push_back(drawCommand(DrawCommand::clear, color));
}

// ---- Shapes ----

void DrawPixel(int posX, int posY, Color color) { fillFrame(posX, posY, posX + 1, posY + 1, color); }

// Bresenham's algorithm with one error term drives both steps, and each pixel is recorded as its
// own fill. For example, (0,0) to (3,1) starts with err 2 and plots (0,0), (1,0), (2,1), (3,1).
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
    // Non-positive sizes record nothing.
    if (width <= 0 || height <= 0) return;
    fillFrame(posX, posY, posX + width, posY + height, color);
}

void DrawRectangleV(Vector2 position, Vector2 size, Color color) {
    DrawRectangleRec({position.x, position.y, size.x, size.y}, color);
}

void DrawRectangleRec(Rectangle rec, Color color) {
    // pixelSpan turns the float edges into pixel ranges on each axis.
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
    // A thickness larger than a side becomes half the shorter side, and a square keeps the given
    // thickness. For example, 10 x 4 with thickness 6 becomes 2. The side strips go between the
    // top and bottom strips so no pixel is drawn twice; a non-positive side height draws nothing.
    if (lineThick > rec.width || lineThick > rec.height) {
        if (rec.width > rec.height) {
            lineThick = rec.height / 2;
        } else if (rec.width < rec.height) {
            lineThick = rec.width / 2;
        }
    }
    DrawRectangleRec({rec.x, rec.y, rec.width, lineThick}, color);
    DrawRectangleRec({rec.x, rec.y - lineThick + rec.height, rec.width, lineThick}, color);
    DrawRectangleRec({rec.x, rec.y + lineThick, lineThick, rec.height - lineThick * 2}, color);
    DrawRectangleRec({rec.x - lineThick + rec.width, rec.y + lineThick, lineThick, rec.height - lineThick * 2},
                     color);
}

// ---- Textures ----

Texture2D LoadTextureFromImage(Image image) {
    // An invalid image yields texture id 0, which every other call ignores.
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
    rowToRgba(static_cast<const uint8_t *>(image.data), image.format, data.rgba.data(), count);
    // RGB textures keep their given pixels as well, so they can be read back and copied without
    // loss.
    if (image.format == PIXELFORMAT_UNCOMPRESSED_R8G8B8) {
        const auto *pixels = static_cast<const uint8_t *>(image.data);
        data.rgb.assign(pixels, pixels + count * 3);
    }
    unsigned int id = platform.next_texture_id++;
    // Ids skip 0 when the counter wraps, since 0 means no texture.
    if (platform.next_texture_id == 0) platform.next_texture_id = 1;
    platform.textures[id] = std::move(data);
    texture = {id, image.width, image.height, image.mipmaps < 1 ? 1 : image.mipmaps, image.format};
    return texture;
}

void UnloadTexture(Texture2D texture) {
    if (texture.id == 0) return;
    // Pending draws of this texture are rasterised before it is erased.
    textureChanging(texture.id);
    platform.textures.erase(texture.id);
}

void UpdateTexture(Texture2D texture, const void *pixels) {
    auto found = platform.textures.find(texture.id);
    if (found == platform.textures.end()) return;
    UpdateTextureRec(texture, {0.0f, 0.0f, static_cast<float>(found->second.width),
                               static_cast<float>(found->second.height)},
                     pixels);
}

void UpdateTextureRec(Texture2D texture, Rectangle rec, const void *pixels) {
    auto found = platform.textures.find(texture.id);
    if (found == platform.textures.end() || pixels == nullptr) return;
    textureChanging(texture.id);
    TextureData &tex = found->second;
    // The version is bumped even when the rectangle turns out empty below.
    tex.version++;
    int rx = static_cast<int>(rec.x);
    int ry = static_cast<int>(rec.y);
    int rw = static_cast<int>(rec.width);
    int rh = static_cast<int>(rec.height);
    if (rw <= 0 || rh <= 0) return;
    if (tex.format == PIXELFORMAT_UNCOMPRESSED_R8G8B8) tex.rgba_stale = true;
    int bpp = bytesPerPixel(tex.format);
    const auto *in = static_cast<const uint8_t *>(pixels);
    int x0 = std::max(rx, 0);
    int x1 = std::min(rx + rw, tex.width);
    int y0 = std::max(ry, 0);
    int y1 = std::min(ry + rh, tex.height);
    if (x0 < x1 && y0 < y1) platform.work.texture_updates++;
    for (int y = y0; y < y1; y++) {
        // Input rows are rw pixels wide in the texture's own format. The offset comes from the
        // unclipped rectangle, so for rec {-2,0,4,1} row 0 starts reading at input pixel 2.
        const uint8_t *src = in + (static_cast<size_t>(y - ry) * rw + (x0 - rx)) * bpp;
        if (x1 <= x0) continue;
        // RGB updates go to rgb only; rgba is rebuilt later by freshRgba.
        if (tex.format == PIXELFORMAT_UNCOMPRESSED_R8G8B8) {
            std::memcpy(tex.rgb.data() + (static_cast<size_t>(y) * tex.width + x0) * 3, src,
                        static_cast<size_t>(x1 - x0) * 3);
            continue;
        }
        uint8_t *dst = tex.rgba.data() + (static_cast<size_t>(y) * tex.width + x0) * 4;
        rowToRgba(src, tex.format, dst, static_cast<size_t>(x1 - x0));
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
    // The caller owns the returned pixels, which come from malloc. RGB is copied from rgb, which
    // is always current; grey formats are converted back from rgba.
    auto *out = static_cast<uint8_t *>(allocPixels(count * bpp));
    if (tex.format == PIXELFORMAT_UNCOMPRESSED_R8G8B8) {
        std::memcpy(out, tex.rgb.data(), count * 3);
    } else if (tex.format == PIXELFORMAT_UNCOMPRESSED_R8G8B8A8) {
        std::memcpy(out, tex.rgba.data(), count * 4);
    } else {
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
    // The scale applies to the destination only; the source is always the whole texture.
    Rectangle dest{position.x, position.y, static_cast<float>(texture.width) * scale,
                   static_cast<float>(texture.height) * scale};
    DrawTexturePro(texture, source, dest, {0.0f, 0.0f}, rotation, tint);
}

void DrawTextureRec(Texture2D texture, Rectangle source, Vector2 position, Color tint) {
    // The destination size is made positive, so a flip is carried only by the source's sign.
    Rectangle dest{position.x, position.y, std::fabs(source.width), std::fabs(source.height)};
    DrawTexturePro(texture, source, dest, {0.0f, 0.0f}, 0.0f, tint);
}

void DrawTexturePro(Texture2D texture, Rectangle source, Rectangle dest, Vector2 origin, float rotation,
                    Color tint) {
    // Texture drawing is only recorded here; the pixels are produced later by rasterise.
    drawTexture(texture.id, source, dest, origin, rotation, tint);
}

// ---- Work counters ----

RlWorkCounters rlWorkCounters() { return platform.ready ? platform.work : RlWorkCounters{}; }
