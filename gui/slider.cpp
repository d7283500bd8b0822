/*
 * Draggable solid rectangles, and sliders built from two of them: a track that never moves under
 * the mouse and a knob kept within its travel (track size less knob size). Call updateSlider
 * before drawSlider in each frame. The update queues hover, track clicks and the slider's own
 * moves on the slider's queue and applies them. A press over the knob queues a drag start that
 * takes effect at the next update. The knob follows the mouse only in drawDraggableRect, clamped
 * to its origin plus range. Values are read and written as fractions of the travel.
 */
#include "gui/slider.h"

#include "platform/numeric.h"
#include "platform/print.h"

#include <algorithm>
#include <cmath>

namespace {

// Fraction of the travel for a mouse coordinate; 0 when the travel is not positive.
double trackFraction(double mouse, int64_t start, int64_t travel) {
  // A knob as long as or longer than its track has no travel, so this returns 0 instead of
  // dividing by zero or a negative number.
  if (travel <= 0) return 0.0;
  double f = (mouse - static_cast<double>(start)) / static_cast<double>(travel);
  // std::clamp passes NaN through unchanged, so a NaN mouse coordinate has to be caught here.
  // Example: mouse 150, start 100, travel 200 gives 0.25.
  if (std::isnan(f)) return 0.0;
  return std::clamp(f, 0.0, 1.0);
}

// Clamp with an empty range when hi < lo (a knob longer than its track cannot move).
int64_t clampRange(int64_t v, int64_t origin, int64_t range) {
  // std::clamp needs lo <= hi, so a negative range is raised to 0, which pins the value to the
  // origin. Example: origin 100, range 200, v 350 gives 300.
  return std::clamp(v, origin, origin + std::max<int64_t>(range, 0));
}

}  // namespace

std::shared_ptr<DraggableRect> newDraggableRect(PointI64 position, PointI64 rel_position, SizeI64 size, Color colour,
                                                bool drag_x, bool drag_y, int64_t range_x, int64_t range_y,
                                                bool highlight, bool visible) {
  auto rect = std::make_shared<DraggableRect>();
  rect->x = position.x;
  rect->y = position.y;
  rect->rel_x = rel_position.x;
  rect->rel_y = rel_position.y;
  rect->width = size.w;
  rect->height = size.h;
  rect->colour = colour;
  rect->texture = newSolidTexture(size.w, size.h, colour);
  rect->visible = visible;
  rect->highlight = highlight;
  // The drag limits start at the construction position; updateSlider moves them by the same amount
  // as the slider.
  rect->origin_x = position.x;
  rect->origin_y = position.y;
  rect->drag_x = drag_x;
  rect->drag_y = drag_y;
  rect->range_x = range_x;
  rect->range_y = range_y;
  return rect;
}

void updateDraggableRect(DraggableRect& rect) {
  if (!rect.visible) return;
  uint8_t code = 0;
  // A drag_start queued by an earlier update starts the drag here. The grab offset keeps the
  // pressed point under the mouse instead of snapping the corner to it. Example: x 100 and press
  // 112.7 give grab_dx 12.
  while (popEvent(rect.events, code)) {
    if (code == drag_start) {
      rect.dragging = true;
      rect.grab_dx = truncToInt(rect.press_x - static_cast<double>(rect.x));
      rect.grab_dy = truncToInt(rect.press_y - static_cast<double>(rect.y));
    }
  }
  // Only a press that begins over the rectangle asks for a drag: a button held down elsewhere and moved over it
  // does not.
  if (IsMouseButtonPressed(0) && IsMouseButtonDown(0) && isMouseOver(rect.x, rect.y, rect.width, rect.height)) {
    // A press while already dragging queues nothing. The press position is stored now and read
    // when the event is popped at the next update.
    if (!rect.dragging) {
      pushEvent(rect.events, drag_start);
      Vector2 m = GetMousePosition();
      rect.press_x = m.x;
      rect.press_y = m.y;
    }
  } else if (!IsMouseButtonDown(0)) {
    // Releasing the button ends the drag; a button that stays held keeps the current state.
    rect.dragging = false;
  }
}

void drawDraggableRect(DraggableRect& rect) {
  if (!rect.visible) return;
  if (rect.dragging) {
    PointI64 m = mousePixel();
    // Example: mouse x 250, grab_dx 10, origin 100, range 120. The target 240 is clamped to 220.
    if (rect.drag_x) rect.x = clampRange(m.x - rect.grab_dx, rect.origin_x, rect.range_x);
    if (rect.drag_y) rect.y = clampRange(m.y - rect.grab_dy, rect.origin_y, rect.range_y);
  }
  Color tint = WHITE;
  // A WHITE tint draws the texture unchanged; while the mouse hovers, the lightened colour is used
  // as the tint.
  if (rect.highlight && isMouseOver(rect.x, rect.y, rect.width, rect.height)) tint = lightenColour(rect.colour, 30);
  DrawTexture(rect.texture.texture, static_cast<int>(rect.x), static_cast<int>(rect.y), tint);
}

std::shared_ptr<Slider> newSlider(PointI64 position, PointI64 rel_position, SizeI64 size, int64_t knob_height,
                                  int64_t knob_width, bool drag_y, bool drag_x, bool show_progress) {
  auto s = std::make_shared<Slider>();
  // prev equals the position, so the first update sees no slider_moved.
  s->x = s->prev_x = position.x;
  s->y = s->prev_y = position.y;
  s->rel_x = rel_position.x;
  s->rel_y = rel_position.y;
  s->width = size.w;
  s->height = size.h;
  s->knob_height = knob_height;
  s->knob_width = knob_width;
  s->show_progress = show_progress;
  // Travel can be negative when the knob is bigger than the track; every reader treats that as no
  // travel.
  s->travel_y = s->height - s->knob_height;
  s->travel_x = s->width - s->knob_width;
  s->orientation = 0;
  // The track's position is a placeholder: updateSlider places it from the slider's position plus
  // rel each frame.
  s->track = newDraggableRect(PointI64{0, 0}, PointI64{0, 0}, size, DARKGRAY, false, false, 0, 0, false, true);
  // A knob larger than the track on an axis is centred across it.
  const int64_t ox = std::max<int64_t>(0, knob_width - s->width) / 2;
  const int64_t oy = std::max<int64_t>(0, knob_height - s->height) / 2;
  // The knob's drag range is its travel; a negative travel pins it to its origin.
  s->knob = newDraggableRect(PointI64{position.x - ox, position.y - oy}, PointI64{0, 0},
                             SizeI64{knob_width, knob_height}, BLUE, drag_x, drag_y, s->travel_x, s->travel_y, true,
                             true);
  return s;
}

std::shared_ptr<Slider> newHorizontalSlider(PointI64 position, PointI64 rel_position, SizeI64 size,
                                            int64_t knob_height, int64_t knob_width, bool show_progress) {
  // The argument order here is drag_y then drag_x, so this call enables x only.
  auto s = newSlider(position, rel_position, size, knob_height, knob_width, false, true, show_progress);
  s->orientation = 1;
  return s;
}

double getSliderValue(const Slider& s) {
  if (s.orientation == 1) {
    // Example: s.x 100, travel_x 200, knob x 150 reads 0.25.
    return trackFraction(static_cast<double>(s.knob->x), s.x, s.travel_x);
  }
  return trackFraction(static_cast<double>(s.knob->y), s.y, s.travel_y);
}

void setSliderValue(Slider& s, double v) {
  if (std::isnan(v)) v = 0.0;
  v = std::clamp(v, 0.0, 1.0);
  if (s.orientation == 1) {
    // Example: travel_x 200 and v 0.255 put the knob at s.x + 51; a negative travel puts it at
    // s.x.
    s.knob->x = truncToInt(static_cast<double>(std::max<int64_t>(s.travel_x, 0)) * v) + s.x;
  } else {
    s.knob->y = truncToInt(static_cast<double>(std::max<int64_t>(s.travel_y, 0)) * v) + s.y;
  }
}

double scrollValue(const Slider& s) {
  // Only the y axis and height are used, whatever the orientation.
  const int64_t travel = s.height - s.knob_height;
  if (travel <= 0) return 0.0;
  double v = static_cast<double>(s.knob->y - s.y) / static_cast<double>(travel);
  if (std::isnan(v) || v <= 0.0) return 0.0;
  return v;
}

int64_t knobTravel(const Slider& s) {
  if (s.orientation == 1) return std::max<int64_t>(0, s.width - s.knob_width);
  return std::max<int64_t>(0, s.height - s.knob_height);
}

bool consumeTrackClick(Slider& s) {
  bool clicked = s.track_clicked;
  // The flag stays set from the click until this call reads it.
  s.track_clicked = false;
  return clicked;
}

bool isKnobDragged(const Slider& s) { return s.knob->dragging; }

void setSliderOnHover(Slider& s, Closure<Slider> closure) { setClosure(s.on_hover, std::move(closure)); }

void updateSlider(Slider& s) {
  DraggableRect& track = *s.track;
  DraggableRect& knob = *s.knob;
  // The track is placed here; the knob is moved only by slider_moved deltas.
  track.x = s.x + track.rel_x;
  track.y = s.y + track.rel_y;

  // Hover is not reported while the knob is dragged, so on_hover is not called during a drag.
  if (isMouseOver(track.x, track.y, track.width, track.height) && !knob.dragging) pushEvent(s.events, slider_hover);

  const bool moved = s.x != s.prev_x || s.y != s.prev_y;
  // In a frame where the slider itself moved, a click is not taken as a track click.
  const bool trackClick = !moved && isClicked(track.x, track.y, track.width, track.height);
  if (trackClick) pushEvent(s.events, slider_trackClick);
  if (moved) pushEvent(s.events, slider_moved);

  uint8_t code = 0;
  while (popEvent(s.events, code)) {
    switch (code) {
      case slider_trackClick:
        s.track_clicked = true;
        break;
      case slider_hover:
        callClosure(s.on_hover, s);
        break;
      case slider_moved: {
        const int64_t dx = s.x - s.prev_x, dy = s.y - s.prev_y;
        // Knob and origin move together so the drag limits follow the slider. Example: x changes
        // from 100 to 130, so both move by 30 and prev records the move once.
        knob.x += dx;
        knob.y += dy;
        knob.origin_x += dx;
        knob.origin_y += dy;
        s.prev_x = s.x;
        s.prev_y = s.y;
        break;
      }
      default:
        break;
    }
  }
  updateDraggableRect(track);
  updateDraggableRect(knob);
  // The knob jumps under the mouse after it has polled the press where it stood: a press on the track stays a
  // click however long it is held, and only a press that began on the knob drags it.
  if (trackClick) {
    // The knob's leading edge goes to the clicked fraction. Example: s.x 100, travel_x 200, mouse
    // 150 gives f 0.25 and knob.x 150.
    Vector2 m = GetMousePosition();
    if (s.orientation == 1) {
      double f = trackFraction(m.x, s.x, s.travel_x);
      knob.x = truncToInt(static_cast<double>(std::max<int64_t>(s.travel_x, 0)) * f) + s.x;
    } else {
      double f = trackFraction(m.y, s.y, s.travel_y);
      knob.y = truncToInt(static_cast<double>(std::max<int64_t>(s.travel_y, 0)) * f) + s.y;
    }
  }
}

void fillProgress(Slider& s, double v) {
  const Texture2D& tex = s.track->texture.texture;
  int64_t channels = 0;
  // The fill image must match the texture's channel count; any other format is reported and left
  // unpainted.
  if (tex.format == FORMAT_RGB) {
    channels = 3;
  } else if (tex.format == FORMAT_RGBA) {
    channels = 4;
  } else {
    printLine("texture format: ", tex.format, " is not supported");
    return;
  }
  int64_t fw = 0, fh = 0;
  if (s.orientation == 1) {
    // The fill covers the travel times the value, not the track length. Example: travel_y 200, v
    // 0.5 gives a fill 100 high across the full width.
    fw = truncToInt(static_cast<double>(s.travel_x) * v);
    fh = s.track->height;
  } else {
    fw = s.track->width;
    fh = truncToInt(static_cast<double>(s.travel_y) * v);
  }
  // No fill (and no zero-sized image) when the travel or the value leaves nothing to paint.
  const SizeI64 fill = fw > 0 && fh > 0 ? SizeI64{fw, fh} : SizeI64{0, 0};
  // The same fill again changes no pixel: an upload would only make the window draw the track anew.
  if (fill.w == s.progress_fill.w && fill.h == s.progress_fill.h) return;
  // The whole track is repainted grey first, so a smaller fill leaves no blue behind.
  fillTexture(tex, DARKGRAY);
  s.progress_fill = fill;
  // A zero fill needs only the grey repaint.
  if (fill.w == 0) return;
  ImageRL blue = newSolidImage(fill.h, fill.w, channels, BLUE);
  // The fill is anchored at the texture's top-left corner, so a vertical fill grows downwards.
  updateTextureRect(tex, 0, 0, fill.w, fill.h, static_cast<const uint8_t*>(blue.image.data));
}

void drawSlider(Slider& s) {
  drawDraggableRect(*s.track);
  drawDraggableRect(*s.knob);
  // The knob has already moved in drawDraggableRect, so the value read here reflects this frame's
  // drag.
  if (s.show_progress) fillProgress(s, getSliderValue(s));
}

void assignSlider(std::shared_ptr<Slider>& slot, std::shared_ptr<Slider> slider) {
  slot.reset();
  slot = std::move(slider);
}

void releaseSlider(std::shared_ptr<Slider>& slot) { slot.reset(); }
