#include "video/stream_limits.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <new>

namespace stream_limits {

namespace {

// The full names of the demuxers of local .mp4 and .mkv files: they read nothing but their own file.
constexpr std::array<const char*, 2> FILE_FORMAT_NAMES = {"mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm"};

bool readsOnlyItsFile(const AVInputFormat* format) {
  return format && std::any_of(FILE_FORMAT_NAMES.begin(), FILE_FORMAT_NAMES.end(),
                               [format](const char* name) { return std::strcmp(format->name, name) == 0; });
}

// Reads the watch only: the cancel flag and the deadline.
int interruptCallback(void* opaque) {
  auto* watch = static_cast<StreamWatch*>(opaque);
  if (cancelled(*watch)) return 1;
  if (Clock::now() <= watch->deadline) return 0;
  watch->timed_out = true;
  return 1;
}

using IoOpen = int (*)(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**);
using IoClose = int (*)(AVFormatContext*, AVIOContext*);

// FFmpeg's own io_open and io_close2, as a new format context has them; null when none could be made.
struct DefaultIo {
  IoOpen open = nullptr;
  IoClose close = nullptr;
};

const DefaultIo& defaultIo() {
  static const DefaultIo io = [] {
    DefaultIo found;
    if (AVFormatContext* context = avformat_alloc_context()) {
      found = {context->io_open, context->io_close2};
      avformat_free_context(context);
    }
    return found;
  }();
  return io;
}

// The watch of a format context that watchInput set up, or of one the demuxer made with its callback; else null.
StreamWatch* watchOf(const AVFormatContext* context) {
  if (context->interrupt_callback.callback != interruptCallback) return nullptr;
  return static_cast<StreamWatch*>(context->interrupt_callback.opaque);
}

// A reader of `url` brings bytes from the source unless FFmpeg's file protocol reads it.
bool bringsSourceBytes(const char* url) {
  const char* protocol = avio_find_protocol_name(url);
  return !protocol || std::strcmp(protocol, "file") != 0;
}

// Watches the reader `pb` of `url` until forget(); false when there was no memory for it.
bool watchReader(StreamWatch& watch, const AVIOContext* pb, const char* url) {
  if (!bringsSourceBytes(url)) return true;
  try {
    watch.inputs.push_back(pb);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Takes the reader `pb` out of the watch (it is about to be closed), noting first whether it brought any bytes.
void forget(StreamWatch& watch, const AVIOContext* pb) {
  const auto found = std::find(watch.inputs.begin(), watch.inputs.end(), pb);
  if (found == watch.inputs.end()) return;
  if (pb->bytes_read > 0) watch.received = true;
  watch.closed_bytes += pb->bytes_read;
  watch.inputs.erase(found);
}

// The format context's io_open and io_close2: FFmpeg's own, with the readers the demuxer opens itself watched from
// their open until just before their close.
int watchedOpen(AVFormatContext* context, AVIOContext** pb, const char* url, int flags, AVDictionary** options) {
  const int status = defaultIo().open(context, pb, url, flags, options);
  StreamWatch* watch = watchOf(context);
  if (status < 0 || !*pb || !watch || watchReader(*watch, *pb, url)) return status;
  // No memory to watch it: a reader that is not watched must not be open.
  defaultIo().close(context, *pb);
  *pb = nullptr;
  return AVERROR(ENOMEM);
}

int watchedClose(AVFormatContext* context, AVIOContext* pb) {
  if (StreamWatch* watch = watchOf(context)) forget(*watch, pb);
  return defaultIo().close(context, pb);
}

// The format context calls the watch's interrupt callback and opens and closes its own readers through it.
void watchInput(AVFormatContext* input, StreamWatch& watch) {
  input->interrupt_callback.callback = interruptCallback;
  input->interrupt_callback.opaque = &watch;
  const DefaultIo& io = defaultIo();
  if (io.open && io.close) {
    input->io_open = watchedOpen;
    input->io_close2 = watchedClose;
  }
}

// What openWatchedInput gives on a failure before avformat_open_input: the context freed, as it frees it.
int failedOpen(AVFormatContext** input, int status) {
  avformat_free_context(*input);
  *input = nullptr;
  return status;
}

}  // namespace

bool cancelled(const StreamWatch& watch) { return watch.cancel && watch.cancel->load(std::memory_order_relaxed); }

void startDeadline(StreamWatch& watch, Clock::duration limit) {
  watch.deadline = watch.local ? Clock::time_point::max() : Clock::now() + limit;
  watch.timed_out = false;
  watch.deadline_bytes = sourceBytes(watch);
}

int64_t sourceBytes(const StreamWatch& watch) {
  int64_t bytes = watch.closed_bytes;
  for (const AVIOContext* pb : watch.inputs) bytes += pb->bytes_read;
  return bytes;
}

bool receivedSinceDeadline(const StreamWatch& watch) { return sourceBytes(watch) > watch.deadline_bytes; }

std::string withinLimit(const std::string& text, Clock::duration limit) {
  char seconds[40];
  std::snprintf(seconds, sizeof(seconds), " within %g s", std::chrono::duration<double>(limit).count());
  return text + seconds;
}

bool ranOut(StreamWatch& watch) {
  if (Clock::now() > watch.deadline) watch.timed_out = true;
  return watch.timed_out;
}

std::optional<std::string> fileProtocolPath(const std::string& url) {
  // The characters FFmpeg reads as a scheme before the colon.
  const size_t scheme = std::strspn(url.c_str(),
                                    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.");
  if (scheme >= url.size() || url[scheme] != ':') return url;
  if (url.compare(0, scheme, "file") == 0) return url.substr(scheme + 1);
  return std::nullopt;
}

int openWatchedInput(StreamWatch& watch, AVFormatContext** input, const std::string& path, AVDictionary** options,
                     std::chrono::milliseconds limit, AVIOContext** ownInput) {
  watchInput(*input, watch);
  const Clock::time_point end = Clock::now() + limit;
  const bool fileProtocol = fileProtocolPath(path).has_value();
  watch.local = false;
  watch.timed_out = false;
  // A file-protocol input reads only its file until its format is known.
  watch.deadline = fileProtocol ? Clock::time_point::max() : end;

  // A format that FFmpeg opens without a reader of its own (rtsp), told by the name alone as FFmpeg tells it.
  AVProbeData byName = {path.c_str(), nullptr, 0, nullptr};
  int score = AVPROBE_SCORE_RETRY;
  if (av_probe_input_format2(&byName, 0, &score)) {
    watch.deadline = end;
    return avformat_open_input(input, path.c_str(), nullptr, options);
  }

  AVDictionary* readerOptions = nullptr;
  if (const AVDictionaryEntry* protocols = av_dict_get(*options, "protocol_whitelist", nullptr, 0)) {
    av_dict_set(&readerOptions, "protocol_whitelist", protocols->value, 0);
  }
  const AVIOInterruptCB callback = {interruptCallback, &watch};
  int status = avio_open2(ownInput, path.c_str(), AVIO_FLAG_READ, &callback, &readerOptions);
  av_dict_free(&readerOptions);
  if (status < 0) return failedOpen(input, status);
  if (!watchReader(watch, *ownInput, path.c_str())) return failedOpen(input, AVERROR(ENOMEM));

  // The format from the input's first bytes, as avformat_open_input finds it.
  const AVInputFormat* format = nullptr;
  status = av_probe_input_buffer2(*ownInput, &format, path.c_str(), nullptr, 0, 0);
  if (status < 0) return failedOpen(input, status);
  watch.local = fileProtocol && readsOnlyItsFile(format);
  if (!watch.local) watch.deadline = end;

  (*input)->pb = *ownInput;
  return avformat_open_input(input, path.c_str(), format, options);
}

void closeWatchedInput(StreamWatch& watch, AVIOContext** ownInput) {
  if (!*ownInput) return;
  forget(watch, *ownInput);
  avio_closep(ownInput);
}

void noteReceived(StreamWatch& watch, const AVFormatContext* input) {
  for (const AVIOContext* pb : watch.inputs) {
    if (pb->bytes_read > 0) watch.received = true;
  }
  if (!input) return;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (input->streams[i]->event_flags & AVSTREAM_EVENT_FLAG_NEW_PACKETS) watch.received = true;
  }
}

std::optional<std::string> openLimitReason(StreamWatch& watch, std::chrono::milliseconds limit) {
  if (cancelled(watch)) return std::string(CANCELLED);
  if (!watch.timed_out) return std::nullopt;
  noteReceived(watch);
  return withinLimit(watch.received ? "the source sent too little data" : "the source did not answer", limit);
}

}  // namespace stream_limits
