/*
 * Shows an image stretched to a fixed view size and accepts files dropped onto it. The texture and
 * a CPU image read back from it are replaced together whenever a new picture is set.
 * updateImageView queues a move when x or y differs from prev_x, prev_y, captures a drop over the
 * view into dropped_path, then applies all queued events in that same update. A drop runs on_drop,
 * whose default loads and shows .jpg, .jpeg and .png files, and a move records the new position.
 */
#include "gui/image_view.h"

#include "platform/files.h"
#include "platform/print.h"

std::shared_ptr<ImageView> newImageView(PointI64 position, PointI64 rel_position, SizeI64 size, Color colour,
                                        bool visible) {
  auto v = std::make_shared<ImageView>();
  v->x = v->prev_x = position.x;
  v->y = v->prev_y = position.y;
  v->width = size.w;
  v->height = size.h;
  v->rel_x = rel_position.x;
  v->rel_y = rel_position.y;
  v->visible = visible;
  v->texture = newSolidTexture(size.w, size.h, colour);
  // Texture id 0 means no texture was made, so no image is read back.
  if (v->texture.texture.id != 0) v->image = LoadImageFromTexture(v->texture.texture);
  v->on_drop = Closure<ImageView>{&defaultOnDrop, nullptr};
  return v;
}

void setImageViewImage(ImageView& view, const ImageRL& img) {
  // RGB is converted to RGBA before resizing, so the view's texture is always 4-channel.
  const int format = img.image.format;
  ImageRL resized;
  if (format == FORMAT_RGB) {
    ImageRL rgba = toRGBA(img);
    resized = resizeImageRL(rgba, SizeI64{view.width, view.height}, 4);
  } else if (format == FORMAT_RGBA) {
    resized = resizeImageRL(img, SizeI64{view.width, view.height}, 4);
  } else {
    printLine("ALLOWED FORMATS are RGB(4) or RGBA(7), but got format: ", format);
    return;
  }
  view.texture = textureFromImage(resized.image);
  // Reset before the readback, so a failed texture leaves an empty image rather than the previous
  // one.
  view.image = Image{};
  if (view.texture.texture.id != 0) view.image = LoadImageFromTexture(view.texture.texture);
}

void setOnDrop(ImageView& view, Closure<ImageView> closure) { setClosure(view.on_drop, std::move(closure)); }

void defaultOnDrop(ImageView& view, void*) {
  const std::string ext = fileExtension(view.dropped_path);
  if (ext == ".jpg" || ext == ".jpeg" || ext == ".png") {
    ImageRL img = loadImageFile(view.dropped_path);
    setImageViewImage(view, img);
  }
}

void updateImageView(ImageView& view) {
  if (!view.visible) return;
  if (view.x != view.prev_x || view.y != view.prev_y) pushEvent(view.events, imageView_moved);

  // Drops outside the view stay pending; a drop over the view is cleared even when its path is
  // empty or missing.
  if (isMouseOver(view.x, view.y, view.width, view.height) && IsFileDropped()) {
    std::string path = firstDroppedPath();
    ClearDroppedFiles();
    if (!path.empty() && fileExists(path)) {
      view.dropped_path = path;
      pushEvent(view.events, imageView_drop);
    }
  }

  uint8_t code = 0;
  // Unlike Button and Border, events queued earlier in this same update are handled at once.
  while (popEvent(view.events, code)) {
    if (code == imageView_drop) {
      callClosure(view.on_drop, view);
    } else if (code == imageView_moved) {
      view.prev_x = view.x;
      view.prev_y = view.y;
    }
  }
}

void drawImageView(const ImageView& view) {
  if (view.visible) DrawTexture(view.texture.texture, static_cast<int>(view.x), static_cast<int>(view.y), WHITE);
}

void releaseImageView(std::shared_ptr<ImageView>& slot) { slot.reset(); }
