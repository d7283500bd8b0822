// The time limits of a stream, internal to the video module (the reader's interface is video/videoIo.h): the
// deadline of the waiting FFmpeg calls, their cancel, FFmpeg's interrupt callback that ends them, the record of
// whether the source sent anything (during the open, and since a deadline started), and the reasons an open gives
// when its limit or a cancel ended it.
//
// FFmpeg calls the interrupt callback from inside its waits, and also while it frees things (a TLS connection says
// goodbye through it when it is closed, after its reader was freed). So the callback reads only a StreamWatch, a
// record the reader owns and keeps alive longer than any FFmpeg object that may call it; it never reads a format or
// I/O context. Bytes the source sent are counted only through the readers (AVIOContexts) whose lifetime is known
// here: the main input's own reader, which openWatchedInput opens and closeWatchedInput closes, and every reader the
// demuxer opens itself (a playlist's segments) through the format context's io_open and io_close2, which are
// watched from their open until just before their close.
//
// Thread rule: a watch belongs to one reader and is used on the thread that uses the reader; only the cancel flag
// is shared with another thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

namespace stream_limits {

using Clock = std::chrono::steady_clock;

// The reason of a call or walk that a cancel ended.
inline constexpr const char* CANCELLED = "cancelled";

// What the interrupt callback of one reader reads and writes, and nothing else.
struct StreamWatch {
  // Set by the owner of the reader to give up waiting calls and walks.
  std::shared_ptr<const std::atomic<bool>> cancel;
  // Blocking FFmpeg calls give up after this point; never for a local file.
  Clock::time_point deadline = Clock::time_point::max();
  bool timed_out = false;  // the callback ended a wait at the deadline since the deadline was last started
  // A file-protocol input of mp4 or Matroska content: it reads nothing but the file and has no time limit. Any
  // other input (a stream address, or a local .sdp or .m3u8 that names network addresses) keeps the limits.
  bool local = false;
  bool received = false;  // the source sent data during the open (see noteReceived)
  // The readers alive whose bytes come from the source (any protocol but the local file's); each is taken out
  // before it is closed.
  std::vector<const AVIOContext*> inputs;
  int64_t closed_bytes = 0;    // the bytes that the readers taken out of `inputs` had read
  int64_t deadline_bytes = 0;  // sourceBytes when the deadline was last started
};

bool cancelled(const StreamWatch& watch);

// Starts the deadline of the blocking calls that follow: `limit` from now for a stream, none for a local file.
// Notes the source's bytes so far.
void startDeadline(StreamWatch& watch, Clock::duration limit);

// The bytes the source has sent through the readers of the watch, closed ones included.
int64_t sourceBytes(const StreamWatch& watch);

// Whether the source sent bytes since the deadline was last started.
bool receivedSinceDeadline(const StreamWatch& watch);

// `text` followed by the limit in seconds, as the reasons of a limit say it: "... within 1.5 s".
std::string withinLimit(const std::string& text, Clock::duration limit);

// Whether the deadline ended, or has passed since, the wait of the calls since it was started; marks it so.
bool ranOut(StreamWatch& watch);

// The local path that FFmpeg opens `url` as with its file protocol: a path with no "scheme:" in front as it is, a
// "file:" address without that prefix. None when another protocol opens it.
std::optional<std::string> fileProtocolPath(const std::string& url);

// Opens `path` into the format context `*input` (allocated, not opened) as avformat_open_input does, with `options`,
// under the watch: its interrupt callback and I/O hooks are the watch's, and the open limit `limit` starts now. The
// main input's reader is opened here (its protocol whitelist taken from `options`) and handed to FFmpeg as its own
// reader; it is stored in `*ownInput` even when the open fails, and the caller closes it with closeWatchedInput
// after the format context. A file-protocol input's format is found before its header is read: mp4 or Matroska
// content makes it local, with no time limit; until its format is known it reads only the file's first bytes and
// has none either. A format that FFmpeg opens without a reader (rtsp, told by the name alone) is left to FFmpeg.
// Returns FFmpeg's status; on failure `*input` is freed and null, as avformat_open_input leaves it.
int openWatchedInput(StreamWatch& watch, AVFormatContext** input, const std::string& path, AVDictionary** options,
                     std::chrono::milliseconds limit, AVIOContext** ownInput);

// Closes the main input's reader that openWatchedInput opened (nothing when null) and sets it to null; call after
// the format context is closed.
void closeWatchedInput(StreamWatch& watch, AVIOContext** ownInput);

// Notes whether the source has sent anything yet: bytes through the readers of the watch, and, when `input` is
// given (an open format context), packets the demuxer read for any of its streams (an sdp or rtsp session).
void noteReceived(StreamWatch& watch, const AVFormatContext* input = nullptr);

// Why a wait ended when the watch ended it: "cancelled" for a cancel, or, when the deadline of the open `limit`
// ended it, "the source did not answer within 10 s" when the source sent nothing and "the source sent too little
// data within 10 s" when it sent some; none when neither ended it.
std::optional<std::string> openLimitReason(StreamWatch& watch, std::chrono::milliseconds limit);

}  // namespace stream_limits
