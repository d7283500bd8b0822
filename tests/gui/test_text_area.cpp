// Text area: line rule, grid drawing and caret, typing (Backspace, Enter, queued characters), focus and scrolling.
#include "gui_test_support.h"

#include "gui/text_area.h"

using namespace guitest;

namespace {

const Color AREA_BG{30, 30, 30, 254};
const Color AREA_ON_SCREEN{30, 30, 30, 255};  // the background as read back from the frame

std::shared_ptr<TextArea> makeArea(const std::string& text, SizeI64 size, bool editable, bool scrollable = false) {
  return newTextArea(PointI64{100, 100}, PointI64{0, 0}, size, text, 1, 20, RAYWHITE, AREA_BG, editable, true,
                     scrollable);
}

// Types the keys and characters for the next frame.
void typeKey(int key) {
  rlInjectKey(key, true);
  rlInjectKey(key, false);
}

// One frame with the area updated and drawn.
void step(TextArea& ta) {
  frame([&] {
    updateTextArea(ta);
    drawTextArea(ta);
  });
}

}  // namespace

TEST(TextArea, LineRule) {
  auto ta = makeArea("", SizeI64{400, 80}, false);
  struct Row {
    std::string text;
    int64_t columns;
    int64_t lines;
  };
  const Row rows[] = {
      {"", 40, 1},
      {std::string(40, 'x'), 40, 2},  // ends exactly at a line end: empty last line
      {std::string(39, 'x'), 40, 1},
      {std::string(81, 'x'), 40, 3},
      {"ab\ncd", 10, 2},
      {"ab\n", 10, 2},
      {"\n\n", 10, 3},
      {"abc", 1, 4},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << '"' << r.text << "\" columns " << r.columns);
    ta->text = r.text;
    ta->columns = r.columns;
    EXPECT_EQ(countLines(*ta), r.lines);
  }
}

TEST(TextArea, GridFromTheCellSize) {
  auto ta = makeArea("hello", SizeI64{400, 80}, false);
  const SizeI64 a = measureText(*ta->font, "a", 0);
  EXPECT_EQ(ta->char_w, a.w);
  EXPECT_EQ(ta->char_h, 20);
  EXPECT_EQ(ta->columns, 400 / a.w);
  EXPECT_EQ(ta->rows, 4);
  EXPECT_EQ(ta->caret->width, 3);
  EXPECT_EQ(ta->caret->height, 20);
  EXPECT_FALSE(ta->focused);
  auto editable = makeArea("prompt", SizeI64{400, 80}, true);
  EXPECT_TRUE(editable->focused);
  EXPECT_TRUE(editable->clear_on_focus);
}

TEST(TextArea, DrawsEachCharacterInItsCellAndPlacesTheCaret) {
  auto ta = makeArea("ab\ncd", SizeI64{400, 80}, true);
  ta->columns = 10;
  mouseTo(900, 700);
  frame([&] {
    drawTextArea(*ta);
    EXPECT_EQ(ta->caret_col, 2);
    EXPECT_EQ(ta->caret_row, 1);
    EXPECT_EQ(ta->caret->x, 100 + 2 * ta->char_w);
    EXPECT_EQ(ta->caret->y, 120);
    Pixels px = readScreen();
    const int cw = static_cast<int>(ta->char_w);
    // a and b on row 0, c and d on row 1; nothing to the right of them; the caret (LIME) after d.
    EXPECT_GT(countDiffering(px, 100, 100, 100 + cw, 120, AREA_ON_SCREEN), 5);
    EXPECT_GT(countDiffering(px, 100 + cw, 100, 100 + 2 * cw, 120, AREA_ON_SCREEN), 5);
    EXPECT_EQ(countDiffering(px, 100 + 2 * cw, 100, 500, 120, AREA_ON_SCREEN), 0);
    EXPECT_GT(countDiffering(px, 100, 120, 100 + cw, 140, AREA_ON_SCREEN), 5);
    EXPECT_EQ(countDiffering(px, 100 + 2 * cw + 3, 120, 500, 180, AREA_ON_SCREEN), 0);
    EXPECT_TRUE(sameColour(px.at(100 + 2 * cw + 1, 130), LIME));
  });
}

TEST(TextArea, WrapsAtTheColumnCountAndStopsAfterTheLastRow) {
  auto ta = makeArea(std::string(25, 'x'), SizeI64{400, 40}, false);  // rows 2
  ta->columns = 10;
  frame([&] { drawTextArea(*ta); });
  EXPECT_EQ(ta->caret_row, 2);  // stops once the grid is full
  EXPECT_EQ(ta->caret_col, 0);

  // An area lower than one cell draws nothing and leaves the caret at the top-left.
  auto flat = makeArea("abc", SizeI64{400, 10}, true);
  EXPECT_EQ(flat->rows, 0);
  frame([&] {
    drawTextArea(*flat);
    EXPECT_EQ(flat->caret_col, 0);
    EXPECT_EQ(flat->caret_row, 0);
    EXPECT_EQ(flat->caret->x, 100);
    EXPECT_EQ(flat->caret->y, 100);
  });
}

TEST(TextArea, TypingBackspaceEnterAndQueuedCharacters) {
  struct Row {
    const char* what;
    std::string start;
    int key;          // 0: none
    int codepoint;    // 0: none
    std::string end;
  };
  const Row rows[] = {
      {"character", "ab", KEY_A, 'a', "aba"},
      {"backspace", "ab", KEY_BACKSPACE, 0, "a"},
      {"backspace with a queued character", "ab", KEY_BACKSPACE, 'z', "az"},
      {"backspace on empty text", "", KEY_BACKSPACE, 0, ""},
      {"enter", "ab", KEY_ENTER, 0, "ab\n"},
      {"enter with a queued character", "ab", KEY_ENTER, 'q', "ab\nq"},
      {"other key only", "ab", KEY_LEFT, 0, "ab"},
      {"character above one byte: its low eight bits", "", 0, 0x1E9, "\xE9"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    auto ta = makeArea(r.start, SizeI64{400, 80}, true);
    mouseTo(900, 700);
    if (r.key != 0) typeKey(r.key);
    if (r.codepoint != 0) rlInjectChar(r.codepoint);
    applyInput();
    step(*ta);
    EXPECT_EQ(ta->text, r.end);
    EXPECT_EQ(ta->line_count, countLines(*ta));
  }
}

TEST(TextArea, FirstClickEmptiesThePromptAndClicksOutsideUnfocus) {
  auto ta = makeArea("Enter IP camera Address like rtsp://127.0.0.1:8554/cam", SizeI64{400, 80}, true);
  // Typing before the first click appends to the prompt.
  mouseTo(900, 700);
  rlInjectChar('!');
  applyInput();
  step(*ta);
  EXPECT_EQ(ta->text, "Enter IP camera Address like rtsp://127.0.0.1:8554/cam!");
  // The first click inside empties the text.
  pressAt(150, 120);
  step(*ta);
  releaseLeft();
  EXPECT_EQ(ta->text, "");
  EXPECT_EQ(ta->line_count, 1);
  EXPECT_TRUE(ta->focused);
  rlInjectChar('r');
  applyInput();
  step(*ta);
  // Later clicks only keep the focus.
  pressAt(499, 180);  // bottom-right edge
  step(*ta);
  releaseLeft();
  EXPECT_EQ(ta->text, "r");
  // A click outside removes the focus; typing then goes nowhere.
  pressAt(501, 120);
  step(*ta);
  releaseLeft();
  EXPECT_FALSE(ta->focused);
  rlInjectChar('x');
  applyInput();
  step(*ta);
  EXPECT_EQ(ta->text, "r");
}

TEST(TextArea, OneCharacterPerFrameTheRestStaysQueued) {
  auto ta = makeArea("", SizeI64{400, 80}, true);
  mouseTo(900, 700);
  for (char c : std::string("abc")) rlInjectChar(c);
  applyInput();
  step(*ta);
  EXPECT_EQ(ta->text, "a");
  step(*ta);
  EXPECT_EQ(ta->text, "ab");
  step(*ta);
  EXPECT_EQ(ta->text, "abc");
}

TEST(TextArea, UnreadInputIsDroppedByAFrameWhereNothingReadsIt) {
  auto reader = makeArea("", SizeI64{400, 80}, true);
  auto readOnly = makeArea("", SizeI64{400, 80}, false);
  mouseTo(900, 700);
  rlInjectChar('a');
  rlInjectChar('b');
  applyInput();
  // A frame in which no area reads the queues: they are emptied at the frame's end.
  frame([&] { updateTextArea(*readOnly); });
  step(*reader);
  EXPECT_EQ(reader->text, "");
}

TEST(TextArea, ReadOnlyAreaIgnoresTyping) {
  auto ta = makeArea("fixed", SizeI64{400, 80}, false);
  pressAt(150, 120);
  step(*ta);
  releaseLeft();
  EXPECT_TRUE(ta->focused);  // gains focus, with no effect
  rlInjectChar('x');
  applyInput();
  step(*ta);
  EXPECT_EQ(ta->text, "fixed");
}

TEST(TextArea, ScrollbarMovesTheFirstCharacter) {
  // Ten lines of "k\n" in an area of 4 rows: the scrollbar's value picks the first line drawn.
  std::string text;
  for (int i = 0; i < 10; ++i) text += std::string(1, static_cast<char>('0' + i)) + "\n";
  auto ta = makeArea(text, SizeI64{400, 80}, false, true);
  ASSERT_TRUE(ta->scrollbar);
  EXPECT_EQ(ta->width, 424);
  EXPECT_EQ(ta->scrollbar->width, 24);
  EXPECT_EQ(ta->scrollbar->height, 80);
  EXPECT_EQ(ta->line_count, 11);
  mouseTo(900, 700);
  struct Row {
    double value;
    int64_t first_char;
  };
  // travel 56: target line = trunc(value x (11 - 4)).
  const Row rows[] = {{0.5, 6}, {1.0, 14}, {0.0, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value);
    setSliderValue(*ta->scrollbar, r.value);
    step(*ta);
    EXPECT_DOUBLE_EQ(ta->scroll_value, scrollValue(*ta->scrollbar));
    EXPECT_EQ(ta->first_char, r.first_char);
  }
  // The scrollbar follows the area.
  ta->x = 300;
  step(*ta);
  EXPECT_EQ(ta->scrollbar->x, 700);
}
