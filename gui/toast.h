// Toast: the message line. Shows posted messages one at a time, each for a number of frames derived from its
// duration and the frame rate at the moment it is taken, centred in BLACK text on a coloured bar. A message wider
// than the bar goes on as many lines as it needs; the bar stays inside the window.
#pragma once

#include "gui/utils_raylib.h"

#include <deque>
#include <string>
#include <vector>

// The message line (shared).
struct Toast {
  int64_t x = 0, y = 0, rel_x = 0, rel_y = 0;
  int64_t width = 0, height = 0;
  std::string text;                 // the message showing (or last shown)
  std::shared_ptr<FontRL> font;     // font kind 1 at size 21
  TextureRL texture;                // background, solid colour
  double duration_ms = 0;           // display time per message
  int64_t frames_to_show = 0;       // frames the current message stays
  int64_t frame_count = 0;          // frames it has stayed so far
  bool showing = false;
  std::deque<std::string> pending;  // messages waiting, oldest first
};

// Pixels kept free between the bar's sides and its text.
inline constexpr int64_t TOAST_TEXT_MARGIN = 8;

// Where the showing message is drawn: the bar and the text's lines, each centred in its row.
struct ToastLayout {
  int64_t x = 0, y = 0, width = 0, height = 0;  // the bar
  std::vector<std::string> lines;               // top to bottom
  int64_t line_height = 0;
  int64_t text_y = 0;  // top of the first line
};

// trunc(duration_ms / 1000 x clamp(GetFPS(), 24, 40)).
int64_t toastFrames(double duration_ms);

// A message line; made with `showing` set it shows `text` for its frame count.
std::shared_ptr<Toast> newToast(PointI64 position, PointI64 rel_position, SizeI64 size, const std::string& text,
                                bool showing, double duration_ms, Color colour);

// Appends a copy of the text to the pending messages (window thread only).
void postToast(Toast& toast, const std::string& text);

// Takes the next message when idle, or counts the frames of the one showing.
void updateToast(Toast& toast);

// The text broken into lines no wider than `width` pixels in the font: at spaces, and between characters inside a
// word that is wider than a line by itself. Every character but the spaces at the breaks is kept, in order.
std::vector<std::string> wrapText(const FontRL& font, const std::string& text, int64_t width);

// The toast's bar moved left and narrowed as far as it takes to lie inside a window `screen_width` pixels wide,
// its text wrapped to the bar less TOAST_TEXT_MARGIN on each side, one line of the font's height a row: the bar
// grows downwards by a row for each line past the first.
ToastLayout layoutToast(const Toast& toast, int64_t screen_width);

// Background and centred text while showing, laid out by layoutToast for the current window.
void drawToast(const Toast& toast);

// Stores a reference in a slot (the old one dropped first).
void assignToast(std::shared_ptr<Toast>& slot, std::shared_ptr<Toast> toast);

// Drops one reference.
void releaseToast(std::shared_ptr<Toast>& slot);
