// Headless tests of the rl layer: drawing read back from the frame, images and textures, fonts, and input
// injected frame by frame.
#include "platform/rl/rl.h"

#include <SDL.h>
#include <gtest/gtest.h>
#include <stb/stb_image_write.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Built from the ORLO_SOURCE_DIR compile definition, so the tests need no working directory.
const std::string FONT_PATH = std::string(ORLO_SOURCE_DIR) + "/data/Roboto_Mono/RobotoMono-Medium.ttf";

// Exact match of all four channels, used because the checks need to print both colours on failure.
bool sameColour(Color a, Color b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; }

// Formats a colour as (r,g,b,a) for failure messages.
std::string colourText(Color c) {
    char text[32];
    std::snprintf(text, sizeof text, "(%d,%d,%d,%d)", c.r, c.g, c.b, c.a);
    return text;
}

// A window on the offscreen driver for each test.
// The RGB pixels of a 4 x 4 picture of one colour.
struct SolidPixels {
    // 16 pixels of 3 bytes each.
    unsigned char rgb[4 * 4 * 3];
    explicit SolidPixels(Color c) {
        // Copies the first three bytes of the Color, its r, g and b, and drops alpha.
        for (int i = 0; i < 16; i++) std::memcpy(rgb + i * 3, &c, 3);
    }
    // Lets a SolidPixels be passed straight to UpdateTexture, which takes a pixel pointer.
    operator const unsigned char *() const { return rgb; }
    // The Image points at rgb without copying it, so it is valid only while this SolidPixels
    // lives.
    Image image() const { return Image{const_cast<unsigned char *>(rgb), 4, 4, 1, PIXELFORMAT_UNCOMPRESSED_R8G8B8}; }
};

class RlTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before InitWindow so SDL opens its offscreen driver and the tests need no display; 1
        // overwrites any value from the environment.
        setenv("SDL_VIDEODRIVER", "offscreen", 1);
        SetTraceLogLevel(LOG_WARNING);
        InitWindow(200, 150, "rl test");
        ASSERT_TRUE(IsWindowReady());
    }

    void TearDown() override {
        CloseWindow();
        // Clears the monitor size that WindowSizesAndMonitorOverride sets, so later tests see real
        // values.
        rlSetMonitorSizeOverride(0, 0);
    }

    // One empty frame: the events pushed before it are read at its end.
    static void frame() {
        BeginDrawing();
        EndDrawing();
    }

    // Pixel of the current frame.
    static Color screenPixel(int x, int y) {
        Image screen = LoadImageFromScreen();
        // The screen image is 4 bytes per pixel, so pixel (x, y) starts at (y * width + x) * 4;
        // the size_t cast keeps the product out of int range. The coordinates are not checked and
        // must lie inside the frame.
        const auto *p = static_cast<const unsigned char *>(screen.data) + (static_cast<size_t>(y) * screen.width + x) * 4;
        Color c{p[0], p[1], p[2], p[3]};
        UnloadImage(screen);
        return c;
    }
};

// ---- Drawing ----

TEST_F(RlTest, RectanglesLandOnTheirPixels) {
    BeginDrawing();
    ClearBackground(BLACK);
    DrawRectangle(10, 20, 5, 4, RED);
    DrawRectangleRec({40.0f, 40.0f, 3.0f, 2.0f}, BLUE);
    DrawRectangleLines(60, 60, 6, 5, YELLOW);
    // Covers -5..2 in each direction, so only pixels 0..2 land in the frame.
    DrawRectangle(-5, -5, 8, 8, LIME);  // partly outside the frame
    // White at alpha 128 over black blends to 128 in each channel.
    DrawRectangle(100, 100, 10, 10, Color{255, 255, 255, 128});
    EndDrawing();

    struct Row {
        int x, y;
        Color expected;
    };
    // Each row probes one pixel. DrawRectangle(10,20,5,4) fills x 10..14 and y 20..23, so (14,23)
    // is red while (15,20) and (10,24) stay black. The 6 x 5 outline at (60,60) covers x 60..65
    // and y 60..64 with an empty inside at (63,62).
    const Row rows[] = {
        {10, 20, RED},    {14, 23, RED},    {15, 20, BLACK},  {9, 20, BLACK},  {10, 24, BLACK},
        {40, 40, BLUE},   {42, 41, BLUE},   {43, 40, BLACK},  {40, 42, BLACK}, {60, 60, YELLOW},
        {65, 64, YELLOW}, {60, 64, YELLOW}, {63, 62, BLACK},  {66, 60, BLACK}, {0, 0, LIME},
        {2, 2, LIME},     {3, 3, BLACK},    {105, 105, Color{128, 128, 128, 255}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE("pixel " + std::to_string(row.x) + "," + std::to_string(row.y));
        Color got = screenPixel(row.x, row.y);
        EXPECT_TRUE(sameColour(got, row.expected)) << colourText(got) << " expected " << colourText(row.expected);
    }
}

TEST_F(RlTest, TexturesDrawWithTintAndClipping) {
    // 3 x 2 RGB image with distinct pixels.
    unsigned char rgb[3 * 2 * 3];
    // Texel i gets red 10i+10 and green 200-10i, so every texel of the 3 x 2 image differs.
    for (int i = 0; i < 6; i++) {
        rgb[i * 3] = static_cast<unsigned char>(10 * i + 10);
        rgb[i * 3 + 1] = static_cast<unsigned char>(200 - 10 * i);
        rgb[i * 3 + 2] = 100;
    }
    Image image{rgb, 3, 2, 1, PIXELFORMAT_UNCOMPRESSED_R8G8B8};
    Texture2D texture = LoadTextureFromImage(image);
    ASSERT_NE(texture.id, 0u);
    EXPECT_EQ(texture.width, 3);
    EXPECT_EQ(texture.height, 2);
    EXPECT_EQ(texture.format, PIXELFORMAT_UNCOMPRESSED_R8G8B8);

    BeginDrawing();
    ClearBackground(BLACK);
    DrawTexture(texture, 50, 60, WHITE);
    // The tint multiplies each channel by tint/255: red is about halved (hence a tolerance of 1),
    // green is unchanged at 255/255, and blue goes to 0.
    DrawTexture(texture, 80, 60, Color{128, 255, 0, 255});
    // Texel (2,1) is index 5, i.e. bytes rgb[15..17], which the corner check reads.
    DrawTexture(texture, -2, -1, WHITE);  // only pixel (2, 1) of the texture lands at (0, 0)
    // A texture record with id 0 must draw nothing.
    DrawTexture(Texture2D{0, 3, 2, 1, 4}, 120, 60, WHITE);
    EndDrawing();

    for (int y = 0; y < 2; y++) {
        for (int x = 0; x < 3; x++) {
            SCOPED_TRACE("texel " + std::to_string(x) + "," + std::to_string(y));
            const unsigned char *t = rgb + (y * 3 + x) * 3;
            Color plain = screenPixel(50 + x, 60 + y);
            EXPECT_TRUE(sameColour(plain, Color{t[0], t[1], t[2], 255})) << colourText(plain);
            Color tinted = screenPixel(80 + x, 60 + y);
            EXPECT_NEAR(tinted.r, t[0] / 2, 1);
            EXPECT_EQ(tinted.g, t[1]);
            EXPECT_EQ(tinted.b, 0);
        }
    }
    // Column 53 is one past the 3-wide texture drawn at x 50.
    EXPECT_TRUE(sameColour(screenPixel(53, 60), BLACK));
    Color corner = screenPixel(0, 0);
    EXPECT_TRUE(sameColour(corner, Color{rgb[15], rgb[16], rgb[17], 255})) << colourText(corner);
    // (1,0) would be texel (3,1), past the texture's width, so it stays black.
    EXPECT_TRUE(sameColour(screenPixel(1, 0), BLACK));
    EXPECT_TRUE(sameColour(screenPixel(120, 60), BLACK));  // id 0 draws nothing
    UnloadTexture(texture);
}

TEST_F(RlTest, PicturesCopiedOneToOneKeepEveryChannelOfEveryPixel) {
    // Pictures whose pixels differ in every channel, copied pixel for pixel at rows of many lengths and offsets
    // (whole, cut by the frame's edges, from inside the picture), some with a see-through pixel somewhere in each
    // row; every frame pixel is checked.
    struct Case {
        const char *name;
        int format;
        int width, height;
        Rectangle source;
        int x, y;
        // A hole is one pixel per row at column (row * 7) % width: for width 23, columns 0, 7, 14
        // and 21.
        bool holes;  // RGBA: one pixel of each row fully transparent
    };
    // The cases vary width across odd and even sizes, cut the copy on each edge of the 200 x 150
    // frame, take source rectangles from inside the picture, and mix opaque and holed RGBA rows.
    const Case cases[] = {
        {"one pixel", PIXELFORMAT_UNCOMPRESSED_R8G8B8, 1, 1, {0, 0, 1, 1}, 7, 9, false},
        {"five wide", PIXELFORMAT_UNCOMPRESSED_R8G8B8, 5, 3, {0, 0, 5, 3}, 0, 0, false},
        {"six wide", PIXELFORMAT_UNCOMPRESSED_R8G8B8, 6, 2, {0, 0, 6, 2}, 11, 4, false},
        {"seven wide", PIXELFORMAT_UNCOMPRESSED_R8G8B8, 7, 2, {0, 0, 7, 2}, 190, 148, false},
        {"wide, cut on the left", PIXELFORMAT_UNCOMPRESSED_R8G8B8, 61, 5, {0, 0, 61, 5}, -13, 20, false},
        {"wider than the frame", PIXELFORMAT_UNCOMPRESSED_R8G8B8, 203, 4, {0, 0, 203, 4}, -1, 146, false},
        {"part from inside", PIXELFORMAT_UNCOMPRESSED_R8G8B8, 40, 9, {3, 2, 29, 6}, 150, 70, false},
        {"opaque RGBA", PIXELFORMAT_UNCOMPRESSED_R8G8B8A8, 23, 4, {0, 0, 23, 4}, 30, 100, false},
        {"RGBA with holes", PIXELFORMAT_UNCOMPRESSED_R8G8B8A8, 23, 4, {0, 0, 23, 4}, 30, 100, true},
        {"RGBA part, cut on the right", PIXELFORMAT_UNCOMPRESSED_R8G8B8A8, 40, 4, {5, 0, 35, 4}, 181, 40, false},
        {"RGBA part with holes, cut on the right", PIXELFORMAT_UNCOMPRESSED_R8G8B8A8, 40, 4, {5, 0, 35, 4}, 181, 40,
         true},
    };
    const Color background{7, 77, 177, 255};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int channels = c.format == PIXELFORMAT_UNCOMPRESSED_R8G8B8 ? 3 : 4;
        std::vector<unsigned char> pixels(static_cast<size_t>(c.width) * c.height * channels);
        // Texel index i feeds each channel with a different multiplier, wrapped to a byte, so
        // neighbouring pixels differ in every channel; RGB cases never have holes.
        auto texel = [&](int tx, int ty) {
            int i = ty * c.width + tx;
            bool hole = c.holes && tx == (ty * 7) % c.width;
            return Color{static_cast<unsigned char>(i * 5 + 1), static_cast<unsigned char>(i * 11 + 100),
                         static_cast<unsigned char>(250 - i * 3), static_cast<unsigned char>(hole ? 0 : 255)};
        };
        for (int ty = 0; ty < c.height; ty++) {
            for (int tx = 0; tx < c.width; tx++) {
                Color t = texel(tx, ty);
                // Copies 3 or 4 bytes of the Color, so RGB pixels drop alpha.
                std::memcpy(&pixels[(static_cast<size_t>(ty) * c.width + tx) * channels], &t, channels);
            }
        }
        Texture2D tex = LoadTextureFromImage(Image{pixels.data(), c.width, c.height, 1, c.format});
        ASSERT_NE(tex.id, 0u);
        BeginDrawing();
        ClearBackground(background);
        DrawTextureRec(tex, c.source, {static_cast<float>(c.x), static_cast<float>(c.y)}, WHITE);
        EndDrawing();
        Image screen = LoadImageFromScreen();
        ASSERT_EQ(screen.format, PIXELFORMAT_UNCOMPRESSED_R8G8B8A8);
        int wrong = 0;
        for (int y = 0; y < screen.height; y++) {
            for (int x = 0; x < screen.width; x++) {
                // Maps a frame pixel back to its texel: in "part from inside" the source starts at
                // (3,2) and is drawn at (150,70), so frame (150,70) reads texel (3,2).
                int tx = x - c.x + static_cast<int>(c.source.x);
                int ty = y - c.y + static_cast<int>(c.source.y);
                // Upper edges are exclusive and use the source rectangle's size, so only the drawn
                // part is expected to change. Pixels cut off by the frame edge are simply never
                // visited.
                bool inside = x >= c.x && y >= c.y && x < c.x + c.source.width && y < c.y + c.source.height;
                // texel() is called only for pixels inside the drawn area. A fully transparent
                // texel must leave the background exactly as it was.
                Color expected = inside && texel(tx, ty).a == 255 ? texel(tx, ty) : background;
                const auto *p = static_cast<const unsigned char *>(screen.data) + (y * screen.width + x) * 4;
                Color got{p[0], p[1], p[2], p[3]};
                // Only the first three wrong pixels are reported, to keep the output short; wrong
                // still counts all of them.
                if (!sameColour(got, expected) && wrong++ < 3) {
                    ADD_FAILURE() << "pixel " << x << "," << y << ": " << colourText(got) << " expected "
                                  << colourText(expected);
                }
            }
        }
        EXPECT_EQ(wrong, 0);
        UnloadImage(screen);
        UnloadTexture(tex);
    }
}

TEST_F(RlTest, WindowShowsTheFrameAsReadBack) {
    // What reaches the window after each frame (drawn whole, in part, or not at all) equals the frame read back.
    SDL_Window *window = nullptr;
    // Scans SDL window ids from 1 for the window titled in SetUp; 1000 bounds the search.
    for (Uint32 id = 1; id < 1000 && window == nullptr; id++) {
        SDL_Window *candidate = SDL_GetWindowFromID(id);
        if (candidate != nullptr && std::strcmp(SDL_GetWindowTitle(candidate), "rl test") == 0) window = candidate;
    }
    ASSERT_NE(window, nullptr);
    std::vector<unsigned char> rgb(64 * 32 * 3);
    // The i/7 term keeps the byte pattern from repeating with a short period across the 64 x 32
    // picture.
    for (size_t i = 0; i < rgb.size(); i++) rgb[i] = static_cast<unsigned char>(i * 29 + i / 7);
    Texture2D picture = LoadTextureFromImage(Image{rgb.data(), 64, 32, 1, PIXELFORMAT_UNCOMPRESSED_R8G8B8});
    struct Step {
        const char *name;
        int rect_x;  // a red rectangle's left edge
        bool picture;
    };
    // The steps make the window change everywhere, in one area, not at all, lose the picture and
    // get it back. After each step what the window shows is compared with the frame read back.
    const Step steps[] = {
        {"first frame", 10, true}, {"rectangle moved", 120, true}, {"the same again", 120, true},
        {"picture gone", 120, false}, {"picture back", 30, true},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        BeginDrawing();
        ClearBackground(Color{20, 140, 230, 255});
        if (step.picture) DrawTexture(picture, 70, 50, WHITE);
        DrawRectangle(step.rect_x, 100, 30, 20, Color{250, 10, 60, 255});
        // A translucent yellow band across the top blends with whatever lies under it.
        DrawRectangle(0, 0, 200, 10, Color{255, 255, 0, 100});
        EndDrawing();
        // The window surface is converted to RGBA32 so its bytes line up with the RGBA screen
        // image; the copy is freed at the end of the step.
        SDL_Surface *shown = SDL_ConvertSurfaceFormat(SDL_GetWindowSurface(window), SDL_PIXELFORMAT_RGBA32, 0);
        ASSERT_NE(shown, nullptr);
        Image frame = LoadImageFromScreen();
        ASSERT_EQ(shown->w, frame.width);
        ASSERT_EQ(shown->h, frame.height);
        int wrong = 0;
        for (int y = 0; y < frame.height; y++) {
            // Window rows advance by the surface's pitch, which may exceed width * 4, while the
            // read-back frame is tightly packed.
            const auto *a = static_cast<const unsigned char *>(shown->pixels) + static_cast<size_t>(y) * shown->pitch;
            const auto *b = static_cast<const unsigned char *>(frame.data) + static_cast<size_t>(y) * frame.width * 4;
            for (int x = 0; x < frame.width; x++) {
                // Only red, green and blue are compared; alpha is ignored.
                bool same = a[x * 4] == b[x * 4] && a[x * 4 + 1] == b[x * 4 + 1] && a[x * 4 + 2] == b[x * 4 + 2];
                if (!same && wrong++ < 3) {
                    ADD_FAILURE() << "pixel " << x << "," << y << ": window (" << int(a[x * 4]) << ","
                                  << int(a[x * 4 + 1]) << "," << int(a[x * 4 + 2]) << "), frame ("
                                  << int(b[x * 4]) << "," << int(b[x * 4 + 1]) << "," << int(b[x * 4 + 2]) << ")";
                }
            }
        }
        EXPECT_EQ(wrong, 0);
        UnloadImage(frame);
        SDL_FreeSurface(shown);
    }
    UnloadTexture(picture);
}

TEST_F(RlTest, IconsAreDrawnFromTheirBitmaps) {
    BeginDrawing();
    ClearBackground(BLACK);
    // Scale 2 makes each bitmap bit a 2 x 2 block, so this icon covers 32 x 32 pixels from the
    // origin.
    GuiDrawIcon(101, 0, 0, 2, WHITE);
    GuiDrawIcon(128, 100, 0, 1, RED);
    GuiDrawIcon(7, 150, 0, 1, RED);  // unknown icon: nothing
    EndDrawing();
    // Menu icon: 3 x 3 squares at bits 1..4, 6..9, 11..14, each bit a 2 x 2 block.
    EXPECT_TRUE(sameColour(screenPixel(2, 2), WHITE));
    // (29,29) is bit 14 in both directions (14 * 2 = 28..29), and x=10 is bit 5, a gap column.
    EXPECT_TRUE(sameColour(screenPixel(29, 29), WHITE));
    EXPECT_TRUE(sameColour(screenPixel(10, 2), BLACK));  // gap column 5
    EXPECT_TRUE(sameColour(screenPixel(0, 0), BLACK));
    // Close cross: both diagonals, empty corners and edges.
    EXPECT_TRUE(sameColour(screenPixel(107, 7), RED));
    EXPECT_TRUE(sameColour(screenPixel(102, 2), RED));
    EXPECT_TRUE(sameColour(screenPixel(113, 2), RED));
    EXPECT_TRUE(sameColour(screenPixel(107, 2), BLACK));
    EXPECT_TRUE(sameColour(screenPixel(100, 0), BLACK));
    // The unknown icon leaves its whole 16-pixel width black.
    for (int x = 150; x < 166; x++) EXPECT_TRUE(sameColour(screenPixel(x, 7), BLACK));
}

TEST_F(RlTest, RepeatedAndChangedFramesShowWhatWasDrawnWhenItWasDrawn) {
    const SolidPixels red(RED), blue(BLUE);
    Texture2D tex = LoadTextureFromImage(red.image());
    // The texture is drawn twice in one frame. With update_between its pixels change between the
    // two draws, so the first copy must keep the old content: each draw uses the texture as it was
    // when the draw was made, not at EndDrawing.
    auto draw = [&](bool update_between) {
        BeginDrawing();
        ClearBackground(BLACK);
        DrawTexture(tex, 10, 10, WHITE);
        if (update_between) UpdateTexture(tex, blue);  // after the first draw, before the second
        DrawTexture(tex, 20, 10, WHITE);
        EndDrawing();
    };
    struct Step {
        const char *name;
        const unsigned char *pixels;  // texture content set before the frame (null: unchanged)
        bool update_between;
        Color first, second;
    };
    // Repeated frames, new pixels with the same calls, and mid-frame updates are mixed so a repeat
    // of the same calls can never show stale texture content.
    const Step steps[] = {
        {"first frame", nullptr, false, RED, RED},
        {"the same frame again", nullptr, false, RED, RED},
        {"same calls, new texture pixels", blue, false, BLUE, BLUE},
        {"pixels changed between two draws", red, true, RED, BLUE},
        {"that frame repeated", red, true, RED, BLUE},
        {"back to the still frame", red, false, RED, RED},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        if (step.pixels != nullptr) UpdateTexture(tex, step.pixels);
        draw(step.update_between);
        EXPECT_TRUE(sameColour(screenPixel(11, 11), step.first)) << colourText(screenPixel(11, 11));
        EXPECT_TRUE(sameColour(screenPixel(21, 11), step.second)) << colourText(screenPixel(21, 11));
        EXPECT_TRUE(sameColour(screenPixel(0, 0), BLACK));
    }
    // Without a clear each frame draws over the last: a half-transparent square darkens frame after frame.
    Color shades[3];
    // Each pass blends white at alpha 128 over the previous frame's pixel, so red climbs from 0 to
    // about 128 and then about 191.
    for (Color &shade : shades) {
        BeginDrawing();
        DrawRectangle(50, 50, 5, 5, Color{255, 255, 255, 128});
        EndDrawing();
        shade = screenPixel(51, 51);
    }
    EXPECT_LT(shades[0].r, shades[1].r);
    EXPECT_LT(shades[1].r, shades[2].r);
    // New RGB pixels reach every way of drawing and reading a texture, not only the plain copy.
    UpdateTexture(tex, blue);
    BeginDrawing();
    ClearBackground(BLACK);
    // Half-transparent BLUE (0,121,241) over black gives 121*128/255 = 61 and 241*128/255 = 121,
    // as the first check expects.
    DrawTexture(tex, 10, 10, Color{255, 255, 255, 128});                    // tinted: blended
    // The 4 x 4 texture is scaled to 8 x 8 at (60,10), so (66,16) is inside it.
    DrawTexturePro(tex, {0, 0, 4, 4}, {60, 10, 8, 8}, {0, 0}, 0.0f, WHITE);  // scaled
    EndDrawing();
    EXPECT_TRUE(sameColour(screenPixel(11, 11), Color{0, 61, 121, 255})) << colourText(screenPixel(11, 11));
    EXPECT_TRUE(sameColour(screenPixel(66, 16), BLUE)) << colourText(screenPixel(66, 16));
    // The read-back must match the RGB bytes uploaded, so the texture keeps its 3-byte format.
    Image back = LoadImageFromTexture(tex);
    ASSERT_NE(back.data, nullptr);
    EXPECT_EQ(std::memcmp(back.data, blue.rgb, sizeof blue.rgb), 0);
    UnloadImage(back);
    UpdateTexture(tex, red);
    // Unloading a texture after drawing it in the same frame keeps that draw.
    BeginDrawing();
    // The texture is unloaded between its draw and EndDrawing.
    ClearBackground(BLACK);
    DrawTexture(tex, 30, 30, WHITE);
    UnloadTexture(tex);
    EndDrawing();
    EXPECT_TRUE(sameColour(screenPixel(31, 31), RED));
    // An opaque picture over most of a cleared frame, with a half-transparent band drawn before and after it.
    std::vector<unsigned char> grey(150 * 100 * 3, 90);
    // The grey picture covers x 20..169 and y 30..129, so (169,129) is its last pixel and
    // (170,129) is background.
    Image picture{grey.data(), 150, 100, 1, PIXELFORMAT_UNCOMPRESSED_R8G8B8};
    Texture2D video = LoadTextureFromImage(picture);
    // The frame is drawn twice so the identical repeat is checked as well.
    for (int repeat = 0; repeat < 2; repeat++) {
        BeginDrawing();
        ClearBackground(Color{0, 0, 200, 255});
        // This band lies under the picture. At (10,65), left of the picture, red 128 over blue 200
        // gives about (128, 0, 100); at (50,65) the opaque picture hides it and reads 90 grey.
        DrawRectangle(0, 60, 200, 10, Color{255, 0, 0, 128});
        DrawTexture(video, 20, 30, WHITE);
        // This band lies over the picture: 255*0.5 + 90*0.5 gives 173 in red and 90*0.5 gives 45
        // in green and blue.
        DrawRectangle(0, 80, 200, 10, Color{255, 0, 0, 128});
        EndDrawing();
        EXPECT_TRUE(sameColour(screenPixel(5, 5), Color{0, 0, 200, 255}));
        EXPECT_TRUE(sameColour(screenPixel(199, 140), Color{0, 0, 200, 255}));
        EXPECT_TRUE(sameColour(screenPixel(10, 65), Color{128, 0, 100, 255})) << colourText(screenPixel(10, 65));
        EXPECT_TRUE(sameColour(screenPixel(50, 65), Color{90, 90, 90, 255})) << colourText(screenPixel(50, 65));
        EXPECT_TRUE(sameColour(screenPixel(50, 85), Color{173, 45, 45, 255})) << colourText(screenPixel(50, 85));
        EXPECT_TRUE(sameColour(screenPixel(169, 129), Color{90, 90, 90, 255}));
        EXPECT_TRUE(sameColour(screenPixel(170, 129), Color{0, 0, 200, 255}));
    }
    UnloadTexture(video);
    // Reading the screen inside a frame sees what was drawn so far.
    BeginDrawing();
    // The mid-frame read sees the clear but not the green square drawn afterwards.
    ClearBackground(BLUE);
    EXPECT_TRUE(sameColour(screenPixel(100, 100), BLUE));
    DrawRectangle(100, 100, 2, 2, GREEN);
    EndDrawing();
    EXPECT_TRUE(sameColour(screenPixel(100, 100), GREEN));
    EXPECT_TRUE(sameColour(screenPixel(0, 0), BLUE));
}

TEST_F(RlTest, WorkCountersTellWhatEachFrameRedrew) {
    const SolidPixels red(RED), blue(BLUE);
    Texture2D tex = LoadTextureFromImage(red.image());
    // Each frame clears, draws a 10 x 10 green square at x rect_x and draws the 4 x 4 texture at
    // (100,100).
    auto draw = [&](int rect_x) {
        BeginDrawing();
        ClearBackground(BLACK);
        DrawRectangle(rect_x, 50, 10, 10, GREEN);
        DrawTexture(tex, 100, 100, WHITE);
        EndDrawing();
    };
    // The window was just shown: its first frames are drawn whole.
    draw(20);
    draw(20);
    struct Step {
        const char *name;
        int rect_x;                   // a 10 x 10 rectangle at (rect_x, 50)
        const unsigned char *pixels;  // texture content set before the frame (null: unchanged)
        uint64_t presented;           // pixels presented by the frame
        uint64_t updates;             // texture updates
    };
    // A texture's part of the frame is taken with a pixel to spare on the right and at the bottom.
    const Step steps[] = {
        {"the same frame again", 20, nullptr, 0, 0},
        {"rectangle moved by 5", 25, nullptr, 15 * 10, 0},
        {"new texture pixels", 25, blue, 5 * 5, 1},
        {"still again", 25, nullptr, 0, 0},
        {"same pixels uploaded", 25, blue, 5 * 5, 1},
    };
    // Moving the square from 20 to 25 touches x 20..34, so 15 x 10 = 150 pixels. A texture update
    // touches 4 x 4 plus the spare column and row, 5 x 5 = 25 pixels, even when the uploaded
    // pixels are unchanged.
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        RlWorkCounters before = rlWorkCounters();
        if (step.pixels != nullptr) UpdateTexture(tex, step.pixels);
        draw(step.rect_x);
        RlWorkCounters after = rlWorkCounters();
        // Every frame counts once, rasterised pixels equal presented pixels, and a present happens
        // only when some pixel changed.
        EXPECT_EQ(after.frames - before.frames, 1u);
        EXPECT_EQ(after.presented_pixels - before.presented_pixels, step.presented);
        EXPECT_EQ(after.rasterised_pixels - before.rasterised_pixels, step.presented);
        EXPECT_EQ(after.presents - before.presents, step.presented > 0 ? 1u : 0u);
        EXPECT_EQ(after.texture_updates - before.texture_updates, step.updates);
    }
    UnloadTexture(tex);
    // The counters belong to the open window: none exist after closing, and a new window starts
    // them at zero. TearDown then closes this reopened window.
    CloseWindow();
    EXPECT_EQ(rlWorkCounters().frames, 0u) << "no window, no counters";
    InitWindow(200, 150, "rl test");
    EXPECT_EQ(rlWorkCounters().frames, 0u) << "counted from the window's opening";
}

TEST_F(RlTest, FramesDrawnAfterOthersEqualTheSameFramesDrawnAlone) {
    // Each frame: a clear, then shapes that move, appear, vanish, turn or blend. Drawn in sequence, a frame must
    // read back exactly as the same frame drawn first in a fresh window.
    std::vector<unsigned char> rgb(16 * 12 * 3);
    for (size_t i = 0; i < rgb.size(); i++) rgb[i] = static_cast<unsigned char>(i * 13);
    Image picture{rgb.data(), 16, 12, 1, PIXELFORMAT_UNCOMPRESSED_R8G8B8};
    struct Frame {
        const char *name;
        int rect_x;         // a red rectangle (-1: none)
        float turn;         // the picture's rotation (-1: no picture)
        bool translucent;   // a half-transparent band over everything
        Color background;
    };
    const Frame frames[] = {
        {"start", 10, 0.0f, false, BLACK},          {"rectangle moved", 40, 0.0f, false, BLACK},
        {"rectangle gone", -1, 0.0f, false, BLACK}, {"picture turned", -1, 30.0f, false, BLACK},
        {"band over all", 40, 30.0f, true, BLACK},  {"band gone, picture gone", 40, -1.0f, false, BLACK},
        {"same again", 40, -1.0f, false, BLACK},    {"new background", 40, 0.0f, false, DARKGRAY},
        {"rectangle back", 10, 0.0f, false, DARKGRAY},
    };
    auto draw = [&](const Frame &f, Texture2D tex) {
        BeginDrawing();
        ClearBackground(f.background);
        if (f.rect_x >= 0) DrawRectangle(f.rect_x, 20, 15, 10, RED);
        // The picture is scaled to 32 x 24 at (100,60), turned by f.turn degrees about its centre
        // (16,12).
        if (f.turn >= 0.0f) DrawTexturePro(tex, {0, 0, 16, 12}, {100, 60, 32, 24}, {16, 12}, f.turn, WHITE);
        if (f.translucent) DrawRectangle(0, 25, 200, 50, Color{0, 200, 0, 100});
        DrawPixel(199, 149, WHITE);
        EndDrawing();
    };
    auto screen = []() {
        Image s = LoadImageFromScreen();
        // The pixels are copied out before UnloadImage frees the screen image.
        std::vector<unsigned char> px(static_cast<const unsigned char *>(s.data),
                                      static_cast<const unsigned char *>(s.data) + s.width * s.height * 4);
        UnloadImage(s);
        return px;
    };
    std::vector<std::vector<unsigned char>> in_sequence;
    Texture2D tex = LoadTextureFromImage(picture);
    for (const Frame &f : frames) {
        draw(f, tex);
        in_sequence.push_back(screen());
    }
    // For each frame a new window draws it alone, with the texture loaded again, and it must match
    // byte for byte what the same frame read after its predecessors.
    for (size_t i = 0; i < std::size(frames); i++) {
        SCOPED_TRACE(frames[i].name);
        CloseWindow();
        InitWindow(200, 150, "alone");
        Texture2D fresh = LoadTextureFromImage(picture);
        draw(frames[i], fresh);
        EXPECT_TRUE(screen() == in_sequence[i]);
    }
}

// ---- Fonts ----

TEST_F(RlTest, FontMeasuresItsSizeAndAdvances) {
    for (int size : {14, 20, 33}) {
        SCOPED_TRACE("size " + std::to_string(size));
        // A null list with count 0 loads the default glyph set, which has 95 glyphs.
        Font font = LoadFontEx(FONT_PATH.c_str(), size, nullptr, 0);
        ASSERT_NE(font.texture.id, 0u);
        EXPECT_EQ(font.baseSize, size);
        EXPECT_EQ(font.glyphCount, 95);
        auto fs = static_cast<float>(size);
        Vector2 a = MeasureTextEx(font, "a", fs, 0.0f);
        // One line of text is exactly the requested size high.
        EXPECT_EQ(a.y, fs);
        EXPECT_GT(a.x, 0.0f);
        // Monospace: every glyph advances alike; spacing goes between glyphs only.
        EXPECT_EQ(MeasureTextEx(font, "abc", fs, 0.0f).x, 3.0f * a.x);
        // Spacing 2 between three glyphs adds it twice: 3 widths + 4.
        EXPECT_EQ(MeasureTextEx(font, "abc", fs, 2.0f).x, 3.0f * a.x + 4.0f);
        // Lines: the widest line counts; each further line adds 1.5 sizes.
        Vector2 two = MeasureTextEx(font, "abcd\nab", fs, 0.0f);
        EXPECT_EQ(two.x, 4.0f * a.x);
        // Two lines: 1 size for the first plus 1.5 for the second, 2.5 in all.
        EXPECT_EQ(two.y, fs * 2.5f);
        Vector2 empty = MeasureTextEx(font, "", fs, 0.0f);
        EXPECT_EQ(empty.x, 0.0f);
        EXPECT_EQ(empty.y, fs);
        // Measuring at twice the size scales the result.
        EXPECT_EQ(MeasureTextEx(font, "ab", fs * 2.0f, 0.0f).y, fs * 2.0f);
        UnloadFont(font);
    }
}

TEST_F(RlTest, TextIsDrawnInsideItsMeasuredBox) {
    Font font = LoadFontEx(FONT_PATH.c_str(), 24, nullptr, 0);
    ASSERT_NE(font.texture.id, 0u);
    Vector2 size = MeasureTextEx(font, "Hg1", 24.0f, 0.0f);
    BeginDrawing();
    ClearBackground(BLACK);
    DrawTextEx(font, "Hg1", {30.0f, 40.0f}, 24.0f, 0.0f, WHITE);
    EndDrawing();
    Image screen = LoadImageFromScreen();
    const auto *px = static_cast<const unsigned char *>(screen.data);
    int lit = 0, outside = 0;
    for (int y = 0; y < screen.height; y++) {
        for (int x = 0; x < screen.width; x++) {
            const unsigned char *p = px + (static_cast<size_t>(y) * screen.width + x) * 4;
            // Pure black pixels are background; any other pixel counts as lit.
            if (p[0] == 0 && p[1] == 0 && p[2] == 0) continue;
            lit++;
            // One pixel of slack is allowed past the measured width, none on the other sides: a
            // width of 40.5 allows x in [30, 71).
            if (x < 30 || x >= 30 + static_cast<int>(size.x) + 1 || y < 40 || y >= 40 + static_cast<int>(size.y)) {
                outside++;
            }
            EXPECT_EQ(p[0], p[1]);  // white text on black: grey levels only
        }
    }
    UnloadImage(screen);
    EXPECT_GT(lit, 50);
    EXPECT_EQ(outside, 0);
    UnloadFont(font);
}

TEST_F(RlTest, MissingFontIsEmptyAndHarmless) {
    Font font = LoadFontEx("/nonexistent/font.ttf", 20, nullptr, 0);
    EXPECT_EQ(font.texture.id, 0u);
    // A font that failed to load has no atlas and no glyphs, measures as 0 x 0, and draws nothing.
    EXPECT_EQ(font.glyphs, nullptr);
    Vector2 size = MeasureTextEx(font, "abc", 20.0f, 0.0f);
    EXPECT_EQ(size.x, 0.0f);
    EXPECT_EQ(size.y, 0.0f);
    BeginDrawing();
    DrawTextEx(font, "abc", {0.0f, 0.0f}, 20.0f, 0.0f, WHITE);
    EndDrawing();
    UnloadFont(font);
}

// Bytes of a file (empty when it cannot be read).
std::vector<unsigned char> fileBytes(const std::string &path) {
    // Reads 4096 bytes at a time until fread returns 0.
    std::vector<unsigned char> bytes;
    if (std::FILE *f = std::fopen(path.c_str(), "rb")) {
        unsigned char buffer[4096];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
        std::fclose(f);
    }
    return bytes;
}

// A scratch file holding the bytes; its path.
std::string scratchFile(const std::string &name, const std::vector<unsigned char> &bytes) {
    // Under the build tree, created on each call; an empty vector gives a zero-length file, and a
    // failed open still returns the path.
    std::filesystem::path dir = std::filesystem::path(ORLO_BINARY_DIR) / "tests" / "rl" / "scratch";
    std::filesystem::create_directories(dir);
    std::string path = (dir / name).string();
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f != nullptr) {
        if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    return path;
}

TEST_F(RlTest, DamagedOrMissingFontFilesGiveNoFontAndAReason) {
    const std::vector<unsigned char> real = fileBytes(FONT_PATH);
    // The font must exceed 4096 bytes so every truncation below leaves a damaged but non-trivial
    // file.
    ASSERT_GT(real.size(), 4096u) << FONT_PATH;
    std::vector<unsigned char> random(64 * 1024);
    // A fixed seed makes the same bytes each run; the high bits (>> 16) are taken because the low
    // bits of this generator cycle quickly.
    unsigned state = 12345;
    for (unsigned char &b : random) {
        state = state * 1103515245u + 12345u;
        b = static_cast<unsigned char>(state >> 16);
    }
    // The real table directory in front of random table contents.
    std::vector<unsigned char> scrambled = real;
    // A TrueType file starts with a 12-byte header whose bytes 4-5 hold the big-endian table
    // count, followed by 16 bytes per table record. With 17 tables the contents start at 12 + 272
    // = 284, and everything after that is overwritten.
    size_t directory = 12 + 16 * ((static_cast<size_t>(real[4]) << 8) | real[5]);
    for (size_t i = directory; i < scrambled.size(); i++) scrambled[i] = random[i % random.size()];
    struct Row {
        const char *name;
        std::string path;
    };
    // Each file is missing, empty, random, a bare header, truncated at two points, or has intact
    // records pointing at random table contents.
    const Row rows[] = {
        {"missing", "/nonexistent/font.ttf"},
        {"empty", scratchFile("empty.ttf", {})},
        {"random bytes", scratchFile("random.ttf", random)},
        {"header only", scratchFile("header.ttf", {real.begin(), real.begin() + 12})},
        {"cut to a third", scratchFile("third.ttf", {real.begin(), real.begin() + real.size() / 3})},
        {"cut short by 100 bytes", scratchFile("short.ttf", {real.begin(), real.end() - 100})},
        {"random tables", scratchFile("tables.ttf", scrambled)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The failure warning goes to stdout, so it is captured and searched for the path.
        testing::internal::CaptureStdout();
        Font font = LoadFontEx(row.path.c_str(), 20, nullptr, 0);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(font.texture.id, 0u);
        EXPECT_EQ(font.glyphs, nullptr);
        // rlFontError gives a non-empty reason after each failure.
        EXPECT_NE(std::string(rlFontError()), "");
        EXPECT_NE(out.find("WARNING: FONT: [" + row.path + "] Failed to load font ("), std::string::npos) << out;
        EXPECT_EQ(MeasureTextEx(font, "abc", 20.0f, 0.0f).x, 0.0f);
        BeginDrawing();
        DrawTextEx(font, "abc", {0.0f, 0.0f}, 20.0f, 0.0f, WHITE);
        EndDrawing();
        UnloadFont(font);
    }
    // The real file still loads, and the reason is cleared.
    Font font = LoadFontEx(FONT_PATH.c_str(), 20, nullptr, 0);
    EXPECT_NE(font.texture.id, 0u);
    // A successful load resets the reason to an empty string.
    EXPECT_STREQ(rlFontError(), "");
    UnloadFont(font);
}

TEST_F(RlTest, FontsOfOneFileAndSizeShareOneAtlasUntilTheLastUnload) {
    // The same file reached by a path relative to the working directory must share the first
    // load's atlas.
    std::string relative = std::filesystem::relative(FONT_PATH).string();
    Font a = LoadFontEx(FONT_PATH.c_str(), 20, nullptr, 0);
    Font b = LoadFontEx(relative.c_str(), 20, nullptr, 0);  // the same file by another path
    Font other_size = LoadFontEx(FONT_PATH.c_str(), 21, nullptr, 0);
    int chars[] = {'a', 'b'};
    // A custom glyph list gets its own atlas even at the same size.
    Font own_set = LoadFontEx(FONT_PATH.c_str(), 20, chars, 2);
    ASSERT_NE(a.texture.id, 0u);
    EXPECT_EQ(b.texture.id, a.texture.id);
    EXPECT_EQ(b.glyphs, a.glyphs);
    EXPECT_NE(other_size.texture.id, a.texture.id);
    EXPECT_NE(own_set.texture.id, a.texture.id);
    EXPECT_EQ(own_set.glyphCount, 2);
    const float width = MeasureTextEx(a, "abc", 20.0f, 0.0f).x;
    EXPECT_GT(width, 0.0f);

    UnloadFont(a);  // one of two users: the font stays
    EXPECT_EQ(MeasureTextEx(b, "abc", 20.0f, 0.0f).x, width);
    Image atlas = LoadImageFromTexture(b.texture);
    EXPECT_NE(atlas.data, nullptr);
    UnloadImage(atlas);
    UnloadFont(b);  // the last user: glyphs and atlas go
    // After the last unload even the surviving record b measures as no font.
    EXPECT_EQ(MeasureTextEx(b, "abc", 20.0f, 0.0f).x, 0.0f);
    // Reading a freed texture prints a warning; it is captured only to keep it out of the output.
    testing::internal::CaptureStdout();
    atlas = LoadImageFromTexture(b.texture);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(atlas.data, nullptr);
    UnloadFont(b);  // once more: nothing

    // A new load after the last unload rasterises again.
    Font again = LoadFontEx(FONT_PATH.c_str(), 20, nullptr, 0);
    // The new load builds a new atlas with a different texture id but identical metrics.
    EXPECT_NE(again.texture.id, a.texture.id);
    EXPECT_EQ(MeasureTextEx(again, "abc", 20.0f, 0.0f).x, width);
    UnloadFont(again);
    UnloadFont(other_size);
    UnloadFont(own_set);
}

TEST_F(RlTest, ClosingTheWindowFreesEveryFont) {
    Font font = LoadFontEx(FONT_PATH.c_str(), 18, nullptr, 0);
    ASSERT_NE(font.texture.id, 0u);
    CloseWindow();
    // The record outlives its memory: it is no font any more, and unloading it frees nothing twice.
    EXPECT_EQ(MeasureTextEx(font, "abc", 18.0f, 0.0f).x, 0.0f);
    UnloadFont(font);
    InitWindow(64, 48, "again");
    BeginDrawing();
    // Drawing with the stale record in a new window must be harmless.
    DrawTextEx(font, "abc", {0.0f, 0.0f}, 18.0f, 0.0f, WHITE);
    EndDrawing();
    Font fresh = LoadFontEx(FONT_PATH.c_str(), 18, nullptr, 0);
    // The fresh load in the new window gets a texture id different from the stale record's.
    EXPECT_NE(fresh.texture.id, font.texture.id);
    EXPECT_GT(MeasureTextEx(fresh, "abc", 18.0f, 0.0f).x, 0.0f);
    UnloadFont(fresh);
}

// ---- Images and textures ----

TEST_F(RlTest, ImageRectangleLinesAreClippedToTheImage) {
    // 64 bytes of 0xAB on each side of the pixels catch any write outside the image.
    constexpr int W = 10, H = 8, GUARD = 64;
    struct Row {
        const char *name;
        Rectangle rec;
        int thick;
        int set_x, set_y;      // a pixel that must be painted (-1: none)
        int clear_x, clear_y;  // a pixel that must stay untouched
    };
    // {8,6,10,10} with thickness 2 keeps only its top and left sides, so (9,7) is painted and
    // (7,6) is not. {-4,-4,6,6} keeps its right and bottom sides at x and y 0..1. The two other
    // large rectangles lie wholly outside the image.
    const Row rows[] = {
        {"inside", {1, 1, 6, 5}, 1, 6, 5, 3, 3},
        {"over the bottom-right corner", {8, 6, 10, 10}, 2, 9, 7, 7, 6},
        {"around the whole image", {-3, -3, 20, 20}, 2, -1, -1, 5, 4},
        {"over the top-left corner", {-4, -4, 6, 6}, 2, 1, 0, 2, 2},
        {"far outside", {500, -700, 40, 40}, 3, -1, -1, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<unsigned char> buffer(GUARD + W * H * 3 + GUARD, 0xAB);
        std::memset(buffer.data() + GUARD, 0, W * H * 3);
        Image image{buffer.data() + GUARD, W, H, 1, PIXELFORMAT_UNCOMPRESSED_R8G8B8};
        ImageDrawRectangleLines(&image, row.rec, row.thick, LIME);
        for (int i = 0; i < GUARD; i++) {
            ASSERT_EQ(buffer[i], 0xAB);
            ASSERT_EQ(buffer[GUARD + W * H * 3 + i], 0xAB);
        }
        auto at = [&](int x, int y) { return buffer.data() + GUARD + (y * W + x) * 3; };
        if (row.set_x >= 0) {
            // The green byte is checked because LIME has non-zero green and the image starts at 0.
            EXPECT_EQ(at(row.set_x, row.set_y)[1], LIME.g);
        }
        EXPECT_EQ(at(row.clear_x, row.clear_y)[1], 0);
    }
    // The inside case draws exactly the border of [1, 7) x [1, 6).
    std::vector<unsigned char> pixels(W * H * 4, 0);
    // On RGBA the same inside rectangle paints only its one-pixel border: x 1 and 6, y 1 and 5.
    Image rgba{pixels.data(), W, H, 1, PIXELFORMAT_UNCOMPRESSED_R8G8B8A8};
    ImageDrawRectangleLines(&rgba, {1, 1, 6, 5}, 1, RED);
    for (int y = 0; y < H; y++) {
        for (int x = 0; x < W; x++) {
            bool inside = x >= 1 && x < 7 && y >= 1 && y < 6;
            bool border = inside && (x == 1 || x == 6 || y == 1 || y == 5);
            EXPECT_EQ(pixels[(y * W + x) * 4], border ? RED.r : 0) << x << "," << y;
        }
    }
}

TEST_F(RlTest, UpdateTextureRecIsClippedToTheTexture) {
    // BLANK is all zero, so untouched texels read back with green 0 and alpha 0.
    Image blank = GenImageColor(4, 3, BLANK);
    Texture2D texture = LoadTextureFromImage(blank);
    UnloadImage(blank);
    ASSERT_NE(texture.id, 0u);
    // Source pixel (c, r) of a w x h block carries r*16 + c in its red byte and 255 in green.
    auto block = [](int w, int h) {
        // Rows of the source block are w pixels apart, so a clipped update must keep stepping by
        // the source width, not the clipped one.
        std::vector<unsigned char> px(static_cast<size_t>(w) * h * 4);
        for (int r = 0; r < h; r++) {
            for (int c = 0; c < w; c++) {
                unsigned char *p = px.data() + (r * w + c) * 4;
                p[0] = static_cast<unsigned char>(r * 16 + c);
                p[1] = 255;
                p[2] = 0;
                p[3] = 255;
            }
        }
        return px;
    };
    std::vector<unsigned char> over_edge = block(4, 4);
    // Only the 2 x 2 part of the 4 x 4 block at x 2..3, y 1..2 fits; source pixel (c,r) lands at
    // (2+c, 1+r), so (3,2) reads 1*16 + 1 = 17.
    UpdateTextureRec(texture, {2, 1, 4, 4}, over_edge.data());
    std::vector<unsigned char> before_origin = block(2, 2);
    // From (-1,-1) only source pixel (1,1) lands, at (0,0), again 17.
    UpdateTextureRec(texture, {-1, -1, 2, 2}, before_origin.data());

    Image back = LoadImageFromTexture(texture);
    ASSERT_EQ(back.format, PIXELFORMAT_UNCOMPRESSED_R8G8B8A8);
    const auto *px = static_cast<const unsigned char *>(back.data);
    for (int y = 0; y < 3; y++) {
        for (int x = 0; x < 4; x++) {
            SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
            const unsigned char *p = px + (y * 4 + x) * 4;
            if (x >= 2 && y >= 1) {
                EXPECT_EQ(p[0], (y - 1) * 16 + (x - 2));
                EXPECT_EQ(p[1], 255);
            } else if (x == 0 && y == 0) {
                EXPECT_EQ(p[0], 1 * 16 + 1);
                EXPECT_EQ(p[1], 255);
            } else {
                EXPECT_EQ(p[1], 0);
                EXPECT_EQ(p[3], 0);
            }
        }
    }
    UnloadImage(back);
    UnloadTexture(texture);
}

TEST_F(RlTest, TexturesKeepTheirFormatOnReadBack) {
    struct Row {
        int format;
        int bytes;
    };
    // Each format with its bytes per pixel; uploads and read-backs must keep that width.
    const Row rows[] = {{PIXELFORMAT_UNCOMPRESSED_GRAYSCALE, 1},
                        {PIXELFORMAT_UNCOMPRESSED_GRAY_ALPHA, 2},
                        {PIXELFORMAT_UNCOMPRESSED_R8G8B8, 3},
                        {PIXELFORMAT_UNCOMPRESSED_R8G8B8A8, 4}};
    for (const Row &row : rows) {
        SCOPED_TRACE("format " + std::to_string(row.format));
        std::vector<unsigned char> px(5 * 2 * row.bytes);
        for (size_t i = 0; i < px.size(); i++) px[i] = static_cast<unsigned char>(i * 7 + 3);
        Image image{px.data(), 5, 2, 1, row.format};
        Texture2D texture = LoadTextureFromImage(image);
        ASSERT_NE(texture.id, 0u);
        EXPECT_EQ(texture.format, row.format);
        Image back = LoadImageFromTexture(texture);
        ASSERT_EQ(back.format, row.format);
        EXPECT_EQ(std::memcmp(back.data, px.data(), px.size()), 0);
        UnloadImage(back);
        // A whole update in the texture's format reads back byte for byte.
        std::vector<unsigned char> update(px.size());
        // A second byte pattern, different from the first, so the update is seen.
        for (size_t i = 0; i < update.size(); i++) update[i] = static_cast<unsigned char>(250 - i);
        UpdateTexture(texture, update.data());
        back = LoadImageFromTexture(texture);
        EXPECT_EQ(std::memcmp(back.data, update.data(), update.size()), 0);
        UnloadImage(back);
        UnloadTexture(texture);
    }
    // Invalid images give no texture; unknown textures read back empty.
    EXPECT_EQ(LoadTextureFromImage(Image{nullptr, 4, 4, 1, 7}).id, 0u);
    // A texture id never created reads back as a null image.
    Image none = LoadImageFromTexture(Texture2D{987654, 1, 1, 1, 7});
    EXPECT_EQ(none.data, nullptr);
}

TEST_F(RlTest, LoadImageGivesRaylibFormats) {
    // The process id in the name keeps concurrent runs apart.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("rl_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    struct Row {
        int channels;
        const char *ext;
        int format;
    };
    const Row rows[] = {{1, ".png", PIXELFORMAT_UNCOMPRESSED_GRAYSCALE},
                        {2, ".png", PIXELFORMAT_UNCOMPRESSED_GRAY_ALPHA},
                        {3, ".png", PIXELFORMAT_UNCOMPRESSED_R8G8B8},
                        {4, ".png", PIXELFORMAT_UNCOMPRESSED_R8G8B8A8},
                        {3, ".jpg", PIXELFORMAT_UNCOMPRESSED_R8G8B8}};
    for (const Row &row : rows) {
        std::string path = (dir / ("img" + std::to_string(row.channels) + row.ext)).string();
        SCOPED_TRACE(path);
        const int w = 6, h = 4;
        std::vector<unsigned char> px(w * h * row.channels);
        for (size_t i = 0; i < px.size(); i++) px[i] = static_cast<unsigned char>(40 + (i % 7) * 20);
        int ok = std::string(row.ext) == ".png"
                     ? stbi_write_png(path.c_str(), w, h, row.channels, px.data(), w * row.channels)
                     : stbi_write_jpg(path.c_str(), w, h, row.channels, px.data(), 95);
        ASSERT_NE(ok, 0);
        Image image = LoadImage(path.c_str());
        ASSERT_NE(image.data, nullptr);
        EXPECT_EQ(image.width, w);
        EXPECT_EQ(image.height, h);
        EXPECT_EQ(image.mipmaps, 1);
        EXPECT_EQ(image.format, row.format);
        if (std::string(row.ext) == ".png") {
            EXPECT_EQ(std::memcmp(image.data, px.data(), px.size()), 0);
        }
        UnloadImage(image);
    }
    std::filesystem::remove_all(dir);

    Image rgba = LoadImage((std::string(ORLO_SHARED_DIR) + "/faces/32bit.png").c_str());
    EXPECT_EQ(rgba.format, PIXELFORMAT_UNCOMPRESSED_R8G8B8A8);
    EXPECT_GT(rgba.width, 0);
    UnloadImage(rgba);

    Image missing = LoadImage("/nonexistent/picture.png");
    EXPECT_EQ(missing.data, nullptr);
    // A failed load gives null data and format 0.
    EXPECT_EQ(missing.format, 0);
}

TEST_F(RlTest, ImageFormatConverts) {
    Image image = GenImageColor(2, 1, Color{10, 20, 30, 40});
    ImageFormat(&image, PIXELFORMAT_UNCOMPRESSED_R8G8B8);
    ASSERT_EQ(image.format, PIXELFORMAT_UNCOMPRESSED_R8G8B8);
    const auto *p = static_cast<const unsigned char *>(image.data);
    // In RGB each pixel takes 3 bytes, so p[3] is the second pixel's red and p[5] its blue.
    EXPECT_EQ(p[3], 10);
    EXPECT_EQ(p[5], 30);
    ImageFormat(&image, PIXELFORMAT_UNCOMPRESSED_R8G8B8A8);
    p = static_cast<const unsigned char *>(image.data);
    EXPECT_EQ(p[0], 10);
    // RGB has no alpha, so converting back gives 255 and the original 40 is lost.
    EXPECT_EQ(p[3], 255);
    ImageFormat(&image, PIXELFORMAT_UNCOMPRESSED_GRAYSCALE);
    p = static_cast<const unsigned char *>(image.data);
    // 10*0.299 + 20*0.587 + 30*0.114 = 18.12
    EXPECT_EQ(p[0], 18);
    UnloadImage(image);
}

// ---- Input ----

TEST_F(RlTest, ClickInsideOneFrameIsLatched) {
    // Events injected before a frame are read at its end.
    rlInjectMouseMove(30.0f, 40.0f);
    rlInjectMouseButton(MOUSE_BUTTON_LEFT, true);
    rlInjectMouseButton(MOUSE_BUTTON_LEFT, false);
    frame();
    EXPECT_EQ(GetMousePosition().x, 30.0f);
    EXPECT_EQ(GetMousePosition().y, 40.0f);
    // A press and release within one frame are both latched, while the button ends up not down.
    EXPECT_TRUE(IsMouseButtonPressed(MOUSE_BUTTON_LEFT));
    EXPECT_TRUE(IsMouseButtonReleased(MOUSE_BUTTON_LEFT));
    EXPECT_FALSE(IsMouseButtonDown(MOUSE_BUTTON_LEFT));
    EXPECT_FALSE(IsMouseButtonPressed(MOUSE_BUTTON_RIGHT));
    frame();
    EXPECT_FALSE(IsMouseButtonPressed(MOUSE_BUTTON_LEFT));
    EXPECT_FALSE(IsMouseButtonReleased(MOUSE_BUTTON_LEFT));

    // A held button: pressed in its first frame only, down until released.
    rlInjectMouseMove(12.5f, 7.25f);
    rlInjectMouseButton(MOUSE_BUTTON_LEFT, true);
    frame();
    EXPECT_TRUE(IsMouseButtonPressed(MOUSE_BUTTON_LEFT));
    EXPECT_TRUE(IsMouseButtonDown(MOUSE_BUTTON_LEFT));
    EXPECT_EQ(GetMousePosition().x, 12.5f);
    // GetMouseX truncates 12.5 to 12.
    EXPECT_EQ(GetMouseX(), 12);
    frame();
    EXPECT_FALSE(IsMouseButtonPressed(MOUSE_BUTTON_LEFT));
    EXPECT_TRUE(IsMouseButtonDown(MOUSE_BUTTON_LEFT));
    rlInjectMouseButton(MOUSE_BUTTON_LEFT, false);
    frame();
    EXPECT_TRUE(IsMouseButtonReleased(MOUSE_BUTTON_LEFT));
    EXPECT_TRUE(IsMouseButtonUp(MOUSE_BUTTON_LEFT));

    rlInjectMouseWheel(-2.0f);
    frame();
    EXPECT_EQ(GetMouseWheelMove(), -2.0f);
    frame();
    // The wheel move lasts one frame only.
    EXPECT_EQ(GetMouseWheelMove(), 0.0f);
}

TEST_F(RlTest, KeyAndCharQueuesKeepUnreadEntriesWhileRead) {
    rlInjectKey(KEY_A, true);
    rlInjectKey(KEY_A, false);
    rlInjectKey(KEY_BACKSPACE, true);
    rlInjectChar('x');
    rlInjectChar('y');
    // A non-ASCII code point, returned whole by GetCharPressed.
    rlInjectChar(0x00E9);
    frame();
    EXPECT_TRUE(IsKeyPressed(KEY_A));
    EXPECT_TRUE(IsKeyReleased(KEY_A));
    EXPECT_FALSE(IsKeyDown(KEY_A));
    EXPECT_TRUE(IsKeyDown(KEY_BACKSPACE));
    // The keys come out in the order pressed, and each read removes one entry.
    EXPECT_EQ(GetKeyPressed(), KEY_A);
    EXPECT_EQ(GetCharPressed(), 'x');
    frame();  // something was read: the rest stays queued
    EXPECT_FALSE(IsKeyPressed(KEY_A));
    EXPECT_FALSE(IsKeyPressed(KEY_BACKSPACE));
    EXPECT_TRUE(IsKeyDown(KEY_BACKSPACE));
    EXPECT_EQ(GetKeyPressed(), KEY_BACKSPACE);
    // 0 means the queue is empty.
    EXPECT_EQ(GetKeyPressed(), 0);
    EXPECT_EQ(GetCharPressed(), 'y');
    frame();
    EXPECT_EQ(GetCharPressed(), 0x00E9);
    EXPECT_EQ(GetCharPressed(), 0);
}

TEST_F(RlTest, QueuesAreEmptiedAfterAFrameThatReadNothing) {
    rlInjectKey(KEY_ENTER, true);
    rlInjectChar('q');
    frame();
    frame();  // nobody read during the frame above
    EXPECT_EQ(GetKeyPressed(), 0);
    EXPECT_EQ(GetCharPressed(), 0);

    // At most 16 entries wait in each queue.
    for (int i = 0; i < 20; i++) rlInjectChar('a' + i);
    // 20 characters are injected but only 16 are kept.
    frame();
    int count = 0;
    while (GetCharPressed() != 0) count++;
    EXPECT_EQ(count, 16);
}

TEST_F(RlTest, DroppedFileTakesTheDropPosition) {
    EXPECT_FALSE(IsFileDropped());
    rlInjectFileDrop("/tmp/first.png", 70.0f, 80.0f);
    frame();
    ASSERT_TRUE(IsFileDropped());
    int count = 0;
    char **files = GetDroppedFiles(&count);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(files[0], "/tmp/first.png");
    // A drop also moves the mouse to where the file was dropped.
    EXPECT_EQ(GetMousePosition().x, 70.0f);
    EXPECT_EQ(GetMousePosition().y, 80.0f);
    frame();
    EXPECT_TRUE(IsFileDropped());  // stays until cleared
    // A new drop replaces the old one.
    rlInjectFileDrop("/tmp/second.mp4", 5.0f, 6.0f);
    frame();
    files = GetDroppedFiles(&count);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(files[0], "/tmp/second.mp4");
    // Only ClearDroppedFiles ends the drop; frames alone leave it in place.
    ClearDroppedFiles();
    EXPECT_FALSE(IsFileDropped());
    GetDroppedFiles(&count);
    EXPECT_EQ(count, 0);
}

TEST_F(RlTest, CloseRequestButNotEscape) {
    rlInjectKey(KEY_ESCAPE, true);
    frame();
    EXPECT_TRUE(IsKeyPressed(KEY_ESCAPE));
    // Escape is reported as a key but does not request closing; only the injected close request
    // does.
    EXPECT_FALSE(WindowShouldClose());
    rlInjectCloseRequest();
    frame();
    EXPECT_TRUE(WindowShouldClose());
}

TEST_F(RlTest, TerminationSignalsAskToClose) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        frame();
        EXPECT_FALSE(WindowShouldClose());
        // The signal is turned into a close request instead of ending the process; the window is
        // reopened for the next signal.
        std::raise(sig);
        frame();
        EXPECT_TRUE(WindowShouldClose());
        CloseWindow();
        InitWindow(64, 48, "again");
    }
}

// ---- Window ----

TEST_F(RlTest, WindowSizesAndMonitorOverride) {
    EXPECT_EQ(GetScreenWidth(), 200);
    EXPECT_EQ(GetScreenHeight(), 150);
    // The override replaces the monitor size queries.
    rlSetMonitorSizeOverride(1280, 720);
    EXPECT_EQ(GetMonitorWidth(0), 1280);
    EXPECT_EQ(GetMonitorHeight(0), 720);
    // The screen size changes at once, but IsWindowResized turns true only after the next frame.
    SetWindowSize(120, 90);
    EXPECT_EQ(GetScreenWidth(), 120);
    EXPECT_EQ(GetScreenHeight(), 90);
    frame();
    EXPECT_TRUE(IsWindowResized());
    EXPECT_EQ(GetScreenWidth(), 120);
    Image screen = LoadImageFromScreen();
    EXPECT_EQ(screen.width, 120);
    EXPECT_EQ(screen.height, 90);
    UnloadImage(screen);
    // After a frame the FPS is positive; a new window starts it at 0 again.
    EXPECT_GT(GetFPS(), 0);
    EXPECT_GE(GetFrameTime(), 0.0f);

    CloseWindow();
    EXPECT_FALSE(IsWindowReady());
    EXPECT_TRUE(WindowShouldClose());
    InitWindow(64, 48, "again");
    EXPECT_TRUE(IsWindowReady());
    EXPECT_FALSE(WindowShouldClose());
    EXPECT_EQ(GetFPS(), 0);
}

TEST_F(RlTest, MessageBoxPrintsAndReturnsWhenHeadless) {
    // The offscreen driver counts as headless.
    EXPECT_TRUE(rlIsHeadless());
    testing::internal::CaptureStderr();
    rlShowMessageBox("Error", "unhandled exception: boom [ValueError]");
    std::string err = testing::internal::GetCapturedStderr();
    // Headless, the box becomes one "title: message" line on stderr and the call returns.
    EXPECT_EQ(err, "Error: unhandled exception: boom [ValueError]\n");
}

}  // namespace
