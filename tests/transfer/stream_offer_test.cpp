// What a stream offers before it is saved, and whether an address whose type
// says nothing is a stream, against a loopback server.
#include "transfer/StreamOffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "platform/Text.h"
#include "support/LoopbackServer.h"

namespace {

using transfer::FailureReason;
using transfer::StreamFormat;
using transfer::StreamOffer;

constexpr char kMaster[] =
    "#EXTM3U\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360\n360.m3u8\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=5200000,RESOLUTION=1920x1080,FRAME-RATE=60\n1080.m3u8\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=2500000,RESOLUTION=1280x720\n720.m3u8\n";
constexpr char kMedia[] = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\na.ts\n#EXT-X-ENDLIST\n";
constexpr char kDrm[] =
    "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://key\",KEYFORMAT=\"com.apple."
    "streamingkeydelivery\"\n#EXTINF:4,\na.ts\n#EXT-X-ENDLIST\n";
constexpr char kAudioMpd[] =
    "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" "
    "mediaPresentationDuration=\"PT8S\"><Period><AdaptationSet mimeType=\"audio/mp4\">"
    "<Representation id=\"a1\" bandwidth=\"128000\" codecs=\"mp4a.40.2\"><SegmentTemplate media=\"$Number$.m4s\" "
    "initialization=\"init.mp4\" duration=\"4\" timescale=\"1\"/></Representation>"
    "</AdaptationSet></Period></MPD>\n";

class StreamOfferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto serve = [this](const char* path, std::string body, const char* type) {
      server_.Http().Get(path, [this, body, type](const httplib::Request& req, httplib::Response& res) {
        // The page's cookie and referer go with the manifest as with a file.
        if (req.get_header_value("Cookie") != "s=1" || req.get_header_value("Referer") != "http://page/") {
          res.status = 403;
          return;
        }
        ++requests_;
        res.set_content(body, type);
      });
    };
    serve("/master.m3u8", kMaster, "application/vnd.apple.mpegurl");
    serve("/media", kMedia, "application/octet-stream");
    serve("/drm.m3u8", kDrm, "application/vnd.apple.mpegurl");
    serve("/audio", kAudioMpd, "text/plain");
    serve("/page", "<html><body>a page</body></html>", "text/html");
    serve("/typed", "not a playlist at all", "application/x-mpegURL");
    server_.Http().Get("/big", [](const httplib::Request&, httplib::Response& res) {
      testsupport::LoopbackServer::ServePattern(res, 64u << 20);
    });
    ASSERT_TRUE(server_.Start());
  }

  transfer::StreamAddress Address(const std::string& path) const {
    return {platform::FromUtf8(server_.Url(path)), u"s=1", u"http://page/"};
  }

  transfer::TransferOptions Options() const {
    transfer::TransferOptions options;
    options.tries = 1;
    options.stallMs = 5000;
    return options;
  }

  testsupport::LoopbackServer server_;
  std::atomic<int> requests_{0};
};

TEST_F(StreamOfferTest, OffersTheQualitiesBestFirstOrSaysWhyNot) {
  const StreamOffer master = transfer::ReadStreamOffer(Address("/master.m3u8"), Options(), [] { return false; });
  ASSERT_EQ(master.kind, StreamOffer::Kind::Read);
  ASSERT_EQ(master.qualities.size(), 3u);
  EXPECT_EQ(master.qualities[0].height, 1080);
  EXPECT_EQ(master.qualities[1].height, 720);
  EXPECT_EQ(master.qualities[2].bandwidth, 800000u);
  EXPECT_FALSE(master.audioOnly);

  const StreamOffer media = transfer::ReadStreamOffer(Address("/media"), Options(), [] { return false; });
  EXPECT_EQ(media.kind, StreamOffer::Kind::Read);
  EXPECT_TRUE(media.qualities.empty()) << "one quality: nothing to choose";

  const StreamOffer audio = transfer::ReadStreamOffer(Address("/audio"), Options(), [] { return false; });
  ASSERT_EQ(audio.kind, StreamOffer::Kind::Read);
  EXPECT_TRUE(audio.audioOnly);

  const struct {
    const char* path;
    FailureReason reason;
  } refused[] = {
      {"/drm.m3u8", FailureReason::StreamProtected},
      {"/page", FailureReason::StreamUnreadable},
      {"/missing.m3u8", FailureReason::HttpStatus},
      {"/big", FailureReason::ConnectionLost},
  };
  for (const auto& r : refused) {
    const StreamOffer offer = transfer::ReadStreamOffer(Address(r.path), Options(), [] { return false; });
    EXPECT_EQ(offer.kind, StreamOffer::Kind::Refused) << r.path;
    EXPECT_EQ(offer.failure.reason, r.reason) << r.path;
    EXPECT_TRUE(offer.qualities.empty()) << r.path;
  }
}

TEST_F(StreamOfferTest, AStoppedReadEndsAtOnce) {
  testsupport::LoopbackServer slow;
  slow.Http().Get("/slow.m3u8", [&slow](const httplib::Request&, httplib::Response& res) {
    slow.Pause(std::chrono::seconds(30));
    res.set_content(kMedia, "application/vnd.apple.mpegurl");
  });
  ASSERT_TRUE(slow.Start());
  std::atomic<bool> stop{false};
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
  });
  const auto started = std::chrono::steady_clock::now();
  const StreamOffer offer = transfer::ReadStreamOffer({platform::FromUtf8(slow.Url("/slow.m3u8")), u"", u""},
                                                      Options(), [&stop] { return stop.load(); });
  stopper.join();
  EXPECT_EQ(offer.kind, StreamOffer::Kind::Stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  slow.Stop();
}

TEST_F(StreamOfferTest, AnAddressWhoseTypeSaysNothingIsProbed) {
  const struct {
    std::string path;
    StreamFormat format;
    bool asked;
  } cases[] = {
      {"/named.m3u8?token=x", StreamFormat::Hls, false},  // the name is enough: nothing is asked
      {"/named.mpd", StreamFormat::Dash, false},
      {"/media", StreamFormat::Hls, true},  // by its first bytes
      {"/audio", StreamFormat::Dash, true},
      {"/typed", StreamFormat::Hls, true},  // by the answer's type
      {"/page", StreamFormat::None, true},
      {"/big", StreamFormat::None, false},  // a large body is no manifest (not counted: no whole answer)
      {"/missing", StreamFormat::None, false},
  };
  for (const auto& c : cases) {
    const int before = requests_;
    EXPECT_EQ(transfer::ProbeStreamFormat(Address(c.path), Options(), [] { return false; }), c.format) << c.path;
    EXPECT_EQ(requests_ - before, c.asked ? 1 : 0) << c.path;
  }
}

}  // namespace
