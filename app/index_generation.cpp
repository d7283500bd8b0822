// Index generation: two workers scan the halves of the playing file and send sampled frames to the window thread.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>

#include "app/application.h"
#include "platform/errors.h"
#include "platform/print.h"

namespace {

// The run is being cancelled: its flag is set or the channel was closed (nobody waits for an end message).
bool runCancelled(const IndexWorkerArgs& args, MessageChannel<IndexMessage>& channel) {
  if (args.cancel && args.cancel->load()) return true;
  std::lock_guard<std::mutex> guard(channel.lock);
  return channel.closed;
}

std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.2f s", seconds);
  return text;
}

// The verdict on a half whose input ended: "" when its last frame reached its end, or when the input delivered
// packets of any stream up to the file's stated length (each within a few frames): a whole file whose pictures stop
// before its sound does. Else the file is not whole. What the file says about its video's end only words the
// reason: pictures that reached it leave the file's data to blame, others stopped early themselves.
std::string endedEarly(const VideoReader& reader, double end) {
  double fps = getFrameRate(reader);
  double slack = INDEX_END_SLACK_FRAMES * (fps > 0.0 && std::isfinite(fps) ? 1.0 / fps : 1.0 / 25.0);
  double last = getCurrentTime(reader);
  if (last >= end - slack) return "";
  double length = getDuration(reader);
  if (length > 0.0 && reader.input_end >= length - slack) return "";
  if (length > 0.0 && std::abs(last - reader.video_end) <= slack) {
    return "the file's data stop at " + secondsText(reader.input_end) + ", before its stated length of " +
           secondsText(length);
  }
  if (reader.video_end > last && reader.video_end < end) end = reader.video_end;
  return "the video stops at " + secondsText(last) + ", before " + secondsText(end);
}

// Scans [start_seconds, end) of the file; returns "" when the half was scanned, else why not. `cancelled` is set
// when the run was cancelled under it; `pictures` counts the pictures decoded before the end.
std::string scanHalf(const IndexWorkerArgs& args, MessageChannel<IndexMessage>& channel, VideoReader& reader,
                     bool& cancelled, int64_t& pictures) {
  VideoOpenOptions options;
  options.cancel = args.cancel;
  options.decoder_threads = args.decoder_threads;
  options.decoded_pictures = args.decoded;
  reader = openVideo(args.video_path, VideoSize{0, 0}, PIX_FMT_RGB24, source_file, options);
  cancelled = runCancelled(args, channel);
  if (cancelled) return "";
  if (!reader.opened) return "could not open the video" + (reader.error.empty() ? "" : ": " + reader.error);
  double d = getDuration(reader);
  double end = args.end_seconds;
  if (end < 0.0) {
    end = 0.0;
  } else if (end > d - 0.5) {
    end = d - 0.5;
  }
  // A half that starts at or before the first picture scans from that picture (a seek to a time before it walks
  // on past it: a file whose timestamps start late); the others seek to their start.
  bool positioned = skipFrame(reader).status == read_frame && getCurrentTime(reader) >= args.start_seconds;
  if (!positioned) positioned = seekPrecise(reader, args.start_seconds, false, true);
  cancelled = runCancelled(args, channel);
  if (cancelled) return "";
  if (!positioned) return reader.error.empty() ? "the video cannot be positioned" : reader.error;
  if (getCurrentTime(reader) < end) pictures += 1;
  const size_t size = static_cast<size_t>(getFrameBufferSize(reader));
  for (;;) {
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[size]);
    // Every frame is decoded; only the one sent is converted.
    for (int64_t i = 1; i <= INDEX_FRAME_STRIDE; ++i) {
      ReadOutcome read = i == INDEX_FRAME_STRIDE ? readFrameInto(reader, buffer.get()) : skipFrame(reader);
      cancelled = runCancelled(args, channel);
      if (cancelled) return "";
      if (read.status == read_failed) return read.error.empty() ? "a frame could not be read" : read.error;
      if (read.status == read_end) return endedEarly(reader, end);
      if (getCurrentTime(reader) < end) pictures += 1;
    }
    double t = getCurrentTime(reader);
    if (t >= end) return "";
    IndexMessage message;
    message.worker_index = args.worker_index;
    message.frame_pixels = std::move(buffer);
    message.frame_width = reader.width;
    message.frame_height = reader.height;
    message.frame_time = t;
    if (!sendMessage(channel, std::move(message))) {
      cancelled = true;
      return "";
    }
  }
}

// The thread of worker `slot`. It co-owns its run, so it may outlive the window's hold on it.
void runWorker(size_t slot, IndexWorkerArgs args, std::shared_ptr<IndexRun> run) {
  indexWorker(std::move(args), &run->channel);
  std::lock_guard<std::mutex> guard(run->lock);
  run->exited[slot] = true;
  run->changed.notify_all();
}

void startWorker(size_t slot, const IndexWorkerArgs& args) {
  IndexWorkerArgs copy;
  copyIndexWorkerArgs(copy, args);
  try {
    app.indexThreads[slot] = std::thread(runWorker, slot, std::move(copy), app.indexRun);
  } catch (const std::system_error&) {
    cancelIndexGeneration();
    raiseError(ErrorKind::resource_exhausted, "cannot create thread");
  }
}

// Waits at most INDEX_STOP_WAIT for the running workers to return, joins those that did and detaches the others:
// they end by themselves once FFmpeg lets them go.
void endWorkers(AppState& a) {
  std::array<bool, 2> exited = {true, true};
  if (a.indexRun) {
    IndexRun& run = *a.indexRun;
    std::unique_lock<std::mutex> guard(run.lock);
    run.changed.wait_for(guard, std::chrono::duration<double>(INDEX_STOP_WAIT), [&] {
      for (size_t i = 0; i < a.indexThreads.size(); ++i) {
        if (a.indexThreads[i].joinable() && !run.exited[i]) return false;
      }
      return true;
    });
    exited = run.exited;
  }
  for (size_t i = 0; i < a.indexThreads.size(); ++i) {
    WorkerThread& thread = a.indexThreads[i];
    if (!thread.joinable()) continue;
    if (exited[i]) {
      thread.join();
    } else {
      thread.detach();
    }
  }
}

}  // namespace

double epochSeconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

void copyIndexWorkerArgs(IndexWorkerArgs& destination, const IndexWorkerArgs& source) {
  destination.worker_index = source.worker_index;
  destination.video_path = source.video_path;
  destination.start_seconds = source.start_seconds;
  destination.end_seconds = source.end_seconds;
  destination.cancel = source.cancel;
  destination.decoder_threads = source.decoder_threads;
  destination.decoded = source.decoded;
}

void indexWorker(IndexWorkerArgs args, MessageChannel<IndexMessage>* channel) {
  IndexMessage end;
  end.worker_index = args.worker_index;
  bool cancelled = false;
  {
    VideoReader reader;
    try {
      end.error_text = scanHalf(args, *channel, reader, cancelled, end.pictures);
    } catch (const std::exception& e) {
      end.error_text = e.what();
    } catch (...) {
      end.error_text = "unknown error";
    }
    end.frame_time = getCurrentTime(reader);
    // The reader closes here, before the end message, so a finished run holds no decoder.
  }
  if (!end.error_text.empty()) printLine("[Error]: index worker ", args.worker_index, ": ", end.error_text);
  if (cancelled) return;
  sendMessage(*channel, std::move(end));
}

void startIndexGeneration(const std::string& path) {
  AppState& a = app;
  double duration = getDuration(a.playbackReader);
  if (!a.videoActive) {
    postToast(*a.messageLine, MSG_NO_PLAYBACK);
    return;
  }
  if (a.playbackIsStream) {
    postToast(*a.messageLine, MSG_STREAM_NOT_INDEXABLE);
    return;
  }
  if (!(duration > 0.0) || !std::isfinite(duration)) {
    postToast(*a.messageLine, MSG_UNKNOWN_LENGTH);
    return;
  }
  // The halves end where the unscanned end begins: of a video no longer than it nothing is left to scan.
  if (duration <= INDEX_UNSCANNED_END_SECONDS) {
    postToast(*a.messageLine, std::string(MSG_INDEX_FAILED) + REASON_NOTHING_TO_INDEX);
    return;
  }
  if (a.faceDb.count == 0) {
    postToast(*a.messageLine, MSG_DATABASE_EMPTY);
    return;
  }
  if (a.indexing) {
    postToast(*a.messageLine, MSG_INDEX_RUNNING);
    return;
  }
  postToast(*a.messageLine, MSG_INDEX_STARTED);
  a.indexStartTime = epochSeconds();
  a.indexFailures = {};
  a.indexPictures = {};
  a.indexScanEnd = duration - INDEX_UNSCANNED_END_SECONDS;
  a.indexRun = std::make_shared<IndexRun>();
  openChannel(a.indexRun->channel, INDEX_CHANNEL_LIMIT);
  a.indexCancel = std::make_shared<std::atomic<bool>>(false);
  // Two readers decode side by side while this thread runs the networks; the paused playback reader decodes nothing.
  const int threads = a.threads.index_decoder;
  const std::array<std::shared_ptr<std::atomic<int64_t>>, 2>& decoded = a.indexRun->decoded;
  startWorker(0, IndexWorkerArgs{0, path, 0.0, duration * 0.5, a.indexCancel, threads, decoded[0]});
  startWorker(1, IndexWorkerArgs{1, path, duration * 0.5, a.indexScanEnd, a.indexCancel, threads, decoded[1]});
  a.paused = true;
  a.workerRunning = {1, 1};
  a.indexing = true;
}

void confirmIndexGeneration(Button&, void*) {
  startIndexGeneration(app.indexVideoPath);
  app.confirmDialog->visible = false;
}

void finishIndexGeneration() {
  AppState& a = app;
  // Both end messages are in: the workers return at once.
  endWorkers(a);
  a.indexRun.reset();
  a.indexCancel.reset();
  // The first half's failure is told before the second's, whichever worker ended first.
  std::string failure = !a.indexFailures[0].empty() ? a.indexFailures[0] : a.indexFailures[1];
  if (failure.empty() && a.indexPictures[0] + a.indexPictures[1] == 0) {
    failure = "no picture was found between 0.00 s and " + secondsText(a.indexScanEnd);
  }
  a.indexFailures = {};
  if (!failure.empty()) {
    postToast(*a.messageLine, MSG_INDEX_FAILED + failure);
    return;
  }
  double elapsed = std::trunc(epochSeconds() - a.indexStartTime);
  postToast(*a.messageLine, MSG_INDEX_DONE + durationText(static_cast<int64_t>(elapsed)));
}

void cancelIndexGeneration() {
  AppState& a = app;
  // The flag first: a worker inside an open, a seek walk or a read gives up at once.
  if (a.indexCancel) a.indexCancel->store(true);
  if (a.indexRun) {
    closeChannel(a.indexRun->channel);
    endWorkers(a);
    // Frames still queued are freed with their messages; a worker left behind sends nothing more.
    drainChannel(a.indexRun->channel);
    a.indexRun.reset();
  }
  a.indexing = false;
  a.workerRunning = {1, 1};
  a.indexFailures = {};
  a.indexCancel.reset();
}

std::string durationText(int64_t seconds) {
  if (seconds <= 0) return "0 nanoseconds";
  struct Unit {
    int64_t seconds;
    const char* name;
  };
  static constexpr Unit units[] = {
      {604800, "week"}, {86400, "day"}, {3600, "hour"}, {60, "minute"}, {1, "second"},
  };
  std::vector<std::string> parts;
  int64_t rest = seconds;
  for (const Unit& unit : units) {
    int64_t n = rest / unit.seconds;
    rest %= unit.seconds;
    if (n == 0) continue;
    parts.push_back(std::to_string(n) + " " + unit.name + (n == 1 ? "" : "s"));
  }
  if (parts.size() == 1) return parts[0];
  if (parts.size() == 2) return parts[0] + " and " + parts[1];
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += ", ";
    if (i + 1 == parts.size()) text += "and ";
    text += parts[i];
  }
  return text;
}
