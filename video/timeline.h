// A video's timeline: where it starts in the input's time, how long it is and where its pictures end, as a
// function of what the input holds. Internal to the video module.
//
// A Matroska header states either where the file ends (FFmpeg's muxer) or its length from the first timestamp
// (mkvmerge, GStreamer's matroskamux). Which one is read from the file: a stated value not past the first
// timestamp, a timestamp in the file's cues or the demuxer's index past it (one past the first timestamp plus it
// is damage and tells nothing), the tracks' statistics tags when the program that wrote the file wrote them, or
// the header's muxing application (libmatroska, GStreamer's matroskamux). A file that shows none of these is
// taken to state its end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "video/matroskaHeader.h"

struct AVFormatContext;
struct AVStream;

// Seconds per tick of a stream: num / den.
struct TickUnit {
  int num = 0;
  int den = 1;
};

// What a stream of the input says about its time.
struct StreamTimeFacts {
  TickUnit unit;
  std::optional<int64_t> start;           // its first timestamp, in ticks
  std::optional<int64_t> duration;        // its stated length, in ticks (an MP4 track's)
  std::string duration_tag;               // its "DURATION" tag ("HH:MM:SS.fffffffff"), "" when none
  std::string statistics_tags;            // "_STATISTICS_TAGS": the tags the writing program computed
  std::string statistics_app;             // "_STATISTICS_WRITING_APP": the program that computed them
  std::optional<int64_t> latest_indexed;  // the latest timestamp in the demuxer's index, in ticks
};

// What the input holds that decides its timeline.
struct TimelineFacts {
  std::optional<int64_t> start_us;   // the input's first timestamp, microseconds
  std::optional<int64_t> stated_us;  // the input's duration, microseconds
  bool demuxer_stated = false;       // the container stated the duration (else FFmpeg estimated a length)
  bool matroska = false;
  MatroskaHeader header;             // Matroska files read as local files; `read` false otherwise
  std::vector<StreamTimeFacts> streams;
  size_t video = 0;                  // which of `streams` is the video
};

struct Timeline {
  int64_t origin_us = 0;   // input time where the timeline starts (0 for an input at or before 0), microseconds
  double start = 0.0;      // the same in seconds
  double duration = 0.0;   // from the start to where the input states its end; 0 when unknown
  double video_end = 0.0;  // where the video's pictures end as the input states, on the timeline; else duration
};

// The timeline of an input that holds `facts`.
Timeline timelineOf(const TimelineFacts& facts);

// Whether a Matroska input's stated duration is its length from the first timestamp rather than its end.
bool matroskaStatesLength(const TimelineFacts& facts);

// The timeline's start in ticks of `unit`.
int64_t originTicks(const Timeline& timeline, TickUnit unit);

// What FFmpeg's opened `input` holds, with `video` its video stream; `demuxerStated`: the input's duration was
// known before the streams were probed.
TimelineFacts timelineFactsOf(const AVFormatContext* input, const AVStream* video, bool demuxerStated,
                              MatroskaHeader header);
