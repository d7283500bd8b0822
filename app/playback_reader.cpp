// The playback reader thread and the window thread's side of it.
#include "app/playback_reader.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>

namespace {

// A frame decoded ahead, or the end or failure that follows the last one (empty pixels).
struct QueuedFrame {
  std::vector<uint8_t> pixels;
  double time = 0.0;
  uint64_t serial = 0;  // seeks done when it was read
  ReadStatus status = read_frame;
  std::string error;
  bool preview = false;
};

}  // namespace

struct PlaybackChannel {
  std::mutex lock;
  std::condition_variable changed;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  bool stop = false;

  // The open's outcome, written once by the reader thread.
  PlaybackOpenState open_state = playback_opening;
  int64_t width = 0, height = 0;
  double duration = 0.0, fps = 0.0;
  bool local_file = false;
  std::string url;
  std::string error;

  std::deque<QueuedFrame> queue;
  std::vector<std::vector<uint8_t>> spare;  // buffers to reuse
  bool ended = false;                       // the end or a failure is queued: nothing is read until a seek

  uint64_t seek_wanted = 0;  // serial of the last seek asked for
  uint64_t seek_done = 0;    // serial of the last seek done
  bool seek_ok = true;       // whether that seek succeeded
  double seek_target = 0.0;
  bool seek_no_decode = false;
  bool seek_preview = false;
  bool finished = false;     // the reader thread has ended: no further seek is served
  bool exited = false;       // the reader thread has closed its video and touches nothing but this channel
  std::string last_failure;  // why the thread's last failed open or read failed, also one a stop cut short
};

namespace {

std::vector<uint8_t> takeBuffer(PlaybackChannel& ch, size_t bytes) {
  while (!ch.spare.empty()) {
    std::vector<uint8_t> buffer = std::move(ch.spare.back());
    ch.spare.pop_back();
    if (buffer.size() == bytes) return buffer;
  }
  return std::vector<uint8_t>(bytes);
}

// Reads one frame into a queue entry; the lock is not held.
QueuedFrame readQueued(VideoReader& video, std::vector<uint8_t> buffer) {
  QueuedFrame entry;
  ReadOutcome outcome = readFrameInto(video, buffer.data());
  entry.status = outcome.status;
  if (outcome.status == read_frame) {
    entry.pixels = std::move(buffer);
    entry.time = getCurrentTime(video);
  } else {
    entry.error = outcome.status == read_failed ? (outcome.error.empty() ? std::string("read failed") : outcome.error)
                                                : "";
  }
  return entry;
}

// Queues a read entry; the end or a failure stops reading until a seek. Lock held.
void pushQueued(PlaybackChannel& ch, QueuedFrame entry) {
  entry.serial = ch.seek_done;
  if (entry.status != read_frame) ch.ended = true;
  ch.queue.push_back(std::move(entry));
  ch.changed.notify_all();
}

// The seek asked for last; the lock is held on entry and on return. Returns the target of a seek done without
// decoding (nothing is known yet of what follows it), else NaN.
double runSeek(PlaybackChannel& ch, VideoReader& video, std::unique_lock<std::mutex>& guard, size_t bytes) {
  const uint64_t serial = ch.seek_wanted;
  const double target = ch.seek_target;
  const bool noDecode = ch.seek_no_decode;
  const bool preview = ch.seek_preview;
  std::vector<uint8_t> buffer = preview ? takeBuffer(ch, bytes) : std::vector<uint8_t>();
  guard.unlock();
  bool ok = seekApprox(video, target, noDecode);
  QueuedFrame shown;
  QueuedFrame landed;
  if (ok && preview) {
    shown = readQueued(video, std::move(buffer));
    // Nothing after the frame the seek stopped at (a target past the last picture): that frame is the preview,
    // and the end or failure follows it.
    if (shown.status != read_frame && !noDecode && frameData(video) != nullptr) {
      landed.pixels.assign(frameData(video), frameData(video) + bytes);
      landed.time = getCurrentTime(video);
    }
  }
  guard.lock();
  if (ok) {
    // Frames decoded before the seek belong to the old position.
    for (QueuedFrame& old : ch.queue) {
      if (!old.pixels.empty()) ch.spare.push_back(std::move(old.pixels));
    }
    ch.queue.clear();
    ch.ended = false;
  } else {
    // Playback goes on where it was: the frames ahead stay valid.
    for (QueuedFrame& old : ch.queue) old.serial = serial;
  }
  ch.seek_done = serial;
  ch.seek_ok = ok;
  if (ok && preview) {
    if (!landed.pixels.empty()) {
      landed.preview = true;
      pushQueued(ch, std::move(landed));
    }
    shown.preview = shown.status == read_frame;
    pushQueued(ch, std::move(shown));
  }
  ch.changed.notify_all();
  return ok && noDecode ? target : NAN;
}

// The first read after a seek to `target` done without decoding found the end: the target lies past the last
// picture the input holds (a cut file whose index names key frames past its data). The seek lands on that picture
// as one that decodes does; it is marked as a preview, so that a paused window shows it, and the end follows it.
// `end` stays when no picture is found. Lock not held.
QueuedFrame landPastTheEnd(VideoReader& video, double target, QueuedFrame end, size_t bytes) {
  if (!seekApprox(video, target, false) || frameData(video) == nullptr) return end;
  QueuedFrame landed;
  landed.pixels.assign(frameData(video), frameData(video) + bytes);
  landed.time = getCurrentTime(video);
  landed.preview = true;
  return landed;
}

// Opens the source and reads ahead until told to stop; the video closes before it returns.
void readPlayback(PlaybackChannel& ch, const std::string& source, VideoSize maxSize, VideoSourceKind kind,
                  int decoderThreads, VideoOpenOptions options) {
  VideoReader video;
  try {
    options.cancel = ch.cancel;
    options.decoder_threads = decoderThreads;
    video = openVideo(source, maxSize, PIX_FMT_RGB24, kind, options);
  } catch (const std::exception& e) {
    video.error = e.what();
  }
  {
    std::lock_guard<std::mutex> guard(ch.lock);
    if (!video.opened) {
      ch.open_state = playback_open_failed;
      ch.error = video.error;
      ch.last_failure = video.error;
      ch.changed.notify_all();
      return;
    }
    ch.open_state = playback_open;
    ch.width = video.width;
    ch.height = video.height;
    ch.duration = getDuration(video);
    ch.fps = getFrameRate(video);
    ch.local_file = video.local_file;
    ch.url = video.url;
    ch.changed.notify_all();
  }
  const size_t bytes = static_cast<size_t>(getFrameBufferSize(video));
  std::unique_lock<std::mutex> guard(ch.lock);
  double undecodedSeek = NAN;  // the target of a seek done without decoding that no read has followed
  try {
    for (;;) {
      ch.changed.wait(guard, [&] {
        return ch.stop || ch.seek_wanted != ch.seek_done || (!ch.ended && ch.queue.size() < PLAYBACK_QUEUE_LIMIT);
      });
      if (ch.stop) break;
      if (ch.seek_wanted != ch.seek_done) {
        undecodedSeek = runSeek(ch, video, guard, bytes);
        continue;
      }
      std::vector<uint8_t> buffer = takeBuffer(ch, bytes);
      guard.unlock();
      QueuedFrame entry = readQueued(video, std::move(buffer));
      if (entry.status == read_end && !std::isnan(undecodedSeek)) {
        entry = landPastTheEnd(video, undecodedSeek, std::move(entry), bytes);
      }
      undecodedSeek = NAN;
      guard.lock();
      if (entry.status == read_failed) ch.last_failure = entry.error;
      if (ch.stop) break;
      pushQueued(ch, std::move(entry));
    }
  } catch (const std::exception& e) {
    // Out of memory or the like: playback ends with the reason.
    if (!guard.owns_lock()) guard.lock();
    // A seek it was serving is over too, so nobody waits for it.
    ch.seek_done = ch.seek_wanted;
    ch.seek_ok = false;
    ch.finished = true;
    QueuedFrame failure;
    failure.status = read_failed;
    failure.error = e.what();
    pushQueued(ch, std::move(failure));
  }
  guard.unlock();
  // The video closes here, on this thread.
}

// The reader thread. It owns its video and shares nothing with the window thread but the channel, which it co-owns,
// so it may outlive the record that started it.
void runPlaybackReader(std::shared_ptr<PlaybackChannel> channel, std::string source, VideoSize maxSize,
                       VideoSourceKind kind, int decoderThreads, VideoOpenOptions options) {
  readPlayback(*channel, source, maxSize, kind, decoderThreads, std::move(options));
  std::lock_guard<std::mutex> guard(channel->lock);
  channel->exited = true;
  channel->changed.notify_all();
}

// Signals the reader thread to end and cancels what it waits for.
void signalStop(PlaybackReader& reader) {
  if (!reader.channel) return;
  PlaybackChannel& ch = *reader.channel;
  std::lock_guard<std::mutex> guard(ch.lock);
  ch.stop = true;
  ch.cancel->store(true);
  ch.changed.notify_all();
}

// Stops the reader thread and joins it once it has ended, waiting at most PLAYBACK_STOP_WAIT; a thread still held
// by a call that no cancel reaches is detached and ends by itself.
void endThread(PlaybackReader& reader) {
  signalStop(reader);
  if (!reader.thread.joinable()) return;
  bool exited = true;
  if (reader.channel) {
    PlaybackChannel& ch = *reader.channel;
    std::unique_lock<std::mutex> guard(ch.lock);
    exited = ch.changed.wait_for(guard, std::chrono::duration<double>(PLAYBACK_STOP_WAIT), [&] { return ch.exited; });
  }
  if (exited) {
    reader.thread.join();
  } else {
    reader.thread.detach();
  }
}

// Makes the queue's front frame the current one. Lock held.
void takeFront(PlaybackReader& reader, PlaybackChannel& ch) {
  QueuedFrame& front = ch.queue.front();
  if (!reader.frame.empty()) ch.spare.push_back(std::move(reader.frame));
  reader.frame = std::move(front.pixels);
  reader.current_time = front.time;
  reader.frame_serial = front.serial;
  reader.frame_count += 1;
  ch.queue.pop_front();
  ch.changed.notify_all();
}

// The end or failure at the queue's front, taken. Lock held.
PlaybackTake takeEnd(PlaybackReader& reader, PlaybackChannel& ch) {
  QueuedFrame& front = ch.queue.front();
  PlaybackTake take;
  take.kind = front.status == read_failed ? take_failed : take_ended;
  reader.error = front.error;
  ch.queue.pop_front();
  ch.changed.notify_all();
  return take;
}

bool frameGapIsJump(double previousTime, double frameTime) {
  double gap = frameTime - previousTime;
  return !std::isfinite(gap) || gap < 0.0 || gap > PLAYBACK_MAX_FRAME_GAP;
}

double dueTime(const PlaybackClock& clock, double frameTime) {
  return clock.wall_time + (frameTime - clock.video_time);
}

}  // namespace

PlaybackReader::~PlaybackReader() { endThread(*this); }

PlaybackReader& PlaybackReader::operator=(PlaybackReader&& other) noexcept {
  if (this != &other) {
    // The thread it replaces ends first: the record it used to share goes away.
    endThread(*this);
    std::destroy_at(this);
    std::construct_at(this, std::move(other));
  }
  return *this;
}

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void startPlaybackReader(PlaybackReader& reader, const std::string& source, VideoSize maxSize, VideoSourceKind kind,
                         int decoderThreads) {
  VideoOpenOptions options;
  options.stream_open_timeout = reader.stream_open_timeout;
  options.stream_read_timeout = reader.stream_read_timeout;
  stopPlaybackReader(reader);
  reader.stream_open_timeout = options.stream_open_timeout;
  reader.stream_read_timeout = options.stream_read_timeout;
  reader.channel = std::make_shared<PlaybackChannel>();
  reader.kind = kind;
  reader.open_state = playback_opening;
  reader.thread = std::jthread(runPlaybackReader, reader.channel, source, maxSize, kind, decoderThreads, options);
}

void stopPlaybackReader(PlaybackReader& reader) {
  // The assignment stops the thread.
  reader = PlaybackReader();
}

std::optional<std::string> playbackThreadEnd(PlaybackChannel& channel) {
  std::lock_guard<std::mutex> guard(channel.lock);
  if (!channel.exited) return std::nullopt;
  return channel.last_failure;
}

PlaybackOpenState pollPlaybackOpen(PlaybackReader& reader) {
  if (reader.open_state != playback_opening || !reader.channel) return reader.open_state;
  PlaybackChannel& ch = *reader.channel;
  {
    std::lock_guard<std::mutex> guard(ch.lock);
    if (ch.open_state == playback_opening) return playback_opening;
    reader.open_state = ch.open_state;
    reader.error = ch.error;
    if (ch.open_state == playback_open) {
      reader.opened = true;
      reader.width = ch.width;
      reader.height = ch.height;
      reader.duration = ch.duration;
      reader.fps = ch.fps;
      reader.local_file = ch.local_file;
      reader.url = ch.url;
    }
  }
  // A failed open has ended its thread.
  if (reader.open_state == playback_open_failed && reader.thread.joinable()) reader.thread.join();
  return reader.open_state;
}

bool playsAsFile(const PlaybackReader& reader) {
  return reader.opened && (reader.kind == source_file || reader.local_file);
}

bool frameIsDue(const PlaybackClock& clock, double previousTime, double frameTime, double now) {
  if (!clock.started || frameGapIsJump(previousTime, frameTime)) return true;
  return now + PLAYBACK_EARLY_SLACK >= dueTime(clock, frameTime);
}

PlaybackClock advanceClock(const PlaybackClock& clock, double previousTime, double frameTime, double now) {
  bool late = now - dueTime(clock, frameTime) > PLAYBACK_LATE_LIMIT;
  if (!clock.started || frameGapIsJump(previousTime, frameTime) || late) {
    return PlaybackClock{true, now, frameTime};
  }
  return clock;
}

PlaybackTake takeDueFrame(PlaybackReader& reader, double now) {
  if (!reader.opened || !reader.channel) return {};
  PlaybackChannel& ch = *reader.channel;
  std::lock_guard<std::mutex> guard(ch.lock);
  if (ch.seek_done != reader.seek_serial || ch.queue.empty()) return {};
  const QueuedFrame& front = ch.queue.front();
  const bool timed = playsAsFile(reader);
  const bool restart = reader.frame_count == 0 || front.serial != reader.frame_serial;
  const PlaybackClock clock = restart ? PlaybackClock{} : reader.clock;
  if (front.status != read_frame) {
    // The last frame stays on screen for its own duration.
    if (timed && clock.started && reader.fps > 0.0 &&
        now + PLAYBACK_EARLY_SLACK < dueTime(clock, reader.current_time + 1.0 / reader.fps)) {
      return {};
    }
    return takeEnd(reader, ch);
  }
  if (timed && !frameIsDue(clock, reader.current_time, front.time, now)) return {};
  const double previous = reader.current_time;
  PlaybackTake take{take_frame, front.preview};
  takeFront(reader, ch);
  reader.clock = timed ? advanceClock(clock, previous, reader.current_time, now) : PlaybackClock{};
  return take;
}

PlaybackTake takeNextFrame(PlaybackReader& reader) {
  if (!reader.opened || !reader.channel) return {take_ended, false};
  PlaybackChannel& ch = *reader.channel;
  std::unique_lock<std::mutex> guard(ch.lock);
  ch.changed.wait(guard, [&] {
    return ch.stop || (ch.seek_done == reader.seek_serial && (!ch.queue.empty() || ch.ended));
  });
  if (ch.queue.empty()) return {take_ended, false};
  const QueuedFrame& front = ch.queue.front();
  if (front.status != read_frame) {
    reader.error = front.error;
    return {front.status == read_failed ? take_failed : take_ended, false};
  }
  PlaybackTake take{take_frame, front.preview};
  takeFront(reader, ch);
  reader.clock = PlaybackClock{};
  return take;
}

PlaybackTake takePreviewFrame(PlaybackReader& reader, double waitSeconds) {
  if (!reader.opened || !reader.channel) return {};
  PlaybackChannel& ch = *reader.channel;
  std::unique_lock<std::mutex> guard(ch.lock);
  auto settled = [&] {
    return ch.stop || (ch.seek_done == reader.seek_serial && (!ch.seek_ok || !ch.queue.empty()));
  };
  if (waitSeconds > 0.0) ch.changed.wait_for(guard, std::chrono::duration<double>(waitSeconds), settled);
  if (ch.seek_done != reader.seek_serial || ch.queue.empty() || !ch.queue.front().preview) return {};
  takeFront(reader, ch);
  reader.clock = PlaybackClock{};
  return {take_frame, true};
}

void requestPlaybackSeek(PlaybackReader& reader, double target, bool noDecode, bool preview) {
  if (!reader.opened || !reader.channel) return;
  PlaybackChannel& ch = *reader.channel;
  std::lock_guard<std::mutex> guard(ch.lock);
  if (ch.finished) return;
  reader.seek_serial += 1;
  reader.seek_target = target;
  ch.seek_wanted = reader.seek_serial;
  ch.seek_target = target;
  ch.seek_no_decode = noDecode;
  ch.seek_preview = preview;
  ch.changed.notify_all();
}

bool playbackSeekPending(const PlaybackReader& reader) {
  if (!reader.opened || !reader.channel || reader.seek_serial == 0) return false;
  PlaybackChannel& ch = *reader.channel;
  std::lock_guard<std::mutex> guard(ch.lock);
  if (ch.seek_done != reader.seek_serial) return true;
  if (!ch.seek_ok) return false;
  return reader.frame_serial != reader.seek_serial;
}

uint8_t* frameData(PlaybackReader& reader) { return reader.frame.empty() ? nullptr : reader.frame.data(); }

double getDuration(const PlaybackReader& reader) { return reader.duration; }

double getCurrentTime(const PlaybackReader& reader) { return reader.current_time; }
