// Start-up, widgets, the one-line handlers, shutdown and the unhandled-error road.
#include "app/application.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "embedding/pipeline_faceEmbedding.h"
#include "layers/dnnl_utils.h"
#include "platform/errors.h"
#include "platform/print.h"
#include "platform/processors.h"
#include "platform/tensor.h"

// The single application state that every handler and frame phase reads; appShutdown destroys and
// rebuilds it in place, so its address stays the same across a restart.
AppState app;

namespace {

// Background of the text areas in the confirmation and camera dialogs.
constexpr Color DIALOG_TEXT_BG{30, 30, 30, 254};

// newWindow with the application's common choices: no title, border style 2, all four sides on.
std::shared_ptr<Window> makeWindow(PointI64 position, SizeI64 size, Color colour, int64_t left, int64_t top,
                                   int64_t right, int64_t bottom, Color border_colour, bool close_control,
                                   bool drag, bool scrollable) {
  return newWindow(position, PointI64{0, 0}, size, colour, "", 2, left, top, right, bottom, true, true, true, true,
                   border_colour, false, close_control, drag, drag, false, scrollable);
}

// A button handler slot bound to a plain procedure.
void bindClick(Button& button, void (*procedure)(Button&, void*)) {
  // Only the procedure is set, so the handler's environment argument stays at the closure's
  // default; the bound handlers ignore that argument.
  Closure<Button> closure;
  closure.procedure = procedure;
  setOnClick(button.on_click, std::move(closure));
}

std::shared_ptr<Button> addAppButton(const std::shared_ptr<Window>& window, SizeI64 min_size, const char* text,
                                     int64_t font_size) {
  return addButton(*window, min_size, text, font_size, 4, 0, 0);
}

// Every widget, in creation order, with its handler.
void createWidgets() {
  AppState& a = app;
  // The message line is created first because openPlayback, playbackOpenStep and the index steps
  // post to it without a null check.
  a.messageLine = newToast(PointI64{800, 20}, PointI64{0, 0}, SizeI64{600, 36}, "", false, 4000.0, YELLOW);
  a.menuIcon = initIcon(101, PointI64{600, 20}, 2, LIME);
  a.tagBox = newSolidTexture(60, 26, BLACK);
  a.tagFont = newFontRL(1, 24);
  a.tooltipBox = newSolidTexture(44, 18, RAYWHITE);
  a.tooltipFont = newFontRL(1, 14);

  a.menuPanel = makeWindow({0, 0}, {200, 30}, DARKGRAY, 2, 2, 2, 2, BLACK, false, false, false);

  // The database panel starts hidden; "Show database" makes it visible, and its close control can
  // hide it again.
  a.databasePanel = makeWindow({0, 36}, {400, 700}, BLACK, 2, 36, 2, 2, DARKGRAY, true, true, true);
  a.enableAllButton = addAppButton(a.databasePanel, {20, 10}, "Enable All hotspots", 18);
  bindClick(*a.enableAllButton, showAllHotspots);
  a.databasePanel->visible = false;

  a.confirmDialog = makeWindow({80, 20}, {600, 40}, BLACK, 2, 2, 2, 2, LIGHTGRAY, false, false, false);
  addTextArea(*a.confirmDialog, SizeI64{580, 36},
              "Experimental feature, Window may become unresponsive for large videos. Continue ?", false, 4, 18,
              DIALOG_TEXT_BG);
  a.yesButton = addAppButton(a.confirmDialog, {240, 10}, "Yes", 18);
  bindClick(*a.yesButton, confirmIndexGeneration);
  a.noButton = addAppButton(a.confirmDialog, {240, 10}, "No", 18);
  bindClick(*a.noButton, hideConfirmDialog);
  // Centring uses windowWidth, which appStart has already fitted to the monitor. For example, with
  // a 1920-pixel window and a 600-pixel dialog, x is 660.
  a.confirmDialog->x = (a.windowWidth - a.confirmDialog->width) / 2;
  a.confirmDialog->visible = false;

  a.registerDialog = makeWindow({600, 300}, {200, 30}, BLACK, 2, 36, 2, 2, DARKGRAY, true, false, false);
  a.registerDialog->visible = false;
  a.ipCameraDialog = makeWindow({400, 400}, {200, 30}, BLACK, 2, 36, 2, 2, DARKGRAY, true, false, false);
  a.ipCameraDialog->visible = false;
  // This is the editable text area (the true argument). openIpCamera reads the typed address from
  // it.
  a.ipCameraTextArea = addTextArea(*a.ipCameraDialog, SizeI64{400, 80},
                                   "Enter IP camera Address like rtsp://camera.local:554/live", true, 4, 20,
                                   DIALOG_TEXT_BG);
  a.submitButton = addAppButton(a.ipCameraDialog, {20, 10}, "Submit", 18);
  bindClick(*a.submitButton, openIpCamera);

  addTextArea(*a.registerDialog, SizeI64{400, 18}, "Drag/drop an image containing face/faces here", false, 0, 17,
              BLACK);
  // The image view takes dropped pictures; registerDroppedImage registers the faces they contain.
  a.registerImageView = addImageView(*a.registerDialog, SizeI64{400, 200}, 0, BLACK);
  Closure<ImageView> onDrop;
  onDrop.procedure = registerDroppedImage;
  setOnDrop(*a.registerImageView, std::move(onDrop));

  // Buttons are added in MENU_TEXTS order, so the MenuButton enumerators index menuButtons
  // directly.
  for (size_t i = 0; i < MENU_TEXTS.size(); ++i) {
    a.menuButtons[i] = addAppButton(a.menuPanel, {240, 10}, MENU_TEXTS[i], 20);
  }
  // The panel's width is known only after its buttons are added, so it is pinned to the window's
  // right edge afterwards.
  a.menuPanel->x = a.windowWidth - a.menuPanel->width;
  a.menuPanel->y = 0;
  bindClick(*a.menuButtons[menu_registerNewPerson], showRegisterDialog);
  bindClick(*a.menuButtons[menu_registerIpCamera], showIpCameraDialog);
  bindClick(*a.menuButtons[menu_showDatabase], showDatabasePanel);
  bindClick(*a.menuButtons[menu_generateIndex], showConfirmDialog);
  bindClick(*a.menuButtons[menu_playPause], togglePause);
  bindClick(*a.menuButtons[menu_uploadNewVideo], stopPlayback);

  // The drop zone is drawn and polled only while no video is active (see appFrame).
  a.dropZone = initLabel(SizeI64{480, 360}, PointI64{20, 100}, "Drag/drop a video", 1, BLACK, 20, LIGHTGRAY);
  bindClick(*a.menuButtons[menu_registerCurrentFrame], registerCurrentFrame);
}

// Prints the unhandled-error message (standard error, and a box where there is a display) and ends the process.
[[noreturn]] void endWithUnhandledError(const std::string& message, const char* kind) {
  // For example, a message "bad model" of kind "Exception" gives "Error: unhandled exception: bad
  // model [Exception]".
  std::string text = "Error: unhandled exception: " + message + " [" + kind + "]";
  // Workers must not outlive the state they write into; stop them before anything else.
  try {
    // A throw here is swallowed so that the message box and the exit still happen.
    cancelIndexGeneration();
  } catch (...) {
  }
  rlShowMessageBox(WINDOW_TITLE, text.c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  // Static destructors would run against a half-torn-down window; leave at once.
  std::_Exit(1);
}

}  // namespace

// Order matters: the networks are built before the window exists, and createWidgets runs only
// after the window has been fitted to the monitor.
void appStart() {
  AppState& a = app;
  a.windowWidth = START_WINDOW_WIDTH;
  a.windowHeight = START_WINDOW_HEIGHT;
  a.faceDb = initFaceDatabase(DATABASE_CAPACITY, false);
  // The networks run on this thread with their share of the processors, or the caller's OMP_NUM_THREADS up to the
  // usable processors, set before anything runs in parallel (libgomp took the caller's count when it loaded) and
  // before the networks are built (their primitives keep that count); networks of one thread beside them take over
  // on a busy machine. BLAS only sees tiny matrices.
  const int processors = usableProcessors();
  a.threads = threadSplit(processors);
  const RequestedThreads requested = requestedThreads(std::getenv("OMP_NUM_THREADS"));
  const int threads = quietNetworkThreads(requested.count, processors, a.threads.inference);
  setInferenceThreads(threads);
  if (requested.count > threads) {
    printLine("[WARNING]: OMP_NUM_THREADS asks for ", requested.text, " threads, more than the ", processors,
              " usable processors: the networks use ", threads);
  }
  // With a single thread there is no smaller count to fall back on, so load following and the
  // spare networks are both skipped.
  a.followLoad = threads > 1;
  // The last two fields both start at the chosen thread count.
  a.networkLoad = LoadWatch{{}, -1.0, threads, threads};
  setLinearAlgebraThreads(1);
  // A failure to read MODEL_PATH throws here, before the window is opened.
  buildNetworks(a.spareNetworks, MODEL_PATH, threads, a.followLoad);
  SetTraceLogLevel(5);
  a.logo = loadImageFile(LOGO_PATH);
  SetConfigFlags(FLAG_WINDOW_RESIZABLE);
  InitWindow(static_cast<int>(a.windowWidth), static_cast<int>(a.windowHeight), WINDOW_TITLE);
  // With no display, start-up stops here as an os_error and the frame loop never runs.
  if (!IsWindowReady()) raiseError(ErrorKind::os_error, "could not open the window (no usable display)");
  // The monitor height minus 24 pixels sets the limit. A 1366x768 monitor gives 1366x744; both
  // sizes are smaller than 1920x860, so the window becomes 1366x744. A 1920x1080 monitor gives
  // 1920x1056, which leaves the window unchanged.
  int64_t w = GetMonitorWidth(0);
  int64_t h = GetMonitorHeight(0) - 24;
  if (h < a.windowHeight || w < a.windowWidth) {
    SetWindowSize(static_cast<int>(w), static_cast<int>(h));
    a.windowHeight = h;
    a.windowWidth = w;
  }
  SetWindowIcon(a.logo.image);
  createWidgets();
  SetTargetFPS(TARGET_FPS);
  // started is set last, so appShutdown after a failed start returns at once.
  a.started = true;
}

void appFrame() {
  AppState& a = app;
  try {
    beginFrameStep();
    const double now = steadySeconds();
    // The load is read only when the count may follow it, and only when a reading is due by the
    // watch's timing.
    if (a.followLoad && loadReadingDue(a.networkLoad, now)) networkThreadsStep(now, processorTimeNow());
    // The open finishes before the playing check, so a source that opens in this frame already
    // plays in this same frame.
    if (a.playbackReader.open_state == playback_opening) playbackOpenStep();
    bool playing = a.videoActive && !a.paused;
    // The playback clock starts again with the first frame after a pause.
    if (!playing) a.playbackReader.clock = PlaybackClock{};
    if (playing) {
      playbackStep();
    } else if (a.videoActive) {
      // A paused video keeps showing its frame with that frame's labels.
      a.frameLabels = a.videoLabels;
    }
    // The drop zone only appears once nothing is playing, for example after "Upload new Video".
    if (!a.videoActive) videoDropStep();
    if (a.indexing && a.videoActive) indexStep();
    if (a.videoActive) videoOverlayStep();
    widgetStep();
  } catch (...) {
    // On any error the labels of this frame are dropped and their memory released before the
    // exception goes on.
    a.frameLabels.clear();
    a.frameLabels.shrink_to_fit();
    throw;
  }
}

// initFacePipeline builds the global faceDetector and embeddingNetwork. Any spare networks copy
// their weights, and afterwards the inference thread count is restored to `threads`.
void buildNetworks(SpareNetworks& spare, const std::string& model, int threads, bool withSpare) {
  setInferenceThreads(threads);
  initFacePipeline(model);
  if (withSpare && threads > 1) {
    // Primitives keep the count they were built with: the same weights in networks built on one thread.
    setInferenceThreads(1);
    spare.detector = buildFaceDetector(DETECTOR_INPUT_HEIGHT, DETECTOR_INPUT_WIDTH);
    copyFaceDetectorWeights(spare.detector, faceDetector);
    spare.embedding = buildEmbeddingNetwork();
    copyEmbeddingNetworkWeights(spare.embedding, embeddingNetwork);
    spare.threads = 1;
    setInferenceThreads(threads);
  }
}

void swapNetworksForLoad(LoadWatch& watch, SpareNetworks& spare, double now_s, const ProcessorTime& reading) {
  const int threads = networkThreadsNow(watch, now_s, reading);
  // A swap happens only when the wanted count differs from the current one and equals the spare's
  // count. With watch at 4 and spare at 1, a wanted 1 swaps them (spare becomes 4, watch becomes
  // 1) and a later wanted 4 swaps back. A wanted 2 does nothing.
  if (threads == watch.threads || threads != spare.threads) return;
  std::swap(faceDetector, spare.detector);
  std::swap(embeddingNetwork, spare.embedding);
  spare.threads = watch.threads;
  watch.threads = threads;
  setInferenceThreads(threads);
}

void destroySpareNetworks(SpareNetworks& spare) {
  destroyEmbeddingNetwork(spare.embedding);
  destroyFaceDetector(spare.detector);
  spare.threads = 0;
}

void networkThreadsStep(double now_s, const ProcessorTime& reading) {
  AppState& a = app;
  swapNetworksForLoad(a.networkLoad, a.spareNetworks, now_s, reading);
}

void appShutdown() {
  AppState& a = app;
  // A second call, or a call after a failed start, does nothing.
  if (!a.started) return;
  a.started = false;
  CloseWindow();
  // After the window closes, the workers are stopped before the state they write into is released
  // below.
  cancelIndexGeneration();

  a.dropZone = Label{};
  // The menu buttons are released from the last index down, and the widgets after them roughly in
  // reverse creation order.
  for (size_t i = a.menuButtons.size(); i-- > 0;) releaseButton(a.menuButtons[i]);
  releaseImageView(a.registerImageView);
  releaseButton(a.submitButton);
  releaseTextArea(a.ipCameraTextArea);
  releaseWindow(a.ipCameraDialog);
  releaseWindow(a.registerDialog);
  releaseButton(a.noButton);
  releaseButton(a.yesButton);
  releaseWindow(a.confirmDialog);
  releaseButton(a.enableAllButton);
  releaseWindow(a.databasePanel);
  releaseWindow(a.menuPanel);

  releaseFontRL(a.tooltipFont);
  a.tooltipBox = TextureRL{};
  releaseFontRL(a.tagFont);
  a.tagBox = TextureRL{};
  releaseHotspotBar(a.hotspotBar);
  releaseSlider(a.seekBar);
  a.videoPanel = Label{};

  a.videoPath.clear();
  a.logo = ImageRL{};
  // The playback reader's thread is stopped before the face database and the networks it feeds are
  // destroyed.
  stopPlaybackReader(a.playbackReader);
  a.indexVideoPath.clear();

  releaseToast(a.messageLine);
  destroyFaceDatabase(a.faceDb);
  a.faceDb = FaceDatabase{};
  // These are the globals built by initFacePipeline. The spare networks hold a separate copy and
  // are destroyed on their own.
  destroyEmbeddingNetwork(embeddingNetwork);
  destroyFaceDetector(faceDetector);
  destroySpareNetworks(a.spareNetworks);
  referenceLandmarks = Tensor{};

  // Everything is released: the next start begins from a fresh state.
  std::destroy_at(&a);
  // Construction restores every default, including started = false and paused = true.
  std::construct_at(&a);
}

void applicationMain() {
  try {
    appStart();
    while (!WindowShouldClose()) appFrame();
    appShutdown();
  } catch (const Error& e) {
    // Error carries its own kind, and bad_alloc is reported as resource_exhausted; any other
    // std::exception gets the kind "Exception".
    endWithUnhandledError(e.what(), errorKindName(e.kind));
  } catch (const std::bad_alloc& e) {
    endWithUnhandledError(e.what(), errorKindName(ErrorKind::resource_exhausted));
  } catch (const std::exception& e) {
    endWithUnhandledError(e.what(), "Exception");
  }
}

// ---------------------------------------------------------------------------------------------------------------
// One-line handlers

void showRegisterDialog(Button&, void*) { app.registerDialog->visible = true; }
void showIpCameraDialog(Button&, void*) { app.ipCameraDialog->visible = true; }
void showDatabasePanel(Button&, void*) { app.databasePanel->visible = true; }
void showConfirmDialog(Button&, void*) { app.confirmDialog->visible = true; }
// paused starts true, but showOpenedSource clears it, so a newly opened source plays at once.
void togglePause(Button&, void*) { app.paused = !app.paused; }
// Only videoActive is cleared. On the next frame playback, indexing and the overlay stop, and the
// drop zone shows again.
void stopPlayback(Button&, void*) { app.videoActive = false; }
void hideConfirmDialog(Button&, void*) { app.confirmDialog->visible = false; }
// Binding this to an image view turns drops on it into no-ops.
void ignoreDrop(ImageView&, void*) {}
