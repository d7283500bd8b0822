// Shared helpers of the widget tests: one headless window per test program, frames, injected input and pixels read
// back from the frame buffer or from textures.
#pragma once

#include "gui/utils_raylib.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>

namespace guitest {

// Window size of the test window.
constexpr int SCREEN_W = 1000;
constexpr int SCREEN_H = 800;

// One frame: BeginDrawing, clear to BLACK, the body (updates, draws, reads), EndDrawing (which reads the input
// injected before it for the next frame).
inline void frame(const std::function<void()>& body) {
  BeginDrawing();
  ClearBackground(BLACK);
  body();
  EndDrawing();
}

// Makes injected events visible to the next frame at once.
inline void applyInput() { PollInputEvents(); }

// The mouse at (x, y) for the next frame.
inline void mouseTo(float x, float y) {
  rlInjectMouseMove(x, y);
  applyInput();
}

// The left button goes down at (x, y) for the next frame (a click in that frame).
inline void pressAt(float x, float y) {
  rlInjectMouseMove(x, y);
  rlInjectMouseButton(0, true);
  applyInput();
}

// The left button goes up.
inline void releaseLeft() {
  rlInjectMouseButton(0, false);
  applyInput();
}

// Colour as text for failure messages.
inline std::string show(Color c) {
  std::ostringstream out;
  out << "(" << int(c.r) << ", " << int(c.g) << ", " << int(c.b) << ", " << int(c.a) << ")";
  return out.str();
}

inline bool sameColour(Color a, Color b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; }

// Each channel within `tolerance` (alpha compared exactly).
inline bool nearColour(Color a, Color b, int tolerance) {
  auto close = [tolerance](int x, int y) { return x - y <= tolerance && y - x <= tolerance; };
  return close(a.r, b.r) && close(a.g, b.g) && close(a.b, b.b) && a.a == b.a;
}

// Texture colour multiplied by a tint, as drawing does it.
inline Color tinted(Color c, Color t) {
  auto mul = [](int a, int b) { return static_cast<unsigned char>((a * b + 127) / 255); };
  return Color{mul(c.r, t.r), mul(c.g, t.g), mul(c.b, t.b), 255};
}

// Pixels of an RGBA or RGB image.
struct Pixels {
  OwnedImage owned;
  int width() const { return owned.image.width; }
  int height() const { return owned.image.height; }
  Color at(int x, int y) const {
    const auto* p = static_cast<const uint8_t*>(owned.image.data);
    if (owned.image.format == FORMAT_RGB) {
      const uint8_t* q = p + (static_cast<size_t>(y) * owned.image.width + x) * 3;
      return Color{q[0], q[1], q[2], 255};
    }
    const uint8_t* q = p + (static_cast<size_t>(y) * owned.image.width + x) * 4;
    return Color{q[0], q[1], q[2], q[3]};
  }
};

// The frame drawn so far (alpha 255).
inline Pixels readScreen() {
  Pixels p;
  p.owned = LoadImageFromScreen();
  return p;
}

// A texture's pixels in its own format.
inline Pixels readTexture(const Texture2D& texture) {
  Pixels p;
  p.owned = LoadImageFromTexture(texture);
  return p;
}

// Counts pixels in the rectangle whose colour differs from `background`.
inline int64_t countDiffering(const Pixels& px, int x0, int y0, int x1, int y1, Color background) {
  int64_t n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x)
      if (!sameColour(px.at(x, y), background)) ++n;
  return n;
}

// Captures standard output while alive; text() returns what was written.
struct CapturedOutput {
  CapturedOutput() { testing::internal::CaptureStdout(); }
  std::string text() {
    if (!done) {
      captured = testing::internal::GetCapturedStdout();
      done = true;
    }
    return captured;
  }
  ~CapturedOutput() { text(); }
  bool done = false;
  std::string captured;
};

// A fresh folder under the build tree for files a test writes.
std::string scratchDir(const std::string& name);

// Creates an empty file.
void touchFile(const std::string& path);

}  // namespace guitest
