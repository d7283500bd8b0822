#include "video/timeline.h"

#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/parseutils.h>
}

namespace {

double secondsPerTick(TickUnit unit) {
  if (unit.num <= 0 || unit.den <= 0) return 0.0;
  return static_cast<double>(unit.num) / static_cast<double>(unit.den);
}

// A "DURATION" tag ("HH:MM:SS.fffffffff") in microseconds, or 0 when there is none.
int64_t durationTagMicroseconds(const StreamTimeFacts& stream) {
  int64_t microseconds = 0;
  if (stream.duration_tag.empty() || av_parse_time(&microseconds, stream.duration_tag.c_str(), 1) < 0) return 0;
  return std::max<int64_t>(microseconds, 0);
}

// The stream's first timestamp in seconds, or 0 when unknown.
double streamStart(const StreamTimeFacts& stream) {
  return stream.start ? static_cast<double>(*stream.start) * secondsPerTick(stream.unit) : 0.0;
}

// The stream's "DURATION" tag is a statistic (mkvmerge's): the track's length from its first timestamp. Only the
// program that wrote the file writes statistics that describe it: a remux by another one (FFmpeg's keeps the tag
// list and writes its own DURATION, an end) has copied them from its source.
bool durationIsStatistic(const TimelineFacts& facts, const StreamTimeFacts& stream) {
  if (!facts.header.read || stream.statistics_app.empty() || stream.statistics_app != facts.header.writing_app) {
    return false;
  }
  const std::string& list = stream.statistics_tags;
  for (size_t at = list.find("DURATION"); at != std::string::npos; at = list.find("DURATION", at + 1)) {
    const bool wordStart = at == 0 || list[at - 1] == ' ';
    const bool wordEnd = at + 8 == list.size() || list[at + 8] == ' ';
    if (wordStart && wordEnd) return true;
  }
  return false;
}

}  // namespace

bool matroskaStatesLength(const TimelineFacts& facts) {
  const double start = facts.start_us ? std::max(static_cast<double>(*facts.start_us) / AV_TIME_BASE, 0.0) : 0.0;
  if (start <= 0.0) return false;  // both readings agree
  const double stated =
      facts.stated_us && *facts.stated_us > 0 ? static_cast<double>(*facts.stated_us) / AV_TIME_BASE : 0.0;
  // An end at or before the first timestamp cannot be one; neither can one before a timestamp the file holds.
  if (stated <= start) return true;
  // A time the file holds past the stated value fits only a length. One past the first timestamp plus the stated
  // value lies past the end under both readings: damage (a crafted or broken cue), which decides nothing.
  auto fitsOnlyALength = [&](double time) { return time > stated && time <= start + stated; };
  if (facts.header.last_cue && fitsOnlyALength(*facts.header.last_cue)) return true;
  double statisticEnd = -INFINITY;  // where the tracks end by their statistics
  for (const StreamTimeFacts& stream : facts.streams) {
    if (stream.latest_indexed &&
        fitsOnlyALength(static_cast<double>(*stream.latest_indexed) * secondsPerTick(stream.unit))) {
      return true;
    }
    const int64_t tagged = durationTagMicroseconds(stream);
    if (tagged > 0 && durationIsStatistic(facts, stream)) {
      statisticEnd = std::max(statisticEnd, streamStart(stream) + static_cast<double>(tagged) / AV_TIME_BASE);
    }
  }
  if (std::isfinite(statisticEnd)) return std::abs(statisticEnd - (start + stated)) < std::abs(statisticEnd - stated);
  // The muxers that state a length: libmatroska (mkvmerge's library) and GStreamer's matroskamux.
  const std::string& muxer = facts.header.muxing_app;
  return facts.header.read &&
         (muxer.find("libmatroska") != std::string::npos || muxer.rfind("GStreamer matroskamux", 0) == 0);
}

Timeline timelineOf(const TimelineFacts& facts) {
  Timeline timeline;
  timeline.origin_us = facts.start_us ? std::max<int64_t>(*facts.start_us, 0) : 0;
  timeline.start = static_cast<double>(timeline.origin_us) / AV_TIME_BASE;
  // The mov demuxer states where the file ends, and so does FFmpeg's Matroska muxer; mkvmerge and GStreamer state
  // a Matroska file's length; FFmpeg estimates others' length.
  const int64_t stated = facts.stated_us && *facts.stated_us > 0 ? *facts.stated_us : 0;
  const bool statesLength = !facts.demuxer_stated || (facts.matroska && matroskaStatesLength(facts));
  const int64_t length = statesLength ? stated : stated - timeline.origin_us;
  timeline.duration = stated > 0 && length > 0 ? static_cast<double>(length) / AV_TIME_BASE : 0.0;
  // Where the video's own pictures end, when the input says (a sound track may outlast them).
  timeline.video_end = timeline.duration;
  if (facts.video >= facts.streams.size()) return timeline;
  const StreamTimeFacts& video = facts.streams[facts.video];
  const double tick = secondsPerTick(video.unit);
  // In doubles: a crafted file's ticks may be near the ends of int64.
  const double origin = static_cast<double>(originTicks(timeline, video.unit));
  const double first = static_cast<double>(video.start.value_or(0));
  if (video.duration && *video.duration > 0 && tick > 0.0) {
    timeline.video_end = (first + static_cast<double>(*video.duration) - origin) * tick;
  } else if (const int64_t tagged = durationTagMicroseconds(video); tagged > 0) {
    // Matroska tracks state no duration of their own. FFmpeg's muxer writes the track's end as its "DURATION" tag,
    // mkvmerge's statistics its length.
    timeline.video_end = durationIsStatistic(facts, video)
                             ? (first - origin) * tick + static_cast<double>(tagged) / AV_TIME_BASE
                             : static_cast<double>(tagged - timeline.origin_us) / AV_TIME_BASE;
  }
  return timeline;
}

int64_t originTicks(const Timeline& timeline, TickUnit unit) {
  if (unit.num <= 0 || unit.den <= 0) return 0;
  return av_rescale_q(timeline.origin_us, AV_TIME_BASE_Q, AVRational{unit.num, unit.den});
}

TimelineFacts timelineFactsOf(const AVFormatContext* input, const AVStream* video, bool demuxerStated,
                              MatroskaHeader header) {
  TimelineFacts facts;
  if (input->start_time != AV_NOPTS_VALUE) facts.start_us = input->start_time;
  if (input->duration != AV_NOPTS_VALUE) facts.stated_us = input->duration;
  facts.demuxer_stated = demuxerStated;
  facts.matroska = std::strncmp(input->iformat->name, "matroska", 8) == 0;
  facts.header = std::move(header);
  auto tag = [](const AVStream* stream, const char* name) -> std::string {
    const AVDictionaryEntry* entry = av_dict_get(stream->metadata, name, nullptr, AV_DICT_MATCH_CASE);
    return entry ? entry->value : "";
  };
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    AVStream* stream = input->streams[i];
    StreamTimeFacts stream_facts;
    stream_facts.unit = {stream->time_base.num, stream->time_base.den};
    if (stream->start_time != AV_NOPTS_VALUE) stream_facts.start = stream->start_time;
    if (stream->duration != AV_NOPTS_VALUE) stream_facts.duration = stream->duration;
    stream_facts.duration_tag = tag(stream, "DURATION");
    stream_facts.statistics_tags = tag(stream, "_STATISTICS_TAGS");
    stream_facts.statistics_app = tag(stream, "_STATISTICS_WRITING_APP");
    const int entries = avformat_index_get_entries_count(stream);
    if (entries > 0) {
      if (const AVIndexEntry* last = avformat_index_get_entry(stream, entries - 1)) {
        stream_facts.latest_indexed = last->timestamp;
      }
    }
    if (stream == video) facts.video = facts.streams.size();
    facts.streams.push_back(std::move(stream_facts));
  }
  return facts;
}
