/*
 * A text box that lays text out on a fixed grid of character cells sized from the font.
 * updateTextArea polls the optional scrollbar, focus clicks and keys into the area's own event
 * queue, then applies them. Scroll events turn the scroll value into first_char, the index where
 * drawing starts. drawTextArea places characters cell by cell and leaves caret_col and caret_row
 * at the cell after the last character drawn, where the caret goes. Counting, scrolling and
 * drawing all use one wrap rule: a line ends at '\n' or at its columns-th character.
 */
#include "gui/text_area.h"

#include "platform/numeric.h"

#include <algorithm>
#include <cmath>

namespace {

// Index just after the character that ends display line `line` (0-based); the text length when there are fewer.
int64_t indexAfterLine(const TextArea& ta, int64_t line) {
  int64_t ended = 0, col = 0;
  const int64_t n = static_cast<int64_t>(ta.text.size());
  for (int64_t i = 0; i < n; ++i) {
    if (ta.text[i] == '\n' || col + 1 == ta.columns) {
      col = 0;
      if (ended == line) return i + 1;
      ++ended;
    } else {
      ++col;
    }
  }
  // When there are fewer lines than asked for, drawing starts at the end and shows nothing.
  return n;
}

}  // namespace

int64_t countLines(const TextArea& ta) {
  int64_t ended = 0, col = 0;
  for (char c : ta.text) {
    // With 0 columns, col + 1 never equals columns, so only '\n' ends a line. A text whose last
    // character ends a line counts one more, empty line: "abcd" with 4 columns gives 2.
    if (c == '\n' || col + 1 == ta.columns) {
      ++ended;
      col = 0;
    } else {
      ++col;
    }
  }
  return ended + 1;
}

std::shared_ptr<Caret> newCaret(int64_t h, PointI64 position, PointI64 rel_position, Color colour) {
  auto caret = std::make_shared<Caret>();
  caret->x = position.x;
  caret->y = position.y;
  caret->rel_x = rel_position.x;
  caret->rel_y = rel_position.y;
  caret->width = 3;
  caret->height = h;
  // A zero or negative height makes no image.
  if (h > 0) {
    ImageRL img = newSolidImage(h, 3, 4, colour);
    caret->texture = textureFromImage(img.image);
  }
  caret->visible = true;
  caret->blink_time = 0;
  return caret;
}

void blinkCaret(Caret& caret) {
  caret.blink_time += GetFrameTime();
  // The reset drops any time beyond 0.5 s, so each phase lasts at least 0.5 s of frames.
  if (caret.blink_time >= 0.5) {
    caret.visible = !caret.visible;
    caret.blink_time = 0;
  }
}

void drawCaret(const Caret& caret) {
  if (caret.visible) DrawTexture(caret.texture.texture, static_cast<int>(caret.x), static_cast<int>(caret.y), WHITE);
}

std::shared_ptr<TextArea> newTextArea(PointI64 position, PointI64 rel_position, SizeI64 size, const std::string& text,
                                      int64_t font_kind, int64_t font_size, Color text_colour, Color bg_colour,
                                      bool editable, bool visible, bool scrollable) {
  auto ta = std::make_shared<TextArea>();
  ta->x = position.x;
  ta->y = position.y;
  ta->rel_x = rel_position.x;
  ta->rel_y = rel_position.y;
  ta->width = size.w;
  ta->height = size.h;
  ta->text = text;
  ta->text_colour = text_colour;
  ta->bg_colour = bg_colour;
  ta->visible = visible;
  ta->scrollable = scrollable;
  ta->editable = ta->focused = ta->clear_on_focus = editable;

  ta->font = newFontRL(font_kind, font_size);
  // Every glyph gets a cell the size of "a" at spacing 0. Example: width 200 and char_w 10 give 20
  // columns.
  Vector2 cell = MeasureTextEx(ta->font->font, "a", static_cast<float>(font_size), 0.0f);
  ta->char_w = truncToInt(cell.x);
  ta->char_h = truncToInt(cell.y);
  ta->columns = ta->char_w > 0 ? ta->width / ta->char_w : 0;
  ta->rows = ta->char_h > 0 ? ta->height / ta->char_h : 0;

  ta->caret = newCaret(ta->char_h, PointI64{0, 0}, PointI64{0, 0}, LIME);
  ta->texture = newSolidTexture(ta->width, ta->height, bg_colour);
  ta->line_count = countLines(*ta);

  if (scrollable) {
    // The bar's rel (width, 0) lets updateTextArea keep it just past the right edge. It is 24 wide
    // with a 24x24 knob, so its travel is height - 24.
    ta->scrollbar = newSlider(PointI64{ta->x + ta->width, ta->y}, PointI64{ta->width, 0}, SizeI64{24, ta->height}, 24,
                              24, true, false, false);
    // Columns were counted before this, so text does not flow under the bar. The click and unfocus
    // tests do cover the bar.
    ta->width += 24;
  }
  return ta;
}

std::string getText(const TextArea& ta) { return ta.text; }

void updateTextArea(TextArea& ta) {
  if (!ta.visible) return;

  if (ta.scrollbar) {
    Slider& bar = *ta.scrollbar;
    // The bar is repositioned before updateSlider so that its slider_moved delta carries the knob
    // along.
    bar.x = ta.x + bar.rel_x;
    bar.y = ta.y + bar.rel_y;
    updateSlider(bar);
    double v = scrollValue(bar);
    if (v != ta.scroll_value || std::isnan(v) || std::isnan(ta.scroll_value)) {
      ta.scroll_value = v;
      pushEvent(ta.events, textArea_scroll);
    }
  }

  // Focus changes are queued and applied only after key handling, so keys typed in the frame of
  // the focusing click are not taken.
  if (isClicked(ta.x, ta.y, ta.width, ta.height)) {
    pushEvent(ta.events, textArea_focus);
  } else if (isPressedOutside(ta.x, ta.y, ta.width, ta.height)) {
    pushEvent(ta.events, textArea_unfocus);
  }

  if (ta.editable && ta.focused) {
    bool taken = false;
    // raylib gives one key and one character per frame here. Keys other than Backspace and Enter
    // only mark input as taken.
    const int key = GetKeyPressed();
    if (key == KEY_BACKSPACE || key == KEY_ENTER) {
      if (key == KEY_BACKSPACE) {
        if (!ta.text.empty()) ta.text.pop_back();
      } else {
        ta.text.push_back('\n');
      }
      taken = true;
    } else if (key != 0) {
      taken = true;
    }
    const int ch = GetCharPressed();
    if (ch != 0) {
      // Only the low 8 bits of the code point are stored, as one byte.
      ta.text.push_back(static_cast<char>(static_cast<uint8_t>(ch & 0xFF)));
      taken = true;
    }
    if (taken) {
      ta.line_count = countLines(ta);
      // A new line count moves the scroll range, so a scroll event recomputes first_char.
      pushEvent(ta.events, textArea_scroll);
    }
    blinkCaret(*ta.caret);
  }

  uint8_t code = 0;
  while (popEvent(ta.events, code)) {
    switch (code) {
      case textArea_focus:
        ta.focused = true;
        if (ta.clear_on_focus) {
          ta.text.clear();
          // 1 is what countLines gives for an empty text; the clear happens only once.
          ta.line_count = 1;
          ta.clear_on_focus = false;
        }
        break;
      case textArea_unfocus:
        ta.focused = false;
        break;
      case textArea_scroll: {
        double lines = static_cast<double>(std::max<int64_t>(0, ta.line_count - ta.rows));
        double t = ta.scroll_value * lines;
        int64_t target = truncToInt(t);
        ta.first_char = target <= 0 ? 0 : indexAfterLine(ta, target - 1);
        break;
      }
      default:
        break;
    }
  }
}

void drawTextArea(TextArea& ta) {
  if (!ta.visible) return;
  DrawTexture(ta.texture.texture, static_cast<int>(ta.x), static_cast<int>(ta.y), WHITE);

  // The caret cell is recomputed on every draw, from first_char on.
  ta.caret_col = 0;
  ta.caret_row = 0;
  const int64_t n = static_cast<int64_t>(ta.text.size());
  char one[2] = {0, 0};
  for (int64_t i = std::max<int64_t>(ta.first_char, 0); i < n; ++i) {
    if (ta.caret_row >= ta.rows) break;
    const char c = ta.text[i];
    if (c == '\n') {
      ta.caret_col = 0;
      ta.caret_row += 1;
      continue;
    }
    one[0] = c;
    drawText(*ta.font, one, PointI64{ta.x + ta.caret_col * ta.char_w, ta.y + ta.caret_row * ta.char_h}, 0,
             ta.text_colour);
    // With 0 columns, each character takes its own row at column 0.
    if (ta.caret_col + 1 >= ta.columns) ta.caret_row += 1;
    ta.caret_col = ta.columns > 0 ? (ta.caret_col + 1) % ta.columns : 0;
  }

  Caret& caret = *ta.caret;
  // The caret is placed in the cell after the last character drawn, relative to the area.
  caret.rel_x = ta.caret_col * ta.char_w;
  caret.rel_y = ta.caret_row * ta.char_h;
  caret.x = ta.x + caret.rel_x;
  caret.y = ta.y + caret.rel_y;
  if (ta.editable && ta.focused) drawCaret(caret);

  // The scrollbar is drawn last, on top of the text.
  if (ta.scrollbar) drawSlider(*ta.scrollbar);
}

void releaseTextArea(std::shared_ptr<TextArea>& slot) { slot.reset(); }
