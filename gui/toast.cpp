#include "gui/toast.h"

#include "platform/numeric.h"

#include <algorithm>

int64_t toastFrames(double duration_ms) {
  double fps = static_cast<double>(std::clamp(GetFPS(), 24, 40));
  return truncToInt(duration_ms / 1000.0 * fps);
}

std::shared_ptr<Toast> newToast(PointI64 position, PointI64 rel_position, SizeI64 size, const std::string& text,
                                bool showing, double duration_ms, Color colour) {
  auto t = std::make_shared<Toast>();
  t->x = position.x;
  t->y = position.y;
  t->rel_x = rel_position.x;
  t->rel_y = rel_position.y;
  t->width = size.w;
  t->height = size.h;
  t->text = text;
  t->showing = showing;
  t->duration_ms = duration_ms;
  t->frames_to_show = toastFrames(duration_ms);
  t->frame_count = 0;
  t->texture = newSolidTexture(size.w, size.h, colour);
  t->font = newFontRL(1, 21);
  return t;
}

void postToast(Toast& toast, const std::string& text) { toast.pending.push_back(text); }

void updateToast(Toast& t) {
  if (!t.showing) {
    if (t.pending.empty()) return;
    t.text = std::move(t.pending.front());
    t.pending.pop_front();
    t.frames_to_show = toastFrames(t.duration_ms);
    t.showing = true;
    t.frame_count = 1;
    if (t.frames_to_show <= 0) {
      t.showing = false;
      t.frame_count = 0;
    }
    return;
  }
  if (t.frame_count < t.frames_to_show) {
    t.frame_count += 1;
  } else {
    t.frame_count = 0;
    t.showing = false;
  }
}

void drawToast(const Toast& t) {
  if (!t.showing) return;
  SizeI64 m = measureText(*t.font, t.text, 0);
  const int64_t dx = t.width - m.w > 1 ? (t.width - m.w) / 2 : 0;
  const int64_t dy = t.height - m.h > 1 ? (t.height - m.h) / 2 : 0;
  drawTextureWithText(*t.font, t.text, PointI64{t.x, t.y}, PointI64{dx, dy}, 0, BLACK, t.texture.texture);
}

void assignToast(std::shared_ptr<Toast>& slot, std::shared_ptr<Toast> toast) {
  slot.reset();
  slot = std::move(toast);
}

void releaseToast(std::shared_ptr<Toast>& slot) { slot.reset(); }
