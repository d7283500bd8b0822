// TextArea: a text shown in a fixed grid of character cells over a solid background; when editable and focused,
// typed characters are appended, Backspace removes the last byte and Enter starts a new line, with a blinking
// caret after the last character drawn. It may carry its own vertical scrollbar.
#pragma once

#include "gui/slider.h"
#include "gui/utils_raylib.h"

#include <string>

// Event codes of a TextArea.
enum TextAreaEvent : uint8_t {
  textArea_scroll = 0,
  textArea_focus = 1,
  textArea_unfocus = 2,
};

// Blinking insertion mark (shared).
struct Caret {
  int64_t x = 0, y = 0, rel_x = 0, rel_y = 0;
  int64_t width = 0;   // 3
  int64_t height = 0;  // char_h
  TextureRL texture;   // solid colour
  double blink_time = 0;  // seconds since the last toggle
  bool visible = false;   // blink phase
};

// A text area (shared).
struct TextArea {
  int64_t x = 0, y = 0, rel_x = 0, rel_y = 0;
  int64_t height = 0, width = 0;  // width includes the scrollbar when there is one
  std::string text;               // '\n' ends a line
  std::shared_ptr<FontRL> font;
  Color text_colour{};
  int64_t line_count = 0;
  int64_t columns = 0, rows = 0;      // grid size at construction
  int64_t char_w = 0, char_h = 0;     // cell size: the measured size of "a"
  int64_t first_char = 0;             // index of the first character drawn
  int64_t caret_col = 0, caret_row = 0;  // cell after the last character drawn (set while drawing)
  Color bg_colour{};
  TextureRL texture;  // background, solid bg_colour
  std::shared_ptr<Caret> caret;
  std::shared_ptr<Slider> scrollbar;  // vertical, outside the right edge; null when not scrollable
  bool scrollable = false;
  bool visible = false;
  bool focused = false;
  bool clear_on_focus = false;
  bool editable = false;
  double scroll_value = 0;
  EventQueue events;
};

// A text area; editable ones start focused and empty their text at the first click inside.
std::shared_ptr<TextArea> newTextArea(PointI64 position, PointI64 rel_position, SizeI64 size, const std::string& text,
                                      int64_t font_kind, int64_t font_size, Color text_colour, Color bg_colour,
                                      bool editable, bool visible, bool scrollable);

// A copy of the text.
std::string getText(const TextArea& text_area);

// Scrollbar, focus clicks, one key and its character (or one character) when editable and focused, the caret's
// blink, then the queued events.
void updateTextArea(TextArea& text_area);

// Background, the characters of the grid from first_char on, the caret, the scrollbar.
void drawTextArea(TextArea& text_area);

// Drops one reference.
void releaseTextArea(std::shared_ptr<TextArea>& slot);

// A caret 3 pixels wide and h high in a solid colour.
std::shared_ptr<Caret> newCaret(int64_t h, PointI64 position, PointI64 rel_position, Color colour);

// Adds the frame time and toggles the blink phase every 0.5 seconds.
void blinkCaret(Caret& caret);

// The caret while its blink phase is on.
void drawCaret(const Caret& caret);

// Display lines of the text: a line ends at '\n' or at its columns-th character; an empty text has 1 line.
int64_t countLines(const TextArea& text_area);
