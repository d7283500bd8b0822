// The application: start-up, the window with its panels and dialogs, the frame loop, registration, the database
// panel, index generation and shutdown. Everything runs on the window thread except the two index workers.
//
//   appStart();                                  // database, face pipeline, window, widgets
//   while (!WindowShouldClose()) appFrame();     // one displayed frame per call
//   appShutdown();                               // window closed, workers stopped, everything released
//
// applicationMain() is that sequence plus the unhandled-error road (message, exit code 1). Tests call the three
// steps themselves, inject input through the rl test hooks between frames and read `app` and the screen.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/playback_reader.h"
#include "app/thread_split.h"
#include "database/faceDatabase.h"
#include "embedding/pipeline_faceEmbedding.h"
#include "gui/hotspot_bar.h"
#include "gui/slider.h"
#include "gui/toast.h"
#include "gui/utils_raylib.h"
#include "gui/window_ref.h"
#include "platform/channel.h"
#include "platform/numeric.h"
#include "video/videoIo.h"

// ---------------------------------------------------------------------------------------------------------------
// Constants

inline constexpr const char* MODEL_PATH = "./assets/faceEmbeddingsPipeline.bin";  // weight container of both networks
inline constexpr const char* LOGO_PATH = "./assets/logo.png";                     // window icon
inline constexpr const char* WINDOW_TITLE = "Orlo_beta";                          // window title
inline constexpr int64_t START_WINDOW_WIDTH = 1920;                               // window size before fitting
inline constexpr int64_t START_WINDOW_HEIGHT = 860;
inline constexpr int TARGET_FPS = 60;                                             // frame loop pace

inline constexpr double CONF_THRESHOLD = 0.9;          // detector face score threshold
inline constexpr double NMS_THRESHOLD = 0.45;          // non-maximum suppression overlap
inline constexpr double MATCH_THRESHOLD = 1.3;         // squared distance below which a played face is recognised
inline constexpr double INDEX_MATCH_THRESHOLD = 1.32;  // the same for frames of index generation

inline constexpr int64_t INDEX_FRAME_STRIDE = 11;  // frames a worker decodes per sample it sends
inline constexpr size_t INDEX_CHANNEL_LIMIT = 4;   // messages the index channel holds (two per worker)
inline constexpr double INDEX_STOP_WAIT = 0.25;   // seconds a cancel waits for the workers before leaving them
inline constexpr double INDEX_END_SLACK_FRAMES = 3.0;  // frame durations a half's last frame may lie short of its end
inline constexpr double INDEX_UNSCANNED_END_SECONDS = 2.0;  // the last seconds of a video, never indexed

inline constexpr int64_t MARKER_WIDTH = 8;    // hotspot mark size in pixels
inline constexpr int64_t MARKER_HEIGHT = 28;

// Marker colour of person p is PERSON_COLORS[p mod 10].
inline constexpr std::array<Color, 10> PERSON_COLORS = {
    Color{200, 122, 255, 255}, Color{255, 161, 0, 255}, Color{253, 249, 0, 255}, Color{230, 41, 55, 255},
    Color{255, 203, 0, 255},   Color{255, 109, 194, 255}, Color{190, 33, 55, 255}, Color{0, 228, 48, 255},
    Color{102, 191, 255, 255}, Color{0, 121, 241, 255},
};

// Extensions the drop zone takes; only ".mp4" and ".mkv" then open.
inline const std::vector<std::string> DROP_EXTENSIONS = {".png", ".jpg", ".jpeg", ".mp4", ".mkv"};

// User messages.
inline constexpr const char* MSG_NO_PLAYBACK = "No playback source available. Upload a video first";
inline constexpr const char* MSG_UNKNOWN_LENGTH = "The video's length is unknown, so it cannot be indexed";
inline constexpr const char* MSG_STREAM_NOT_INDEXABLE = "A stream cannot be indexed";
inline constexpr const char* MSG_DATABASE_EMPTY =
    "Database Empty, Upload a new face or current frame first to populate database.";
inline constexpr const char* MSG_INDEX_RUNNING = "Index is already being generated";
inline constexpr const char* MSG_INDEX_STARTED = "Index Generation Started.";
inline constexpr const char* MSG_INDEX_DONE = "Index Generated in: ";
inline constexpr const char* MSG_INDEX_FAILED = "Index Generation failed: ";
inline constexpr const char* MSG_INDEX_CANCELLED = "Index Generation cancelled.";
inline constexpr const char* MSG_DATABASE_FULL = "Database Full. Maximum size can be: 10";
inline constexpr const char* MSG_BAD_IMAGE = "Could not decode image data, expected .jpg .png image";
// Followed by ": " and the reason when there is one.
inline constexpr const char* MSG_VIDEO_OPEN_FAILED = "Could not open the video";
inline constexpr const char* MSG_STREAM_OPEN_FAILED = "Could not open the stream";
inline constexpr const char* MSG_PLAYBACK_FAILED = "Playback stopped";
inline constexpr const char* MSG_STREAM_STOPPED = "Stream stopped";
inline constexpr const char* REASON_STREAM_ENDED = "the stream ended";
inline constexpr const char* REASON_NOT_A_FILE = "not a regular file";
inline constexpr const char* REASON_NO_FILE = "no such file";
// Why a video of INDEX_UNSCANNED_END_SECONDS or less is not indexed.
inline constexpr const char* REASON_NOTHING_TO_INDEX = "the video is 2 s or shorter, and its last 2 s are not indexed";

// ---------------------------------------------------------------------------------------------------------------
// Records

// One "Id: " label of the current frame: person and window position of the face box's top-left corner.
struct FaceLabel {
  int64_t person_index = 0;
  int64_t x = 0;
  int64_t y = 0;
};

// Worker-to-window message of index generation. A frame message carries one packed RGB24 frame of
// frame_width x frame_height pixels; an end message carries none and says whether the worker's half was scanned.
struct IndexMessage {
  int64_t worker_index = 0;
  std::unique_ptr<uint8_t[]> frame_pixels;  // null in the end message; owned by the receiver after the send
  int64_t frame_width = 0;
  int64_t frame_height = 0;
  double frame_time = 0.0;  // seconds: the worker reader's time after that frame (end message: where it stopped)
  std::string error_text;   // end message only: why the half was not scanned ("" when it was)
  int64_t pictures = 0;     // end message only: pictures of its half the worker decoded
};

// Argument of one index worker; each thread holds its own copy.
struct IndexWorkerArgs {
  int64_t worker_index = 0;
  std::string video_path;
  double start_seconds = 0.0;
  double end_seconds = 0.0;
  std::shared_ptr<const std::atomic<bool>> cancel;  // set when the run is cancelled: the reader gives up at once
  int decoder_threads = 1;                          // FFmpeg decoder threads of the worker's reader
  std::shared_ptr<std::atomic<int64_t>> decoded;    // counts the pictures the worker's reader decodes
};

// Thread object of one index worker.
using WorkerThread = std::thread;

// What one run of index generation shares with its two workers. Each worker co-owns it, so a worker left running
// after a cancel only ever sends into the channel of its own run.
struct IndexRun {
  MessageChannel<IndexMessage> channel;
  std::mutex lock;
  std::condition_variable changed;
  std::array<bool, 2> exited = {false, false};  // the worker has returned and touches nothing any more
  // Pictures each worker's reader has decoded so far, counted as it decodes them.
  std::array<std::shared_ptr<std::atomic<int64_t>>, 2> decoded = {std::make_shared<std::atomic<int64_t>>(0),
                                                                  std::make_shared<std::atomic<int64_t>>(0)};
};

// The networks built with one thread beside the pipeline's, swapped in while the machine is busy (building them then
// would hold the window for a second or more).
struct SpareNetworks {
  FaceDetector detector;
  EmbeddingNetwork embedding;
  int threads = 0;  // their thread count; 0: none built
};

// Builds the pipeline's networks from `model` with `threads` OpenMP threads (initFacePipeline) and, withSpare and
// more than one thread, the spare ones with one thread and the same weights (the model file is read once).
void buildNetworks(SpareNetworks& spare, const std::string& model, int threads, bool withSpare);
// The networks' thread count for the load of other programs read at `now_s` as `reading` (networkThreadsNow): when
// it changes to the spare networks' count, the pipeline's networks and the spare ones change places.
void swapNetworksForLoad(LoadWatch& watch, SpareNetworks& spare, double now_s, const ProcessorTime& reading);
// Drops the spare networks.
void destroySpareNetworks(SpareNetworks& spare);

// The application state. Owned by the window thread; index workers touch only their `indexRun`.
struct AppState {
  int64_t windowWidth = START_WINDOW_WIDTH;
  int64_t windowHeight = START_WINDOW_HEIGHT;
  FaceDatabase faceDb;
  std::shared_ptr<IndexRun> indexRun;  // the running index, shared with its workers; null when none runs
  PlaybackReader playbackReader;  // the video or stream on screen, read on a thread of its own
  bool playbackIsStream = false;  // the playback source plays as a stream: a typed address that did not open as a
                                  // local mp4 or Matroska file (while it opens: any typed address)
  std::string videoPath;          // last video file dropped onto the drop zone
  std::string indexVideoPath;     // what index generation scans: the dropped file, or the local file as typed
  std::array<WorkerThread, 2> indexThreads;
  bool videoActive = false;
  bool indexing = false;
  bool paused = true;
  std::array<int64_t, 2> workerRunning = {1, 1};
  double indexStartTime = 0.0;
  std::array<std::string, 2> indexFailures;  // each worker's failure in the running index ("" when none)
  std::array<int64_t, 2> indexPictures = {};  // pictures each worker of the last run decoded in its half
  double indexScanEnd = 0.0;                  // where the second half's scan ends, in seconds
  std::shared_ptr<std::atomic<bool>> indexCancel;  // cancel flag of the running index, shared with its workers
  ImageRL logo;
  ThreadSplit threads;  // the processors' split between the networks and the decoders, chosen at start
  bool followLoad = false;  // the networks' thread count follows the load of other programs (more than one thread)
  LoadWatch networkLoad;    // that load, and the count of the networks in use
  SpareNetworks spareNetworks;

  std::shared_ptr<Toast> messageLine;
  Icon menuIcon;
  std::shared_ptr<Window> menuPanel, databasePanel, confirmDialog, registerDialog, ipCameraDialog;
  std::shared_ptr<TextArea> ipCameraTextArea;
  std::shared_ptr<ImageView> registerImageView;
  // Menu buttons in creation order: "Register IP Camera", "Register new person", "Register Current frame",
  // "Show database", "Generate Index", "Play/Pause", "Upload new Video".
  std::array<std::shared_ptr<Button>, 7> menuButtons;
  std::shared_ptr<Button> enableAllButton, yesButton, noButton, submitButton;
  Label dropZone;
  Label videoPanel;
  std::shared_ptr<Slider> seekBar;
  std::shared_ptr<HotspotBar> hotspotBar;
  TextureRL tagBox;
  std::shared_ptr<FontRL> tagFont;
  TextureRL tooltipBox;
  std::shared_ptr<FontRL> tooltipFont;
  std::vector<FaceLabel> frameLabels;
  std::vector<FaceLabel> videoLabels;  // labels of the frame on the video panel, drawn again until the next one
  bool started = false;  // appStart completed and appShutdown not yet run
};

// The one application state.
extern AppState app;

// Index of each menu button in AppState::menuButtons.
enum MenuButton : int {
  menu_registerIpCamera,
  menu_registerNewPerson,
  menu_registerCurrentFrame,
  menu_showDatabase,
  menu_generateIndex,
  menu_playPause,
  menu_uploadNewVideo,
};

// Texts of the menu buttons, in creation order.
inline constexpr std::array<const char*, 7> MENU_TEXTS = {
    "Register IP Camera", "Register new person", "Register Current frame", "Show database",
    "Generate Index",     "Play/Pause",          "Upload new Video",
};

// ---------------------------------------------------------------------------------------------------------------
// Entry points (window thread)

// The whole application after initProgram and initModules: start, frame loop until the window is asked to close,
// shutdown. An error from any of them shows "Error: unhandled exception: <message> [<kind>]" and ends the process
// with exit code 1.
void applicationMain();

// Start sequence: database, face pipeline, logo, window (fitted to the monitor), widgets, frame rate. Throws what
// the steps throw (for example over the model file); the window is then not open.
void appStart();

// One iteration of the frame loop: its six phases in order, and the step that finishes an open under way.
// Throws what the phases throw.
void appFrame();

// Closes the window, stops and joins running index workers and the playback reader, releases every widget and
// resource in order, then leaves a fresh AppState for the next start.
void appShutdown();

// Stops a running index generation: sets the run's cancel flag (a worker inside an open, seek or read gives up at
// once), closes its channel, waits at most INDEX_STOP_WAIT for both workers and joins them, frees every queued
// frame and lets go of the run. A worker still held inside FFmpeg is detached and ends by itself, its results
// dropped.
void cancelIndexGeneration();

// ---------------------------------------------------------------------------------------------------------------
// Frame loop phases and the rules they share

void beginFrameStep();    // start drawing, menu icon
void playbackOpenStep();  // while a source opens: its outcome, and on success the panel, seek bar and hotspot bar
void playbackStep();      // next frame, recognition, outlines, markers, labels
void videoDropStep();     // drop zone, open a dropped video
void indexStep();         // one index message, when one is there
void videoOverlayStep();  // video panel, labels, hotspot bar, seek bar
void widgetStep();        // panels, dialogs, message line, frame rate, end drawing
// swapNetworksForLoad with the application's networks (every frame a reading is due, unless a count was asked for).
void networkThreadsStep(double now_s, const ProcessorTime& reading);

// The nearest-person query of recognition in played and indexed frames: queryNearest, replaced only by tests that
// set the distance.
using NearestQuery = NearestMatch (*)(const FaceDatabase& db, const Tensor& embedding);
extern NearestQuery recognitionQuery;

// time / duration, or 0 when the duration is unknown, not positive or the result is not a number.
double timeFraction(double time, double duration);

// Position of a mark for time fraction t on a bar of width W and height H (the marker rule).
PointI64 markerPosition(int64_t W, int64_t H, double t);

// The marker rule: appends and paints the mark of person p at time fraction t in the person's colour.
void addPersonMarker(HotspotBar& bar, int64_t person, double t);

// Starts opening a source for playback on the reader thread: the run of index generation is cancelled and the
// previous source stopped at once. playbackOpenStep finishes the open in a later frame.
void openPlayback(const std::string& source, VideoSourceKind kind);

// Takes the next frame of the playback source as the current one (waiting for the reader thread), without showing
// it; true at the end of the input or when reading failed.
bool readPlaybackFrame();

// ---------------------------------------------------------------------------------------------------------------
// Handlers (bound to widgets at start; called by the widgets' updates)

void showRegisterDialog(Button& button, void* environment);
void showIpCameraDialog(Button& button, void* environment);
void showDatabasePanel(Button& button, void* environment);
void showConfirmDialog(Button& button, void* environment);
void togglePause(Button& button, void* environment);
void stopPlayback(Button& button, void* environment);
void hideConfirmDialog(Button& button, void* environment);
void ignoreDrop(ImageView& view, void* environment);

// ---------------------------------------------------------------------------------------------------------------
// Registration and database panel

// Registers the first face found in packed RGB pixels: embedding into the database, thumbnail and two buttons in the
// database panel. No face, or a face box wholly outside the image, registers nothing.
void registerFace(const uint8_t* pixels, int64_t height, int64_t width);

void registerCurrentFrame(Button& button, void* environment);  // "Register Current frame"
void registerDroppedImage(ImageView& view, void* environment);  // drop on the register dialog's image view
void togglePersonEnabled(Button& button, void* environment);   // an "Id: " button
void showPersonHotspots(Button& button, void* environment);    // an "Enable Hotspots " button
void showAllHotspots(Button& button, void* environment);       // "Enable All hotspots"
void showSeekTooltip(Slider& slider, void* environment);       // hover over the seek bar of a file
void openIpCamera(Button& button, void* environment);          // "Submit" of the camera dialog

// A face box in whole pixels, both ends included.
struct PixelBox {
  int64_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

// The box limited to a width x height image; false when no pixel of it lies inside.
bool clampFaceBox(PixelBox& box, int64_t width, int64_t height);

// "h:m:s" of whole seconds (days and weeks not shown), as in the seek bar's tooltip.
std::string tooltipTimeText(int64_t seconds);

// Copy of text without leading and trailing tab, line feed, vertical tab, form feed, carriage return and blank.
std::string stripChars(const std::string& text);

// ---------------------------------------------------------------------------------------------------------------
// Index generation

void confirmIndexGeneration(Button& button, void* environment);  // "Yes" of the confirmation dialog

// Refuses with a message, or starts both workers on the halves of the playing file.
void startIndexGeneration(const std::string& path);

// Scans one half of the file: frame messages, then exactly one end message (unless the run was cancelled or the
// channel closed). The end message carries a failure when the half ended in a read failure, or when its frames
// stop more than INDEX_END_SLACK_FRAMES frame durations short of its end time in a cut file: one whose input
// delivered packets (of any stream, audio too) only up to more than that many frame durations short of its stated
// length. A whole file whose pictures stop before its sound does passes, whatever its tags say of the video's end.
// Frames are decoded one by one but only each INDEX_FRAME_STRIDE-th is converted and sent. A half that starts at or
// before the file's first picture scans from that picture. The end message counts the pictures decoded in the half.
void indexWorker(IndexWorkerArgs args, MessageChannel<IndexMessage>* channel);

// Copy of the arguments.
void copyIndexWorkerArgs(IndexWorkerArgs& destination, const IndexWorkerArgs& source);

// Joins both workers (waiting at most INDEX_STOP_WAIT, as a cancel does), lets go of the run and posts the elapsed
// time, or why the run failed: the first half's failure before the second's, and a run whose workers decoded no
// picture in their halves fails too.
void finishIndexGeneration();

// "1 hour, 2 minutes, and 5 seconds"; 0 gives "0 nanoseconds".
std::string durationText(int64_t seconds);

// Wall-clock seconds since 1970.
double epochSeconds();
