/*
 * Creates, updates and draws buttons. newButton sizes the button from its measured text plus
 * 3-pixel padding, bakes a solid background texture and builds a frame with newBorder, without a
 * close control. updateButton places the text and frame from x and y, runs the handlers of events
 * queued by the previous update, then queues a click or a hover from the current mouse state, so a
 * handler runs one update after its input. drawButton reads hovered, which that handler pass sets.
 */
#include "gui/button.h"

#include "platform/print.h"

#include <algorithm>

std::shared_ptr<Button> newButton(PointI64 position, SizeI64 min_size, PointI64 rel_position, int64_t font_kind,
                                  const std::string& text, Color colour, int64_t font_size, Color text_colour,
                                  int64_t spacing, int64_t border_width, bool visible, Closure<Button> on_click,
                                  Closure<Button> on_hover, int64_t id) {
  auto b = std::make_shared<Button>();
  b->id = id;
  b->x = position.x;
  b->y = position.y;
  b->rel_x = rel_position.x;
  b->rel_y = rel_position.y;
  b->text = text;
  b->colour = colour;
  b->font_size = font_size;
  b->spacing = spacing;
  b->text_colour = text_colour;
  b->visible = visible;
  b->font = newFontRL(font_kind, font_size);
  b->hover_colour = lightenColour(colour, 30);
  b->pad_top = b->pad_bottom = b->pad_left = b->pad_right = 3;

  // E.g. text measuring 40 x 12 with min_size 30 x 30 gives width max(30, 46) = 46 and height
  // max(30, 18) = 30.
  SizeI64 t = measureText(*b->font, b->text, spacing);
  b->width = std::max(min_size.w, b->pad_left + b->pad_right + t.w);
  b->height = std::max(min_size.h, b->pad_top + b->pad_bottom + t.h);
  b->text_dx = b->pad_left;
  b->text_dy = b->pad_top;
  b->text_x = b->x + b->text_dx;
  b->text_y = b->y + b->text_dy;

  setOnClick(b->on_click, std::move(on_click));
  setOnClick(b->on_hover, std::move(on_hover));
  // Must come after the size is set, because the background texture is made at width x height.
  setButtonColour(*b, colour);
  // The frame is sized to the button, has all four sides at border_width and uses pixel size 2.
  b->border = newBorder(SizeI64{b->width, b->height}, PointI64{b->x, b->y}, border_width, BLACK, true, true, true,
                        true, border_width, border_width, border_width, border_width, 2, false);
  return b;
}

void setOnClick(Closure<Button>& slot, Closure<Button> closure) { setClosure(slot, std::move(closure)); }

void setButtonColour(Button& b, Color colour) {
  ImageRL img = newSolidImage(b.height, b.width, 3, colour);
  b.texture = textureFromImage(img.image);
}

void updateButton(Button& b) {
  if (!b.visible) return;
  b.text_x = b.x + b.text_dx;
  b.text_y = b.y + b.text_dy;
  b.border->x = b.x + b.border->rel_x;
  b.border->y = b.y + b.border->rel_y;
  b.hovered = false;

  uint8_t code = 0;
  while (popEvent(b.events, code)) {
    if (code == button_click) {
      callClosure(b.on_click, b);
    } else if (code == button_hover) {
      callClosure(b.on_hover, b);
      b.hovered = true;
    }
  }

  // A click takes precedence over a hover, so at most one code is queued per update.
  if (isClicked(b.x, b.y, b.width, b.height)) {
    pushEvent(b.events, button_click);
  } else if (isMouseOver(b.x, b.y, b.width, b.height)) {
    pushEvent(b.events, button_hover);
  }
}

void drawButton(const Button& b) {
  if (!b.visible) return;
  // Hover is shown by tinting the same background texture with hover_colour rather than by drawing
  // a second texture.
  DrawTexture(b.texture.texture, static_cast<int>(b.x), static_cast<int>(b.y), b.hovered ? b.hover_colour : WHITE);
  drawText(*b.font, b.text, PointI64{b.text_x, b.text_y}, b.spacing, b.text_colour);
  drawBorder(*b.border);
}

void releaseButton(std::shared_ptr<Button>& slot) { slot.reset(); }

void defaultButtonClick(Button&, void*) { printLine("i am button"); }

void defaultButtonHover(Button&, void*) {}
