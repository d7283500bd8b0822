/*
 * A message bar that shows queued strings one at a time. postToast appends to pending.
 * updateToast, run once a frame, takes the next message when idle, or counts the frames of the one
 * showing until its frame count runs out. drawToast lays out the bar and text on every draw
 * through layoutToast, which uses wrapText to break lines at UTF-8 character boundaries so a
 * multi-byte character is never split.
 */
#include "gui/toast.h"

#include "platform/numeric.h"

#include <algorithm>

namespace {

// Bytes of the UTF-8 character that starts at `at`.
size_t characterLength(const std::string& text, size_t at) {
  // Continuation bytes have the form 10xxxxxx. Example: the bytes 0xC3 0xA9 give length 2.
  size_t end = at + 1;
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  return end - at;
}

}  // namespace

int64_t toastFrames(double duration_ms) {
  // A frame rate outside 24 to 40 counts as the nearer bound. Example: 1500 ms at a measured 60
  // fps uses 40, giving 60 frames.
  double fps = static_cast<double>(std::clamp(GetFPS(), 24, 40));
  return truncToInt(duration_ms / 1000.0 * fps);
}

std::shared_ptr<Toast> newToast(PointI64 position, PointI64 rel_position, SizeI64 size, const std::string& text,
                                bool showing, double duration_ms, Color colour) {
  auto t = std::make_shared<Toast>();
  t->x = position.x;
  t->y = position.y;
  t->rel_x = rel_position.x;
  t->rel_y = rel_position.y;
  t->width = size.w;
  t->height = size.h;
  t->text = text;
  t->showing = showing;
  t->duration_ms = duration_ms;
  t->frames_to_show = toastFrames(duration_ms);
  t->frame_count = 0;
  t->texture = newSolidTexture(size.w, size.h, colour);
  t->font = newFontRL(1, 21);
  return t;
}

void postToast(Toast& toast, const std::string& text) { toast.pending.push_back(text); }

void updateToast(Toast& t) {
  if (!t.showing) {
    if (t.pending.empty()) return;
    t.text = std::move(t.pending.front());
    t.pending.pop_front();
    t.frames_to_show = toastFrames(t.duration_ms);
    t.showing = true;
    // The frame in which a message is taken counts as its first.
    t.frame_count = 1;
    // A duration too short for one frame skips the message; the next one is taken at the next
    // update.
    if (t.frames_to_show <= 0) {
      t.showing = false;
      t.frame_count = 0;
    }
    return;
  }
  // Example: with frames_to_show 3, counts run 1, 2, 3 and the following update hides the bar.
  if (t.frame_count < t.frames_to_show) {
    t.frame_count += 1;
  } else {
    t.frame_count = 0;
    t.showing = false;
  }
}

std::vector<std::string> wrapText(const FontRL& font, const std::string& text, int64_t width) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t at = 0; at < text.size();) {
    const size_t n = characterLength(text, at);
    const std::string character = text.substr(at, n);
    at += n;
    // A line never starts with the space it was broken at.
    if (line.empty() && character == " " && !lines.empty()) continue;
    // An empty line always takes the character, so a glyph wider than the width still gets a line
    // and the loop advances.
    if (line.empty() || measureText(font, line + character, 0).w <= width) {
      line += character;
      continue;
    }
    const size_t space = line.rfind(' ');
    // A space that overflows ends the line and is dropped.
    if (character == " ") {
      lines.push_back(line);
      line.clear();
    } else if (space != std::string::npos && space > 0) {
      // The word goes on to the next line whole.
      lines.push_back(line.substr(0, space));
      // Example: "hello wor" fits but "l" does not, giving "hello" and then "worl".
      line = line.substr(space + 1) + character;
    } else {
      // With no usable space, the line breaks between characters.
      lines.push_back(line);
      line = character;
    }
  }
  // An empty text still yields one empty line.
  if (!line.empty() || lines.empty()) lines.push_back(line);
  return lines;
}

ToastLayout layoutToast(const Toast& t, int64_t screen_width) {
  ToastLayout layout;
  layout.width = std::min(t.width, std::max<int64_t>(screen_width, 0));
  // Example: screen 800, width 300, x 600 gives x 500; x never goes below 0.
  layout.x = std::max<int64_t>(0, std::min(t.x, screen_width - layout.width));
  layout.y = t.y;
  // Example: a 300-wide bar wraps its text to 284.
  layout.lines = wrapText(*t.font, t.text, layout.width - 2 * TOAST_TEXT_MARGIN);
  // "Ag" measures a height that covers both tall letters and letters that drop below the line.
  layout.line_height = measureText(*t.font, "Ag", 0).h;
  // Example: 3 lines, height 30, line height 24 give 78.
  layout.height = t.height + static_cast<int64_t>(layout.lines.size() - 1) * layout.line_height;
  // The first line is centred in the bar's unextended height.
  layout.text_y = t.y + std::max<int64_t>(0, (t.height - layout.line_height) / 2);
  return layout;
}

void drawToast(const Toast& t) {
  if (!t.showing) return;
  const ToastLayout layout = layoutToast(t, GetScreenWidth());
  const Texture2D& bar = t.texture.texture;
  // The solid texture is stretched to the laid-out rectangle.
  DrawTexturePro(bar, Rectangle{0.0f, 0.0f, static_cast<float>(bar.width), static_cast<float>(bar.height)},
                 Rectangle{static_cast<float>(layout.x), static_cast<float>(layout.y), static_cast<float>(layout.width),
                           static_cast<float>(layout.height)},
                 Vector2{0.0f, 0.0f}, 0.0f, WHITE);
  int64_t y = layout.text_y;
  for (const std::string& line : layout.lines) {
    // Each line is centred by its own measured width.
    const int64_t dx = std::max<int64_t>(0, (layout.width - measureText(*t.font, line, 0).w) / 2);
    drawText(*t.font, line, PointI64{layout.x + dx, y}, 0, BLACK);
    y += layout.line_height;
  }
}

void assignToast(std::shared_ptr<Toast>& slot, std::shared_ptr<Toast> toast) {
  slot.reset();
  slot = std::move(toast);
}

void releaseToast(std::shared_ptr<Toast>& slot) { slot.reset(); }
