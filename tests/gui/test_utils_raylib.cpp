// Resource owners, image operations, shared widget conventions, Label and Icon.
#include "gui_test_support.h"

#include "platform/errors.h"

#include <cstring>
#include <filesystem>
#include <vector>

using namespace guitest;

namespace {

// A packed RGB or RGBA image from explicit bytes (heap-allocated).
ImageRL imageFromBytes(int64_t h, int64_t w, int64_t c, const std::vector<uint8_t>& bytes) {
  // Three channels take the RGB buffer and any other count takes RGBA; the copy length is the
  // vector's size, so callers pass exactly h x w x c bytes.
  ImageRL img = c == 3 ? newImageBufferRGB(h, w, 3, 1) : newImageBufferRGBA(h, w, 4, 1);
  std::memcpy(img.image.data, bytes.data(), bytes.size());
  return img;
}

}  // namespace

TEST(EventQueue, GrowsFromFourToEightKeepingOrder) {
  EventQueue q;
  EXPECT_EQ(eventQueueCapacity(q), 0);
  uint8_t code = 0;
  // A queue that has never held anything has capacity 0 and still answers a pop with false.
  EXPECT_FALSE(popEvent(q, code));
  // Wrap the ring first so the growth has to unroll it.
  pushEvent(q, 9);
  pushEvent(q, 9);
  ASSERT_TRUE(popEvent(q, code));
  ASSERT_TRUE(popEvent(q, code));
  // The two pushes and pops above moved the ring's start forward, so these four codes fill the
  // capacity of 4 across its end and the fifth push must copy them out in order when it grows the
  // buffer to 8.
  for (uint8_t c = 1; c <= 4; ++c) pushEvent(q, c);
  EXPECT_EQ(eventQueueCapacity(q), 4);
  pushEvent(q, 5);
  EXPECT_EQ(eventQueueCapacity(q), 8);
  for (uint8_t expected = 1; expected <= 5; ++expected) {
    ASSERT_TRUE(popEvent(q, code));
    EXPECT_EQ(code, expected);
  }
  // Once drained, the count is back to 0 while the grown capacity stays.
  EXPECT_FALSE(popEvent(q, code));
  EXPECT_EQ(q.count, 0);
}

TEST(Conventions, LightenColour) {
  struct Row {
    Color in;
    int64_t n;
    Color out;
  };
  // Each of red, green and blue gains n and stops at 255, and alpha always comes out 255: 240 + 30
  // = 270 gives 255, 10 + 30 gives 40, and alpha 7 becomes 255.
  const Row rows[] = {
      {{240, 10, 0, 7}, 30, {255, 40, 30, 255}},
      {{225, 226, 255, 0}, 30, {255, 255, 255, 255}},  // 255 is below 256; 256 saturates
      {{60, 60, 60, 255}, 30, {90, 90, 90, 255}},
      {BLUE, 30, {30, 151, 255, 255}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(show(r.in));
    EXPECT_TRUE(sameColour(lightenColour(r.in, r.n), r.out)) << show(lightenColour(r.in, r.n));
  }
}

TEST(Conventions, HitTestIncludesBothEdgesAndTruncatesTheMouse) {
  struct Row {
    float mx, my;
    bool over;
  };
  // Rectangle x 10, y 20, width 30, height 5.
  const Row rows[] = {
      {10.0f, 20.0f, true},  {40.0f, 25.0f, true},  {40.9f, 25.9f, true},  {41.0f, 22.0f, false},
      {9.9f, 22.0f, false},  {25.0f, 26.0f, false}, {25.0f, 19.5f, false},
  };
  // The rectangle spans x 10 to 40 and y 20 to 25 with both edges inside; the mouse is truncated
  // first, so 40.9 counts as 40 (inside), 9.9 as 9 and 19.5 as 19 (outside).
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "mouse " << r.mx << ", " << r.my);
    mouseTo(r.mx, r.my);
    EXPECT_EQ(isMouseOver(10, 20, 30, 5), r.over);
  }
  // Truncation goes toward zero, so -0.5 becomes pixel 0 rather than -1 and lands inside a
  // rectangle at the origin.
  mouseTo(-0.5f, -0.5f);
  EXPECT_EQ(mousePixel().x, 0);
  EXPECT_TRUE(isMouseOver(0, 0, 4, 4));
}

TEST(Conventions, ClosureWithAndWithoutEnvironment) {
  struct Widget {
    int calls = 0;
    void* seen = reinterpret_cast<void*>(1);
  };
  // seen starts non-null so that the bare closure's write of its null environment shows.
  Widget w;
  Closure<Widget> bare{[](Widget& x, void* env) {
                         x.calls++;
                         x.seen = env;
                       },
                       nullptr};
  callClosure(bare, w);
  EXPECT_EQ(w.calls, 1);
  EXPECT_EQ(w.seen, nullptr);

  auto env = std::make_shared<int>(41);
  Closure<Widget> with{[](Widget& x, void* e) {
                         x.calls++;
                         ++*static_cast<int*>(e);
                       },
                       env};
  callClosure(with, w);
  EXPECT_EQ(*env, 42);
  // Replacing the slot drops the old environment.
  std::weak_ptr<int> watch = env;
  // After this reset the closure holds the only reference, so the weak pointer expires exactly
  // when setClosure swaps in the bare slot.
  env.reset();
  setClosure(with, bare);
  EXPECT_TRUE(watch.expired());
  // A default closure has no procedure, so calling it leaves the call count at 2.
  Closure<Widget> none;
  callClosure(none, w);  // no procedure: nothing
  EXPECT_EQ(w.calls, 2);
}

TEST(Images, ResizeNearest) {
  // 4 x 2 RGB source, pixel (x, y) = (10 x + y, 0, 0).
  std::vector<uint8_t> src(4 * 2 * 3, 0);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) src[(y * 4 + x) * 3] = static_cast<uint8_t>(10 * x + y);
  // Arguments are source height 2, width 4, channels 3 and a target of width 2, height 1; output
  // pixel 1 takes source column 2 of row 0, whose red byte is 10 x 2 + 0 = 20, stored at byte 3.
  ImageRL small = resizeNearest(src.data(), 2, 4, 3, SizeI64{2, 1});
  ASSERT_EQ(small.image.width, 2);
  ASSERT_EQ(small.image.height, 1);
  EXPECT_EQ(small.image.format, FORMAT_RGB);
  const auto* p = static_cast<const uint8_t*>(small.image.data);
  EXPECT_EQ(p[0], 0);   // source (0, 0)
  EXPECT_EQ(p[3], 20);  // source (2, 0)

  // A target equal to the source size reproduces the bytes unchanged.
  ImageRL same = resizeNearest(src.data(), 2, 4, 3, SizeI64{4, 2});
  EXPECT_EQ(std::memcmp(same.image.data, src.data(), src.size()), 0);

  // Channel counts other than 3 and 4 raise an assertion error carrying the checked condition in
  // its text.
  try {
    resizeNearest(src.data(), 2, 4, 2, SizeI64{2, 2});
    FAIL() << "channel count 2 accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind, ErrorKind::assertion_failure);
    EXPECT_STREQ(e.what(), "utils_raylib(251, 14) `inpC == 3 or inpC == 4` ");
  }
}

TEST(Images, ConversionsAndSolidImages) {
  ImageRL rgba = imageFromBytes(1, 1, 4, {10, 20, 30, 40});
  // Dropping alpha keeps the first three bytes; adding it back sets alpha to 255, not the original
  // 40.
  ImageRL rgb = toRGB(rgba);
  EXPECT_EQ(rgb.image.format, FORMAT_RGB);
  EXPECT_EQ(std::memcmp(rgb.image.data, std::vector<uint8_t>{10, 20, 30}.data(), 3), 0);
  ImageRL back = toRGBA(rgb);
  EXPECT_EQ(back.image.format, FORMAT_RGBA);
  EXPECT_EQ(std::memcmp(back.image.data, std::vector<uint8_t>{10, 20, 30, 255}.data(), 4), 0);

  // A channel count of 2 yields an image with no data instead of an error, while 2 x 3 pixels of 4
  // channels give six RED pixels.
  ImageRL none = newSolidImage(3, 3, 2, RED);
  EXPECT_EQ(none.image.data, nullptr);
  ImageRL solid = newSolidImage(2, 3, 4, RED);
  ASSERT_NE(solid.image.data, nullptr);
  const auto* p = static_cast<const uint8_t*>(solid.image.data);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(sameColour(Color{p[i * 4], p[i * 4 + 1], p[i * 4 + 2], p[i * 4 + 3]}, RED));

  try {
    // The RGB buffer constructor accepts only 3 channels and throws for 4.
    newImageBufferRGB(2, 2, 4, 1);
    FAIL() << "4 channels accepted";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(),
                 "utils_raylib(27, 14) `C == 3` expected channels 3 , if override, update result.format field as well.");
  }
  // A default image has no data, and converting it throws.
  ImageRL empty;
  EXPECT_THROW(toRGBA(empty), Error);
  // A zero width gives the same id 0 as a default texture rather than a texture of no size.
  EXPECT_EQ(Texture2D{}.id, newSolidTexture(0, 10, RED).id);  // no zero-sized texture
}

TEST(Images, RectangleOutlinesStayInsideTheImage) {
  // A 20 x 10 RGB image inside a larger buffer with guard bytes on both sides.
  const int W = 20, H = 10, guard = 64;
  // The 0xAB guard bytes on both sides catch any write the outline makes outside the 20 x 10
  // image.
  std::vector<uint8_t> buffer(guard + W * H * 3 + guard, 0xAB);
  uint8_t* pixels = buffer.data() + guard;
  struct Row {
    int64_t x, y, w, h, t;
  };
  const Row rows[] = {
      {2, 2, 6, 5, 2},        // inside
      {-3, -3, 6, 6, 2},      // landmark square over the top-left corner
      {17, 8, 6, 6, 2},       // over the bottom-right corner
      {-50, 4, 200, 3, 2},    // wider than the image
      {30, 30, 6, 6, 2},      // fully outside
      {5, 5, 0, 0, 2},        // zero-sized box
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "box " << r.x << ", " << r.y << ", " << r.w << ", " << r.h);
    // The image is cleared before each case so every box is compared against an untouched image.
    std::memset(pixels, 0, W * H * 3);
    // The result is read back from pixels, so the drawing must land in this caller-owned buffer.
    ImageRL img = wrapRGBPixels(pixels, H, W);
    drawImageRectLines(img, r.x, r.y, r.w, r.h, r.t, LIME);
    // Reference: the four bands of the outline, each pixel inside the image.
    std::vector<uint8_t> expected(W * H * 3, 0);
    auto paint = [&](int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
      for (int64_t y = std::max<int64_t>(y0, 0); y < std::min<int64_t>(y1, H); ++y)
        for (int64_t x = std::max<int64_t>(x0, 0); x < std::min<int64_t>(x1, W); ++x) {
          expected[(y * W + x) * 3 + 0] = LIME.r;
          expected[(y * W + x) * 3 + 1] = LIME.g;
          expected[(y * W + x) * 3 + 2] = LIME.b;
        }
    };
    // The reference paints the top and bottom bands of thickness t across the full width and the
    // side bands only between them; for the box at -3, -3 of size 6 the clipped result is rows 1
    // and 2 in columns 0 to 2 plus row 0 in columns 1 and 2.
    paint(r.x, r.y, r.x + r.w, r.y + r.t);
    paint(r.x, r.y + r.h - r.t, r.x + r.w, r.y + r.h);
    paint(r.x, r.y + r.t, r.x + r.t, r.y + r.h - r.t);
    paint(r.x + r.w - r.t, r.y + r.t, r.x + r.w, r.y + r.h - r.t);
    EXPECT_EQ(std::memcmp(pixels, expected.data(), expected.size()), 0);
    // The zero-sized box paints nothing in the reference, since every band has an empty x or y
    // range.
    for (int i = 0; i < guard; ++i) {
      ASSERT_EQ(buffer[i], 0xAB);
      ASSERT_EQ(buffer[guard + W * H * 3 + i], 0xAB);
    }
  }
}

TEST(Images, TextureRectUpdatesAreClippedToTheTexture) {
  struct Row {
    int64_t x, y, w, h;
  };
  const Row rows[] = {
      {2, 1, 4, 3},     // inside
      {-3, -2, 6, 5},   // over the top-left corner
      {12, 6, 8, 4},    // hotspot mark at the right edge and beyond
      {16, 0, 8, 8},    // just right of the texture
      {-8, -8, 40, 30}, // larger than the texture
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "rect " << r.x << ", " << r.y << ", " << r.w << ", " << r.h);
    // A fresh 16 x 8 black texture per case keeps earlier updates from showing.
    TextureRL tex(newSolidTexture(16, 8, BLACK));
    std::vector<uint8_t> src(r.w * r.h * 4);
    // Red is the index modulo 251 and green the index divided by 251, so each source pixel has its
    // own colour and a shifted or unclipped copy would show.
    for (int64_t i = 0; i < r.w * r.h; ++i) {
      src[i * 4 + 0] = static_cast<uint8_t>(i % 251);
      src[i * 4 + 1] = static_cast<uint8_t>(i / 251);
      src[i * 4 + 2] = 7;
      src[i * 4 + 3] = 255;
    }
    updateTextureRect(tex.texture, r.x, r.y, r.w, r.h, src.data());
    Pixels px = readTexture(tex.texture);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 16; ++x) {
        Color want = BLACK;
        if (x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h) {
          // Source pixels keep their row-major index within the full rectangle: for the box at 12,
          // 6 of width 8, texture pixel 15, 7 takes index 1 x 8 + 3 = 11.
          const int64_t i = (y - r.y) * r.w + (x - r.x);
          want = Color{static_cast<uint8_t>(i % 251), static_cast<uint8_t>(i / 251), 7, 255};
        }
        ASSERT_TRUE(sameColour(px.at(x, y), want)) << x << ", " << y << ": " << show(px.at(x, y));
      }
  }
}

TEST(Images, FillTextureAndOwners) {
  TextureRL tex(newSolidTexture(5, 4, RED));
  fillTexture(tex.texture, BLUE);
  EXPECT_TRUE(sameColour(readTexture(tex.texture).at(4, 3), BLUE));
  // Replacing a texture unloads the old one; an id-0 texture is never unloaded.
  Texture2D old = tex.texture;
  // Assigning a texture to the owner unloads the one it held, so reading the old id back gives no
  // data.
  tex = newSolidTexture(2, 2, RED);
  EXPECT_EQ(readTexture(old).owned.image.data, nullptr);
  TextureRL empty;
  // Assigning an id-0 texture leaves an owner that holds id 0.
  empty = Texture2D{};
  EXPECT_EQ(empty.texture.id, 0u);
}

TEST(Images, MissingFileGivesEmptyImageAndWarning) {
  CapturedOutput out;
  // A missing file gives an image with no data and a warning line on output rather than an error.
  ImageRL img = loadImageFile("/nonexistent/face.png");
  EXPECT_EQ(img.image.data, nullptr);
  EXPECT_EQ(out.text(), "[WARNING]: Failed to load fileName as /nonexistent/face.png doesnot exits!\n");
}

TEST(Fonts, FontLoadsMeasuresAndReportsItsRelease) {
  std::shared_ptr<FontRL> font = newFontRL(1, 20);
  ASSERT_TRUE(font->own);
  ASSERT_NE(font->font.texture.id, 0u) << "font file " << FONT_PATH << " not loaded";
  SizeI64 a = measureText(*font, "a", 0);
  SizeI64 abc = measureText(*font, "abc", 0);
  EXPECT_GT(a.w, 0);
  // Every glyph has the same advance, so three letters measure exactly three times one, and the
  // height equals the requested size of 20.
  EXPECT_EQ(abc.w, 3 * a.w);  // monospace
  EXPECT_EQ(a.h, 20);
  const unsigned id = font->font.texture.id;
  CapturedOutput out;
  // Releasing the owner prints one line with the window state, the ownership flag and the texture
  // id.
  releaseFontRL(font);
  EXPECT_EQ(out.text(), "Trying to destroy but window closed: false i own memory: true my id is: " +
                            std::to_string(id) + "\n");
}

TEST(Fonts, ReleaseAfterTheWindowClosedOnlyReports) {
  std::shared_ptr<FontRL> font = newFontRL(1, 14);
  const unsigned id = font->font.texture.id;
  ASSERT_NE(id, 0u);
  const Font raw = font->font;
  // Closing the window first makes the release take its closed-window path, which only prints its
  // line.
  CloseWindow();
  ASSERT_FALSE(IsWindowReady());
  {
    CapturedOutput out;
    releaseFontRL(font);
    EXPECT_EQ(out.text(), "Trying to destroy but window closed: true i own memory: true my id is: " +
                              std::to_string(id) + "\n");
  }
  UnloadFont(raw);  // this layer keeps the glyphs in CPU memory: free them here so the leak checker stays quiet
  // The window is reopened at the shared test size because the following tests draw frames.
  InitWindow(SCREEN_W, SCREEN_H, "gui tests");
  ASSERT_TRUE(IsWindowReady());
}

TEST(Fonts, OneSizeSharesOneFontYetEachOwnerReportsItsRelease) {
  std::shared_ptr<FontRL> first = newFontRL(1, 19);
  std::shared_ptr<FontRL> second = newFontRL(1, 19);
  // Two requests for the same size give separate owner objects that share one texture id.
  ASSERT_NE(first.get(), second.get());
  const unsigned id = first->font.texture.id;
  ASSERT_NE(id, 0u);
  EXPECT_EQ(second->font.texture.id, id);
  const SizeI64 size = measureText(*second, "Id: 3", 0);
  {
    CapturedOutput out;
    releaseFontRL(first);
    EXPECT_EQ(out.text(), "Trying to destroy but window closed: false i own memory: true my id is: " +
                              std::to_string(id) + "\n");
  }
  // The other owner's font is untouched by the first release.
  EXPECT_EQ(measureText(*second, "Id: 3", 0).w, size.w);
  CapturedOutput out;
  releaseFontRL(second);
  EXPECT_EQ(out.text(), "Trying to destroy but window closed: false i own memory: true my id is: " +
                            std::to_string(id) + "\n");
}

TEST(Fonts, MissingOrDamagedFontFileRaisesAnErrorNamingIt) {
  namespace fs = std::filesystem;
  struct Row {
    const char* name;
    std::vector<char> bytes;  // the font file's content
    bool present;
    const char* reason;
  };
  const Row rows[] = {
      {"missing", {}, false, " not found"},
      {"empty", {}, true, " cannot be used: "},
      {"not a font", std::vector<char>(4096, 'x'), true, " cannot be used: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string dir = scratchDir(std::string("font_") + row.name);
    // Each case gets its own scratch directory holding the font's folder, so a file written by one
    // case cannot affect another.
    fs::create_directories(dir + "/data/Roboto_Mono");
    if (row.present) {
      std::FILE* f = std::fopen((dir + "/" + FONT_PATH).c_str(), "wb");
      ASSERT_NE(f, nullptr);
      // The empty case opens and closes the file without writing, leaving a zero-byte font file.
      if (!row.bytes.empty()) std::fwrite(row.bytes.data(), 1, row.bytes.size(), f);
      std::fclose(f);
    }
    // Moving the working directory makes newFontRL resolve its font path inside the scratch
    // directory.
    fs::current_path(dir);
    CapturedOutput out;
    try {
      newFontRL(1, 23);
      ADD_FAILURE() << "no error raised";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind, ErrorKind::io_error);
      const std::string message = e.what();
      // rfind from position 0 returning 0 checks that the message starts with the file path and
      // the reason for that case.
      EXPECT_EQ(message.rfind(std::string("font file ") + FONT_PATH + row.reason, 0), 0u) << message;
    }
    // The working directory is set back to the source tree so later tests find the real font.
    fs::current_path(ORLO_SOURCE_DIR);
    EXPECT_EQ(out.text(), "");  // no owner was made, so none reports a release
  }
}

TEST(Label, SizeTextPositionAndImages) {
  Label label = initLabel(SizeI64{480, 360}, PointI64{20, 100}, "Drag/drop a video", 1, BLACK, 20, LIGHTGRAY);
  EXPECT_EQ(label.width, 480);
  EXPECT_EQ(label.height, 360);
  // The text sits two pixels in from the label's position: 20 + 2 and 100 + 2.
  EXPECT_EQ(label.text_x, 22);
  EXPECT_EQ(label.text_y, 102);
  EXPECT_TRUE(sameColour(readTexture(label.texture.texture).at(0, 0), LIGHTGRAY));

  // An empty text and a height below the font's line height: the label grows to the measured height.
  Label low = initLabel(SizeI64{50, 5}, PointI64{0, 0}, "", 1, BLACK, 20, LIGHTGRAY);
  // A requested height of 5 is below the measured line height of 20, so the label takes 20; with
  // an empty text, text_x stays at the position's x of 0.
  EXPECT_EQ(low.height, 20);
  EXPECT_EQ(low.text_x, 0);

  // An image of the label's size is shown as it is; another size is stretched (nearest).
  Label panel = initLabel(SizeI64{4, 2}, PointI64{0, 0}, "", 1, BLACK, 1, LIGHTGRAY);
  ASSERT_EQ(panel.width, 4);
  ASSERT_EQ(panel.height, 2);
  std::vector<uint8_t> bytes(4 * 2 * 3);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 9);
  ImageRL exact = imageFromBytes(2, 4, 3, bytes);
  setLabelImage(panel, exact);
  Pixels px = readTexture(panel.texture.texture);
  // Pixel 3, 1 of an exact-size image is byte index (1 x 4 + 3) x 3 = 21, shown with alpha 255.
  EXPECT_TRUE(sameColour(px.at(3, 1), Color{bytes[21], bytes[22], bytes[23], 255}));
  ImageRL one = imageFromBytes(1, 1, 3, {1, 2, 3});
  // A 1 x 1 image is stretched to the label's 4 x 2, so every pixel takes its single colour and
  // the texture width stays 4.
  setLabelImage(panel, one);
  EXPECT_EQ(panel.texture.texture.width, 4);
  EXPECT_TRUE(sameColour(readTexture(panel.texture.texture).at(3, 1), Color{1, 2, 3, 255}));
  // A label made from a colour (format 4) shows later frames of its size in place.
  for (uint8_t v : {uint8_t{10}, uint8_t{20}}) {
    // Height 2 and width 4 match the label, so each new frame replaces the shown pixels in place.
    ImageRL frameImage = newSolidImage(2, 4, 3, Color{v, v, v, 255});
    setLabelImage(panel, frameImage);
    EXPECT_TRUE(sameColour(readTexture(panel.texture.texture).at(0, 0), Color{v, v, v, 255}));
  }
}

TEST(Label, DrawsTextureAndText) {
  Label label = initLabel(SizeI64{200, 40}, PointI64{20, 100}, "Drag/drop a video", 1, BLACK, 20, LIGHTGRAY);
  frame([&] {
    drawLabel(label, WHITE);
    Pixels px = readScreen();
    // The texture covers x 20 to 219 and y 100 to 139; pixel 220, 140 is past both edges and shows
    // the background.
    EXPECT_TRUE(sameColour(px.at(20, 100), LIGHTGRAY));
    EXPECT_TRUE(sameColour(px.at(219, 139), LIGHTGRAY));
    EXPECT_TRUE(sameColour(px.at(220, 140), BLACK));  // the frame's background
    // The text area starts at 22, 102 and spans one 20-pixel line.
    EXPECT_GT(countDiffering(px, 22, 102, 219, 122, LIGHTGRAY), 20);  // text pixels
  });
}

TEST(Label, DroppedFiles) {
  const std::string dir = scratchDir("label_drop");
  const std::string png = dir + "/face.png", mp4 = dir + "/clip.mp4";
  touchFile(png);
  touchFile(mp4);
  Label zone = initLabel(SizeI64{100, 100}, PointI64{20, 100}, "", 1, BLACK, 20, LIGHTGRAY);
  const std::vector<std::string> videos{".mp4", ".mkv"};
  struct Row {
    std::string path;
    float x, y;
    bool accepted;
    bool consumed;
  };
  const Row rows[] = {
      {png, 50, 150, false, true},             // wrong extension: consumed, not accepted
      {mp4, 50, 150, true, true},
      {mp4, 120, 200, true, true},             // bottom-right edge counts
      {mp4, 5, 5, false, false},               // outside: stays pending
      {dir + "/gone.mp4", 50, 150, false, true},  // no such file
      {dir, 50, 150, false, true},             // a folder
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    // Clearing before each case stops a drop left pending by the outside case from reaching the
    // next one.
    ClearDroppedFiles();
    rlInjectFileDrop(r.path.c_str(), r.x, r.y);
    applyInput();
    // A drop inside the zone is consumed whether or not it is accepted; only an existing,
    // non-folder file with a listed extension is returned.
    DropResult d = getDroppedFile(zone, videos);
    EXPECT_EQ(d.dropped, r.accepted);
    EXPECT_EQ(d.path, r.accepted ? r.path : "");
    EXPECT_EQ(IsFileDropped(), !r.consumed);
  }
  // The last case consumes its drop, and this clear leaves nothing pending for later tests either
  // way.
  ClearDroppedFiles();
}

TEST(Label, IsVideoFile) {
  struct Row {
    const char* path;
    bool video;
  };
  const Row rows[] = {{"a/b.mp4", true}, {"b.mkv", true},     {"b.MP4", false},     {"b.mp4.txt", false},
                      {"mp4", false},    {"dir.mp4/b", false}, {"b.mp", false},      {".mp4", true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    // The match is a case-sensitive suffix on the whole path, so a bare ".mp4" counts while
    // "b.MP4" and "dir.mp4/b" do not.
    EXPECT_EQ(isVideoFile(r.path), r.video);
  }
}

TEST(Icon, SizeHoverAndClickAtTheEdge) {
  Icon icon = initIcon(101, PointI64{600, 20}, 2, LIME);
  EXPECT_EQ(icon.width, 32);
  EXPECT_EQ(icon.height, 32);
  // The mouse sits at the position plus 32 on both axes, so the icon's far edges count as over and
  // its colour is lightened by 30.
  mouseTo(632, 52);
  updateIcon(icon);
  EXPECT_TRUE(sameColour(icon.colour, lightenColour(LIME, 30)));
  frame([&] {
    drawIcon(icon);
    EXPECT_GT(countDiffering(readScreen(), 600, 20, 632, 52, BLACK), 50);
  });
  pressAt(632, 40);
  EXPECT_TRUE(isIconClicked(icon));
  releaseLeft();
  // One pixel past the right edge the hover ends, the colour returns to LIME and a press there is
  // not a click.
  mouseTo(633, 40);
  updateIcon(icon);
  EXPECT_TRUE(sameColour(icon.colour, LIME));
  pressAt(633, 40);
  EXPECT_FALSE(isIconClicked(icon));
  releaseLeft();
}
