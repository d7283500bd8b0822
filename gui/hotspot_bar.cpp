/*
 * Keeps a strip of coloured marks as both a CPU pixel copy and a GPU texture. newHotspotBar fills
 * both with the background colour, and paintIntoCopy writes a clipped mark rectangle into the copy
 * alone. Callers then upload either that rectangle (paintHotspotMarker) or the whole copy once
 * (repaintHotspotMarkers), so the copy must stay width x height x 4 bytes, matching the texture.
 */
#include "gui/hotspot_bar.h"

#include <algorithm>
#include <cstring>

namespace {

// Paints the marker rectangle, clipped to the bar, into the CPU copy; returns false when nothing is inside.
bool paintIntoCopy(HotspotBar& bar, const HotspotMarker& m, Color colour) {
  // A bar with no area has neither copy nor texture, so nothing is painted or uploaded.
  if (bar.pixels.empty()) return false;
  const int64_t x0 = std::max<int64_t>(m.x, 0), y0 = std::max<int64_t>(m.y, 0);
  // E.g. a mark 6 wide at x = 97 on a 100-wide bar clips to columns 97 to 99; one at x = -10 gives
  // x0 = 0 and x1 = -4, so nothing is painted.
  const int64_t x1 = std::min(m.x + bar.marker_width, bar.width), y1 = std::min(m.y + bar.marker_height, bar.height);
  if (x0 >= x1 || y0 >= y1) return false;
  const uint8_t c[4] = {colour.r, colour.g, colour.b, colour.a};
  for (int64_t row = y0; row < y1; ++row) {
    uint8_t* p = bar.pixels.data() + (row * bar.width + x0) * 4;
    for (int64_t col = x0; col < x1; ++col, p += 4) std::memcpy(p, c, 4);
  }
  return true;
}

}  // namespace

std::shared_ptr<HotspotBar> newHotspotBar(PointI64 position, PointI64 rel_position, SizeI64 size, Color colour,
                                          int64_t marker_height, int64_t marker_width, bool visible) {
  auto bar = std::make_shared<HotspotBar>();
  bar->x = position.x;
  bar->y = position.y;
  bar->rel_x = rel_position.x;
  bar->rel_y = rel_position.y;
  bar->width = size.w;
  bar->height = size.h;
  bar->colour = colour;
  bar->visible = visible;
  bar->marker_height = marker_height;
  bar->marker_width = marker_width;
  if (size.w > 0 && size.h > 0) {
    ImageRL img = newSolidImage(size.h, size.w, 4, colour);
    const uint8_t* p = static_cast<const uint8_t*>(img.image.data);
    // Copies the solid image's bytes at 4 per pixel, the channel count requested above.
    bar->pixels.assign(p, p + size.w * size.h * 4);
    bar->texture = textureFromImage(img.image);
  }
  return bar;
}

void updateHotspotBar(HotspotBar&) {}

void drawHotspotBar(const HotspotBar& bar) {
  if (bar.visible) DrawTexture(bar.texture.texture, static_cast<int>(bar.x), static_cast<int>(bar.y), WHITE);
}

void paintHotspotMarker(HotspotBar& bar, const HotspotMarker& m, Color colour) {
  if (!paintIntoCopy(bar, m, colour)) return;
  // Upload the clipped rectangle from the copy, row by row into one packed buffer.
  const int64_t x0 = std::max<int64_t>(m.x, 0), y0 = std::max<int64_t>(m.y, 0);
  const int64_t x1 = std::min(m.x + bar.marker_width, bar.width), y1 = std::min(m.y + bar.marker_height, bar.height);
  const int64_t w = x1 - x0, h = y1 - y0;
  // Rows of the copy are bar.width pixels apart, so the rectangle is packed into its own buffer
  // before the upload.
  std::vector<uint8_t> part(static_cast<size_t>(w * h * 4));
  for (int64_t r = 0; r < h; ++r) {
    std::memcpy(part.data() + r * w * 4, bar.pixels.data() + ((y0 + r) * bar.width + x0) * 4,
                static_cast<size_t>(w * 4));
  }
  updateTextureRect(bar.texture.texture, x0, y0, w, h, part.data());
}

void addHotspotMarker(HotspotBar& bar, const HotspotMarker& marker) {
  bar.markers.push_back(marker);
  paintHotspotMarker(bar, marker, marker.color);
}

void repaintHotspotMarkers(HotspotBar& bar, int64_t person_index) {
  bool changed = false;
  for (const HotspotMarker& m : bar.markers) {
    const bool shown = person_index < 0 || m.person_index == person_index;
    // The call comes before || so it is never skipped; hidden marks are painted BLANK, and later
    // marks overwrite earlier ones where they overlap.
    changed = paintIntoCopy(bar, m, shown ? m.color : BLANK) || changed;
  }
  // One full upload replaces a separate upload per mark.
  if (changed) updateTextureRect(bar.texture.texture, 0, 0, bar.width, bar.height, bar.pixels.data());
}

void assignHotspotBar(std::shared_ptr<HotspotBar>& slot, std::shared_ptr<HotspotBar> bar) {
  slot.reset();
  slot = std::move(bar);
}

void releaseHotspotBar(std::shared_ptr<HotspotBar>& slot) { slot.reset(); }
