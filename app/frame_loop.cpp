// The frame loop's phases, the marker rule and opening a video for playback.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "app/application.h"
#include "embedding/pipeline_faceEmbedding.h"
#include "platform/print.h"

NearestQuery recognitionQuery = queryNearest;

namespace {

float tensorValue(const Tensor& t, int64_t row, int64_t column) { return at<float>(t, {row, column}); }

// Squared distance and person of face i's nearest registered row.
NearestMatch matchFace(const FacePipelineResult& r, int64_t i) {
  return recognitionQuery(app.faceDb, slice(r.embeddings, 0, i, i + 1));
}

// How long a click on the track stalls the window while paused: the frame at the new place is shown within it.
constexpr double PAUSED_SEEK_SECONDS = 0.1;

// Shows the reader's current frame in the video panel, without recognition; its labels are gone.
void showCurrentFrame() {
  PlaybackReader& reader = app.playbackReader;
  if (frameData(reader) == nullptr) return;
  ImageRL img = wrapRGBPixels(frameData(reader), reader.height, reader.width);
  setLabelImage(app.videoPanel, img);
  app.videoLabels.clear();
  app.frameLabels.clear();
}

std::string withReason(const char* text, const std::string& reason) {
  return reason.empty() ? std::string(text) : std::string(text) + ": " + reason;
}

// A read failure, and the end of a stream, are told on the message line and standard output.
void reportPlaybackEnd(const PlaybackTake& take) {
  AppState& a = app;
  const std::string& reason = a.playbackReader.error;
  if (a.playbackIsStream) {
    std::string why = take.kind == take_failed && !reason.empty() ? reason : std::string(REASON_STREAM_ENDED);
    printLine("[Error]: ", withReason(MSG_STREAM_STOPPED, why));
    postToast(*a.messageLine, withReason(MSG_STREAM_STOPPED, why));
  } else if (take.kind == take_failed) {
    printLine("[Error]: ", withReason(MSG_PLAYBACK_FAILED, reason));
    postToast(*a.messageLine, withReason(MSG_PLAYBACK_FAILED, reason));
  }
}

// Where the knob stands when nobody moves it: at the seek asked for until its first frame is taken, else at the
// current frame.
double knobFraction(const PlaybackReader& reader) {
  double time = playbackSeekPending(reader) ? reader.seek_target : getCurrentTime(reader);
  return timeFraction(time, getDuration(reader));
}

// Panel, seek bar and hotspot bar of a source that just opened; playing starts.
void showOpenedSource() {
  AppState& a = app;
  bool file = !a.playbackIsStream;
  int64_t h = a.playbackReader.height;
  int64_t w = a.playbackReader.width;
  a.videoPanel = initLabel(SizeI64{w, h}, PointI64{0, std::max<int64_t>((a.windowHeight - h) / 2, 0)}, "", 1, BLACK,
                           22, LIGHTGRAY);
  a.videoActive = true;
  a.paused = false;
  assignSlider(a.seekBar, newHorizontalSlider(PointI64{a.videoPanel.x + 10, a.windowHeight - 100}, PointI64{0, 0},
                                              SizeI64{a.videoPanel.width - 20, 8}, 42, 24, file));
  if (file) {
    Closure<Slider> hover;
    hover.procedure = showSeekTooltip;
    setSliderOnHover(*a.seekBar, std::move(hover));
  }
  assignHotspotBar(a.hotspotBar,
                   newHotspotBar(PointI64{a.seekBar->x, a.seekBar->knob->y}, PointI64{0, 0},
                                 SizeI64{knobTravel(*a.seekBar), a.seekBar->knob_height}, BLANK, MARKER_HEIGHT,
                                 MARKER_WIDTH, true));
}

}  // namespace

bool readPlaybackFrame() { return takeNextFrame(app.playbackReader).kind != take_frame; }

double timeFraction(double time, double duration) {
  if (!(duration > 0.0) || !std::isfinite(duration)) return 0.0;
  double f = time / duration;
  return std::isnan(f) ? 0.0 : f;
}

PointI64 markerPosition(int64_t W, int64_t H, double t) {
  double f = std::isnan(t) ? 0.0 : std::clamp(t, 0.0, 1.0);
  int64_t x = std::clamp<int64_t>(truncToInt(static_cast<double>(W) * f) - MARKER_WIDTH / 2, 0, std::max<int64_t>(W, 0));
  int64_t y = std::clamp<int64_t>(truncToInt(static_cast<double>(H) * 0.5) - MARKER_HEIGHT / 2, 0,
                                  std::max<int64_t>(H, 0));
  return {x, y};
}

void addPersonMarker(HotspotBar& bar, int64_t person, double t) {
  Color colour = PERSON_COLORS[static_cast<size_t>(person % 10)];
  PointI64 p = markerPosition(bar.width, bar.height, t);
  addHotspotMarker(bar, HotspotMarker{p.x, p.y, person, colour});
}

void openPlayback(const std::string& source, VideoSourceKind kind) {
  AppState& a = app;
  if (a.indexRun) {
    cancelIndexGeneration();
    postToast(*a.messageLine, MSG_INDEX_CANCELLED);
  }
  a.videoActive = false;
  a.videoLabels.clear();
  // A typed address counts as a stream until it has opened as a local mp4 or Matroska file. The index workers open
  // a typed file as it was typed: they take the file protocol only, which reads a "file:" address as its path.
  a.playbackIsStream = kind != source_file;
  a.indexVideoPath = source;
  startPlaybackReader(a.playbackReader, source, VideoSize{a.windowWidth, a.windowHeight}, kind,
                      a.threads.playback_decoder);
}

void playbackOpenStep() {
  AppState& a = app;
  PlaybackOpenState state = pollPlaybackOpen(a.playbackReader);
  if (state == playback_open) {
    a.playbackIsStream = !playsAsFile(a.playbackReader);
    if (a.playbackIsStream) a.indexVideoPath.clear();
    showOpenedSource();
    if (a.playbackReader.kind == source_stream) a.ipCameraDialog->visible = false;
  } else if (state == playback_open_failed) {
    // The reader printed its "[Error]: " line.
    a.videoActive = false;
    const char* text = a.playbackIsStream ? MSG_STREAM_OPEN_FAILED : MSG_VIDEO_OPEN_FAILED;
    postToast(*a.messageLine, withReason(text, a.playbackReader.error));
  }
}

void beginFrameStep() {
  AppState& a = app;
  a.frameLabels.clear();
  BeginDrawing();
  ClearBackground(BLACK);
  if (isIconClicked(a.menuIcon)) a.menuPanel->visible = !a.menuPanel->visible;
}

void playbackStep() {
  AppState& a = app;
  PlaybackReader& reader = a.playbackReader;
  if (!reader.opened) {
    a.videoActive = false;
    return;
  }
  PlaybackTake take = takeDueFrame(reader, steadySeconds());
  if (take.kind == take_none) {
    // Between two video frames the last one stays, with its labels; nothing is marked again.
    a.frameLabels = a.videoLabels;
    return;
  }
  if (take.kind != take_frame) {
    reportPlaybackEnd(take);
    a.videoActive = false;
    a.videoLabels.clear();
    return;
  }
  uint8_t* pixels = frameData(reader);
  ImageRL img = wrapRGBPixels(pixels, reader.height, reader.width);
  FacePipelineResult r = extractFaceEmbeddings(pixels, reader.height, reader.width, 3, CONF_THRESHOLD, NMS_THRESHOLD,
                                               false);
  int64_t n = faceCount(r);
  for (int64_t i = 0; i < n; ++i) {
    int64_t x1 = truncToInt(tensorValue(r.boxes, i, 0));
    int64_t y1 = truncToInt(tensorValue(r.boxes, i, 1));
    int64_t x2 = truncToInt(tensorValue(r.boxes, i, 2));
    int64_t y2 = truncToInt(tensorValue(r.boxes, i, 3));
    NearestMatch m = matchFace(r, i);
    Color outline = RED;
    if (m.distance < MATCH_THRESHOLD) {
      outline = LIME;
      if (a.hotspotBar) {
        addPersonMarker(*a.hotspotBar, m.index, timeFraction(getCurrentTime(reader), getDuration(reader)));
      }
      a.frameLabels.push_back(FaceLabel{m.index, x1 + a.videoPanel.x, y1 + a.videoPanel.y});
    }
    for (int64_t k = 0; k < 5; ++k) {
      int64_t lx = truncToInt(tensorValue(r.landmarks, i, 2 * k));
      int64_t ly = truncToInt(tensorValue(r.landmarks, i, 2 * k + 1));
      drawImageRectLines(img, std::max<int64_t>(lx - 3, 0), std::max<int64_t>(ly - 3, 0), 6, 6, 2, LIME);
    }
    drawImageRectLines(img, x1, y1, std::max<int64_t>(x2 - x1, 0), std::max<int64_t>(y2 - y1, 0), 2, outline);
  }
  setLabelImage(a.videoPanel, img);
  a.videoLabels = a.frameLabels;
}

void videoDropStep() {
  AppState& a = app;
  drawLabel(a.dropZone, WHITE);
  const Label& zone = a.dropZone;
  std::string offered = isMouseOver(zone.x, zone.y, zone.width, zone.height) ? firstDroppedPath() : "";
  DropResult drop = getDroppedFile(a.dropZone, DROP_EXTENSIONS);
  if (!drop.dropped && isVideoFile(offered)) {
    // The drop zone takes regular files only: a video path it refused (a folder, a pipe, a device, a file gone
    // since the drop) is told.
    std::error_code ec;
    const char* reason = std::filesystem::exists(offered, ec) ? REASON_NOT_A_FILE : REASON_NO_FILE;
    printLine("[Error]: ", reason, ": ", offered);
    postToast(*a.messageLine, withReason(MSG_VIDEO_OPEN_FAILED, reason));
    return;
  }
  if (!drop.dropped || !isVideoFile(drop.path)) return;
  a.videoPath = drop.path;
  openPlayback(a.videoPath, source_file);
}

void indexStep() {
  AppState& a = app;
  if (!a.indexRun) return;
  // The frame goes on when no worker has sent anything (one still opening the file, or walking to its half).
  std::optional<IndexMessage> m = tryReceiveMessage(a.indexRun->channel);
  if (!m) return;
  if (m->frame_pixels) {
    FacePipelineResult r = extractFaceEmbeddings(m->frame_pixels.get(), m->frame_height, m->frame_width, 3,
                                                 CONF_THRESHOLD, NMS_THRESHOLD, false);
    int64_t n = faceCount(r);
    for (int64_t i = 0; i < n; ++i) {
      NearestMatch match = matchFace(r, i);
      if (match.distance < INDEX_MATCH_THRESHOLD && a.hotspotBar) {
        addPersonMarker(*a.hotspotBar, match.index, timeFraction(m->frame_time, getDuration(a.playbackReader)));
      }
    }
    m->frame_pixels.reset();
  } else {
    size_t worker = m->worker_index == 1 ? 1 : 0;
    a.workerRunning[worker] = 0;
    a.indexFailures[worker] = m->error_text;
    a.indexPictures[worker] = m->pictures;
  }
  if (a.workerRunning[0] + a.workerRunning[1] == 0) {
    a.indexing = false;
    finishIndexGeneration();
  }
}

void videoOverlayStep() {
  AppState& a = app;
  PlaybackReader& reader = a.playbackReader;
  // A frame asked for by a click on the track while paused that came after the click's frame.
  if (a.paused && takePreviewFrame(reader, 0.0).kind == take_frame) showCurrentFrame();
  drawLabel(a.videoPanel, WHITE);
  for (const FaceLabel& label : a.frameLabels) {
    drawTextureWithText(*a.tagFont, "Id: " + std::to_string(label.person_index), PointI64{label.x + 2, label.y + 2},
                        PointI64{0, 0}, 0, RAYWHITE, a.tagBox.texture);
  }
  if (a.hotspotBar) drawHotspotBar(*a.hotspotBar);
  Slider& seek = *a.seekBar;
  updateSlider(seek);
  double duration = getDuration(reader);
  // A source of unknown length (a live stream) is not positioned: the knob stays at the start. A source that
  // refuses the seek keeps playing where it was.
  bool seekable = duration > 0.0;
  if (consumeTrackClick(seek)) {
    if (seekable) {
      double start = steadySeconds();
      requestPlaybackSeek(reader, duration * getSliderValue(seek), false, a.paused);
      setSliderValue(seek, knobFraction(reader));
      if (a.paused) {
        if (takePreviewFrame(reader, PAUSED_SEEK_SECONDS).kind == take_frame) {
          showCurrentFrame();
          drawLabel(a.videoPanel, WHITE);
          setSliderValue(seek, knobFraction(reader));
        }
        double left = PAUSED_SEEK_SECONDS - (steadySeconds() - start);
        if (left > 0.0) std::this_thread::sleep_for(std::chrono::duration<double>(left));
      }
    } else {
      setSliderValue(seek, knobFraction(reader));
    }
  } else if (isKnobDragged(seek)) {
    if (seekable) {
      // Decoding is off while dragging. The same place is asked for again only once a picture read after the last
      // seek was taken: a knob held still keeps the video at its key frame instead of playing on from there.
      double target = duration * getSliderValue(seek);
      bool moved = reader.seek_serial == 0 || target != reader.seek_target;
      bool playedOn = reader.frame_serial == reader.seek_serial;
      if (moved || playedOn) requestPlaybackSeek(reader, target, true, false);
      setSliderValue(seek, getSliderValue(seek));
    } else {
      setSliderValue(seek, 0.0);
    }
  } else {
    setSliderValue(seek, knobFraction(reader));
  }
  drawSlider(seek);
}

void widgetStep() {
  AppState& a = app;
  updateWindow(a.databasePanel);
  drawWindow(*a.databasePanel);
  updateWindow(a.registerDialog);
  drawWindow(*a.registerDialog);
  updateWindow(a.ipCameraDialog);
  drawWindow(*a.ipCameraDialog);
  updateIcon(a.menuIcon);
  drawIcon(a.menuIcon);
  updateWindow(a.menuPanel);
  drawWindow(*a.menuPanel);
  updateWindow(a.confirmDialog);
  drawWindow(*a.confirmDialog);
  updateToast(*a.messageLine);
  drawToast(*a.messageLine);
  DrawFPS(20, 20);
  EndDrawing();
  // frameLabels keeps the labels of the frame just shown until the next frame begins.
}
