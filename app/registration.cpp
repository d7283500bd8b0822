// Registration from a dropped image or the current frame, the database panel, hotspot display, the seek tooltip
// and camera streams.
#include <algorithm>
#include <cstring>

#include "app/application.h"
#include "embedding/pipeline_faceEmbedding.h"

namespace {

// Repaints every mark: in its own colour for `person` (every person when negative), else BLANK.
void repaintMarkers(int64_t person) {
  // A missing bar, or one with no marks yet, leaves nothing to repaint.
  const std::shared_ptr<HotspotBar>& bar = app.hotspotBar;
  if (!bar || bar->markers.empty()) return;
  repaintHotspotMarkers(*bar, person);
}

}  // namespace

// Corners are inclusive pixel indices, clamped into 0..width-1 and 0..height-1; false means
// nothing of the box lies inside. With width 40, x1 = -10 and x2 = 50 become 0 and 39, while x1 =
// 45 and x2 = 60 become 45 and 39 and fail.
bool clampFaceBox(PixelBox& box, int64_t width, int64_t height) {
  box.x1 = std::max<int64_t>(box.x1, 0);
  box.y1 = std::max<int64_t>(box.y1, 0);
  box.x2 = std::min<int64_t>(box.x2, width - 1);
  box.y2 = std::min<int64_t>(box.y2, height - 1);
  return box.x1 <= box.x2 && box.y1 <= box.y2;
}

// Only the first detection is used: its box is cropped as the thumbnail and its embedding is
// added. The database row is added before any widget, so a refused row leaves the panel unchanged.
void registerFace(const uint8_t* pixels, int64_t height, int64_t width) {
  AppState& a = app;
  FacePipelineResult r = extractFaceEmbeddings(pixels, height, width, 3, CONF_THRESHOLD, NMS_THRESHOLD, false);
  if (r.boxes.ndim == 0 || r.boxes.shape[0] == 0) return;

  // The box may reach past the image; only the part inside is cropped, and a box wholly outside registers nothing.
  PixelBox box{truncToInt(at<float>(r.boxes, {0, 0})), truncToInt(at<float>(r.boxes, {0, 1})),
               truncToInt(at<float>(r.boxes, {0, 2})), truncToInt(at<float>(r.boxes, {0, 3}))};
  // Only the first detection's box is cropped.
  if (!clampFaceBox(box, width, height)) return;
  int64_t x1 = box.x1;
  int64_t y1 = box.y1;
  // The corners are inclusive, hence the +1: x1 = 10 and x2 = 19 give 10 columns.
  int64_t cw = box.x2 - box.x1 + 1;
  int64_t ch = box.y2 - box.y1 + 1;
  std::vector<uint8_t> crop(static_cast<size_t>(cw * ch * 3));
  for (int64_t row = 0; row < ch; ++row) {
    // Each row copies cw packed RGB pixels, 3 bytes each, starting at pixel (x1, y1 + row) of the
    // source image.
    std::memcpy(crop.data() + row * cw * 3, pixels + ((y1 + row) * width + x1) * 3, static_cast<size_t>(cw * 3));
  }
  ImageRL cropImage = wrapRGBPixels(crop.data(), ch, cw);

  AddedRow added = addEmbedding(a.faceDb, slice(r.embeddings, 0, 0, 1));
  if (!added.added) return;
  int64_t n = added.row;

  std::shared_ptr<ImageView> thumbnail = addImageView(*a.databasePanel, SizeI64{144, 128}, 16, LIGHTGRAY);
  setImageViewImage(*thumbnail, cropImage);
  Closure<ImageView> noDrop;
  noDrop.procedure = ignoreDrop;
  setOnDrop(*thumbnail, std::move(noDrop));

  // The button carries row n as its id, so togglePersonEnabled and showPersonHotspots act on this
  // person.
  std::shared_ptr<Button> idButton = addButton(*a.databasePanel, SizeI64{120, 10}, "Id: " + std::to_string(n), 20, 4, 0, n);
  idButton->texture = newSolidTexture(idButton->width, idButton->height, LIME);
  // State 0 with LIME matches the colour togglePersonEnabled gives state 0.
  idButton->state = 0;
  Closure<Button> toggle;
  toggle.procedure = togglePersonEnabled;
  setOnClick(idButton->on_click, std::move(toggle));

  std::shared_ptr<Button> hotspotButton = addButton(*a.databasePanel, SizeI64{120, 10}, "Enable Hotspots ", 20, 4, 0, n);
  Closure<Button> show;
  show.procedure = showPersonHotspots;
  setOnClick(hotspotButton->on_click, std::move(show));
}

void registerCurrentFrame(Button&, void*) {
  AppState& a = app;
  if (!a.videoActive) return;
  if (readPlaybackFrame()) return;
  // Registration goes ahead while the count is 0 to 9, so a count of 10 or more is refused here.
  if (a.faceDb.count > 9) {
    postToast(*a.messageLine, MSG_DATABASE_FULL);
    return;
  }
  registerFace(frameData(a.playbackReader), a.playbackReader.height, a.playbackReader.width);
}

// RGB pixels are used as loaded, and RGBA is first converted with toRGB at the same size. Any
// other format, or a failed load, posts MSG_BAD_IMAGE.
void registerDroppedImage(ImageView& view, void*) {
  AppState& a = app;
  ImageRL img = loadImageFile(view.dropped_path);
  if (img.image.data != nullptr && img.image.format == FORMAT_RGB) {
    if (a.faceDb.count > 9) {
      postToast(*a.messageLine, MSG_DATABASE_FULL);
    } else {
      registerFace(static_cast<const uint8_t*>(img.image.data), img.image.height, img.image.width);
    }
  } else if (img.image.data != nullptr && img.image.format == FORMAT_RGBA) {
    ImageRL rgb = toRGB(img);
    if (a.faceDb.count > 9) {
      postToast(*a.messageLine, MSG_DATABASE_FULL);
    } else {
      registerFace(static_cast<const uint8_t*>(rgb.image.data), img.image.height, img.image.width);
    }
  } else {
    postToast(*a.messageLine, MSG_BAD_IMAGE);
  }
}

void togglePersonEnabled(Button& button, void*) {
  // The state alternates 0, 1, 0; the texture shows LIME for 0 and RED for 1, and the mask of row
  // button.id is toggled to match.
  button.state = (button.state + 1) % 2;
  button.texture = newSolidTexture(button.width, button.height, button.state == 0 ? LIME : RED);
  toggleMask(app.faceDb, button.id);
}

void showPersonHotspots(Button& button, void*) {
  // Person numbers are never negative, so an id cannot ask for every person's marks.
  if (button.id >= 0) repaintMarkers(button.id);
}

void showAllHotspots(Button&, void*) {
  repaintMarkers(-1);
}

// Fields are not zero-padded and hours wrap at 24: 3725 gives "1:2:5", and 90000 gives "1:0:0".
// Negative input shows "0:0:0".
std::string tooltipTimeText(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  int64_t hours = (seconds / 3600) % 24;
  int64_t minutes = (seconds / 60) % 60;
  int64_t secs = seconds % 60;
  return std::to_string(hours) + ":" + std::to_string(minutes) + ":" + std::to_string(secs);
}

void showSeekTooltip(Slider& slider, void*) {
  AppState& a = app;
  int64_t mx = truncToInt(GetMousePosition().x);
  int64_t travel = knobTravel(slider);
  double duration = getDuration(a.playbackReader);
  int64_t s = 0;
  if (travel > 0 && duration > 0.0) {
    // The mouse's offset along the knob's travel is scaled to the duration and truncated. With
    // slider.x = 100, travel 400, duration 200 and mx = 300, this gives 100 s, shown as "0:1:40".
    // Zero travel or an unknown duration shows 0.
    s = truncToInt(static_cast<double>(mx - slider.x) * duration / static_cast<double>(travel));
  }
  drawTextureWithText(*a.tooltipFont, tooltipTimeText(s), PointI64{mx, slider.y - 24}, PointI64{0, 0}, 0, BLACK,
                      a.tooltipBox.texture);
}

std::string stripChars(const std::string& text) {
  const char* blanks = "\t\n\v\f\r ";
  // Tab, newline, vertical tab, form feed, carriage return and space are trimmed from both ends.
  // An empty or all-blank text gives "", and "  cam1\n" gives "cam1".
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

void openIpCamera(Button&, void*) {
  AppState& a = app;
  // Blanks around the typed text are removed before it is opened as a stream.
  std::string address = stripChars(getText(*a.ipCameraTextArea));
  // The dialog closes once the stream has opened (playbackOpenStep); it stays open when it does not.
  openPlayback(address, source_stream);
}
