// HotspotBar: a strip under the seek bar with one small solid mark per recognition, painted in the person's colour.
// The bar keeps an RGBA CPU copy of its texture: a single mark updates only its rectangle, a repaint of many marks
// paints the copy and uploads the bar once. Marks are clipped to the bar.
#pragma once

#include "gui/utils_raylib.h"

#include <vector>

// One mark: top-left inside the bar in pixels, the person's database row and the colour it was added with.
struct HotspotMarker {
  int64_t x = 0, y = 0;
  int64_t person_index = 0;
  Color color{};
};

// The hotspot bar (shared).
struct HotspotBar {
  int64_t x = 0, y = 0, rel_x = 0, rel_y = 0;
  int64_t width = 0, height = 0;
  Color colour{};  // background colour
  bool visible = false;
  TextureRL texture;  // background with the painted marks; none when the bar has no area
  int64_t marker_height = 0, marker_width = 0;
  std::vector<HotspotMarker> markers;  // every mark, in the order added
  std::vector<uint8_t> pixels;         // RGBA copy of texture, width x height x 4
};

// A bar of one colour with no marks. A zero or negative size gives a bar with no texture that draws nothing.
std::shared_ptr<HotspotBar> newHotspotBar(PointI64 position, PointI64 rel_position, SizeI64 size, Color colour,
                                          int64_t marker_height, int64_t marker_width, bool visible);

// Does nothing.
void updateHotspotBar(HotspotBar& bar);

// The texture when visible.
void drawHotspotBar(const HotspotBar& bar);

// Paints one mark's rectangle (marker_width x marker_height at its x, y) in a colour and uploads that rectangle.
// The marker's own colour is not changed.
void paintHotspotMarker(HotspotBar& bar, const HotspotMarker& marker, Color colour);

// Appends a mark and paints it in its colour.
void addHotspotMarker(HotspotBar& bar, const HotspotMarker& marker);

// Repaints every mark in list order, in its own colour when `person_index` is negative or equals the mark's
// person, else in BLANK; the bar is uploaded once.
void repaintHotspotMarkers(HotspotBar& bar, int64_t person_index);

// Stores a reference in a slot (the old one, with its marks, dropped first).
void assignHotspotBar(std::shared_ptr<HotspotBar>& slot, std::shared_ptr<HotspotBar> bar);

// Drops one reference.
void releaseHotspotBar(std::shared_ptr<HotspotBar>& slot);
