// The video's timeline: where it starts, how long it is and where its pictures end, as a function of what the input
// holds, and as the reader gives it for files written by FFmpeg, mkvmerge and GStreamer that start at 0 or late; a
// Matroska file's header read from the file itself, whole, cut and crafted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "clips.h"
#include "support/matroska.h"
#include "video/matroskaHeader.h"
#include "video/stream_limits.h"
#include "video/timeline.h"
#include "video/videoIo.h"

namespace {

const std::string LAVF = "Lavf59.27.100";
const std::string MKVMERGE_LIBRARY = "libebml v1.4.4 + libmatroska v1.7.1";
const std::string MKVMERGE = "mkvmerge v74.0.0 ('You Oughta Know') 64-bit";
const std::string GSTREAMER_LIBRARY = "GStreamer matroskamux version 1.22.0";
const std::string GSTREAMER = "GStreamer Matroska muxer";
const std::string STATISTICS = "BPS DURATION NUMBER_OF_FRAMES NUMBER_OF_BYTES";

// A Matroska track in milliseconds starting at `startMs`, with its DURATION tag and statistics list and program.
StreamTimeFacts track(int64_t startMs, const std::string& durationTag = "", const std::string& statisticsApp = "") {
  StreamTimeFacts stream;
  stream.unit = {1, 1000};
  stream.start = startMs;
  stream.duration_tag = durationTag;
  if (!statisticsApp.empty()) stream.statistics_tags = STATISTICS;
  stream.statistics_app = statisticsApp;
  return stream;
}

MatroskaHeader header(const std::string& muxingApp, const std::string& writingApp) {
  MatroskaHeader read;
  read.read = true;
  read.muxing_app = muxingApp;
  read.writing_app = writingApp;
  return read;
}

// A Matroska input that starts at `startUs` and states `statedUs` in its header, its video first.
TimelineFacts matroska(int64_t startUs, int64_t statedUs, MatroskaHeader written,
                       std::vector<StreamTimeFacts> streams) {
  TimelineFacts facts;
  facts.start_us = startUs;
  facts.stated_us = statedUs;
  facts.demuxer_stated = true;
  facts.matroska = true;
  facts.header = std::move(written);
  facts.streams = std::move(streams);
  return facts;
}

}  // namespace

// What each input holds decides its timeline; a late copy gets exactly the numbers of its copy that starts at 0.
TEST(VideoTimeline, FollowsWhatTheInputHolds) {
  struct Row {
    const char* what;
    TimelineFacts facts;
    double start;
    double duration;
    double video_end;
  };
  TimelineFacts mp4Late;
  mp4Late.start_us = 600000000;
  mp4Late.stated_us = 608035000;
  mp4Late.demuxer_stated = true;
  mp4Late.streams = {StreamTimeFacts{{1, 10240}, 6144000 + 256, 81920, "", "", "", std::nullopt}};
  TimelineFacts transportStream;
  transportStream.start_us = 1400000;
  transportStream.stated_us = 8034000;
  transportStream.streams = {track(1423)};
  TimelineFacts cuesPastTheValue = matroska(1400000, 7632000, header("another muxer", "another"), {track(1400)});
  cuesPastTheValue.header.last_cue = 8.9;
  TimelineFacts indexPastTheValue = matroska(1400000, 7632000, header("another muxer", "another"), {track(1400)});
  indexPastTheValue.streams[0].latest_indexed = 8900;
  TimelineFacts cuesPastBothEnds = cuesPastTheValue;
  cuesPastBothEnds.header.last_cue = 9.1;  // past 1.4 + 7.632
  TimelineFacts indexPastBothEnds = indexPastTheValue;
  indexPastBothEnds.streams[0].latest_indexed = 9100;
  // FFmpeg's 3.023 s at 600 s whose last CueTime is damaged: 2^64-1 ms in the header, 2^62 ms in the index.
  TimelineFacts damagedCue = matroska(599977000, 603000000, header(LAVF, LAVF), {track(600000), track(599977)});
  damagedCue.header.last_cue = 18446744073709551.615;
  TimelineFacts damagedIndex = matroska(599977000, 603000000, header(LAVF, LAVF), {track(600000), track(599977)});
  damagedIndex.streams[0].latest_indexed = int64_t{1} << 62;
  TimelineFacts stream =
      matroska(1577000, 8034000, MatroskaHeader{},
               {track(1600, "00:00:08.000000000", MKVMERGE), track(1577, "00:00:08.034000000", MKVMERGE)});
  const Row rows[] = {
      {"FFmpeg's Matroska file that starts at 0",
       matroska(0, 8034000, header(LAVF, LAVF), {track(23, "00:00:08.023000000")}), 0.0, 8.034, 8.023},
      {"FFmpeg's at 600 s states its end",
       matroska(600000000, 608034000, header(LAVF, LAVF), {track(600023, "00:10:08.023000000")}), 600.0, 8.034, 8.023},
      {"GStreamer's at 1.4 s states its length, whatever its ENCODER tag",
       matroska(1400000, 8034000, header(GSTREAMER_LIBRARY, GSTREAMER), {track(1423), track(1400)}), 1.4, 8.034, 8.034},
      {"mkvmerge's without statistics states its length; FFmpeg's copied tags still state ends",
       matroska(1577000, 8034000, header(MKVMERGE_LIBRARY, MKVMERGE), {track(1600, "00:00:09.600000000")}), 1.577,
       8.034, 8.023},
      {"mkvmerge's with its own statistics",
       matroska(30000000, 8034000, header(MKVMERGE_LIBRARY, MKVMERGE),
                {track(30023, "00:00:08.000000000", MKVMERGE), track(30000, "00:00:08.034000000", MKVMERGE)}),
       30.0, 8.034, 8.023},
      {"FFmpeg's remux of mkvmerge's keeps the statistics list but writes its own DURATION, an end",
       matroska(30000000, 38034000, header(LAVF, LAVF),
                {track(30023, "00:00:38.023000000", MKVMERGE), track(30000, "00:00:38.034000000", MKVMERGE)}),
       30.0, 8.034, 8.023},
      {"the same at 600 s",
       matroska(600000000, 608034000, header(LAVF, LAVF),
                {track(600023, "00:10:08.023000000", MKVMERGE), track(600000, "00:10:08.034000000", MKVMERGE)}),
       600.0, 8.034, 8.023},
      {"a muxer that tells nothing states its end",
       matroska(1577000, 9611000, header("another muxer", "another"), {track(1600)}), 1.577, 8.034, 8.034},
      {"unless its cues reach past the stated value", cuesPastTheValue, 1.4, 7.632, 7.632},
      {"or the demuxer's index does", indexPastTheValue, 1.4, 7.632, 7.632},
      {"cues past the first timestamp plus the stated value are damage and decide nothing", cuesPastBothEnds, 1.4,
       6.232, 6.232},
      {"so is such an index", indexPastBothEnds, 1.4, 6.232, 6.232},
      {"FFmpeg's at 600 s with a CueTime of 2^64-1 ms states its end", damagedCue, 599.977, 3.023, 3.023},
      {"and with an index entry of 2^62 ms", damagedIndex, 599.977, 3.023, 3.023},
      {"a stated value not past the first timestamp is a length",
       matroska(600000000, 8034000, MatroskaHeader{}, {track(600023)}), 600.0, 8.034, 8.034},
      {"a stream's header is not read: its statistics count for nothing and it states its end", stream, 1.577, 6.457,
       6.423},
      {"an MP4 file at 600 s: the track states its own length", mp4Late, 600.0, 8.035, 8.025},
      {"FFmpeg estimates a transport stream's length from its start", transportStream, 1.4, 8.034, 8.034},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Timeline timeline = timelineOf(row.facts);
    EXPECT_EQ(timeline.start, row.start);
    EXPECT_EQ(timeline.duration, row.duration);
    EXPECT_NEAR(timeline.video_end, row.video_end, 1e-9);
  }
}

// A Matroska file that starts late states its end (FFmpeg's muxer) or its length (mkvmerge); which one is read from
// what the file holds. Cut copies have lost mkvmerge's statistics tags and cues, but the header still names the
// muxer. A muxer that tells nothing is taken to state the end. A damaged cue tells nothing.
TEST(VideoTimeline, MatroskaStatedLengthIsReadFromWhatTheFileHolds) {
  struct Row {
    const char* clip;
    const char* app;  // the muxing application written over the header's, or nullptr
    double duration;  // the timeline's length, seconds
    double start;     // the file's first timestamp, seconds
  };
  const double whole = 8.034;
  const double endRead = whole - 1.577;  // mkvmerge's length read as an end
  const double cueWhole = 603.0 - 599.977;  // FFmpeg's 3 s with sound at 600 s, its stated end read as one
  const Row rows[] = {
      {"timeline_copyts.mkv", nullptr, whole, 1.577},               // an end: FFmpeg's
      {"timeline_copyts.mkvmerge.mkv", nullptr, whole, 1.577},      // a length: the statistics tags
      {"timeline_copyts_cut.mkvmerge.mkv", nullptr, whole, 1.577},  // a length: libmatroska
      {"timeline_copyts_cut.mkvmerge.mkv", "GStreamer matroskamux version 1.22.0", whole, 1.577},
      {"timeline_copyts_cut.mkvmerge.mkv", "another muxer", endRead, 1.577},
      {"timeline_offset600_cut.mkvmerge.mkv", "another muxer", whole, 600.0},  // a length: shorter than the start
      {"timeline_offset600.mkv", nullptr, whole, 600.0},
      // A damaged last CueTime decides nothing: past the start plus the stated value, or not read at all.
      {"cue_offset600.mkv", nullptr, cueWhole, 599.977},
      {"cue_offset600_max.mkv", nullptr, cueWhole, 599.977},
      {"cue_offset600_pow62.mkv", nullptr, cueWhole, 599.977},
      {"cue_offset600_unknown.mkv", nullptr, cueWhole, 599.977},
      {"cue_offset600_nine.mkv", nullptr, cueWhole, 599.977},
      {"cue_front_offset600_ffffff.mkv", nullptr, cueWhole, 599.977},  // in the demuxer's index too
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.clip) + (row.app ? std::string(" written by ") + row.app : ""));
    std::string path = clipPath(row.clip);
    if (row.app)
      path = writeTempFile(std::string("app_") + row.app + "_" + row.clip, withMuxingApp(readWholeFile(path), row.app));
    VideoReader reader = openVideo(path, VideoSize{0, 0}, PIX_FMT_RGB24, source_file);
    ASSERT_TRUE(reader.opened);
    EXPECT_NEAR(getDuration(reader), row.duration, 0.01);
    EXPECT_NEAR(reader.start_time, row.start, 0.001);
  }
}

// Copies written by the tools as users have them, starting late, show the timeline of their copy that starts at 0:
// the same length and pictures' end (within a frame), the same frame times, and a precise seek stops on the same
// frame (pictures on whole tenths at 600 s would otherwise stop a frame apart). The clips have a key frame every
// second, so that a seek lands near its target and a target one tick off shows. A copy cut at 60 % keeps the
// timeline its header states while its pictures stop early.
TEST(VideoTimeline, LateCopiesRunAsTheirCopyThatStartsAtZero) {
  struct Row {
    const char* kind;
    const char* start;
    double start_time;
  };
  const Row rows[] = {
      {"gst_mp4.mkv", "copyts", 1.4},
      {"gst_mp4.mkv", "offset600", 600.0},
      {"gst_mkv.mkv", "copyts", 1.4},
      {"gst_mkv.mkv", "offset600", 600.0},
      {"nostat.mkvmerge.mkv", "copyts", 1.577},
      {"nostat.mkvmerge.mkv", "offset600", 600.0},
      {"remux.mkv", "offset30", 30.0},
      {"remux.mkv", "offset600", 600.0},
      {"mkvmerge.mkv", "offset600", 600.0},
      {"mkv", "offset600", 600.0},
      {"mp4", "offset600", 600.0},
      {"video.mkv", "offset600", 600.0},
  };
  const double frame = 0.1;  // 10 fps
  for (const Row& row : rows) {
    const std::string clip = std::string("keyed_timeline_") + row.start + "." + row.kind;
    SCOPED_TRACE(clip);
    VideoReader zero =
        openVideo(clipPath(std::string("keyed_timeline_zero.") + row.kind), {0, 0}, PIX_FMT_RGB24, source_file);
    VideoReader late = openVideo(clipPath(clip), {0, 0}, PIX_FMT_RGB24, source_file);
    ASSERT_TRUE(zero.opened);
    ASSERT_TRUE(late.opened);
    EXPECT_NEAR(late.start_time, row.start_time, 0.001);
    EXPECT_NEAR(getDuration(late), getDuration(zero), frame);
    EXPECT_NEAR(late.video_end, zero.video_end, frame);
    std::vector<double> zeroTimes;
    std::vector<double> lateTimes;
    while (!readNextFrame(zero) && zeroTimes.size() < 1000) zeroTimes.push_back(getCurrentTime(zero));
    while (!readNextFrame(late) && lateTimes.size() < 1000) lateTimes.push_back(getCurrentTime(late));
    EXPECT_EQ(zeroTimes.size(), 80u);
    EXPECT_EQ(lateTimes, zeroTimes);
    // Whole tenths, and the times of the pictures that start each second (the key frames), where a target one tick
    // short lands on the key frame before.
    std::vector<double> targets;
    for (int tenths = 0; tenths <= 80; tenths += 3) targets.push_back(tenths * 0.1);
    for (size_t frame = 0; frame < zeroTimes.size(); frame += 10) targets.push_back(zeroTimes[frame]);
    for (const double target : targets) {
      ASSERT_TRUE(seekPrecise(zero, target, false, true)) << zero.error;
      ASSERT_TRUE(seekPrecise(late, target, false, true)) << late.error;
      EXPECT_EQ(getCurrentTime(late), getCurrentTime(zero)) << "a seek to " << target << " s";
    }

    VideoReader cut = openVideo(clipPath(std::string("keyed_timeline_") + row.start + "_cut." + row.kind), {0, 0},
                                PIX_FMT_RGB24, source_file);
    ASSERT_TRUE(cut.opened) << "cut at 60 %";
    EXPECT_NEAR(getDuration(cut), getDuration(late), frame) << "cut at 60 %";
    double last = 0.0;
    for (int frames = 0; frames < 1000 && !readNextFrame(cut); ++frames) last = getCurrentTime(cut);
    EXPECT_LT(last, 0.75 * getDuration(late)) << "cut at 60 %";
  }
}

// The programs that wrote a Matroska file, and the latest time its cues name, as its own header says; an FFmpeg
// remux of mkvmerge's file names FFmpeg, whatever tags it copied; an MP4 file has no such header.
TEST(MatroskaHeader, NamesTheProgramsThatWroteTheFile) {
  struct Row {
    const char* clip;
    bool read;
    std::string muxing_app;
    std::string writing_app;
    double last_cue;  // -1: none
  };
  const Row rows[] = {
      {"timeline_copyts.mkv", true, LAVF, LAVF, 1.6},                                  // FFmpeg's cues, in front
      {"timeline_offset600.mkvmerge.mkv", true, MKVMERGE_LIBRARY, MKVMERGE, 600.023},  // mkvmerge's, at the end
      {"timeline_offset600_cut.mkvmerge.mkv", true, MKVMERGE_LIBRARY, MKVMERGE, -1.0},
      {"timeline_offset30.remux.mkv", true, LAVF, LAVF, 30.023},
      {"timeline_copyts.gst_mp4.mkv", true, GSTREAMER_LIBRARY, GSTREAMER, 1.423},
      {"timeline_zero.mp4", false, "", "", -1.0},
      // Its last CueTime damaged in place: a value is read as it stands (the timeline decides what it is worth);
      // one of unknown size or of nine bytes is not read, and the cue before it is the latest.
      {"cue_offset600.mkv", true, LAVF, LAVF, 602.0},
      {"cue_offset600_max.mkv", true, LAVF, LAVF, 18446744073709551.615},
      {"cue_offset600_pow62.mkv", true, LAVF, LAVF, 4611686018427387.904},
      {"cue_offset600_unknown.mkv", true, LAVF, LAVF, 601.0},
      {"cue_offset600_nine.mkv", true, LAVF, LAVF, 601.0},
      {"cue_front_offset600_ffffff.mkv", true, LAVF, LAVF, 16777.215},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.clip);
    for (const std::string& prefix : {std::string(), std::string("file:")}) {
      const std::optional<std::string> path = stream_limits::fileProtocolPath(prefix + clipPath(row.clip));
      ASSERT_TRUE(path.has_value());
      const MatroskaHeader read = readMatroskaHeader(*path);
      EXPECT_EQ(read.read, row.read);
      EXPECT_EQ(read.muxing_app, row.muxing_app);
      EXPECT_EQ(read.writing_app, row.writing_app);
      EXPECT_NEAR(read.last_cue.value_or(-1.0), row.last_cue, 1e-9 * std::max(1.0, row.last_cue));
    }
  }
  EXPECT_FALSE(stream_limits::fileProtocolPath("http://127.0.0.1:1/a.mkv").has_value());
}

// Every prefix of a file (an unfinished download) gives nothing until its Info is whole, then what the whole file
// gives; crafted sizes and positions read nothing past an element or the file and never loop.
TEST(MatroskaHeader, DamagedOrCraftedHeadersReadNothingWrong) {
  const std::string bytes = readWholeFile(clipPath("timeline_offset600.mkvmerge.mkv"));
  const size_t writerEnd = bytes.find(MKVMERGE) + MKVMERGE.size();
  ASSERT_LT(writerEnd, bytes.size());
  size_t firstRead = 0;
  for (size_t length = 0; length <= writerEnd + 400; ++length) {
    const MatroskaHeader read = readMatroskaHeader(writeTempFile("prefix.mkv", bytes.substr(0, length)));
    if (read.read && firstRead == 0) firstRead = length;
    if (firstRead > 0) {
      SCOPED_TRACE(length);
      ASSERT_TRUE(read.read);
      ASSERT_EQ(read.muxing_app, MKVMERGE_LIBRARY);
      ASSERT_EQ(read.writing_app, MKVMERGE);
    }
  }
  EXPECT_GE(firstRead, writerEnd);

  const std::string ebml = ebmlElement(0x1A45DFA3, ebmlElement(0x4282, "matroska"));
  const std::string info = ebmlElement(0x1549A966, ebmlElement(0x4D80, "muxer") + ebmlElement(0x5741, "writer"));
  const std::string cue = ebmlElement(0xBB, ebmlElement(0xB3, std::string("\x27\x10", 2)));  // 10000 ms
  // A SeekHead naming `id` at `position` from the Segment's data.
  auto seekHead = [](uint32_t id, uint64_t position) {
    std::string idBytes;
    for (int shift = 24; shift >= 0; shift -= 8) idBytes.push_back(static_cast<char>(id >> shift));
    std::string where;
    for (int shift = 56; shift >= 0; shift -= 8) where.push_back(static_cast<char>(position >> shift));
    return ebmlElement(0x114D9B74, ebmlElement(0x4DBB, ebmlElement(0x53AB, idBytes) + ebmlElement(0x53AC, where)));
  };
  auto segment = [&](const std::string& children, int64_t size = -1) {
    return ebml + ebmlElement(0x18538067, children, 8, size);
  };
  const std::string unknownCluster = ebmlElement(0x1F43B675, "", 1, -2);
  const std::string unknownSizeCue = ebmlElement(0xBB, ebmlElement(0xB3, std::string(8, '\x01'), 8, -2));
  std::string tinyElements;
  for (int i = 0; i < 100000; ++i) tinyElements += ebmlElement(0xEC, "", 1);
  struct Row {
    const char* what;
    std::string file;
    bool read;
    std::string muxing_app;
    double last_cue;  // -1: none
  };
  const Row rows[] = {
      {"a plain header", segment(info), true, "muxer", -1.0},
      {"an unknown Segment size", segment(info, -2), true, "muxer", -1.0},
      {"a Segment longer than the file", segment(info, int64_t{1} << 40), true, "muxer", -1.0},
      {"an EBML header longer than the file", ebmlElement(0x1A45DFA3, "", 8, int64_t{1} << 50) + info, false, "", -1.0},
      {"no EBML header", ebmlElement(0x18538067, info), false, "", -1.0},
      {"an Info longer than the Segment", segment(ebmlElement(0x1549A966, info, 8, int64_t{1} << 40)), false, "", -1.0},
      {"a muxing application longer than the file",
       segment(ebmlElement(0x1549A966, ebmlElement(0x4D80, "muxer", 8, int64_t{1} << 30))), false, "", -1.0},
      {"a muxing application of 5000 bytes",
       segment(ebmlElement(0x1549A966, ebmlElement(0x4D80, std::string(5000, 'a')))), false, "", -1.0},
      {"an application padded with zeros",
       segment(ebmlElement(0x1549A966, ebmlElement(0x4D80, std::string("Lavf\0\0\0", 7)))), true, "Lavf", -1.0},
      {"an element ID of five bytes", segment(std::string("\x08\x01\x02\x03\x04\x81\x00", 7) + info), false, "", -1.0},
      {"a SeekHead that names a place past the file", segment(seekHead(0x1549A966, 1 << 30)), false, "", -1.0},
      {"a SeekHead that names itself", segment(seekHead(0x114D9B74, 0)), false, "", -1.0},
      {"a SeekHead that names the Info after a Cluster of unknown size",
       segment(seekHead(0x1549A966, seekHead(0, 0).size() + unknownCluster.size()) + unknownCluster + info), true,
       "muxer", -1.0},
      {"cues among 100000 tiny elements", segment(info + ebmlElement(0x1C53BB6B, tinyElements + cue)), true, "muxer",
       10.0},
      {"cues of unknown size", segment(info + ebmlElement(0x1C53BB6B, cue, 8, -2)), true, "muxer", -1.0},
      {"a CueTime of unknown size, before eight more bytes of its CuePoint",
       segment(info + ebmlElement(0x1C53BB6B, cue + unknownSizeCue)), true, "muxer", 10.0},
      {"a muxing application of unknown size",
       segment(ebmlElement(0x1549A966, ebmlElement(0x4D80, "muxer", 8, -2))), false, "", -1.0},
      {"a CueTime of nine bytes",
       segment(info + ebmlElement(0x1C53BB6B, ebmlElement(0xBB, ebmlElement(0xB3, std::string(9, '\x01'))))), true,
       "muxer", -1.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const MatroskaHeader read = readMatroskaHeader(writeTempFile("crafted.mkv", row.file));
    EXPECT_EQ(read.read, row.read);
    EXPECT_EQ(read.muxing_app, row.muxing_app);
    EXPECT_NEAR(read.last_cue.value_or(-1.0), row.last_cue, 1e-9);
  }
}
