// ImageView: an image stretched to the view's size and a target for files dropped onto the window. It keeps an
// RGBA CPU copy of its texture so a scrolled Window can fade out the part outside it.
#pragma once

#include "gui/utils_raylib.h"

#include <string>

// Event codes of an ImageView.
enum ImageViewEvent : uint8_t {
  imageView_drop = 0,
  imageView_moved = 1,
};

// An image view (shared).
struct ImageView {
  int64_t x = 0, y = 0;
  int64_t prev_x = 0, prev_y = 0;  // position at the last imageView_moved
  int64_t width = 0, height = 0;   // every image shown is resized to it
  int64_t rel_x = 0, rel_y = 0;
  TextureRL texture;
  OwnedImage image;  // CPU copy of texture, RGBA
  bool visible = false;
  std::string dropped_path;  // path of the last file accepted by a drop
  EventQueue events;
  Closure<ImageView> on_drop;  // drop handler
};

// A view of one colour; its drop handler is defaultOnDrop.
std::shared_ptr<ImageView> newImageView(PointI64 position, PointI64 rel_position, SizeI64 size, Color colour,
                                        bool visible);

// Shows an RGB or RGBA image resized (nearest) to the view; other formats print a line and change nothing.
// The caller keeps img.
void setImageViewImage(ImageView& view, const ImageRL& img);

// Moves a closure into on_drop, dropping the old environment.
void setOnDrop(ImageView& view, Closure<ImageView> closure);

// Shows the dropped file when its extension is ".jpg", ".jpeg" or ".png" (exact bytes).
void defaultOnDrop(ImageView& view, void* environment);

// Queues a move, takes a file dropped over the view (consuming the drop), then applies the events.
void updateImageView(ImageView& view);

// The texture when visible.
void drawImageView(const ImageView& view);

// Drops one reference.
void releaseImageView(std::shared_ptr<ImageView>& slot);
