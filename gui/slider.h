// Slider: a track with a knob dragged or moved by clicking the track; its value is the knob's position as a
// fraction of its travel, in [0, 1]. Track and knob are DraggableRects: solid rectangles that can follow the mouse
// along enabled axes within a range. A slider whose travel is zero or negative reads 0 and never divides by it.
#pragma once

#include "gui/utils_raylib.h"

// Event codes of a DraggableRect.
enum DragEvent : uint8_t {
  drag_start = 0,
};

// Event codes of a Slider.
enum SliderEvent : uint8_t {
  slider_moved = 0,
  slider_trackClick = 1,
  slider_hover = 2,
};

// A solid rectangle that can follow the mouse (shared).
struct DraggableRect {
  int64_t x = 0, y = 0, rel_x = 0, rel_y = 0;
  int64_t width = 0, height = 0;
  Color colour{};
  TextureRL texture;  // solid colour
  bool visible = false;
  bool dragging = false;
  bool highlight = false;            // tinted lightenColour(colour, 30) while the mouse is over it
  double press_x = 0, press_y = 0;   // mouse position of the press that asked for the drag
  int64_t grab_dx = 0, grab_dy = 0;
  int64_t origin_x = 0, origin_y = 0;  // lowest position a drag may reach
  bool drag_x = false, drag_y = false;
  int64_t range_x = 0, range_y = 0;    // how far beyond the origin a drag may go
  EventQueue events;
};

struct Slider;

// Horizontal or vertical slider (shared).
struct Slider {
  int64_t x = 0, y = 0, rel_x = 0, rel_y = 0;
  int64_t width = 0, height = 0;           // track size
  int64_t knob_height = 0, knob_width = 0;
  int64_t travel_y = 0;                    // height - knob_height
  int64_t travel_x = 0;                    // width - knob_width
  uint8_t orientation = 0;                 // 0 vertical, 1 horizontal
  std::shared_ptr<DraggableRect> track;    // DARKGRAY, not draggable
  std::shared_ptr<DraggableRect> knob;     // BLUE, draggable along the slider's axis
  int64_t prev_x = 0, prev_y = 0;          // position at the last slider_moved
  bool track_clicked = false;
  bool show_progress = false;              // the track shows the value as a BLUE fill
  SizeI64 progress_fill;                   // the fill the track texture holds (0 x 0: none)
  Closure<Slider> on_hover;                // called while the mouse is over the track
  EventQueue events;
};

// A vertical slider (orientation 0) with the given knob axes.
std::shared_ptr<Slider> newSlider(PointI64 position, PointI64 rel_position, SizeI64 size, int64_t knob_height,
                                  int64_t knob_width, bool drag_y, bool drag_x, bool show_progress);

// A horizontal slider: knob dragged along x only, orientation 1.
std::shared_ptr<Slider> newHorizontalSlider(PointI64 position, PointI64 rel_position, SizeI64 size,
                                            int64_t knob_height, int64_t knob_width, bool show_progress);

// Knob position as a fraction of the travel, clamped to [0, 1]; 0 when the travel is not positive.
double getSliderValue(const Slider& slider);

// Puts the knob at fraction v (clamped to [0, 1]; NaN counts as 0) of the travel.
void setSliderValue(Slider& slider, double v);

// (knob y - y) / (height - knob_height); 0 when that is not positive or not a number. No upper clamp.
double scrollValue(const Slider& slider);

// Travel along the slider's axis, never negative.
int64_t knobTravel(const Slider& slider);

// Whether the track was clicked since the last call; clears the flag.
bool consumeTrackClick(Slider& slider);

// The knob is being dragged.
bool isKnobDragged(const Slider& slider);

// Moves a closure into on_hover (the old environment dropped).
void setSliderOnHover(Slider& slider, Closure<Slider> closure);

// Places the track, polls hover and track clicks (or the slider's own move), applies the events, updates track and
// knob, then makes the knob jump under the mouse on a track click (after the knob's poll, so that the click never
// drags the knob).
void updateSlider(Slider& slider);

// Track, knob, then the progress fill for the next frame when show_progress.
void drawSlider(Slider& slider);

// Repaints the track texture grey with a BLUE fill of the value's share of the travel; a texture that already
// holds that fill is left as it is.
void fillProgress(Slider& slider, double v);

// Stores a reference in a slot (the old one dropped first).
void assignSlider(std::shared_ptr<Slider>& slot, std::shared_ptr<Slider> slider);

// Drops one reference.
void releaseSlider(std::shared_ptr<Slider>& slot);

// A solid rectangle; origin = position.
std::shared_ptr<DraggableRect> newDraggableRect(PointI64 position, PointI64 rel_position, SizeI64 size, Color colour,
                                                bool drag_x, bool drag_y, int64_t range_x, int64_t range_y,
                                                bool highlight, bool visible);

// Applies a queued drag start, then polls the left button: a press that begins over the rectangle and is still down
// asks for a drag (it starts at the next update); the button up ends it.
void updateDraggableRect(DraggableRect& rect);

// Follows the mouse while dragging (clamped to the range), then draws with the hover tint.
void drawDraggableRect(DraggableRect& rect);
