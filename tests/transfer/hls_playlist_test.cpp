// Reading HLS playlists as packagers and servers write them: what a master
// offers, what a media playlist has fetched, and the playlists that must be
// refused whole (DRM, malformed, foreign addresses, over the bounds).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "transfer/HlsPlaylist.h"

namespace transfer {

// Readable failures for the values compared whole.
void PrintTo(const StreamQuality& q, std::ostream* os) {
  *os << "{" << q.width << "x" << q.height << " " << q.bandwidth << "bps " << q.frameRate << "fps \"" << q.codecs
      << "\"" << (q.audioOnly ? " audio-only" : "") << " " << q.locator << " audio=" << q.audioLocator << "}";
}

// Printed as "{#sequence url [length@offset] seconds...}" so that a failing vector comparison
// shows which segment differs. The range part appears only when the segment has one.
void PrintTo(const MediaSegment& s, std::ostream* os) {
  *os << "{#" << s.sequence << " " << s.url;
  // The range is printed as length@offset, the order the BYTERANGE tag uses, even though
  // SegmentRange is built with the offset first.
  if (s.range) *os << " [" << s.range->length << "@" << s.range->offset << "]";
  *os << " " << s.seconds << "s" << (s.discontinuity ? " discontinuity" : "") << " init=" << s.init
      << " key=" << s.key << "}";
}

}  // namespace transfer

namespace {

using transfer::SegmentRange;
using transfer::HlsRead;
using transfer::InitSection;
using transfer::MediaSegment;
using transfer::ReadHlsPlaylist;
using transfer::SegmentKey;
using transfer::StreamQuality;
using transfer::StreamRefusal;

// Base for the master tests. Relative variants resolve against the /show/ directory, root-relative
// ones against the host, and the query lets the self-reference cases check that
// "master.m3u8?session=1" is recognised as this very playlist.
const char* const kMasterUrl = "https://media.example/show/master.m3u8?session=1";
const char* const kMediaUrl = "http://vod.example/a/b/prog.m3u8";

// Builds an expected variant for comparison as a whole. audioOnly is not set here, so it keeps
// StreamQuality's default; use this only for variants expected with that default.
StreamQuality Quality(std::uint64_t bandwidth, int width, int height, double frameRate, std::string codecs,
                      std::string locator, std::string audioLocator) {
  StreamQuality q;
  q.bandwidth = bandwidth;
  q.width = width;
  q.height = height;
  q.frameRate = frameRate;
  q.codecs = std::move(codecs);
  q.locator = std::move(locator);
  q.audioLocator = std::move(audioLocator);
  return q;
}

// Builds an expected segment. An init or key of -1 means no init section or no key, as the
// expectations below use it, and a missing range means the whole resource.
MediaSegment Segment(std::uint64_t sequence, std::string url, double seconds, bool discontinuity = false,
                     int init = -1, int key = -1, std::optional<SegmentRange> range = std::nullopt) {
  MediaSegment s;
  s.sequence = sequence;
  s.url = std::move(url);
  s.seconds = seconds;
  s.discontinuity = discontinuity;
  s.init = init;
  s.key = key;
  s.range = range;
  return s;
}

// A refused read hands nothing on, however far it got.
void ExpectRefused(const HlsRead& read, StreamRefusal refusal, const std::string& name) {
  // A refusal must name its reason in detail and leave every output empty: not marked master, no
  // qualities, and a track equal to a default MediaTrack. So a caller cannot act on a half-read
  // playlist.
  EXPECT_EQ(read.refusal, refusal) << name << ": " << read.detail;
  EXPECT_FALSE(read.detail.empty()) << name;
  EXPECT_FALSE(read.isMaster) << name;
  EXPECT_TRUE(read.master.qualities.empty()) << name;
  EXPECT_EQ(read.track, transfer::MediaTrack()) << name;
}

// A media playlist around `body`, VOD so that nothing else is asked of it.
std::string MediaAround(const std::string& body) {
  // TARGETDURATION is added because a playlist without it is refused when live. ENDLIST makes the
  // playlist VOD, so the live rules never apply. A trailing newline in body only adds a blank
  // line, which the reader skips.
  return "#EXTM3U\n#EXT-X-TARGETDURATION:10\n" + body + "\n#EXT-X-ENDLIST\n";
}

// Expected: variants are sorted by bandwidth with the highest first, AVERAGE-BANDWIDTH is used
// over BANDWIDTH when present, and the repeated low variant collapses into the first listing once
// "./low/../low/" is normalised. The I-frame stream, renditions, blanks and comment lines are not
// variants, and a missing FRAME-RATE reads as 0.
TEST(HlsMasterTest, ListsEachVariantOnceBestFirstWithAddressesResolved) {
  const std::string text =
      "#EXTM3U\n"
      "#EXT-X-VERSION:6\n"
      "#EXT-X-INDEPENDENT-SEGMENTS\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",LANGUAGE=\"de\",NAME=\"Deutsch\",AUTOSELECT=YES,"
      "URI=\"audio/de.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",LANGUAGE=\"en\",NAME=\"English\",DEFAULT=YES,AUTOSELECT=YES,"
      "URI=\"audio/en.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"English\",DEFAULT=YES,URI=\"subs/en.m3u8\"\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1280000,AVERAGE-BANDWIDTH=1000000,RESOLUTION=640x360,"
      "CODECS=\"avc1.4d401e,mp4a.40.2\",AUDIO=\"aac\"\n"
      "low/index.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=7680000, RESOLUTION=1920x1080, FRAME-RATE=29.970,"
      "CODECS=\"avc1.640028,mp4a.40.2\",AUDIO=\"aac\",SUBTITLES=\"subs\"\n"
      "\n"
      "# the address may come after other lines\n"
      "/hd/index.m3u8?token=a%2Cb\n"
      "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=86000,RESOLUTION=640x360,URI=\"low/iframe.m3u8\"\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=2560000,RESOLUTION=1280x720,CODECS=\"avc1.4d401f,mp4a.40.2\"\n"
      "https://cdn.example/mid/index.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1280000,RESOLUTION=640x360,CODECS=\"avc1.4d401e,mp4a.40.2\",AUDIO=\"aac\"\n"
      "./low/../low/index.m3u8\n";
  // ASSERT rather than EXPECT, because a refused read has no qualities to index or compare.
  const HlsRead read = ReadHlsPlaylist(text, kMasterUrl);
  ASSERT_EQ(read.refusal, StreamRefusal::None) << read.detail;
  EXPECT_TRUE(read.isMaster);
  // The "aac" group's DEFAULT rendition is English, so both variants that name AUDIO="aac" carry
  // its address. The mid variant names no group and gets an empty audioLocator.
  const std::string en = "https://media.example/show/audio/en.m3u8";
  // "/hd/..." resolves from the host root, dropping /show/, and the %2C escape in the query is
  // kept as written, not decoded.
  const std::vector<StreamQuality> expected = {
      Quality(7680000, 1920, 1080, 29.97, "avc1.640028,mp4a.40.2", "https://media.example/hd/index.m3u8?token=a%2Cb",
              en),
      Quality(2560000, 1280, 720, 0, "avc1.4d401f,mp4a.40.2", "https://cdn.example/mid/index.m3u8", ""),
      Quality(1000000, 640, 360, 0, "avc1.4d401e,mp4a.40.2", "https://media.example/show/low/index.m3u8", en),
  };
  // Compares order as well as contents, so the sort and the de-duplication are both checked here.
  EXPECT_EQ(read.master.qualities, expected);
  // A master leaves the media track at its default.
  EXPECT_EQ(read.track, transfer::MediaTrack());
}

// The rendition a player would pick by itself is the one saved with the
// video; one without an address is the audio inside the variant.
TEST(HlsMasterTest, PicksTheAudioAPlayerWouldPlay) {
  // The choice within the variant's group goes DEFAULT, then AUTOSELECT, then the first listed,
  // with ties going to the first. Renditions of other groups never count. A chosen rendition
  // without URI gives an empty audioLocator, even when another one in the group has an address,
  // and so does a group that is never declared.
  const struct {
    const char* name;
    const char* renditions;
    const char* audioLocator;
  } cases[] = {
      {"default over autoselect",
       "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"g\",NAME=\"a\",AUTOSELECT=YES,URI=\"a.m3u8\"\n"
       "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"g\",NAME=\"b\",DEFAULT=YES,URI=\"b.m3u8\"\n",
       "https://media.example/show/b.m3u8"},
      {"autoselect over the first",
       "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"g\",NAME=\"a\",URI=\"a.m3u8\"\n"
       "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"g\",NAME=\"b\",AUTOSELECT=YES,URI=\"b.m3u8\"\n",
       "https://media.example/show/b.m3u8"},
      {"the first of equals",
       "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"g\",NAME=\"a\",DEFAULT=YES,URI=\"a.m3u8\"\n"
       "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"g\",NAME=\"b\",DEFAULT=YES,URI=\"b.m3u8\"\n",
       "https://media.example/show/a.m3u8"},
      {"another group's default",
       "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"other\",NAME=\"a\",DEFAULT=YES,URI=\"a.m3u8\"\n"
       "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"g\",NAME=\"b\",URI=\"b.m3u8\"\n",
       "https://media.example/show/b.m3u8"},
      {"default inside the variant",
       "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"g\",NAME=\"main\",DEFAULT=YES\n"
       "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"g\",NAME=\"commentary\",AUTOSELECT=YES,URI=\"c.m3u8\"\n",
       ""},
      {"group never declared", "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"x\",NAME=\"a\",DEFAULT=YES,URI=\"a.m3u8\"\n", ""},
      {"declared after the variant", nullptr, "https://media.example/show/late.m3u8"},
  };
  // Each case is one variant in group "g". Renditions come before it, or after it when renditions
  // is null.
  for (const auto& c : cases) {
    std::string text = "#EXTM3U\n";
    if (c.renditions) text += c.renditions;
    text += "#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=2x2,AUDIO=\"g\"\nv.m3u8\n";
    // The rendition comes after the variant that names its group, so groups must be matched only
    // once the whole playlist has been read.
    if (!c.renditions) text += "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"g\",NAME=\"l\",URI=\"late.m3u8\"\n";
    const HlsRead read = ReadHlsPlaylist(text, kMasterUrl);
    ASSERT_EQ(read.refusal, StreamRefusal::None) << c.name << ": " << read.detail;
    ASSERT_EQ(read.master.qualities.size(), 1u) << c.name;
    EXPECT_EQ(read.master.qualities[0].audioLocator, c.audioLocator) << c.name;
  }
}

// Audio-only means every codec listed is an audio codec and no RESOLUTION is given. An empty
// CODECS value, or no CODECS at all, counts as not audio-only.
TEST(HlsMasterTest, TellsAudioOnlyVariantsByTheirCodecs) {
  const struct {
    const char* attributes;
    bool audioOnly;
  } cases[] = {
      {"CODECS=\"mp4a.40.2\"", true},
      {"CODECS=\"mp4a.40.5,ec-3\"", true},
      {"CODECS=\"Opus\"", true},
      {"CODECS=\"fLaC\"", true},
      {"CODECS=\"ac-3\"", true},
      {"CODECS=\"avc1.640028,mp4a.40.2\"", false},
      {"CODECS=\"hvc1.1.6.L93.B0\"", false},
      {"CODECS=\"mp4a.40.2\",RESOLUTION=416x234", false},  // a still picture with sound is still video
      {"CODECS=\"\"", false},
      {"AUDIO=\"a\"", false},  // no codecs: nothing to tell by
  };
  for (const auto& c : cases) {
    // BANDWIDTH comes first so that each case's attributes follow a comma inside one attribute
    // list.
    const std::string text = std::string("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=64000,") + c.attributes + "\na.m3u8\n";
    const HlsRead read = ReadHlsPlaylist(text, kMasterUrl);
    ASSERT_EQ(read.refusal, StreamRefusal::None) << c.attributes << ": " << read.detail;
    ASSERT_EQ(read.master.qualities.size(), 1u);
    EXPECT_EQ(read.master.qualities[0].audioOnly, c.audioOnly) << c.attributes;
  }
}

// A master whose variants are all audio-only is still read as a master, not refused or taken as
// media.
TEST(HlsMasterTest, AMasterOfAudioAloneIsAMaster) {
  const HlsRead read = ReadHlsPlaylist(
      "#EXTM3U\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=64000,CODECS=\"mp4a.40.5\"\nlo.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=192000,CODECS=\"mp4a.40.2\"\nhi.m3u8\n",
      kMasterUrl);
  ASSERT_EQ(read.refusal, StreamRefusal::None) << read.detail;
  ASSERT_EQ(read.master.qualities.size(), 2u);
  EXPECT_TRUE(read.master.qualities[0].audioOnly);
  // The 192000 variant sorts ahead of the 64000 one, so index 0 is hi.m3u8.
  EXPECT_EQ(read.master.qualities[0].locator, "https://media.example/show/hi.m3u8");
}

// Expected: the BOM, CRLF line ends, blank lines and spaces around the address are stripped.
// Titles after the EXTINF comma, even with commas in them, are ignored. Numbering starts at
// MEDIA-SEQUENCE 7 and rises by one per segment.
TEST(HlsMediaTest, ReadsATransportStreamPlaylist) {
  // Windows line ends, a BOM, comments and the tags that change nothing.
  const std::string text =
      "\xEF\xBB\xBF#EXTM3U\r\n"
      "#EXT-X-VERSION:3\r\n"
      "#EXT-X-TARGETDURATION:10\r\n"
      "#EXT-X-MEDIA-SEQUENCE:7\r\n"
      "#EXT-X-DISCONTINUITY-SEQUENCE:2\r\n"
      "# not a tag\r\n"
      "#EXT-X-PROGRAM-DATE-TIME:2024-01-01T00:00:00.000Z\r\n"
      "#EXTINF:9.009,Opening, with a comma\r\n"
      "seg7.ts\r\n"
      "\r\n"
      "#EXTINF:10,\r\n"
      "  seg8.ts  \r\n"
      "#EXT-X-DISCONTINUITY\r\n"
      "#EXTINF:4.5\r\n"
      "https://ads.example/ad1.ts\r\n"
      "#EXT-X-DISCONTINUITY\r\n"
      "#EXT-X-GAP\r\n"
      "#EXTINF:10,\r\n"
      "seg10.ts\r\n"
      "#EXTINF:10,\r\n"
      "seg11.ts?t=1\r\n"
      "#EXT-X-ENDLIST\r\n";
  // Read against kMediaUrl, so "seg7.ts" resolves into /a/b/.
  const HlsRead read = ReadHlsPlaylist(text, kMediaUrl);
  ASSERT_EQ(read.refusal, StreamRefusal::None) << read.detail;
  EXPECT_FALSE(read.isMaster);
  // The gap segment is dropped but still counted: the numbers go 7, 8, 9, then 11. Its
  // DISCONTINUITY is carried onto segment 11.
  const std::vector<MediaSegment> expected = {
      Segment(7, "http://vod.example/a/b/seg7.ts", 9.009),
      Segment(8, "http://vod.example/a/b/seg8.ts", 10),
      Segment(9, "https://ads.example/ad1.ts", 4.5, true),
      // 10 is a gap: not fetched, but it keeps its number and hands on its discontinuity.
      Segment(11, "http://vod.example/a/b/seg11.ts?t=1", 10, true),
  };
  EXPECT_EQ(read.track.segments, expected);
  // Only fetched segments count toward the total: 9.009 + 10 + 4.5 + 10 = 33.509, leaving out the
  // gap's 10. DOUBLE_EQ allows for rounding in the sum.
  EXPECT_DOUBLE_EQ(read.track.seconds, 33.509);
  // These .ts segments with no map and no separate audio are expected to read as Muxed.
  EXPECT_EQ(read.track.kind, transfer::TrackKind::Muxed);
  EXPECT_TRUE(read.track.inits.empty());
  EXPECT_TRUE(read.track.keys.empty());
  EXPECT_FALSE(read.track.live);
}

// A BYTERANGE without an offset starts where the previous range of the same address ended: 720 +
// 1000 = 1720, then 1720 + 2000 = 3720. The third segment shows that BYTERANGE may come before
// EXTINF.
TEST(HlsMediaTest, ReadsFragmentedMp4WithMapsAndRangesThatFollowEachOther) {
  const std::string text = MediaAround(
      "#EXT-X-MAP:URI=\"main.mp4\",BYTERANGE=\"720@0\"\n"
      "#EXTINF:6.0,\n#EXT-X-BYTERANGE:1000@720\nmain.mp4\n"
      "#EXTINF:6.0,\n#EXT-X-BYTERANGE:2000\nmain.mp4\n"
      "#EXT-X-BYTERANGE:500\n#EXTINF:3.5,\nmain.mp4\n"
      "#EXT-X-DISCONTINUITY\n"
      "#EXT-X-MAP:URI=\"other/init.mp4\"\n"
      "#EXTINF:6,\nother/1.m4s\n"
      "#EXT-X-DISCONTINUITY\n"
      "#EXT-X-MAP:URI=\"./main.mp4\",BYTERANGE=\"720@0\"\n"
      "#EXTINF:6,\n#EXT-X-BYTERANGE:400@4220\nmain.mp4\n");
  const HlsRead read = ReadHlsPlaylist(text, kMediaUrl);
  ASSERT_EQ(read.refusal, StreamRefusal::None) << read.detail;
  const std::string main = "http://vod.example/a/b/main.mp4";
  // Init sections are listed once each, keyed by resolved address and range. "./main.mp4" with
  // 720@0 is the same as the first map, so only two sections exist.
  const std::vector<InitSection> inits = {
      {main, SegmentRange{0, 720}},
      {"http://vod.example/a/b/other/init.mp4", std::nullopt},
  };
  EXPECT_EQ(read.track.inits, inits);
  // SegmentRange is {offset, length}, so "1000@720" is {720, 1000}. Segment 3 has no range and
  // uses init 1. The last map's DISCONTINUITY marks segment 4 even though its section is index 0
  // again.
  const std::vector<MediaSegment> expected = {
      Segment(0, main, 6, false, 0, -1, SegmentRange{720, 1000}),
      Segment(1, main, 6, false, 0, -1, SegmentRange{1720, 2000}),
      Segment(2, main, 3.5, false, 0, -1, SegmentRange{3720, 500}),
      Segment(3, "http://vod.example/a/b/other/1.m4s", 6, true, 1),
      // The first map again, by another spelling of its address: the same section.
      Segment(4, main, 6, true, 0, -1, SegmentRange{4220, 400}),
  };
  EXPECT_EQ(read.track.segments, expected);
}

// Keys are kept once each per address and IV. IV hex is read case-insensitively with either "0x"
// or "0X", a comma inside a quoted URI stays part of the address, and KEYFORMAT "identity" is
// accepted. METHOD=NONE makes the following segments clear.
TEST(HlsMediaTest, KeepsEachAes128KeyOnceWithItsIv) {
  const std::string text =
      "#EXTM3U\n"
      "#EXT-X-TARGETDURATION:10\n"
      "#EXT-X-MEDIA-SEQUENCE:100\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"https://keys.example/k1?a=1,2\",IV=0x000102030405060708090A0B0C0D0EFF\n"
      "#EXTINF:10,\ns100.ts\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"../k2.bin\",KEYFORMAT=\"identity\",KEYFORMATVERSIONS=\"1\"\n"
      "#EXTINF:10,\ns101.ts\n"
      "#EXT-X-KEY:METHOD=NONE\n"
      "#EXTINF:10,\ns102.ts\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"https://keys.example/k1?a=1,2\",IV=0X000102030405060708090a0b0c0d0eff\n"
      "#EXTINF:10,\ns103.ts\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"https://keys.example/k1?a=1,2\"\n"
      "#EXTINF:10,\ns104.ts\n"
      "#EXT-X-ENDLIST\n";
  const HlsRead read = ReadHlsPlaylist(text, kMediaUrl);
  ASSERT_EQ(read.refusal, StreamRefusal::None) << read.detail;
  // The first IV's bytes, 00 through 0E and then FF, match the hex text byte for byte. "../k2.bin"
  // climbs out of /a/b/ to /a/.
  const std::vector<SegmentKey> keys = {
      {"https://keys.example/k1?a=1,2",
       std::array<std::uint8_t, 16>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xff}},
      {"http://vod.example/a/k2.bin", std::nullopt},
      // Same address, no IV: the segments' numbers stand in, so another key.
      {"https://keys.example/k1?a=1,2", std::nullopt},
  };
  EXPECT_EQ(read.track.keys, keys);
  std::vector<int> segmentKeys;
  for (const MediaSegment& s : read.track.segments) segmentKeys.push_back(s.key);
  // s100 uses key 0. s101 uses key 1. s102 has no key after METHOD=NONE. s103 reuses key 0 because
  // it has the same address and the same IV in other letter case. s104 uses the new key 2 because
  // it has no IV.
  EXPECT_EQ(segmentKeys, (std::vector<int>{0, 1, -1, 0, 2}));
}

// A key covers the maps after it as well as the segments.
TEST(HlsMediaTest, AMapAfterAKeyIsEncryptedWithIt) {
  // The first map precedes any key and stays clear. The second map follows the AES-128 key, so it
  // takes key 0, and the key must carry an IV: an encrypted map without one is refused as
  // malformed below.
  const HlsRead read = ReadHlsPlaylist(MediaAround("#EXT-X-MAP:URI=\"clear.mp4\"\n"
                                                   "#EXTINF:4,\na.m4s\n"
                                                   "#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=0x"
                                                   "00000000000000000000000000000001\n"
                                                   "#EXT-X-MAP:URI=\"init.mp4\"\n"
                                                   "#EXTINF:4,\nb.m4s\n"),
                                       kMediaUrl);
  ASSERT_EQ(read.refusal, StreamRefusal::None) << read.detail;
  // Two distinct addresses give two init sections, and segment b.m4s points at the second one,
  // index 1.
  ASSERT_EQ(read.track.inits.size(), 2u);
  EXPECT_EQ(read.track.inits[0].key, -1);
  EXPECT_EQ(read.track.inits[1].key, 0);
  ASSERT_EQ(read.track.segments.size(), 2u);
  EXPECT_EQ(read.track.segments[0].key, -1);
  EXPECT_EQ(read.track.segments[1].init, 1);
  EXPECT_EQ(read.track.segments[1].key, 0);
}

// A playlist is live unless it has ENDLIST or PLAYLIST-TYPE VOD. EVENT alone stays live. A live
// track refreshes every TARGETDURATION seconds, and a finished one reports 0.
TEST(HlsMediaTest, LiveUntilThePlaylistSaysItIsComplete) {
  const struct {
    const char* name;
    const char* tags;
    bool live;
  } cases[] = {
      {"nothing said", "", true},
      {"ENDLIST", "#EXT-X-ENDLIST\n", false},
      {"VOD", "#EXT-X-PLAYLIST-TYPE:VOD\n", false},
      {"EVENT still going", "#EXT-X-PLAYLIST-TYPE:EVENT\n", true},
      {"EVENT ended", "#EXT-X-PLAYLIST-TYPE:EVENT\n#EXT-X-ENDLIST\n", false},
  };
  for (const auto& c : cases) {
    const std::string text = std::string("#EXTM3U\n#EXT-X-TARGETDURATION:8\n#EXTINF:8,\ns.ts\n") + c.tags;
    const HlsRead read = ReadHlsPlaylist(text, kMediaUrl);
    ASSERT_EQ(read.refusal, StreamRefusal::None) << c.name << ": " << read.detail;
    EXPECT_EQ(read.track.live, c.live) << c.name;
    // Exact comparison is fine here, since 8 parses exactly as a double.
    EXPECT_EQ(read.track.refreshSeconds, c.live ? 8.0 : 0.0) << c.name;
  }
  // Some servers write the target duration as a decimal.
  const HlsRead decimal = ReadHlsPlaylist("#EXTM3U\n#EXT-X-TARGETDURATION:6.0\n#EXTINF:6,\ns.ts\n", kMediaUrl);
  // "6.0" is accepted as a target duration, so TARGETDURATION is not required to be an integer.
  ASSERT_EQ(decimal.refusal, StreamRefusal::None) << decimal.detail;
  EXPECT_EQ(decimal.track.refreshSeconds, 6.0);
}

// Anything other than a clear AES-128 key refuses the whole playlist as Protected: SAMPLE-AES
// methods, unknown methods, skd addresses in any letter case, and any KEYFORMAT other than
// identity even over https. This holds for keys after clear segments and for session keys on
// either side of the variants.
TEST(HlsRefusalTest, EncryptionOnlyALicenceUndoesIsProtected) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"SAMPLE-AES", MediaAround("#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"https://k.example/k\"\n#EXTINF:1,\ns.ts")},
      {"SAMPLE-AES-CTR", MediaAround("#EXT-X-KEY:METHOD=SAMPLE-AES-CTR,URI=\"k\"\n#EXTINF:1,\ns.ts")},
      {"a method unheard of", MediaAround("#EXT-X-KEY:METHOD=ISO-23001-7,URI=\"k\"\n#EXTINF:1,\ns.ts")},
      {"skd address", MediaAround("#EXT-X-KEY:METHOD=AES-128,URI=\"SKD://content-id\"\n#EXTINF:1,\ns.ts")},
      {"FairPlay",
       MediaAround("#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://id\",KEYFORMAT=\"com.apple.streamingkeydelivery\","
                   "KEYFORMATVERSIONS=\"1\"\n#EXTINF:1,\ns.ts")},
      {"FairPlay format, https address",
       MediaAround("#EXT-X-KEY:METHOD=AES-128,URI=\"https://k.example/k\","
                   "KEYFORMAT=\"com.apple.streamingkeydelivery\"\n#EXTINF:1,\ns.ts")},
      {"Widevine",
       MediaAround("#EXT-X-KEY:METHOD=AES-128,URI=\"data:text/plain;base64,AAAAW3Bzc2g=\","
                   "KEYFORMAT=\"urn:uuid:edef8ba9-79d6-4ace-a3c8-27dcd51d21ed\"\n#EXTINF:1,\ns.ts")},
      {"PlayReady",
       MediaAround("#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"data:text/plain;charset=UTF-16;base64,xAEAAA\","
                   "KEYFORMAT=\"com.microsoft.playready\"\n#EXTINF:1,\ns.ts")},
      {"after clear segments",
       MediaAround("#EXTINF:1,\na.ts\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k\"\n#EXTINF:1,\nb.ts")},
      {"session key in a master",
       "#EXTM3U\n#EXT-X-SESSION-KEY:METHOD=SAMPLE-AES,URI=\"skd://id\",KEYFORMAT=\"com.apple.streamingkeydelivery\"\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n"},
      {"session key after the variants",
       "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n"
       "#EXT-X-SESSION-KEY:METHOD=AES-128,URI=\"https://k.example/k\",KEYFORMAT=\"com.microsoft.playready\"\n"},
  };
  // Every case, masters included, is read against kMediaUrl. The outcome depends only on the key
  // tags.
  for (const auto& c : cases) ExpectRefused(ReadHlsPlaylist(c.text, kMediaUrl), StreamRefusal::Protected, c.name);

  // A clear AES-128 session key only announces the media playlists' own.
  const HlsRead clear = ReadHlsPlaylist(
      "#EXTM3U\n#EXT-X-SESSION-KEY:METHOD=AES-128,URI=\"k\",KEYFORMAT=\"identity\"\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n",
      kMasterUrl);
  // A clear AES-128 session key with identity format passes. The actual keys come with each media
  // playlist.
  EXPECT_EQ(clear.refusal, StreamRefusal::None) << clear.detail;
}

// Each case must be refused as Malformed with a detail containing its own phrase, so a case
// refused for some other fault fails.
TEST(HlsRefusalTest, RefusesWhatIsMalformed) {
  // One segment without TARGETDURATION or ENDLIST, so the cases that use it bare also test the
  // live rules.
  const std::string oneSegment = "#EXTINF:1,\ns.ts\n";
  const struct {
    const char* name;
    std::string text;
    const char* detail;  // a piece of the reason, so that a case fails for its own fault
    // Defaults to the media address. Only the self-reference cases give the master's address,
    // which those checks need.
    const char* url = kMediaUrl;
  } cases[] = {
      {"empty", "", "#EXTM3U"},
      {"only blank lines", "\n\r\n  \n", "#EXTM3U"},
      {"no header", "#EXTINF:1,\ns.ts\n#EXT-X-ENDLIST\n", "#EXTM3U"},
      {"header not first", "#EXT-X-VERSION:3\n#EXTM3U\n", "#EXTM3U"},
      {"header misspelt", "#EXTM3U8\n#EXT-X-ENDLIST\n", "#EXTM3U"},
      {"byte range without any before", MediaAround("#EXTINF:1,\n#EXT-X-BYTERANGE:100\na.mp4"), "follows no range"},
      {"byte range after another address",
       MediaAround("#EXTINF:1,\n#EXT-X-BYTERANGE:100@0\na.mp4\n#EXTINF:1,\n#EXT-X-BYTERANGE:100\nb.mp4"),
       "follows no range"},
      {"byte range after a whole segment", MediaAround("#EXTINF:1,\n#EXT-X-BYTERANGE:100@0\na.mp4\n#EXTINF:1,\na.mp4\n"
                   "#EXTINF:1,\n#EXT-X-BYTERANGE:100\na.mp4"),
       "follows no range"},
      {"byte range of nothing", MediaAround("#EXTINF:1,\n#EXT-X-BYTERANGE:0@10\na.mp4"), "BYTERANGE"},
      {"byte range past 2^64", MediaAround("#EXTINF:1,\n#EXT-X-BYTERANGE:2@18446744073709551615\na.mp4"),
       "BYTERANGE"},
      {"following range past 2^64",
       MediaAround("#EXTINF:1,\n#EXT-X-BYTERANGE:1@18446744073709551614\na.mp4\n"
                   "#EXTINF:1,\n#EXT-X-BYTERANGE:2\na.mp4"),
       "2^64"},
      {"byte range without its segment", MediaAround("#EXT-X-BYTERANGE:10@0"), "without its segment"},
      {"IV too short", MediaAround("#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=0x0001\n" + oneSegment), "IV"},
      {"IV too long",
       MediaAround("#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=0x000102030405060708090a0b0c0d0e0f0\n" + oneSegment),
       "IV"},
      {"IV not hex",
       MediaAround("#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=0x000102030405060708090a0b0c0d0eZZ\n" + oneSegment),
       "IV"},
      {"IV without 0x",
       MediaAround("#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=000102030405060708090a0b0c0d0e0f00\n" + oneSegment),
       "IV"},
      {"AES-128 without URI", MediaAround("#EXT-X-KEY:METHOD=AES-128\n" + oneSegment), "without URI"},
      {"key without METHOD", MediaAround("#EXT-X-KEY:URI=\"k\"\n" + oneSegment), "METHOD"},
      {"encrypted map without IV",
       MediaAround("#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n#EXT-X-MAP:URI=\"init.mp4\"\n" + oneSegment), "IV"},
      {"map without URI", MediaAround("#EXT-X-MAP:BYTERANGE=\"10@0\"\n" + oneSegment), "without URI"},
      {"negative duration", MediaAround("#EXTINF:-1,\ns.ts"), "EXTINF"},
      {"NaN duration", MediaAround("#EXTINF:nan,\ns.ts"), "EXTINF"},
      {"infinite duration", MediaAround("#EXTINF:inf,\ns.ts"), "EXTINF"},
      {"exponent", MediaAround("#EXTINF:1e300,\ns.ts"), "EXTINF"},
      {"huge duration", MediaAround("#EXTINF:" + std::string(400, '9') + ",\ns.ts"), "EXTINF"},
      {"over a week", MediaAround("#EXTINF:604801,\ns.ts"), "EXTINF"},
      {"no duration", MediaAround("#EXTINF:,title\ns.ts"), "EXTINF"},
      {"two points", MediaAround("#EXTINF:1.2.3,\ns.ts"), "EXTINF"},
      {"media sequence past 2^64", MediaAround("#EXT-X-MEDIA-SEQUENCE:18446744073709551616\n" + oneSegment),
       "MEDIA-SEQUENCE"},
      {"numbers run past 2^64",
       MediaAround("#EXT-X-MEDIA-SEQUENCE:18446744073709551615\n" + oneSegment + oneSegment), "overflows"},
      {"media sequence after a segment", MediaAround(oneSegment + "#EXT-X-MEDIA-SEQUENCE:3"), "after a segment"},
      {"target duration not a number", "#EXTM3U\n#EXT-X-TARGETDURATION:ten\n", "TARGETDURATION"},
      {"live without target duration", "#EXTM3U\n" + oneSegment, "TARGETDURATION"},
      {"nothing at all", "#EXTM3U\n", "TARGETDURATION"},
      {"EXTINF without its address", MediaAround("#EXTINF:1,\n#EXTINF:1,\ns.ts"), "without its address"},
      {"EXTINF at the end", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-ENDLIST\n#EXTINF:1,\n", "without its address"},
      {"address without EXTINF", MediaAround("s.ts"), "without EXTINF"},
      {"master then media", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n" + oneSegment, "master and media"},
      {"media then master", "#EXTM3U\n" + oneSegment + "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"a\"\n",
       "master and media"},
      {"master with ENDLIST", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n#EXT-X-ENDLIST\n", "master and media"},
      {"master points to itself", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nmaster.m3u8?session=1\n", "itself",
       kMasterUrl},
      {"master points to itself by a fragment",
       "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nhttps://media.example/show/./master.m3u8?session=1#top\n", "itself",
       kMasterUrl},
      {"audio is the master",
       "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"a\",URI=\"master.m3u8?session=1\"\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=1,AUDIO=\"a\"\nv.m3u8\n",
       "itself", kMasterUrl},
      {"variant without its address", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n", "without its address"},
      {"two variants, one address",
       "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n#EXT-X-STREAM-INF:BANDWIDTH=2\nv.m3u8\n", "without its address"},
      {"no variants", "#EXTM3U\n#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=1,URI=\"i.m3u8\"\n", "no variants"},
      {"unterminated quote", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,CODECS=\"avc1\nv.m3u8\n", "attribute list"},
      {"attribute without value", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH\nv.m3u8\n", "attribute list"},
      {"text after a quote", "#EXTM3U\n#EXT-X-STREAM-INF:CODECS=\"a\"b,BANDWIDTH=1\nv.m3u8\n", "attribute list"},
      {"bandwidth not a number", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1.5M\nv.m3u8\n", "BANDWIDTH"},
      {"bandwidth past 2^64", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=18446744073709551616\nv.m3u8\n", "BANDWIDTH"},
      {"resolution without x", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=1920*1080\nv.m3u8\n",
       "RESOLUTION"},
      {"resolution past int", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=1x2147483648\nv.m3u8\n",
       "RESOLUTION"},
      {"frame rate negative", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,FRAME-RATE=-25\nv.m3u8\n", "FRAME-RATE"},
      {"audio group unnamed", "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,NAME=\"a\",URI=\"a.m3u8\"\n", "GROUP-ID"},
  };
  // Worked bounds: the range 2@(2^64-1) ends past 2^64. A range of 1 at 2^64-2 ends at 2^64-1, so
  // an implicit range of 2 after it would end at 2^64+1. A MEDIA-SEQUENCE of 2^64-1 gives the
  // second segment 2^64. 604801 seconds is one more than a week.
  for (const auto& c : cases) {
    const HlsRead read = ReadHlsPlaylist(c.text, c.url);
    ExpectRefused(read, StreamRefusal::Malformed, c.name);
    // The self-reference cases expect the variant's address to be compared after resolution, with
    // "./" removed and a "#top" fragment ignored. An audio rendition pointing back at the master
    // is refused the same way.
    EXPECT_NE(read.detail.find(c.detail), std::string::npos) << c.name << ": " << read.detail;
  }
}

// Every address must resolve to http or https, and must hold no control byte or blank. This covers
// segments, keys, maps, variants and renditions, gap segments that are never fetched, and the
// playlist's own address.
TEST(HlsRefusalTest, RefusesAddressesThatAreNotHttp) {
  const struct {
    const char* name;
    std::string text;
    const char* url = kMediaUrl;
  } cases[] = {
      {"file segment", MediaAround("#EXTINF:1,\na.ts\n#EXTINF:1,\nfile:///etc/passwd")},
      {"data segment", MediaAround("#EXTINF:1,\ndata:video/mp2t;base64,R0lGOD")},
      {"ftp segment", MediaAround("#EXTINF:1,\nftp://files.example/s.ts")},
      {"segment with a control byte", MediaAround("#EXTINF:1,\ns\x01.ts")},
      {"segment with a blank inside", MediaAround("#EXTINF:1,\nmy segment.ts")},
      {"gap segment", MediaAround("#EXT-X-GAP\n#EXTINF:1,\nfile:///gap.ts")},
      {"ftp key", MediaAround("#EXT-X-KEY:METHOD=AES-128,URI=\"ftp://keys.example/k\"\n#EXTINF:1,\ns.ts")},
      {"file map", MediaAround("#EXT-X-MAP:URI=\"file:///init.mp4\"\n#EXTINF:1,\ns.m4s")},
      {"file variant", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nfile:///v.m3u8\n", kMasterUrl},
      {"ftp audio",
       "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"a\",URI=\"ftp://x/a.m3u8\"\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=1,AUDIO=\"a\"\nv.m3u8\n",
       kMasterUrl},
      {"playlist itself from a file", MediaAround("#EXTINF:1,\ns.ts"), "file:///tmp/prog.m3u8"},
  };
  // Each case must be refused as ForeignAddress, not as Malformed or some other refusal.
  for (const auto& c : cases) {
    ExpectRefused(ReadHlsPlaylist(c.text, c.url), StreamRefusal::ForeignAddress, c.name);
  }
}

// I-frame-only playlists and DEFINE variables are refused as Unsupported rather than read with the
// "{$host}" address left unexpanded.
TEST(HlsRefusalTest, RefusesFormsNotHandled) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"I-frame playlist", MediaAround("#EXT-X-I-FRAMES-ONLY\n#EXTINF:1,\n#EXT-X-BYTERANGE:100@0\ns.ts")},
      {"variables", "#EXTM3U\n#EXT-X-DEFINE:NAME=\"host\",VALUE=\"cdn.example\"\n#EXT-X-STREAM-INF:BANDWIDTH=1\n"
                    "https://{$host}/v.m3u8\n"},
  };
  // Both are read against kMediaUrl. The DEFINE case is a master, so the refusal does not depend
  // on the base address.
  for (const auto& c : cases) ExpectRefused(ReadHlsPlaylist(c.text, kMediaUrl), StreamRefusal::Unsupported, c.name);
}

// Each bound is tested at its edge. kMaxSegments segments pass, and one more is refused as
// TooLarge, not cut short.
TEST(HlsBoundsTest, RefusesPlaylistsOverTheBounds) {
  // Writes count identical one-second segments. They all share one address, so only their number
  // matters.
  const auto segments = [](std::size_t count) {
    std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
    for (std::size_t i = 0; i < count; ++i) text += "#EXTINF:1,\ns.ts\n";
    return text + "#EXT-X-ENDLIST\n";
  };
  const HlsRead most = ReadHlsPlaylist(segments(transfer::kMaxSegments), kMediaUrl);
  ASSERT_EQ(most.refusal, StreamRefusal::None) << most.detail;
  EXPECT_EQ(most.track.segments.size(), transfer::kMaxSegments);
  ExpectRefused(ReadHlsPlaylist(segments(transfer::kMaxSegments + 1), kMediaUrl), StreamRefusal::TooLarge,
                "one segment too many");

  // Listed again or not, each variant is one more to read.
  std::string master = "#EXTM3U\n";
  // The loop runs kMaxQualities + 1 times. The copies would collapse into one variant, so the
  // count must be taken before duplicates are dropped.
  for (std::size_t i = 0; i <= transfer::kMaxQualities; ++i) master += "#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n";
  ExpectRefused(ReadHlsPlaylist(master, kMasterUrl), StreamRefusal::TooLarge, "one variant too many");

  std::string large = "#EXTM3U\n";
  // The text is the header followed only by newlines, so size alone decides the refusal, before
  // any line is read.
  large.resize(transfer::kMaxManifestBytes + 1, '\n');
  ExpectRefused(ReadHlsPlaylist(large, kMediaUrl), StreamRefusal::TooLarge, "one byte too many");

  // A long playlist address makes every short segment name a long address.
  const std::string longUrl = "https://media.example/" + std::string(4000, 'p') + "/prog.m3u8";
  // Each "s.ts" resolves beside the long directory, giving more than 4000 bytes per address. With
  // kMaxHlsAddressBytes / 4000 segments, the test expects the total of the resolved addresses to
  // exceed the bound, even though no single address does.
  ExpectRefused(ReadHlsPlaylist(segments(transfer::kMaxHlsAddressBytes / 4000), longUrl), StreamRefusal::TooLarge,
                "addresses too long together");
}

// Leading spaces, tabs, CR, LF and a full BOM are skipped. "#EXTM3U" must then end the bytes or be
// followed by a line break. A cut header, a longer tag, a truncated BOM or empty input is not a
// playlist.
TEST(HlsSniffTest, RecognisesAPlaylistByItsFirstBytes) {
  const struct {
    const char* bytes;
    bool playlist;
  } cases[] = {
      {"#EXTM3U\n#EXT-X-VERSION:3", true},
      {"#EXTM3U", true},
      {"#EXTM3U\r\n", true},
      {"\xEF\xBB\xBF#EXTM3U\n", true},
      {"\r\n\n \t#EXTM3U\n", true},
      {"#EXTM3", false},
      {"#EXTM3UX\n", false},
      {"#EXTINF:10,\n", false},
      {"<?xml version=\"1.0\"?><MPD", false},
      {"", false},
      {"\xEF\xBB", false},
  };
  // The bytes are passed as a C string, so each case ends at its terminator. The case itself is
  // printed on failure.
  for (const auto& c : cases) EXPECT_EQ(transfer::LooksLikeHlsPlaylist(c.bytes), c.playlist) << c.bytes;
}

}  // namespace
