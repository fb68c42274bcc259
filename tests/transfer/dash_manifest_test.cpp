/*
 * Checks the DASH manifest reader against manifests assembled from small fragments.
 * ReadDashManifest turns an MPD text and its own address into either a refusal or a list of stream
 * qualities; each quality names a video or audio Representation id, plus a separate audio id where
 * one is paired. DashTrack then resolves one such id into a MediaTrack of init sections and
 * segments with absolute URLs, sequences and durations. Mpd, VideoSet, OneVideo and Insert build
 * the texts, and Urls, Sequences and Seconds flatten a track so whole columns can be compared at
 * once. Read chains both calls to report the first refusal either of them gives.
 */
#include "transfer/DashManifest.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using transfer::DashTrack;
using transfer::MediaTrack;
using transfer::ReadDashManifest;
using transfer::SegmentRange;
using transfer::StreamQuality;
using transfer::StreamRefusal;
using transfer::TrackKind;

constexpr char kUrl[] = "http://cdn.example/show/manifest.mpd";

// The default attributes make the presentation static and 10 s long, which is what duration-based
// templates divide into segments. Passing attributes replaces both of them, so a caller passing
// only type="static" gets a manifest with no duration at all.
std::string Mpd(std::string_view periods,
                std::string_view attributes = R"(type="static" mediaPresentationDuration="PT10S")") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" " +
         std::string(attributes) + ">\n" + std::string(periods) + "\n</MPD>\n";
}

// One Period holding one video AdaptationSet with `inside`.
std::string VideoSet(std::string_view inside,
                     std::string_view attributes = R"(type="static" mediaPresentationDuration="PT10S")") {
  return Mpd("<Period><AdaptationSet mimeType=\"video/mp4\" codecs=\"avc1.64001f\">" + std::string(inside) +
                 "</AdaptationSet></Period>",
             attributes);
}

// A Representation "v" with `segments` as its segment description.
std::string OneVideo(std::string_view segments,
                     std::string_view attributes = R"(type="static" mediaPresentationDuration="PT10S")") {
  // The bandwidth of 500 is what $Bandwidth$ expands to in TemplateIdentifiers, and the id "v" is
  // what most tests hand to TrackOf or DashTrack.
  return VideoSet("<Representation id=\"v\" bandwidth=\"500\">" + std::string(segments) + "</Representation>",
                  attributes);
}

// `text` with `what` put before the first `before`.
std::string Insert(std::string text, std::string_view before, std::string_view what) {
  // When the marker is missing, the test fails here but still gets a string back: the insertion
  // falls back to the very start of the text, so the case goes on to be read instead of crashing.
  const std::size_t at = text.find(before);
  EXPECT_NE(at, std::string::npos) << before;
  return text.insert(at == std::string::npos ? 0 : at, what);
}

// Expects the track to be read without refusal; on a refusal the detail is logged and whatever
// track the read carried is returned, so later checks fail with readable output.
MediaTrack TrackOf(const std::string& text, std::string_view id) {
  transfer::DashTrackRead read = DashTrack(text, kUrl, id);
  EXPECT_EQ(read.refusal, StreamRefusal::None) << read.detail;
  return read.track;
}

std::vector<std::string> Urls(const MediaTrack& track) {
  std::vector<std::string> urls;
  for (const auto& s : track.segments) urls.push_back(s.url);
  return urls;
}

std::vector<std::uint64_t> Sequences(const MediaTrack& track) {
  std::vector<std::uint64_t> sequences;
  for (const auto& s : track.segments) sequences.push_back(s.sequence);
  return sequences;
}

std::vector<double> Seconds(const MediaTrack& track) {
  std::vector<double> seconds;
  for (const auto& s : track.segments) seconds.push_back(s.seconds);
  return seconds;
}

// What the stream download meets with this text: the manifest's refusal,
// else the first refusal of a track that one of its qualities names.
struct Outcome {
  StreamRefusal refusal = StreamRefusal::None;
  std::string detail;
};
// A refused manifest must come back with no qualities, and a refused track with no segments.
// Otherwise a caller could go on to use partial results.
Outcome Read(const std::string& text, std::string_view url = kUrl) {
  const transfer::DashRead read = ReadDashManifest(text, url);
  if (read.refusal != StreamRefusal::None) {
    EXPECT_TRUE(read.qualities.empty());
    return {read.refusal, read.detail};
  }
  for (const StreamQuality& q : read.qualities) {
    // Both ids of a quality are followed. An empty audio id, as for audio-only or muxed qualities,
    // names nothing and is skipped.
    for (const std::string& id : {q.locator, q.audioLocator}) {
      if (id.empty()) continue;
      const transfer::DashTrackRead track = DashTrack(text, url, id);
      if (track.refusal != StreamRefusal::None) {
        EXPECT_TRUE(track.track.segments.empty());
        return {track.refusal, track.detail};
      }
    }
  }
  // No refusal anywhere: None with an empty detail.
  return {};
}

// Trace of the timeline: S t=1000 d=2000 r=1 gives 1000 and 3000. The open repeat from 5000 stops
// at the next t=8000, giving 5000, 6000 and 7000. Then comes 8000. The last open repeat runs while
// times stay below 21000, giving 12000, 16000 and 20000. Numbers count on from startNumber 5.
TEST(DashManifestTest, TimelineGivesTimesNumbersAndRepeats) {
  // r=-1 repeats up to the next S's t, and at the end up to the Period's end
  // in media time (presentationTimeOffset + 20 s): 12000, 16000, 20000.
  const std::string text = Mpd(R"(
    <Period duration="PT20S">
      <AdaptationSet mimeType="video/mp4" codecs="avc1.64001f">
        <SegmentTemplate timescale="1000" presentationTimeOffset="1000" startNumber="5"
                         initialization="init-$RepresentationID$.mp4" media="seg-$RepresentationID$-$Time$-$Number$.m4s">
          <SegmentTimeline>
            <S t="1000" d="2000" r="1"/>
            <S d="1000" r="-1"/>
            <S t="8000" d="4000"/>
            <S d="4000" r="-1"/>
          </SegmentTimeline>
        </SegmentTemplate>
        <Representation id="v1" bandwidth="1000000" width="1280" height="720"/>
      </AdaptationSet>
    </Period>)");
  const MediaTrack track = TrackOf(text, "v1");
  // Each URL joins the $Time$ value with the $Number$ 5 + i. The two identifiers advance together,
  // one step per segment.
  const std::vector<std::string> times = {"1000", "3000", "5000", "6000", "7000", "8000", "12000", "16000", "20000"};
  std::vector<std::string> urls;
  for (std::size_t i = 0; i < times.size(); ++i) {
    urls.push_back("http://cdn.example/show/seg-v1-" + times[i] + "-" + std::to_string(5 + i) + ".m4s");
  }
  EXPECT_EQ(Urls(track), urls);
  EXPECT_EQ(Sequences(track), (std::vector<std::uint64_t>{5, 6, 7, 8, 9, 10, 11, 12, 13}));
  // Durations are d divided by the timescale of 1000. Their sum, 2+2+1+1+1+4+4+4+4 = 23, is the
  // track length on the next line, even though the Period itself lasts 20 s.
  EXPECT_EQ(Seconds(track), (std::vector<double>{2, 2, 1, 1, 1, 4, 4, 4, 4}));
  EXPECT_DOUBLE_EQ(track.seconds, 23);
  EXPECT_EQ(track.kind, TrackKind::Video);
  EXPECT_FALSE(track.live);
  // One initialization URL serves all nine segments: each segment's init is index 0 into inits. A
  // key of -1 with an empty key list means no segment is encrypted.
  ASSERT_EQ(track.inits.size(), 1u);
  EXPECT_EQ(track.inits[0].url, "http://cdn.example/show/init-v1.mp4");
  EXPECT_FALSE(track.inits[0].range);
  for (const auto& s : track.segments) {
    EXPECT_EQ(s.init, 0);
    EXPECT_EQ(s.key, -1);
    EXPECT_FALSE(s.range);
    EXPECT_FALSE(s.discontinuity);
  }
  EXPECT_TRUE(track.keys.empty());
}

// The Period has no duration of its own, so the presentation's 60.5 s applies. 60.5 × 48000 /
// 192000 = 15.125 rounds up to 16 segments. With startNumber 0 they are numbered 0 to 15, and %05d
// pads each number to five digits.
TEST(DashManifestTest, DurationTemplateCountsSegmentsOverThePeriod) {
  // 60.5 s in segments of 192000/48000 = 4 s: 16, the last one 0.5 s.
  const std::string text = Mpd(R"(
    <Period>
      <AdaptationSet contentType="audio" mimeType="audio/mp4" codecs="mp4a.40.2">
        <SegmentTemplate timescale="48000" duration="192000" startNumber="0"
                         media="a/$RepresentationID$/$Number%05d$.m4s" initialization="a/$RepresentationID$/init.mp4"/>
        <Representation id="aac" bandwidth="128000"/>
      </AdaptationSet>
    </Period>)",
                               R"(mediaPresentationDuration="PT1M0.5S")");
  const MediaTrack track = TrackOf(text, "aac");
  ASSERT_EQ(track.segments.size(), 16u);
  EXPECT_EQ(track.segments.front().url, "http://cdn.example/show/a/aac/00000.m4s");
  EXPECT_EQ(track.segments.back().url, "http://cdn.example/show/a/aac/00015.m4s");
  EXPECT_EQ(track.segments.back().sequence, 15u);
  EXPECT_DOUBLE_EQ(track.segments.front().seconds, 4);
  // The last segment is cut to what remains of the Period: 60.5 − 15 × 4 = 0.5 s.
  EXPECT_DOUBLE_EQ(track.segments.back().seconds, 0.5);
  EXPECT_DOUBLE_EQ(track.seconds, 60.5);
  EXPECT_EQ(track.kind, TrackKind::Audio);
  ASSERT_EQ(track.inits.size(), 1u);
  EXPECT_EQ(track.inits[0].url, "http://cdn.example/show/a/aac/init.mp4");

  // 30.03 s in segments of 1.001 s are 30, though the division says a hair more.
  const std::string ntsc = OneVideo(R"(<SegmentTemplate timescale="1000" duration="1001" media="$Number$.m4s"/>)",
                                    R"(mediaPresentationDuration="PT30.03S")");
  // The quotient 30.03 / 1.001 can come out slightly above 30 in floating point, and a plain
  // ceiling would then give 31 segments.
  EXPECT_EQ(TrackOf(ntsc, "v").segments.size(), 30u);
}

// Each case uses timescale 1 and duration 2 over 10 s, so it has 5 segments, the first numbered
// 10. %03x renders 10 as "00a" and %X as "A", and "$$" stands for a literal "$".
TEST(DashManifestTest, TemplateIdentifiers) {
  const struct {
    const char* media;
    // Cases with a URL expect no refusal and exactly five segments. Cases with nullptr expect
    // their refusal and no segments at all.
    const char* url;  // of the first segment; nullptr: refused
    StreamRefusal refusal;
  } cases[] = {
      {"$RepresentationID$/$Number$.m4s", "http://cdn.example/show/v/10.m4s", StreamRefusal::None},
      {"$Number%05d$.m4s", "http://cdn.example/show/00010.m4s", StreamRefusal::None},
      {"$Number%03x$-$Number%X$.m4s", "http://cdn.example/show/00a-A.m4s", StreamRefusal::None},
      {"$Bandwidth$$$$Number%d$.m4s", "http://cdn.example/show/500$10.m4s", StreamRefusal::None},
      {"/abs/$Number$.m4s", "http://cdn.example/abs/10.m4s", StreamRefusal::None},
      {"$Time$.m4s", nullptr, StreamRefusal::Malformed},  // $Time$ needs a timeline
      {"$Frame$.m4s", nullptr, StreamRefusal::Malformed},
      {"$Number.m4s", nullptr, StreamRefusal::Malformed},
      {"$RepresentationID%02d$.m4s", nullptr, StreamRefusal::Malformed},
      {"$Number%100d$.m4s", nullptr, StreamRefusal::Malformed},
      {"$Number%05s$.m4s", nullptr, StreamRefusal::Malformed},
      {"file:///etc/$Number$", nullptr, StreamRefusal::ForeignAddress},
      {"seg $Number$.m4s", nullptr, StreamRefusal::ForeignAddress},
  };
  for (const auto& c : cases) {
    const std::string text = OneVideo(std::string("<SegmentTemplate duration=\"2\" startNumber=\"10\" media=\"") +
                                      c.media + "\"/>");
    const transfer::DashTrackRead read = DashTrack(text, kUrl, "v");
    EXPECT_EQ(read.refusal, c.refusal) << c.media << ": " << read.detail;
    if (c.url) {
      // ASSERT inside the loop ends the whole test at the first case with a wrong count, so later
      // cases are not reported.
      ASSERT_EQ(read.track.segments.size(), 5u) << c.media;
      EXPECT_EQ(read.track.segments[0].url, c.url);
    } else {
      EXPECT_TRUE(read.track.segments.empty()) << c.media;
    }
  }
}

// 180000 / 90000 gives 2 s per listed segment. Byte ranges in the manifest are inclusive, so
// "800-1799" becomes offset 800 and length 1000, and "0-799" becomes {0, 800}.
TEST(DashManifestTest, SegmentListWithRanges) {
  const std::string text = OneVideo(R"(
    <BaseURL>media/video.mp4</BaseURL>
    <SegmentList timescale="90000" duration="180000">
      <Initialization range="0-799"/>
      <SegmentURL mediaRange="800-1799"/>
      <SegmentURL mediaRange="1800-2999"/>
      <SegmentURL media="tail.mp4"/>
    </SegmentList>)");
  const MediaTrack track = TrackOf(text, "v");
  ASSERT_EQ(track.segments.size(), 3u);
  // Entries with only a mediaRange read from the BaseURL file itself. An entry with media resolves
  // against that file's directory, giving media/tail.mp4.
  EXPECT_EQ(Urls(track), (std::vector<std::string>{"http://cdn.example/show/media/video.mp4",
                                                   "http://cdn.example/show/media/video.mp4",
                                                   "http://cdn.example/show/media/tail.mp4"}));
  EXPECT_EQ(track.segments[0].range, (SegmentRange{800, 1000}));
  EXPECT_EQ(track.segments[1].range, (SegmentRange{1800, 1200}));
  EXPECT_FALSE(track.segments[2].range);
  // With no startNumber, numbering starts at 1.
  EXPECT_EQ(Sequences(track), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(Seconds(track), (std::vector<double>{2, 2, 2}));
  ASSERT_EQ(track.inits.size(), 1u);
  EXPECT_EQ(track.inits[0], (transfer::InitSection{"http://cdn.example/show/media/video.mp4", SegmentRange{0, 800}}));
  // The third segment still refers to init 0, even though it is a different file from the one the
  // init section was cut from.
  EXPECT_EQ(track.segments[2].init, 0);
}

// Surrounding whitespace in the BaseURL is trimmed. Both variants must give one unranged segment
// covering PT1H2M3.5S = 3600 + 120 + 3.5 = 3723.5 s, with no init section even where SegmentBase
// names one.
TEST(DashManifestTest, SingleFileIsOneSegment) {
  // A BaseURL alone, and the same with a SegmentBase (its index is not needed
  // when the whole file is fetched).
  for (const char* segmentBase : {"", R"(<SegmentBase indexRange="100-199"><Initialization range="0-99"/></SegmentBase>)"}) {
    const std::string text = Mpd(std::string(R"(
      <Period>
        <AdaptationSet mimeType="audio/mp4" codecs="mp4a.40.2">
          <Representation id="a" bandwidth="64000">
            <BaseURL> https://media.example/a.m4a </BaseURL>)") +
                                     segmentBase + R"(
          </Representation>
        </AdaptationSet>
      </Period>)",
                                 R"(mediaPresentationDuration="PT1H2M3.5S")");
    const MediaTrack track = TrackOf(text, "a");
    ASSERT_EQ(track.segments.size(), 1u) << segmentBase;
    EXPECT_EQ(track.segments[0].url, "https://media.example/a.m4a");
    EXPECT_FALSE(track.segments[0].range);
    EXPECT_EQ(track.segments[0].init, -1);
    EXPECT_DOUBLE_EQ(track.seconds, 3723.5);
    EXPECT_TRUE(track.inits.empty());
  }
}

TEST(DashManifestTest, BaseUrlsNestAndTheFirstOfEachLevelCounts) {
  const std::string text = Mpd(R"(
    <BaseURL>../shared/</BaseURL>
    <BaseURL>file:///not/this/one/</BaseURL>
    <Period>
      <BaseURL>p1/</BaseURL>
      <AdaptationSet mimeType="video/mp4">
        <BaseURL>https://other.example/x/</BaseURL>
        <SegmentTemplate media="s$Number$.m4s" duration="5" initialization="../init-$RepresentationID$.mp4"/>
        <Representation id="deep" bandwidth="1"><BaseURL>v/</BaseURL></Representation>
        <Representation id="flat" bandwidth="2"/>
      </AdaptationSet>
      <AdaptationSet mimeType="audio/mp4">
        <Representation id="root" bandwidth="3"><BaseURL>/abs/a.mp4</BaseURL></Representation>
      </AdaptationSet>
    </Period>)");
  const MediaTrack deep = TrackOf(text, "deep");
  // Duration 5 at timescale 1 over 10 s gives two segments. "../init-deep.mp4" climbs out of "v/"
  // back to "x/".
  EXPECT_EQ(Urls(deep), (std::vector<std::string>{"https://other.example/x/v/s1.m4s", "https://other.example/x/v/s2.m4s"}));
  EXPECT_EQ(deep.inits.at(0).url, "https://other.example/x/init-deep.mp4");
  EXPECT_EQ(TrackOf(text, "flat").segments.at(0).url, "https://other.example/x/s1.m4s");
  EXPECT_EQ(Urls(TrackOf(text, "root")), (std::vector<std::string>{"http://cdn.example/abs/a.mp4"}));

  // Without bases of its own, a single file is the shared one above.
  const std::string shared = Mpd(R"(
    <Period><BaseURL>shared/all.mp4</BaseURL>
      <AdaptationSet mimeType="video/mp4"><Representation id="v" bandwidth="1"/></AdaptationSet>
    </Period>)");
  EXPECT_EQ(Urls(TrackOf(shared, "v")), (std::vector<std::string>{"http://cdn.example/show/shared/all.mp4"}));
}

// Inheritance: the Period template supplies timescale 1000, duration 2000 and media. The
// AdaptationSet template adds startNumber 7 and replaces the initialization. The Representation's
// template replaces only the duration. Common attributes such as codecs, size and frameRate are
// overridden per Representation in the same way.
TEST(DashManifestTest, SegmentDescriptionsAndCommonAttributesAreInherited) {
  const std::string text = Mpd(R"(
    <Period duration="PT8S">
      <SegmentTemplate timescale="1000" duration="2000" media="$RepresentationID$/$Number$.m4s" initialization="p-init.mp4"/>
      <AdaptationSet mimeType="video/mp4" codecs="avc1.4d401f" width="1280" height="720" frameRate="30000/1001">
        <SegmentTemplate startNumber="7" initialization="$RepresentationID$/init.mp4"/>
        <Representation id="a" bandwidth="100"/>
        <Representation id="b" bandwidth="200" codecs="avc1.640028" height="1080" width="1920" frameRate="25">
          <SegmentTemplate duration="4000"/>
        </Representation>
        <Representation id="c" bandwidth="300">
          <SegmentList duration="8"><SegmentURL media="c.mp4"/></SegmentList>
        </Representation>
      </AdaptationSet>
    </Period>)");
  const MediaTrack a = TrackOf(text, "a");
  // 8 s in 2 s segments gives four, numbered from 7. The init comes from the AdaptationSet level,
  // not the Period's "p-init.mp4".
  EXPECT_EQ(Urls(a), (std::vector<std::string>{"http://cdn.example/show/a/7.m4s", "http://cdn.example/show/a/8.m4s",
                                               "http://cdn.example/show/a/9.m4s", "http://cdn.example/show/a/10.m4s"}));
  EXPECT_EQ(a.inits.at(0).url, "http://cdn.example/show/a/init.mp4");
  const MediaTrack b = TrackOf(text, "b");
  // A 4000-unit duration in the inherited timescale of 1000 gives two 4 s segments over 8 s.
  EXPECT_EQ(Urls(b), (std::vector<std::string>{"http://cdn.example/show/b/7.m4s", "http://cdn.example/show/b/8.m4s"}));
  EXPECT_EQ(Seconds(b), (std::vector<double>{4, 4}));
  // The Representation's own SegmentList wins over the templates above it.
  const MediaTrack c = TrackOf(text, "c");
  EXPECT_EQ(Urls(c), (std::vector<std::string>{"http://cdn.example/show/c.mp4"}));
  // The list's duration of 8 uses the list's own default timescale of 1: one segment, and no init
  // section, since the list has no Initialization element.
  EXPECT_TRUE(c.inits.empty());

  const transfer::DashRead read = ReadDashManifest(text, kUrl);
  ASSERT_EQ(read.refusal, StreamRefusal::None) << read.detail;
  ASSERT_EQ(read.qualities.size(), 3u);
  // "b" comes first: it has the largest frame even though its bandwidth is lowest. "c" and "a"
  // share 1280×720 and follow by bandwidth, 300 before 100. A frameRate of "30000/1001" is read as
  // a fraction.
  EXPECT_EQ(read.qualities[0], (StreamQuality{200, 1920, 1080, 25, "avc1.640028", false, "b", ""}));
  EXPECT_EQ(read.qualities[1], (StreamQuality{300, 1280, 720, 30000.0 / 1001, "avc1.4d401f", false, "c", ""}));
  EXPECT_EQ(read.qualities[2], (StreamQuality{100, 1280, 720, 30000.0 / 1001, "avc1.4d401f", false, "a", ""}));
}

// A shared Period-level template gives every Representation segments. The text and image sets are
// present to show they never produce qualities.
const char kQualities[] = R"(
  <Period>
    <SegmentTemplate duration="2" media="$RepresentationID$-$Number$.m4s"/>
    <AdaptationSet contentType="video" mimeType="video/mp4" codecs="avc1.4d401f" frameRate="30000/1001">
      <Representation id="v360" bandwidth="800000" width="640" height="360"/>
      <Representation id="v1080" bandwidth="5000000" width="1920" height="1080" codecs="avc1.640028" frameRate="25"/>
    </AdaptationSet>
    <AdaptationSet mimeType="audio/mp4" codecs="mp4a.40.2" lang="de">
      <Representation id="de-hi" bandwidth="256000"/>
    </AdaptationSet>
    <AdaptationSet mimeType="audio/mp4" lang="en">
      <Role schemeIdUri="urn:mpeg:dash:role:2011" value="main"/>
      <Representation id="en-lo" bandwidth="64000" codecs="mp4a.40.5"/>
      <Representation id="en-hi" bandwidth="128000" codecs="mp4a.40.2"/>
    </AdaptationSet>
    <AdaptationSet contentType="text" mimeType="application/ttml+xml"><Representation id="subs" bandwidth="1"/></AdaptationSet>
    <AdaptationSet mimeType="image/jpeg"><Representation id="thumbs" bandwidth="1"/></AdaptationSet>
  </Period>)";

// Each video quality is paired with one audio track. The set whose Role is "main" wins, and within
// it the highest bandwidth wins: en-hi at 128000 over en-lo, even though en-hi is listed second.
TEST(DashManifestTest, VideoQualitiesBestFirstWithTheMainAudio) {
  const transfer::DashRead read = ReadDashManifest(Mpd(kQualities), kUrl);
  ASSERT_EQ(read.refusal, StreamRefusal::None) << read.detail;
  EXPECT_FALSE(read.live);
  const std::vector<StreamQuality> expected = {
      {5128000, 1920, 1080, 25, "avc1.640028,mp4a.40.2", false, "v1080", "en-hi"},
      {928000, 640, 360, 30000.0 / 1001, "avc1.4d401f,mp4a.40.2", false, "v360", "en-hi"},
  };
  EXPECT_EQ(read.qualities, expected);
  EXPECT_EQ(TrackOf(Mpd(kQualities), "en-hi").kind, TrackKind::Audio);
  EXPECT_EQ(TrackOf(Mpd(kQualities), "v360").kind, TrackKind::Video);

  // Without a main role the first audio set is taken.
  std::string noRole = Mpd(kQualities);
  // The replacement covers the 12 characters of value="main", turning the Role into an alternate
  // one.
  noRole.replace(noRole.find("value=\"main\""), 12, "value=\"alternate\"");
  const transfer::DashRead first = ReadDashManifest(noRole, kUrl);
  ASSERT_EQ(first.qualities.size(), 2u);
  EXPECT_EQ(first.qualities[0].audioLocator, "de-hi");
  // The first audio set pairs instead: 5000000 + 256000 = 5256000.
  EXPECT_EQ(first.qualities[0].bandwidth, 5256000u);
}

TEST(DashManifestTest, AudioOnlyAndMediaToldApart) {
  const transfer::DashRead audio = ReadDashManifest(Mpd(R"(
    <Period>
      <AdaptationSet mimeType="audio/mp4" codecs="mp4a.40.2">
        <SegmentTemplate duration="2" media="$RepresentationID$-$Number$.m4s"/>
        <Representation id="lo" bandwidth="64000"/>
        <Representation id="hi" bandwidth="128000"/>
      </AdaptationSet>
    </Period>)"),
                                                    kUrl);
  ASSERT_EQ(audio.refusal, StreamRefusal::None) << audio.detail;
  // Audio-only qualities carry zero width, height and frame rate, no paired audio, and run from
  // highest bandwidth down.
  EXPECT_EQ(audio.qualities, (std::vector<StreamQuality>{{128000, 0, 0, 0, "mp4a.40.2", true, "hi", ""},
                                                         {64000, 0, 0, 0, "mp4a.40.2", true, "lo", ""}}));

  // contentType first, then mimeType, then codecs; beside each set, an
  // audio one.
  const struct {
    const char* attributes;  // of the set of Representation "r"
    const char* locator;     // of the best quality
    const char* audioLocator;
    // Cases where "r" is neither video nor muxed expect audioOnly. That includes the cases where
    // "r" is left out and the audio "aside" becomes the best quality on its own.
    std::optional<TrackKind> kind;  // of "r"; empty: left out
  } cases[] = {
      {R"(contentType="video" mimeType="audio/mp4")", "r", "aside", TrackKind::Video},
      {R"(mimeType="video/mp4")", "r", "aside", TrackKind::Video},
      {R"(mimeType="audio/mp4" codecs="avc1.4d401f")", "r", "", TrackKind::Audio},
      {R"(codecs="hvc1.1.6.L93.B0")", "r", "aside", TrackKind::Video},
      {R"(codecs="ec-3")", "r", "", TrackKind::Audio},
      // Video with its audio inside is not paired with another.
      {R"(mimeType="video/mp4" codecs="avc1.4d401f,mp4a.40.2")", "r", "", TrackKind::Muxed},
      {R"(contentType="text" codecs="avc1.4d401f")", "aside", "", std::nullopt},
      {R"(mimeType="application/mp4" codecs="stpp")", "aside", "", std::nullopt},
      {R"(mimeType="image/png")", "aside", "", std::nullopt},
      {"", "aside", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // "r" uses a duration template with bare numbers. "aside" is a single-file audio
    // Representation in a separate set, and it is the candidate for pairing.
    const std::string text = Mpd(std::string("<Period><AdaptationSet ") + c.attributes +
                                 "><SegmentTemplate duration=\"5\" media=\"$Number$\"/>"
                                 "<Representation id=\"r\" bandwidth=\"1\"/></AdaptationSet>"
                                 "<AdaptationSet mimeType=\"audio/mp4\"><Representation id=\"aside\" bandwidth=\"1\">"
                                 "<BaseURL>a.mp4</BaseURL></Representation></AdaptationSet></Period>");
    const transfer::DashRead read = ReadDashManifest(text, kUrl);
    ASSERT_EQ(read.refusal, StreamRefusal::None) << c.attributes << ": " << read.detail;
    ASSERT_FALSE(read.qualities.empty()) << c.attributes;
    EXPECT_EQ(read.qualities[0].locator, c.locator) << c.attributes;
    EXPECT_EQ(read.qualities[0].audioLocator, c.audioLocator) << c.attributes;
    // audioOnly must hold unless "r" is video or muxed. An empty optional compares unequal to both
    // kinds, so left-out cases expect true.
    EXPECT_EQ(read.qualities[0].audioOnly, c.kind != TrackKind::Video && c.kind != TrackKind::Muxed) << c.attributes;
    const transfer::DashTrackRead track = DashTrack(text, kUrl, "r");
    if (c.kind) {
      EXPECT_EQ(track.track.kind, *c.kind) << c.attributes;
    } else {
      // A Representation whose set is left out of the offer is refused as Unsupported when asked
      // for directly, not as Malformed.
      EXPECT_EQ(track.refusal, StreamRefusal::Unsupported) << c.attributes;
    }
  }

  // Nothing but text: nothing to offer.
  EXPECT_EQ(ReadDashManifest(Mpd(R"(<Period><AdaptationSet contentType="text">
      <Representation id="t" bandwidth="1"><BaseURL>t.vtt</BaseURL></Representation></AdaptationSet></Period>)"),
                             kUrl)
                .refusal,
            StreamRefusal::Unsupported);
}

// Any ContentProtection element refuses both the manifest read and a direct track read, wherever
// it sits in the tree and whatever namespace prefix it carries.
TEST(DashManifestTest, ContentProtectionAnywhereRefusesTheManifest) {
  const char* protection =
      R"(<ContentProtection schemeIdUri="urn:uuid:edef8ba9-79d6-4ace-a3c8-27dcd51d21ed"><cenc:pssh>AAAA</cenc:pssh></ContentProtection>)";
  // The markers cover MPD-level placement before the Period, a Representation, an AdaptationSet
  // next to its Role, and an audio Representation.
  const std::string places[] = {
      Insert(Mpd(kQualities), "<Period>", protection),
      Insert(Mpd(kQualities), "<Representation id=\"v360\"", protection),
      Insert(Mpd(kQualities), "<Role", protection),
      Insert(Mpd(kQualities), "<Representation id=\"de-hi\"", protection),
      // Even in a set that is not read, and under a prefix.
      Insert(Mpd(kQualities), "<Representation id=\"thumbs\"", "<mp:ContentProtection xmlns:mp=\"urn:x\"/>"),
  };
  for (const std::string& text : places) {
    const transfer::DashRead read = ReadDashManifest(text, kUrl);
    EXPECT_EQ(read.refusal, StreamRefusal::Protected) << text;
    EXPECT_TRUE(read.qualities.empty());
    // The track read checks the whole text too, not just the part that leads to "v360".
    EXPECT_EQ(DashTrack(text, kUrl, "v360").refusal, StreamRefusal::Protected);
  }
}

// At timescale 90000, three 180000-unit segments of 2 s are followed by one of 90000 units lasting
// 1 s, which gives 7 s. The start times are t, t + 180000, t + 360000 and t + 540000.
TEST(DashManifestTest, DynamicIsLiveWhereTheTimelineSaysWhatThereIs) {
  const std::string timeline = R"(
    <SegmentTemplate timescale="90000" media="live-$Time$.m4s">
      <SegmentTimeline><S t="900000000" d="180000" r="2"/><S d="90000"/></SegmentTimeline>
    </SegmentTemplate>)";
  // minimumUpdatePeriod PT2S becomes the track's refreshSeconds of 2.
  const char* live = R"(type="dynamic" availabilityStartTime="2024-01-01T00:00:00Z" minimumUpdatePeriod="PT2S")";
  const std::string text = OneVideo(timeline, live);
  const transfer::DashRead read = ReadDashManifest(text, kUrl);
  ASSERT_EQ(read.refusal, StreamRefusal::None) << read.detail;
  EXPECT_TRUE(read.live);
  const MediaTrack track = TrackOf(text, "v");
  EXPECT_TRUE(track.live);
  EXPECT_DOUBLE_EQ(track.refreshSeconds, 2);
  EXPECT_EQ(Urls(track), (std::vector<std::string>{
                             "http://cdn.example/show/live-900000000.m4s", "http://cdn.example/show/live-900180000.m4s",
                             "http://cdn.example/show/live-900360000.m4s", "http://cdn.example/show/live-900540000.m4s"}));
  EXPECT_DOUBLE_EQ(track.seconds, 7);
  // Named by time alone, a segment is known by its time: the window moves
  // on while startNumber stays.
  EXPECT_EQ(Sequences(track), (std::vector<std::uint64_t>{900000000, 900180000, 900360000, 900540000}));

  // What only the clock would tell.
  const struct {
    // Each case is live but leaves the available segments undetermined without wall-clock time, so
    // Read must return Unsupported rather than guess.
    const char* name;
    std::string text;
  } unsupported[] = {
      {"duration template", OneVideo(R"(<SegmentTemplate duration="2" media="$Number$.m4s"/>)", live)},
      {"open repeat at the end",
       OneVideo(R"(<SegmentTemplate media="$Number$.m4s"><SegmentTimeline><S d="2" r="-1"/></SegmentTimeline></SegmentTemplate>)",
                live)},
      {"several Periods", Mpd(R"(<Period id="1"><AdaptationSet mimeType="video/mp4">
           <Representation id="v" bandwidth="1"><BaseURL>a.mp4</BaseURL></Representation></AdaptationSet></Period>
           <Period id="2"><AdaptationSet mimeType="video/mp4">
           <Representation id="v" bandwidth="1"><BaseURL>b.mp4</BaseURL></Representation></AdaptationSet></Period>)",
                              live)},
  };
  for (const auto& c : unsupported) {
    EXPECT_EQ(Read(c.text).refusal, StreamRefusal::Unsupported) << c.name;
  }
}

// Each Period's length comes from the next Period's start, and the last one's from
// mediaPresentationDuration (10 s). 2 s segments then give 2, 2 and 1 segments.
TEST(DashManifestTest, StaticPeriodsFollowEachOther) {
  // The first Period lasts up to the second's start (4 s), the second up to
  // the third's (4 s), the third up to the end of the presentation (2 s).
  const std::string text = Mpd(R"(
    <Period id="ad" start="PT0S">
      <AdaptationSet mimeType="video/mp4">
        <SegmentTemplate duration="2" media="ad/$Number$.m4s" initialization="ad/init.mp4"/>
        <Representation id="v" bandwidth="1"/>
      </AdaptationSet>
    </Period>
    <Period id="show" start="PT4S">
      <AdaptationSet mimeType="video/mp4">
        <SegmentTemplate duration="2" media="show/$Number$.m4s" initialization="show/init.mp4"/>
        <Representation id="v" bandwidth="1"/>
        <Representation id="only-here" bandwidth="2"/>
      </AdaptationSet>
    </Period>
    <Period id="show, after a break" start="PT8S">
      <AdaptationSet mimeType="video/mp4">
        <SegmentTemplate duration="2" startNumber="3" media="show/$Number$.m4s" initialization="show/init.mp4"/>
        <Representation id="v" bandwidth="1"/>
        <Representation id="only-here" bandwidth="2"/>
      </AdaptationSet>
    </Period>)");
  const transfer::DashRead read = ReadDashManifest(text, kUrl);
  // Only ids present in every Period become qualities.
  ASSERT_EQ(read.refusal, StreamRefusal::None) << read.detail;
  // "only-here" cannot be fetched across both Periods.
  ASSERT_EQ(read.qualities.size(), 1u);
  EXPECT_EQ(read.qualities[0].locator, "v");
  const MediaTrack track = TrackOf(text, "v");
  EXPECT_EQ(Urls(track), (std::vector<std::string>{"http://cdn.example/show/ad/1.m4s", "http://cdn.example/show/ad/2.m4s",
                                                   "http://cdn.example/show/show/1.m4s", "http://cdn.example/show/show/2.m4s",
                                                   "http://cdn.example/show/show/3.m4s"}));
  // Their own numbers restart; the track's sequence goes on.
  EXPECT_EQ(Sequences(track), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_DOUBLE_EQ(track.seconds, 10);
  std::vector<bool> discontinuities;
  std::vector<int> inits;
  for (const auto& s : track.segments) {
    discontinuities.push_back(s.discontinuity);
    inits.push_back(s.init);
  }
  // Each Period after the first starts with a discontinuity, on its first segment only.
  EXPECT_EQ(discontinuities, (std::vector<bool>{false, false, true, false, true}));
  // The third Period's initialisation is the second's: fetched once.
  EXPECT_EQ(inits, (std::vector<int>{0, 0, 1, 1, 1}));
  EXPECT_EQ(track.inits.size(), 2u);

  EXPECT_EQ(DashTrack(text, kUrl, "only-here").refusal, StreamRefusal::Unsupported);
  std::string noneEverywhere = text;
  // rfind hits the last Period's "v", so no id remains in all three Periods and the manifest has
  // nothing to offer.
  noneEverywhere.replace(noneEverywhere.rfind("id=\"v\""), 6, "id=\"w\"");
  EXPECT_EQ(ReadDashManifest(noneEverywhere, kUrl).refusal, StreamRefusal::Unsupported);
}

// Duration 1 at timescale 1 gives 1 s segments, so the expected count is the presentation length
// rounded up: PT0.5S gives 1, 3723.5 s gives 3724, and P1DT2H gives 86400 + 7200 = 93600.
TEST(DashManifestTest, IsoDurations) {
  const struct {
    const char* duration;
    // Refused forms include an empty designator part, a missing P, any sign, a second dot, S in
    // the date part, units out of order or repeated, and non-decimal numbers such as inf,
    // exponents or a bare dot.
    std::size_t segments;  // of one second; 0: refused as Malformed
  } cases[] = {
      {"PT10S", 10},
      {"PT0.5S", 1},
      {"PT1H2M3.5S", 3724},
      {"P1DT2H", 93600},
      {"P0Y0M0DT0H3M30.000S", 210},
      {"PT1M", 60},
      {" PT2S ", 2},
      {"P", 0},
      {"PT", 0},
      {"P1DT", 0},
      {"10S", 0},
      {"-PT1S", 0},
      {"PT-1S", 0},
      {"PT1.5.5S", 0},
      {"P1S", 0},
      {"PT1M1H", 0},
      {"PT1H1H", 0},
      {"PTinfS", 0},
      {"PT1e3S", 0},
      {"PT.S", 0},
  };
  for (const auto& c : cases) {
    const std::string text =
        OneVideo(R"(<SegmentTemplate duration="1" media="$Number$.m4s"/>)",
                 std::string("mediaPresentationDuration=\"") + c.duration + "\"");
    // A bad presentation duration must refuse even a direct track read.
    const transfer::DashTrackRead read = DashTrack(text, kUrl, "v");
    if (c.segments == 0) {
      EXPECT_EQ(read.refusal, StreamRefusal::Malformed) << c.duration;
    } else {
      EXPECT_EQ(read.refusal, StreamRefusal::None) << c.duration << ": " << read.detail;
      EXPECT_EQ(read.track.segments.size(), c.segments) << c.duration;
    }
  }
}

// Every case must be refused as Malformed by whichever of the two reads reaches the fault first.
TEST(DashManifestTest, RefusesWhatContradictsItself) {
  const auto timeline = [](const std::string& s, const std::string& more = "") {
    return OneVideo("<SegmentTemplate media=\"$Time$.m4s\" " + more + "><SegmentTimeline>" + s +
                    "</SegmentTimeline></SegmentTemplate>");
  };
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"not XML", "this is not a manifest"},
      {"not an MPD", "<html><body/></html>"},
      {"unbalanced", "<MPD><Period></MPD>"},
      {"bad type", OneVideo("<BaseURL>a.mp4</BaseURL>", R"(type="sometimes")")},
      {"bad presentation duration", OneVideo("<BaseURL>a.mp4</BaseURL>", R"(mediaPresentationDuration="10s")")},
      {"negative Period duration", Mpd(R"(<Period duration="-PT1S"><AdaptationSet mimeType="video/mp4">
         <Representation id="v" bandwidth="1"><BaseURL>a.mp4</BaseURL></Representation></AdaptationSet></Period>)")},
      {"Periods out of order", Mpd(R"(<Period start="PT5S"/><Period start="PT2S"><AdaptationSet mimeType="video/mp4">
         <Representation id="v" bandwidth="1"><BaseURL>a.mp4</BaseURL></Representation></AdaptationSet></Period>)")},
      {"no Period", Mpd("")},
      {"Representation without id", VideoSet(R"(<Representation bandwidth="1"><BaseURL>a.mp4</BaseURL></Representation>)")},
      {"id given twice", VideoSet(R"(<BaseURL>a.mp4</BaseURL><Representation id="v" bandwidth="1"/>
                                     <Representation id="v" bandwidth="2"/>)")},
      {"no segments and no BaseURL", OneVideo("")},
      {"template without media", OneVideo(R"(<SegmentTemplate duration="2"/>)")},
      {"no Period duration", OneVideo(R"(<SegmentTemplate duration="2" media="$Number$"/>)", R"(type="static")")},
      {"timescale 0", OneVideo(R"(<SegmentTemplate timescale="0" duration="2" media="$Number$"/>)")},
      {"negative duration", OneVideo(R"(<SegmentTemplate duration="-2" media="$Number$"/>)")},
      {"negative startNumber", OneVideo(R"(<SegmentTemplate startNumber="-1" duration="2" media="$Number$"/>)")},
      {"startNumber past 64 bits", OneVideo(R"(<SegmentTemplate startNumber="18446744073709551616" duration="2" media="$Number$"/>)")},
      {"$Number$ past 64 bits", OneVideo(R"(<SegmentTemplate startNumber="18446744073709551615" duration="2" media="$Number$"/>)")},
      {"S without d", timeline(R"(<S t="0"/>)")},
      {"S of no duration", timeline(R"(<S t="0" d="0"/>)")},
      {"S@r below -1", timeline(R"(<S d="2" r="-2"/>)")},
      {"S@t not a number", timeline(R"(<S t="soon" d="2"/>)")},
      {"repeat ending before it starts", timeline(R"(<S t="5000" d="2" r="-1"/><S t="1000" d="2"/>)")},
      {"$Time$ past 64 bits", timeline(R"(<S t="18446744073709551000" d="1000"/>)")},
      {"repeated time past 64 bits", timeline(R"(<S t="18446744073709000000" d="1000" r="999"/>)")},
      {"timeline timescale 0", timeline(R"(<S d="2"/>)", R"(timescale="0")")},
      {"mediaRange backwards", OneVideo(R"(<SegmentList duration="2"><SegmentURL media="a" mediaRange="10-5"/></SegmentList>)")},
      {"mediaRange of 2^64 bytes", OneVideo(R"(<SegmentList duration="2"><SegmentURL media="a" mediaRange="0-18446744073709551615"/></SegmentList>)")},
      {"mediaRange open", OneVideo(R"(<SegmentList duration="2"><SegmentURL media="a" mediaRange="100-"/></SegmentList>)")},
      {"Initialization range", OneVideo(R"(<SegmentList duration="2"><Initialization sourceURL="i" range="x"/><SegmentURL media="a"/></SegmentList>)")},
      {"list timescale 0", OneVideo(R"(<SegmentList timescale="0" duration="2"><SegmentURL media="a"/></SegmentList>)")},
      {"$Bandwidth$ without bandwidth",
       VideoSet(R"(<SegmentTemplate duration="2" media="$Bandwidth$/$Number$"/><Representation id="v"/>)")},
  };
  for (const auto& c : cases) {
    const Outcome outcome = Read(c.text);
    EXPECT_EQ(outcome.refusal, StreamRefusal::Malformed) << c.name << ": " << outcome.detail;
  }
  // An id the manifest does not contain is Malformed, unlike an id it holds but does not offer.
  EXPECT_EQ(DashTrack(OneVideo("<BaseURL>a.mp4</BaseURL>"), kUrl, "x").refusal, StreamRefusal::Malformed);
}

// Each case needs ForeignAddress from some read: any non-http(s) address is refused at every
// level, including a set that is never offered, and so is a manifest whose own address is not
// http(s).
TEST(DashManifestTest, NamesNothingButHttpAddresses) {
  const struct {
    const char* name;
    std::string text;
    // The default lets most cases leave out the manifest address.
    const char* url = kUrl;
  } cases[] = {
      {"MPD BaseURL", Mpd("<BaseURL>file:///etc/</BaseURL>" + std::string(kQualities))},
      {"Period BaseURL", Insert(Mpd(kQualities), "<SegmentTemplate", "<BaseURL>data:text/plain,x</BaseURL>")},
      {"AdaptationSet BaseURL",
       Insert(OneVideo("<BaseURL>a.mp4</BaseURL>"), "<Representation", "<BaseURL>ftp://files.example/</BaseURL>")},
      {"Representation BaseURL", OneVideo("<BaseURL>javascript:alert(1)</BaseURL>")},
      {"unread set's BaseURL", Insert(Mpd(kQualities), "<Representation id=\"subs\"", "<BaseURL>file:///subs/</BaseURL>")},
      {"initialization", OneVideo(R"(<SegmentTemplate duration="2" media="$Number$" initialization="data:,x"/>)")},
      {"SegmentURL", OneVideo(R"(<SegmentList duration="2"><SegmentURL media="file:///a"/></SegmentList>)")},
      {"Initialization", OneVideo(R"(<SegmentList duration="2"><Initialization sourceURL="ftp://x/i"/><SegmentURL media="a"/></SegmentList>)")},
      {"the MPD's own address", OneVideo("<BaseURL>https://cdn.example/a.mp4</BaseURL>"), "file:///home/me/m.mpd"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = Read(c.text, c.url);
    EXPECT_EQ(outcome.refusal, StreamRefusal::ForeignAddress) << c.name << ": " << outcome.detail;
  }
}

// Each case must be refused as TooLarge before segments or qualities are produced. A repeat count
// of kMaxSegments − 1 yields exactly kMaxSegments segments, since r counts repeats after the
// first.
TEST(DashManifestTest, BoundsAreKeptBeforeAnythingIsMade) {
  const auto timeline = [](const std::string& s,
                           std::string_view attributes = R"(type="static" mediaPresentationDuration="PT10S")") {
    return OneVideo("<SegmentTemplate media=\"$Number$.m4s\"><SegmentTimeline>" + s + "</SegmentTimeline></SegmentTemplate>",
                    attributes);
  };
  const std::string max = std::to_string(transfer::kMaxSegments - 1);
  std::string list = "<SegmentList duration=\"1\">";
  // The loop runs kMaxSegments + 1 times: one SegmentURL past the bound.
  for (std::size_t i = 0; i <= transfer::kMaxSegments; ++i) list += "<SegmentURL/>";
  std::string qualities;
  // kMaxQualities + 1 Representations, again one past the bound.
  for (std::size_t i = 0; i <= transfer::kMaxQualities; ++i) {
    qualities += "<Representation id=\"v" + std::to_string(i) + "\" bandwidth=\"1\"/>";
  }
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"a huge repeat", timeline(R"(<S d="1" r="9223372036854775806"/>)")},
      {"one repeat past the bound", timeline("<S d=\"1\" r=\"" + max + "\"/><S d=\"1\"/>")},
      {"repeats that add up past it", timeline("<S d=\"1\" r=\"" + max + "\"/><S d=\"1\" r=\"" + max + "\"/>")},
      {"an open repeat over a long Period",
       timeline(R"(<S d="1" r="-1"/>)", R"(mediaPresentationDuration="P100000D")")},
      {"tiny segments over a long Period",
       OneVideo(R"(<SegmentTemplate timescale="1000000" duration="1" media="$Number$"/>)")},
      {"a Period of 10^300 seconds",
       OneVideo(R"(<SegmentTemplate duration="1" media="$Number$"/>)",
                "mediaPresentationDuration=\"PT1" + std::string(300, '0') + "S\"")},
      {"a long list", OneVideo("<BaseURL>a.mp4</BaseURL>" + list + "</SegmentList>")},
      {"Periods that add up past it",
       Mpd("<Period duration=\"PT10S\"><AdaptationSet mimeType=\"video/mp4\"><Representation id=\"v\" bandwidth=\"1\">"
           "<SegmentTemplate media=\"$Number$.m4s\"><SegmentTimeline><S d=\"1\" r=\"" + max + "\"/></SegmentTimeline>"
           "</SegmentTemplate></Representation></AdaptationSet></Period>"
           "<Period><AdaptationSet mimeType=\"video/mp4\"><Representation id=\"v\" bandwidth=\"1\">"
           "<BaseURL>one-more.mp4</BaseURL></Representation></AdaptationSet></Period>",
           R"(mediaPresentationDuration="PT20S")")},
      {"many qualities", VideoSet("<BaseURL>a.mp4</BaseURL>" + qualities)},
      {"a long text", OneVideo("<BaseURL>a.mp4</BaseURL>") + std::string(transfer::kMaxManifestBytes, ' ')},
  };
  // A reader that built before it counted would not come back from the first cases within the
  // test's time limit; no clock here, since the cases that fill a track to its bound take seconds
  // under the thread checker.
  for (const auto& c : cases) {
    // 100000 days of 1 s segments, or 10 s of 1 µs segments (10^7), must be counted from the
    // durations rather than by building segments.
    const Outcome outcome = Read(c.text);
    EXPECT_EQ(outcome.refusal, StreamRefusal::TooLarge) << c.name << ": " << outcome.detail;
  }

  // Exactly at the bounds.
  EXPECT_EQ(TrackOf(timeline("<S d=\"1\" r=\"" + max + "\"/>"), "v").segments.size(), transfer::kMaxSegments);
  // Removing the last Representation leaves exactly kMaxQualities, which must all be offered.
  qualities.erase(qualities.rfind("<Representation"));
  EXPECT_EQ(ReadDashManifest(VideoSet("<BaseURL>a.mp4</BaseURL>" + qualities), kUrl).qualities.size(),
            transfer::kMaxQualities);
}

// LooksLikeDashManifest skips a UTF-8 byte-order mark, an XML declaration, complete comments and
// whitespace. It then needs an MPD root element name, with or without a namespace prefix and ended
// by whitespace, "/" or ">". A tag inside a comment, a truncated tag or empty input does not
// count.
TEST(DashManifestTest, RecognisesAnMpdByItsFirstBytes) {
  const struct {
    const char* bytes;
    bool mpd;
  } cases[] = {
      {"<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\">", true},
      {"\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- by a packager -->\n  <MPD>", true},
      {"<mpd:MPD xmlns:mpd=\"urn:x\"/>", true},
      {"<MPD\n type=\"static\">", true},
      {"#EXTM3U\n", false},
      {"<?xml version=\"1.0\"?><html>", false},
      {"<MPDX>", false},
      {"<!-- <MPD> -->", false},
      {"<!-- unterminated <MPD>", false},
      {"<MP", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transfer::LooksLikeDashManifest(c.bytes), c.mpd) << c.bytes;
  }
}

}  // namespace
