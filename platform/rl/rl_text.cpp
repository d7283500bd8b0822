// rl: fonts (TrueType rasterised into an atlas by stb_truetype), text measuring and drawing, and DrawFPS.
#include "platform/rl/rl_internal.h"

#include <stb/stb_truetype.h>

#include <algorithm>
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
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    *size = 1;
    if (s[0] < 0x80) return s[0];
    int length = 0;
    int code = 0;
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
    for (int i = 1; i < length; i++) {
        if ((s[i] & 0xC0) != 0x80) return '?';
        code = (code << 6) | (s[i] & 0x3F);
    }
    *size = length;
    return code;
}

// UTF-8 bytes of a codepoint (at most 4) into out; returns the count.
int encodeUtf8(int code, char *out) {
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


}  // namespace rl_internal

namespace {

constexpr int FONT_PADDING = 4;
constexpr int FONT_DEFAULT_SIZE = 32;

// ---- Built-in digit font of DrawFPS (5 x 7 cells) ----

struct TinyGlyph {
    char c;
    const char *rows[7];
};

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

// ---- Fonts ----

int glyphIndex(const Font &font, int codepoint) {
    int fallback = 0;
    for (int i = 0; i < font.glyphCount; i++) {
        if (font.glyphs[i].value == codepoint) return i;
        if (font.glyphs[i].value == '?') fallback = i;
    }
    return fallback;
}

}  // namespace

// ---- Fonts and text ----

Font LoadFontEx(const char *fileName, int fontSize, int *fontChars, int glyphCount) {
    Font font{0, 0, 0, {0, 0, 0, 0, 0}, nullptr, nullptr};
    if (fileName == nullptr) return font;
    std::ifstream in(fileName, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    stbtt_fontinfo info;
    if (!in.good() && !in.eof()) bytes.clear();
    if (bytes.empty() || stbtt_InitFont(&info, bytes.data(), stbtt_GetFontOffsetForIndex(bytes.data(), 0)) == 0) {
        TraceLog(LOG_WARNING, "FONT: [%s] Failed to load font", fileName);
        return font;
    }
    if (fontSize <= 0) fontSize = FONT_DEFAULT_SIZE;
    std::vector<int> codepoints;
    if (fontChars == nullptr || glyphCount <= 0) {
        for (int c = 32; c < 127; c++) codepoints.push_back(c);
    } else {
        codepoints.assign(fontChars, fontChars + glyphCount);
    }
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
        if (g.value == ' ') {
            w = g.advanceX;
            h = fontSize;
        } else {
            bitmap = stbtt_GetCodepointBitmap(&info, scale, scale, g.value, &w, &h, &g.offsetX, &g.offsetY);
            g.offsetY += static_cast<int>(static_cast<float>(ascent) * scale);
        }
        size_t bytes_needed = static_cast<size_t>(std::max(w, 0)) * std::max(h, 0);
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
    int atlas_h = std::max(pen_y + row_h, 1);
    Image atlas{allocPixels(static_cast<size_t>(atlas_w) * atlas_h * 2), atlas_w, atlas_h, 1,
                PIXELFORMAT_UNCOMPRESSED_GRAY_ALPHA};
    auto *atlas_px = static_cast<uint8_t *>(atlas.data);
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
        for (int i = 0; i < font.glyphCount; i++) std::free(font.glyphs[i].image.data);
    }
    std::free(font.glyphs);
    std::free(font.recs);
    UnloadTexture(font.texture);
}

Vector2 MeasureTextEx(Font font, const char *text, float fontSize, float spacing) {
    Vector2 size{0.0f, 0.0f};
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
                text_width += font.recs[index].width + static_cast<float>(font.glyphs[index].offsetX);
            }
        } else {
            temp_width = std::max(temp_width, text_width);
            len_counter = 0;
            text_width = 0.0f;
            text_height += static_cast<float>(font.baseSize) * 1.5f;
        }
        temp_len = std::max(temp_len, len_counter);
    }
    temp_width = std::max(temp_width, text_width);
    size.x = temp_width * scale + static_cast<float>(temp_len - 1) * spacing;
    size.y = text_height * scale;
    return size;
}

void DrawTextEx(Font font, const char *text, Vector2 position, float fontSize, float spacing, Color tint) {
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
            offset_y += static_cast<float>(static_cast<int>(
                static_cast<float>(font.baseSize + font.baseSize / 2) * scale));
            offset_x = 0.0f;
            continue;
        }
        const GlyphInfo &g = font.glyphs[index];
        const Rectangle &r = font.recs[index];
        if (codepoint != ' ' && codepoint != '\t') {
            Rectangle source{r.x - pad, r.y - pad, r.width + 2.0f * pad, r.height + 2.0f * pad};
            Rectangle dest{position.x + offset_x + static_cast<float>(g.offsetX) * scale - pad * scale,
                           position.y + offset_y + static_cast<float>(g.offsetY) * scale - pad * scale,
                           (r.width + 2.0f * pad) * scale, (r.height + 2.0f * pad) * scale};
            drawTextureData(found->second, source, dest, {0.0f, 0.0f}, 0.0f, tint);
        }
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
    if (fps < 15) {
        colour = RED;
    } else if (fps < 30) {
        colour = ORANGE;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%2i FPS", fps);
    drawTinyText(text, posX, posY + 3, 2, colour);
}

