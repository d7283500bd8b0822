// rl: fonts (TrueType/OpenType rasterised by FreeType into an atlas), text measuring and drawing, and DrawFPS.
#include "platform/rl/rl_internal.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include FT_BITMAP_H
#include FT_OUTLINE_H
#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>

using namespace rl_internal;

namespace rl_internal {

// ---- UTF-8 ----

// Codepoint at text (bytes used in *size); an invalid sequence gives '?' and one byte.
int nextCodepoint(const char *text, int *size) {
    // Reads through unsigned bytes so lead bytes of 0x80 and up compare as positive. *size stays 1
    // on every early return, so a caller that steps by *size always moves past a bad byte.
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    *size = 1;
    // An ASCII byte stands for itself.
    if (s[0] < 0x80) return s[0];
    int length = 0;
    int code = 0;
    // The lead byte's high bits pick the length (110xxxxx gives 2, 1110xxxx gives 3, 11110xxx
    // gives 4), and the mask keeps its payload bits. A stray continuation byte, or 0xF8 and above,
    // falls through to '?'.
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
        return '?';
    }
    // Each continuation byte must match 10xxxxxx and adds six bits. For example, C3 A9 gives (0x03
    // << 6) | 0x29 = 0xE9. A NUL in a continuation slot fails this test, so decoding never reads
    // past the string's terminator.
    for (int i = 1; i < length; i++) {
        if ((s[i] & 0xC0) != 0x80) return '?';
        code = (code << 6) | (s[i] & 0x3F);
    }
    *size = length;
    return code;
}

// UTF-8 bytes of a codepoint (at most 4) into out; returns the count.
int encodeUtf8(int code, char *out) {
    // Codepoints below 0x80 take one byte, below 0x800 two, below 0x10000 three, and otherwise
    // four. The caller's buffer must hold four bytes.
    if (code < 0x80) {
        out[0] = static_cast<char>(code);
        return 1;
    }
    if (code < 0x800) {
        // Example: 0xE9 gives 0xC0 | 0x03 = C3, then 0x80 | 0x29 = A9.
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


}  // namespace rl_internal

namespace {

// Blank pixels kept on every side of each glyph cell in the atlas. DrawTextEx grows each glyph's
// source and destination rectangles by this amount, and LoadFontEx records it as glyphPadding.
constexpr int FONT_PADDING = 4;
// Pixel height LoadFontEx uses when it is given a fontSize of zero or less.
constexpr int FONT_DEFAULT_SIZE = 32;

// ---- Built-in digit font of DrawFPS (5 x 7 cells) ----

struct TinyGlyph {
    // Each of the seven row strings has five cells, and '#' marks a filled cell.
    char c;
    const char *rows[7];
};

// Holds only digits and the letters of "FPS". drawTinyText draws nothing for any other character
// but still advances past it.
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

// Draws each '#' cell as a scale-by-scale filled square. A glyph is five cells plus one blank
// column, so the pen moves 6 * scale per character. For example, "60 FPS" at scale 2 spans 72
// pixels by 14.
void drawTinyText(const char *text, int x, int y, int scale, Color colour) {
    int pen = x;
    for (const char *p = text; *p != '\0'; p++) {
        // Linear search of the table. An unmatched character, such as the space, draws nothing.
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

// ---- Fonts ----

int glyphIndex(const Font &font, int codepoint) {
    // Returns the first glyph whose value matches. When none matches, it returns the last '?'
    // glyph in the array, or index 0 if the font has no '?'.
    int fallback = 0;
    for (int i = 0; i < font.glyphCount; i++) {
        if (font.glyphs[i].value == codepoint) return i;
        if (font.glyphs[i].value == '?') fallback = i;
    }
    return fallback;
}

}  // namespace

// ---- Fonts and text ----

namespace {

// Owns a FreeType library handle and one face over bytes it keeps alive.
struct FaceOwner {
    // The destructor releases the face before the library that created it. Both handles are
    // null-checked, so an owner that failed partway through setup is released without error.
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    ~FaceOwner() {
        if (face != nullptr) FT_Done_Face(face);
        if (library != nullptr) FT_Done_FreeType(library);
    }
};

// Frees the CPU memory of a font record (glyph images, glyph records, rectangles).
void freeFontMemory(Font &font) {
    // Only the first glyphCount images are freed. Images left unfilled are null from calloc, and
    // freeing null does nothing.
    if (font.glyphs != nullptr) {
        for (int i = 0; i < font.glyphCount; i++) std::free(font.glyphs[i].image.data);
    }
    std::free(font.glyphs);
    std::free(font.recs);
    // Nulling the pointers makes a second call harmless, and makes liveFont reject this record.
    // glyphCount is left unchanged.
    font.glyphs = nullptr;
    font.recs = nullptr;
}

// The registered font a record refers to, or null (unknown, unloaded, or gone with the window).
FontEntry *liveFont(const Font &font) {
    // The registry is keyed by texture id. Comparing the glyph pointer as well rejects a stale
    // copy whose id now belongs to a different registered font.
    if (font.texture.id == 0 || font.glyphs == nullptr) return nullptr;
    auto found = platform.fonts.find(font.texture.id);
    if (found == platform.fonts.end() || found->second.font.glyphs != font.glyphs) return nullptr;
    return &found->second;
}

// A glyph rasterised the way raylib's TrueType path does: scale = pixel height / (ascender - descender),
// box from the outline's extent in font units, floor/ceil at that scale. Fills g.image, g.offsetX and g.offsetY
// (before the ascent shift); false when FreeType cannot load the glyph.
bool rasteriseGlyph(FaceOwner &owner, int codepoint, float scale, GlyphInfo &g) {
    // Loads the outline unscaled, in font units, and scales it here so the box and the bitmap
    // follow the rounding described above.
    FT_UInt index = FT_Get_Char_Index(owner.face, static_cast<FT_ULong>(codepoint));
    if (FT_Load_Glyph(owner.face, index, FT_LOAD_NO_SCALE) != 0) return false;
    FT_GlyphSlot slot = owner.face->glyph;
    // Only outline glyphs can be transformed and rendered this way.
    if (slot->format != FT_GLYPH_FORMAT_OUTLINE) return false;
    FT_Outline &outline = slot->outline;
    int w = 0, h = 0;
    // A glyph with no points keeps a 0 by 0 size and the zero offsets it got from calloc.
    if (outline.n_points > 0) {
        FT_BBox box;
        FT_Outline_Get_CBox(&outline, &box);
        // Y is negated because font units grow upward while bitmap rows grow downward. For
        // example, at scale 0.02 a box x 50..600, y -10..700 gives ix0 1, iy0 -14, ix1 12, iy1 1.
        // That is an 11 by 15 bitmap with its top 14 pixels above the baseline.
        int ix0 = static_cast<int>(std::floor(static_cast<float>(box.xMin) * scale));
        int iy0 = static_cast<int>(std::floor(-static_cast<float>(box.yMax) * scale));
        int ix1 = static_cast<int>(std::ceil(static_cast<float>(box.xMax) * scale));
        int iy1 = static_cast<int>(std::ceil(-static_cast<float>(box.yMin) * scale));
        w = std::max(ix1 - ix0, 0);
        h = std::max(iy1 - iy0, 0);
        g.offsetX = ix0;
        g.offsetY = iy0;
        if (w > 0 && h > 0) {
            // Font units to 26.6 pixels, then the box's corner to the bitmap's origin (FreeType's y grows up).
            auto fixed = static_cast<FT_Fixed>(std::lround(static_cast<double>(scale) * 64.0 * 65536.0));
            FT_Matrix matrix{fixed, 0, 0, fixed};
            FT_Outline_Transform(&outline, &matrix);
            FT_Outline_Translate(&outline, -static_cast<FT_Pos>(ix0) * 64, static_cast<FT_Pos>(iy1) * 64);
        }
    }
    // One extra byte keeps the allocation from being zero-sized, so even an empty glyph has a
    // non-null image to free and copy.
    auto *pixels = static_cast<uint8_t *>(std::calloc(static_cast<size_t>(w) * h + 1, 1));
    // rasteriseFont catches this, frees the glyphs built so far, and rethrows.
    if (pixels == nullptr) throw std::bad_alloc();
    g.image = {pixels, w, h, 1, PIXELFORMAT_UNCOMPRESSED_GRAYSCALE};
    // An empty glyph succeeds with a blank image and nothing to render.
    if (w == 0 || h == 0) return true;
    // FreeType renders into the caller's buffer. A positive pitch of w makes row 0 the top row of
    // the image.
    FT_Bitmap bitmap;
    FT_Bitmap_Init(&bitmap);
    bitmap.rows = static_cast<unsigned>(h);
    bitmap.width = static_cast<unsigned>(w);
    bitmap.pitch = w;
    bitmap.buffer = pixels;
    bitmap.num_grays = 256;
    bitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
    // A FreeType render error becomes false, which rasteriseFont reports as a damaged glyph.
    return FT_Outline_Get_Bitmap(owner.library, &outline, &bitmap) == 0;
}

// A file cut short: a table of the sfnt directory that ends past the end of the file ("" when none does).
std::string truncatedTable(const std::vector<unsigned char> &bytes) {
    // Big-endian readers. Each offset they read is bounds-checked before use below.
    auto u16 = [&](size_t at) { return static_cast<uint32_t>(bytes[at] << 8 | bytes[at + 1]); };
    auto u32 = [&](size_t at) { return u16(at) << 16 | u16(at + 2); };
    // Fewer bytes than the 12-byte sfnt header (version, table count and three search fields)
    // means a truncated file.
    if (bytes.size() < 12) return "the file is cut short";
    uint32_t version = u32(0);
    // Any other signature is not checked here and is left to FreeType to accept or reject.
    if (version != 0x00010000u && version != 0x74727565u && version != 0x4F54544Fu) return "";  // 1.0, 'true', 'OTTO'
    size_t tables = u16(4);
    // Each directory entry is 16 bytes after the header: tag, checksum, offset and length.
    if (bytes.size() < 12 + 16 * tables) return "the file is cut short";
    for (size_t i = 0; i < tables; i++) {
        size_t entry = 12 + 16 * i;
        // Offset plus length is summed in 64 bits so a large pair cannot wrap around and pass the
        // check.
        uint64_t end = static_cast<uint64_t>(u32(entry + 8)) + u32(entry + 12);
        if (end > bytes.size()) {
            std::string tag(bytes.begin() + entry, bytes.begin() + entry + 4);
            // Unprintable tag bytes become '?' so the message stays readable.
            for (char &c : tag) c = c >= 32 && c < 127 ? c : '?';
            return "the file is cut short (table '" + tag + "' ends past its end)";
        }
    }
    return "";
}

// Reads and rasterises a font file; a zero Font and the reason in `error` when it cannot be used.
Font rasteriseFont(const char *fileName, int fontSize, const std::vector<int> &codepoints, std::string &error) {
    // This zeroed record is what every failure path returns.
    Font font{0, 0, 0, {0, 0, 0, 0, 0}, nullptr, nullptr};
    std::ifstream in(fileName, std::ios::binary);
    if (!in) {
        error = "cannot open the file";
        return font;
    }
    // The whole file is read into memory, and FreeType reads the face from this buffer. bytes is
    // declared before owner, so it is destroyed after the face that uses it.
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = "cannot read the file";
        return font;
    }
    if (bytes.empty()) {
        error = "the file is empty";
        return font;
    }
    // Checked before FreeType sees the bytes, so a cut-off file gets a specific message naming the
    // table.
    error = truncatedTable(bytes);
    if (!error.empty()) return font;
    FaceOwner owner;
    if (FT_Init_FreeType(&owner.library) != 0) {
        error = "cannot start FreeType";
        return font;
    }
    if (FT_New_Memory_Face(owner.library, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &owner.face) != 0 ||
        !FT_IS_SCALABLE(owner.face)) {
        error = "not a usable TrueType/OpenType font";
        return font;
    }
    const auto *hhea = static_cast<const TT_HoriHeader *>(FT_Get_Sfnt_Table(owner.face, FT_SFNT_HHEA));
    // Ascender minus the (usually negative) descender is the height that fontSize maps to. A value
    // of zero or less would divide by zero or flip the glyphs.
    if (hhea == nullptr || hhea->Ascender - hhea->Descender <= 0) {
        error = "the font has no usable horizontal metrics";
        return font;
    }
    int ascent = hhea->Ascender;
    // Example: fontSize 32 with ascender 800 and descender -200 gives a scale of 32 / 1000 =
    // 0.032.
    float scale = static_cast<float>(fontSize) / static_cast<float>(ascent - hhea->Descender);

    int count = static_cast<int>(codepoints.size());
    // count + 1 keeps both allocations non-zero even for an empty codepoint list.
    auto *glyphs = static_cast<GlyphInfo *>(std::calloc(count + 1, sizeof(GlyphInfo)));
    auto *recs = static_cast<Rectangle *>(std::calloc(count + 1, sizeof(Rectangle)));
    font.glyphs = glyphs;
    font.recs = recs;
    if (glyphs == nullptr || recs == nullptr) {
        freeFontMemory(font);
        throw std::bad_alloc();
    }
    for (int i = 0; i < count; i++) {
        GlyphInfo &g = glyphs[i];
        g.value = codepoints[i];
        // Raising glyphCount before the glyph's work means any later freeFontMemory also frees
        // this glyph's image.
        font.glyphCount = i + 1;  // glyph i's memory is freed with the rest from here on
        // A codepoint the font lacks maps to glyph index 0. That still loads, so the glyph gets
        // the font's missing-glyph shape instead of failing.
        FT_UInt index = FT_Get_Char_Index(owner.face, static_cast<FT_ULong>(g.value));
        FT_Fixed advance = 0;
        // The advance is in font units and truncated after scaling. For example, 500 units at
        // 0.032 gives 16 pixels. If the advance cannot be read, ok is false and the font fails.
        bool ok = FT_Get_Advance(owner.face, index, FT_LOAD_NO_SCALE, &advance) == 0;
        g.advanceX = static_cast<int>(static_cast<float>(advance) * scale);
        // A space gets a blank image advanceX wide and fontSize tall instead of an outline, so it
        // still takes a cell in the atlas. Its offsets stay zero.
        if (ok && g.value == ' ') {
            auto *pixels = static_cast<uint8_t *>(std::calloc(static_cast<size_t>(std::max(g.advanceX, 0)) *
                                                                  fontSize + 1, 1));
            if (pixels == nullptr) {
                freeFontMemory(font);
                throw std::bad_alloc();
            }
            g.image = {pixels, std::max(g.advanceX, 0), fontSize, 1, PIXELFORMAT_UNCOMPRESSED_GRAYSCALE};
        } else if (ok) {
            // Any exception from rasterising, such as bad_alloc, frees every glyph built so far
            // before it escapes.
            try {
                ok = rasteriseGlyph(owner, g.value, scale, g);
            } catch (...) {
                freeFontMemory(font);
                throw;
            }
            // Moves offsetY from baseline-relative to line-top-relative. For example, ascent 800
            // at scale 0.032 adds 25 (25.6 truncated), so a glyph whose top is 14 pixels above the
            // baseline starts 11 pixels below the top of the line.
            g.offsetY += static_cast<int>(static_cast<float>(ascent) * scale);
        }
        if (!ok) {
            // After freeing, glyphCount is reset so the returned record claims no glyphs. The
            // error names the codepoint in U+ form.
            freeFontMemory(font);
            font.glyphCount = 0;
            char text[96];
            std::snprintf(text, sizeof text, "the glyph of U+%04X is damaged", static_cast<unsigned>(g.value));
            error = text;
            return font;
        }
    }
    return font;
}

}  // namespace

namespace rl_internal {

// Frees every entry's glyph memory whatever its user count. CloseWindow calls it before clearing
// the texture table, after which any Font copies still held fail liveFont.
void releaseAllFonts() {
    for (auto &[id, entry] : platform.fonts) freeFontMemory(entry.font);
    platform.fonts.clear();
}

}  // namespace rl_internal

Font LoadFontEx(const char *fileName, int fontSize, int *fontChars, int glyphCount) {
    // Every failure returns this zeroed record, and the reason is left for rlFontError.
    Font font{0, 0, 0, {0, 0, 0, 0, 0}, nullptr, nullptr};
    if (fileName == nullptr) return font;
    if (fontSize <= 0) fontSize = FONT_DEFAULT_SIZE;
    // A null or empty codepoint list selects the default set, which is shared between loads of the
    // same file at the same size. A custom list always gets its own atlas and entry.
    bool shared = fontChars == nullptr || glyphCount <= 0;
    // The resolved absolute path is the sharing key, so different spellings of one path share an
    // entry. When realpath fails, the name is used as given.
    char *resolved = realpath(fileName, nullptr);
    std::string file = resolved != nullptr ? resolved : fileName;
    std::free(resolved);
    // Cleared on each call, so rlFontError reports only the most recent load, including a shared
    // hit that succeeds.
    platform.font_error.clear();
    if (shared) {
        // The default glyph set at a size is rasterised once; later loads share it until the last unload.
        for (auto &[id, entry] : platform.fonts) {
            if (entry.shared && entry.size == fontSize && entry.file == file) {
                // A shared hit only bumps the user count and returns the registered record. Each
                // UnloadFont decrements the count, and only the last one frees the font.
                entry.users++;
                return entry.font;
            }
        }
    }
    std::vector<int> codepoints;
    if (shared) {
        // Printable ASCII from space to '~', 95 glyphs.
        for (int c = 32; c < 127; c++) codepoints.push_back(c);
    } else {
        codepoints.assign(fontChars, fontChars + glyphCount);
    }
    std::string error;
    font = rasteriseFont(fileName, fontSize, codepoints, error);
    if (!error.empty()) {
        TraceLog(LOG_WARNING, "FONT: [%s] Failed to load font (%s)", fileName, error.c_str());
        platform.font_error = error;
        return Font{0, 0, 0, {0, 0, 0, 0, 0}, nullptr, nullptr};
    }
    int count = font.glyphCount;
    GlyphInfo *glyphs = font.glyphs;
    Rectangle *recs = font.recs;

    // Atlas: glyphs in rows, each with FONT_PADDING free pixels around it; white with coverage as alpha.
    long long area = 0;
    // Total area of all padded cells, in 64 bits to avoid overflow.
    for (int i = 0; i < count; i++) {
        area += static_cast<long long>(glyphs[i].image.width + 2 * FONT_PADDING) *
                (glyphs[i].image.height + 2 * FONT_PADDING);
    }
    int widest = 0;
    for (int i = 0; i < count; i++) widest = std::max(widest, glyphs[i].image.width + 2 * FONT_PADDING);
    // The side is the smallest power of two from 64 whose square is at least twice that area and
    // fits the widest cell. For example, 95 cells of 30 by 40 total 114000; doubled that is
    // 228000, so the side is 512.
    int atlas_w = 64;
    while (static_cast<long long>(atlas_w) * atlas_w < area * 2 || atlas_w < widest) atlas_w *= 2;
    int pen_x = 0, pen_y = 0, row_h = 0;
    // Shelf packing in codepoint order. A cell that would overflow the row starts a new row below
    // the tallest cell so far.
    for (int i = 0; i < count; i++) {
        int cell_w = glyphs[i].image.width + 2 * FONT_PADDING;
        int cell_h = glyphs[i].image.height + 2 * FONT_PADDING;
        if (pen_x + cell_w > atlas_w) {
            pen_x = 0;
            pen_y += row_h;
            row_h = 0;
        }
        // recs hold the glyph's own box inside its cell, excluding the padding.
        recs[i] = {static_cast<float>(pen_x + FONT_PADDING), static_cast<float>(pen_y + FONT_PADDING),
                   static_cast<float>(glyphs[i].image.width), static_cast<float>(glyphs[i].image.height)};
        pen_x += cell_w;
        row_h = std::max(row_h, cell_h);
    }
    // The height is cropped to the rows actually used, and is at least 1.
    int atlas_h = std::max(pen_y + row_h, 1);
    Image atlas{nullptr, atlas_w, atlas_h, 1, PIXELFORMAT_UNCOMPRESSED_GRAY_ALPHA};
    try {
        // Two bytes per pixel for gray and alpha. If allocation fails, the glyph memory is freed
        // before the exception continues.
        atlas.data = allocPixels(static_cast<size_t>(atlas_w) * atlas_h * 2);
    } catch (...) {
        freeFontMemory(font);
        throw;
    }
    auto *atlas_px = static_cast<uint8_t *>(atlas.data);
    // Every pixel, padding included, starts white with alpha 0. Glyph coverage is then written
    // into alpha only, so the draw tint alone sets the colour.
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
                // Source rows are packed at the image's width. Destination rows are atlas_w pixels
                // of two bytes each.
                atlas_px[(static_cast<size_t>(oy + y) * atlas_w + ox + x) * 2 + 1] = src[y * img.width + x];
            }
        }
    }
    // The atlas image is dropped after upload. The glyph images stay in CPU memory with the Font.
    font.texture = LoadTextureFromImage(atlas);
    UnloadImage(atlas);
    font.baseSize = fontSize;
    font.glyphCount = count;
    font.glyphPadding = FONT_PADDING;
    // When the texture cannot be made, nothing is registered and the glyph memory is freed.
    if (font.texture.id == 0) {
        freeFontMemory(font);
        platform.font_error = "no texture for the glyph atlas";
        return Font{0, 0, 0, {0, 0, 0, 0, 0}, nullptr, nullptr};
    }
    // Registered under its texture id with one user. liveFont later checks copies against this
    // entry.
    platform.fonts[font.texture.id] = FontEntry{font, file, fontSize, shared, 1};
    TraceLog(LOG_INFO, "FONT: [%s] Font loaded successfully (%i glyphs, size %i)", fileName, count, fontSize);
    return font;
}

// A Font that is unregistered or a stale copy is ignored. The glyph memory freed is the entry's
// own, which is the same memory the caller's copy points to.
void UnloadFont(Font font) {
    FontEntry *entry = liveFont(font);
    if (entry == nullptr || --entry->users > 0) return;
    freeFontMemory(entry->font);
    UnloadTexture(font.texture);
    platform.fonts.erase(font.texture.id);
}

// Empty when the last LoadFontEx call succeeded.
const char *rlFontError() { return platform.font_error.c_str(); }

Vector2 MeasureTextEx(Font font, const char *text, float fontSize, float spacing) {
    Vector2 size{0.0f, 0.0f};
    // A font that is no longer registered measures as 0 by 0.
    if (text == nullptr || font.baseSize <= 0 || font.glyphCount <= 0 || liveFont(font) == nullptr) return size;
    int length = static_cast<int>(std::strlen(text));
    int temp_len = 0;
    int len_counter = 0;
    float text_width = 0.0f;
    float temp_width = 0.0f;
    auto text_height = static_cast<float>(font.baseSize);
    // Widths are summed in base-size pixels and scaled once at the end.
    float scale = fontSize / static_cast<float>(font.baseSize);
    for (int i = 0; i < length;) {
        // Counts the codepoints of the current line, and temp_len keeps the largest count. Spacing
        // is added for that longest-by-count line, which need not be the widest line.
        len_counter++;
        int next = 1;
        int letter = nextCodepoint(text + i, &next);
        i += next;
        if (letter != '\n') {
            int index = glyphIndex(font, letter);
            // A glyph with no advance uses its box width plus its x offset instead.
            if (font.glyphs[index].advanceX != 0) {
                text_width += static_cast<float>(font.glyphs[index].advanceX);
            } else {
                text_width += font.recs[index].width + static_cast<float>(font.glyphs[index].offsetX);
            }
        } else {
            // A newline closes the line and adds 1.5 times baseSize to the height. The unscaled
            // widest line is kept.
            temp_width = std::max(temp_width, text_width);
            len_counter = 0;
            text_width = 0.0f;
            text_height += static_cast<float>(font.baseSize) * 1.5f;
        }
        temp_len = std::max(temp_len, len_counter);
    }
    temp_width = std::max(temp_width, text_width);
    // Example: "Hi" at base 32 with advances 10 and 8, drawn at size 16 with spacing 2, gives 18 *
    // 0.5 + 1 * 2 = 11 wide and 16 tall.
    size.x = temp_width * scale + static_cast<float>(temp_len - 1) * spacing;
    size.y = text_height * scale;
    return size;
}

void DrawTextEx(Font font, const char *text, Vector2 position, float fontSize, float spacing, Color tint) {
    if (text == nullptr || font.baseSize <= 0 || font.glyphCount <= 0 || liveFont(font) == nullptr) return;
    auto found = platform.textures.find(font.texture.id);
    // The atlas must still be in the texture table for drawTexture to sample it.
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
            // The line step is baseSize + baseSize / 2 in integer division, scaled and then
            // truncated to whole pixels. For example, base 32 at size 16 gives 24.
            offset_y += static_cast<float>(static_cast<int>(
                static_cast<float>(font.baseSize + font.baseSize / 2) * scale));
            offset_x = 0.0f;
            continue;
        }
        const GlyphInfo &g = font.glyphs[index];
        const Rectangle &r = font.recs[index];
        // Space and tab draw nothing but still advance.
        if (codepoint != ' ' && codepoint != '\t') {
            // Both rectangles include the padding. The destination is shifted back by the scaled
            // padding, so the glyph's own pixels land at the pen plus its offset.
            Rectangle source{r.x - pad, r.y - pad, r.width + 2.0f * pad, r.height + 2.0f * pad};
            Rectangle dest{position.x + offset_x + static_cast<float>(g.offsetX) * scale - pad * scale,
                           position.y + offset_y + static_cast<float>(g.offsetY) * scale - pad * scale,
                           (r.width + 2.0f * pad) * scale, (r.height + 2.0f * pad) * scale};
            drawTexture(font.texture.id, source, dest, {0.0f, 0.0f}, 0.0f, tint);
        }
        // Spacing follows every glyph, including the last one on a line.
        if (g.advanceX == 0) {
            offset_x += r.width * scale + spacing;
        } else {
            offset_x += static_cast<float>(g.advanceX) * scale + spacing;
        }
    }
}

// Lime at 30 fps and above, orange from 15 to 29, red below 15. "%2i" pads single digits with a
// space, which drawTinyText leaves blank. Glyphs are drawn at scale 2 (10 by 14 pixels), 3 pixels
// below posY.
void DrawFPS(int posX, int posY) {
    int fps = GetFPS();
    Color colour = LIME;
    if (fps < 15) {
        colour = RED;
    } else if (fps < 30) {
        colour = ORANGE;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%2i FPS", fps);
    drawTinyText(text, posX, posY + 3, 2, colour);
}

