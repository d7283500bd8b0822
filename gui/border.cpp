/*
 * Builds and runs the frame around a widget. newBorder paints an RGBA frame texture once, sized to
 * the owner plus the enabled side widths, and can attach a close control at the right end of the
 * top band. Each updateBorder moves the control to the border's position, turns codes queued by
 * the previous update into close_requested, then queues a new code if the control was clicked, so
 * a click surfaces one update later. takeCloseRequest lets the owner consume that flag, while
 * drawBorder and isOverDragHandle read the same positions.
 */
#include "gui/border.h"

#include "platform/print.h"

#include <cstring>

// The icon is drawn 16 x 16 scaled by pixel_size, so the size and the hover square use 16 *
// pixel_size; e.g. pixel_size 2 gives 32.
std::shared_ptr<IconButton> newCloseControl(PointI64 position, PointI64 rel_position, int64_t pixel_size,
                                            Color icon_colour, Color hover_colour) {
  auto control = std::make_shared<IconButton>();
  control->icon_id = 128;
  control->x = position.x;
  control->y = position.y;
  control->rel_x = rel_position.x;
  control->rel_y = rel_position.y;
  control->width = control->height = 16 * pixel_size;
  control->pixel_size = pixel_size;
  control->icon_colour = icon_colour;
  control->hover_texture = newSolidTexture(16 * pixel_size, 16 * pixel_size, hover_colour);
  return control;
}

std::shared_ptr<Border> newBorder(SizeI64 owner, PointI64 position, int64_t style, Color colour, bool top_on,
                                  bool left_on, bool bottom_on, bool right_on, int64_t top, int64_t left,
                                  int64_t bottom, int64_t right, int64_t pixel_size, bool with_close_control) {
  auto border = std::make_shared<Border>();
  // A disabled side adds no width to the texture, though the stored side fields below keep the
  // values as given.
  const int64_t t = top_on ? top : 0;
  const int64_t l = left_on ? left : 0;
  const int64_t b = bottom_on ? bottom : 0;
  const int64_t r = right_on ? right : 0;
  // Negative offsets put the frame's corner outside the owner by the enabled widths; an owner sets
  // x = its own x + rel_x.
  border->rel_x = left_on ? -left : 0;
  border->rel_y = top_on ? -top : 0;
  border->x = position.x;
  border->y = position.y;
  border->style = style;
  border->colour = colour;
  border->top = top;
  border->bottom = bottom;
  border->left = left;
  border->right = right;

  // Frame image: the colour on the enabled bands, transparent inside.
  const int64_t w = owner.w, h = owner.h;
  // E.g. an owner of 100 x 20 with all sides on at 2 gives a 104 x 24 texture whose 100 x 20
  // middle, starting at (2, 2), is transparent.
  const int64_t W = w + l + r, H = h + t + b;
  if (W > 0 && H > 0) {
    ImageRL img = newImageBufferRGBA(H, W, 4, 1);
    uint8_t* px = static_cast<uint8_t*>(img.image.data);
    const uint8_t c[4] = {colour.r, colour.g, colour.b, colour.a};
    for (int64_t row = 0; row < H; ++row) {
      // Rows in the top or bottom band are coloured across; other rows colour only the left and
      // right columns.
      const bool band = row < t || row >= t + h;
      for (int64_t col = 0; col < W; ++col) {
        uint8_t* p = px + (row * W + col) * 4;
        if (band || col < l || col >= l + w) {
          std::memcpy(p, c, 4);
        } else {
          std::memset(p, 0, 4);
        }
      }
    }
    border->texture = textureFromImage(img.image);
  }
  border->handle_w = w > 0 ? w - 1 : 0;
  border->handle_h = t;

  if (with_close_control) {
    const int64_t side = 16 * pixel_size;
    // The control needs room strictly inside the top band and the owner width; e.g. pixel_size 2
    // needs top > 32 and w > 32, and it sits flush with the right of the owner width.
    if (side < top && side < w) {
      border->close_control = newCloseControl(PointI64{0, 0}, PointI64{0, 0}, pixel_size, LIME, RED);
      border->close_control->rel_x = w - side;
      border->close_control->rel_y = 0;
    } else {
      printLine("[WARNING]: top border size: ", top, " is not enough to accomodate border controls of size: ", side);
    }
  }
  return border;
}

void updateBorder(Border& border) {
  IconButton* control = border.close_control.get();
  if (control != nullptr) {
    control->x = border.x + control->rel_x;
    control->y = border.y + control->rel_y;
  }
  // Cleared on each update, so a request not taken before the next update is lost.
  border.close_requested = false;
  uint8_t code = 0;
  while (popEvent(border.events, code)) {
    if (code == border_close) border.close_requested = true;
  }
  // Queued rather than applied, so close_requested becomes true only in the following update.
  if (control != nullptr && isClicked(control->x, control->y, control->width, control->height)) {
    pushEvent(border.events, border_close);
  }
}

void drawBorder(const Border& border) {
  DrawTexture(border.texture.texture, static_cast<int>(border.x), static_cast<int>(border.y), WHITE);
  if (border.close_control) drawIconButton(*border.close_control);
}

bool takeCloseRequest(Border& border) {
  bool requested = border.close_requested;
  border.close_requested = false;
  return requested;
}

// The hover square is drawn first so the icon stays on top of it.
void drawIconButton(const IconButton& b) {
  if (isMouseOver(b.x, b.y, b.width, b.height)) {
    DrawTexture(b.hover_texture.texture, static_cast<int>(b.x), static_cast<int>(b.y), WHITE);
  }
  GuiDrawIcon(static_cast<int>(b.icon_id), static_cast<int>(b.x), static_cast<int>(b.y),
              static_cast<int>(b.pixel_size), b.icon_colour);
}

bool isOverDragHandle(const Border& border) {
  return isMouseOver(border.x, border.y, border.handle_w, border.handle_h);
}
