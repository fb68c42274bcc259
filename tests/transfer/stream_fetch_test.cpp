// Streams the real converter makes (HLS with TS and fMP4 segments, AES-128,
// a master with two qualities and its audio apart, DASH with a segment
// timeline and as single files), served by a loopback server that insists on
// the page's cookie and referer, saved through the stream engine and checked
// by decoding: the video frames of the result are those of the source.
#include "transfer/StreamFetch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Text.h"
#include "support/Downloads.h"
#include "support/LoopbackServer.h"
#include "support/TempFolder.h"
#include "transfer/RecordingRow.h"

namespace {

namespace fs = std::filesystem;
using platform::FromUtf8;
using transfer::FailureReason;
using transfer::Outcome;

constexpr const char* kCookie = "session=s3cret";
constexpr const char* kReferer = "http://page.example/watch";

bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string Output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// The digests of the decoded frames of one kind ("v" or "a"), in order,
// without their timestamps (a remux may shift those).
std::vector<std::string> FrameDigests(const std::string& path, const char* kind) {
  // The playlists of the fixture are read from disk by the converter's own
  // HLS reader, which wants leave for the segments' extensions.
  const std::string playlist = path.ends_with(".m3u8") ? " -allowed_extensions ALL" : "";
  const std::string text = Output(testsupport::SystemConverter() + " -v error" + playlist + " -i '" + path +
                                  "' -map 0:" + kind + ":0 -f framemd5 - 2>/dev/null");
  std::vector<std::string> digests;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    digests.push_back(line.substr(line.rfind(',') + 1));
  }
  return digests;
}

// The fixture's streams, made once for the suite.
struct Streams {
  testsupport::TempFolder folder;
  bool made = false;
  std::string Root() const { return folder.Path(); }
};

Streams& Made() {
  static Streams* streams = [] {
    auto* s = new Streams;
    const std::string root = s->Root();
    const std::string ffmpeg = testsupport::SystemConverter() + " -hide_banner -loglevel error -y";
    for (const char* sub : {"ts", "ranges", "fmp4", "aes", "master", "dash", "dash1", "drm"}) fs::create_directories(root + "/" + sub);
    std::ofstream(root + "/aes/key.bin", std::ios::binary) << "0123456789abcdef";
    std::ofstream(root + "/aes/keyinfo") << "key.bin\n" << root << "/aes/key.bin\n";
    const std::string hls = " -c copy -f hls -hls_time 1 -hls_playlist_type vod";
    s->made =
        Run(ffmpeg + " -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000" +
            " -t 6 -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k -shortest " + root +
            "/source.mp4") &&
        Run(ffmpeg + " -i " + root + "/source.mp4" + hls + " -hls_segment_filename " + root + "/ts/s%03d.ts " + root +
            "/ts/index.m3u8") &&
        Run(ffmpeg + " -i " + root + "/source.mp4" + hls + " -hls_flags single_file " + root + "/ranges/index.m3u8") &&
        Run(ffmpeg + " -i " + root + "/source.mp4" + hls + " -hls_segment_type fmp4 -hls_fmp4_init_filename init.mp4" +
            " -hls_segment_filename " + root + "/fmp4/s%03d.m4s " + root + "/fmp4/index.m3u8") &&
        Run(ffmpeg + " -i " + root + "/source.mp4" + hls + " -hls_key_info_file " + root + "/aes/keyinfo" +
            " -hls_segment_filename " + root + "/aes/s%03d.ts " + root + "/aes/index.m3u8") &&
        Run(ffmpeg + " -i " + root + "/source.mp4 -map 0:v -map 0:v -map 0:a -c:v libx264 -preset ultrafast -g 25" +
            " -s:v:0 320x240 -b:v:0 600k -s:v:1 160x120 -b:v:1 150k -c:a copy -f hls -hls_time 1" +
            " -hls_playlist_type vod -master_pl_name master.m3u8" +
            " -var_stream_map 'v:0,agroup:aud v:1,agroup:aud a:0,agroup:aud'" + " -hls_segment_filename " + root +
            "/master/v%v_%03d.ts " + root + "/master/v%v.m3u8") &&
        Run(ffmpeg + " -i " + root + "/source.mp4 -c copy -f dash -seg_duration 1 -use_timeline 1 -use_template 1 " +
            root + "/dash/m.mpd") &&
        Run(ffmpeg + " -i " + root + "/source.mp4 -c copy -f dash -single_file 1 " + root + "/dash1/m.mpd");
    // A playlist whose segments are under DRM: nothing of it may be fetched.
    std::ofstream(root + "/drm/index.m3u8")
        << "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://key\","
           "KEYFORMAT=\"com.apple.streamingkeydelivery\"\n#EXTINF:1,\n../ts/s000.ts\n#EXT-X-ENDLIST\n";
    std::ofstream(root + "/drm/m.mpd")
        << "<?xml version=\"1.0\"?><MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\""
           " mediaPresentationDuration=\"PT1S\"><Period><AdaptationSet contentType=\"video\" mimeType=\"video/mp4\">"
           "<ContentProtection schemeIdUri=\"urn:uuid:edef8ba9-79d6-4ace-a3c8-27dcd51d21ed\"/>"
           "<Representation id=\"v\" bandwidth=\"1000\" width=\"320\" height=\"240\"><BaseURL>../dash1/m-stream0.mp4"
           "</BaseURL></Representation></AdaptationSet></Period></MPD>";
    // The same AES-128 playlist with a key one byte short.
    if (s->made) {
      std::ifstream in(root + "/aes/index.m3u8");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      text.replace(text.find("key.bin"), 7, "short.bin");
      std::ofstream(root + "/aes/short.m3u8") << text;
      std::ofstream(root + "/aes/short.bin", std::ios::binary) << "0123456789abcde";
    }
    // A segment named with another scheme.
    std::ofstream(root + "/ts/foreign.m3u8")
        << "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\ns000.ts\n#EXTINF:1,\nfile:///etc/passwd\n#EXT-X-ENDLIST\n";
    return s;
  }();
  return *streams;
}

// Serves the fixture's files to requests that carry the page's cookie and
// referer; a path can be told to answer with statuses first.
class StreamServer {
 public:
  explicit StreamServer(std::string root) : root_(std::move(root)) {
    server_.Http().Get(R"(/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string path = req.matches[1];
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++requests_[path];
        if (auto it = faults_.find(path); it != faults_.end() && !it->second.empty()) {
          res.status = it->second.front();
          it->second.erase(it->second.begin());
          return;
        }
      }
      if (req.get_header_value("Cookie") != kCookie || req.get_header_value("Referer") != kReferer ||
          path.find("..") != std::string::npos) {
        res.status = 403;
        return;
      }
      if (Signed(req, res)) return;
      std::ifstream in(root_ + "/" + path, std::ios::binary);
      if (!in) {
        res.status = 404;
        return;
      }
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const bool playlist = path.ends_with(".m3u8"), mpd = path.ends_with(".mpd");
      const char* type = playlist ? "application/vnd.apple.mpegurl" : mpd ? "application/dash+xml"
                                                                          : "application/octet-stream";
      // The server answers byte ranges itself (the HLS single file).
      res.set_content(bytes, type);
    });
    started_ = server_.Start();
  }
  // The handlers run on the server's threads and use the members below:
  // they end before any member goes.
  ~StreamServer() { server_.Stop(); }
  // Segment addresses signed with a token that runs out: /signed.m3u8 names
  // the TS segments with the token of the moment, which changes after every
  // `lifetime` segments served; /stale.m3u8 names them with a token that
  // has run out already.
  void SignEvery(int lifetime) {
    std::lock_guard<std::mutex> lock(mutex_);
    lifetime_ = lifetime;
  }
  bool Signed(const httplib::Request& req, httplib::Response& res) {
    const std::string path = req.matches[1];
    std::lock_guard<std::mutex> lock(mutex_);
    if (path == "signed.m3u8" || path == "stale.m3u8") {
      std::ifstream in(root_ + "/ts/index.m3u8");
      std::string text, line;
      const int token = path == "signed.m3u8" ? generation_ : generation_ - 1;
      while (std::getline(in, line)) {
        text += line.ends_with(".ts") ? "ts/" + line + "?t=" + std::to_string(token) + "\n" : line + "\n";
      }
      res.set_content(text, "application/vnd.apple.mpegurl");
      return true;
    }
    if (!req.has_param("t")) return false;
    if (req.get_param_value("t") != std::to_string(generation_)) {
      res.status = 403;
      return true;
    }
    if (++served_ % lifetime_ == 0) ++generation_;
    return false;
  }
  bool Started() const { return started_; }
  std::string Url(const std::string& path) const { return server_.Url("/" + path); }
  void Fail(const std::string& path, std::vector<int> statuses) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_[path] = std::move(statuses);
  }
  int Requests(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& [path, count] : requests_) n += path.starts_with(prefix) ? count : 0;
    return n;
  }

 private:
  std::string root_;
  testsupport::LoopbackServer server_;
  bool started_ = false;
  std::mutex mutex_;
  std::map<std::string, int> requests_;
  std::map<std::string, std::vector<int>> faults_;
  int lifetime_ = 1 << 30;
  int generation_ = 1;
  int served_ = 0;
};

class StreamFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("no_proxy", "*", 1);
    testsupport::UseSystemConverter();
    ASSERT_TRUE(Made().made) << "the converter could not make the streams";
    ASSERT_TRUE(server_.Started());
  }

  Outcome Save(const std::string& path, const std::string& file, transfer::QualityChoice quality = {},
               std::uint32_t connections = 3) {
    transfer::StreamFetchRequest request;
    request.url = FromUtf8(server_.Url(path));
    request.cookie = FromUtf8(kCookie);
    request.referer = FromUtf8(kReferer);
    request.targetPath = out_.File16(file);
    request.quality = quality;
    transfer::TransferOptions options;
    options.connections = connections;
    options.tries = 3;
    row_.targetPath = request.targetPath;
    const Outcome outcome = transfer::FetchStream(row_, request, options);
    row_.OnFinished(outcome);
    return outcome;
  }
  // Nothing unfinished beside the result.
  void ExpectNothingLeftBut(const std::vector<std::string>& names) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(out_.Path())) found.push_back(entry.path().filename());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, names);
  }

  std::string Root() const { return Made().Root(); }

  StreamServer server_{Made().Root()};
  testsupport::TempFolder out_;
  testsupport::RecordingRow row_;
};

TEST_F(StreamFetchTest, SavesEachKindOfStreamWithTheSourcesFrames) {
  const struct {
    const char* name;
    const char* path;
    const char* file;
    const char* source;  // decoded for the frames the result must have
  } cases[] = {
      {"HLS, TS segments, into MP4", "ts/index.m3u8", "ts.mp4", "source.mp4"},
      {"HLS, TS segments, kept as TS", "ts/index.m3u8", "ts.ts", "source.mp4"},
      {"HLS, byte ranges of one file", "ranges/index.m3u8", "ranges.mp4", "source.mp4"},
      {"HLS, fMP4 segments", "fmp4/index.m3u8", "fmp4.mkv", "source.mp4"},
      {"HLS, AES-128", "aes/index.m3u8", "aes.mp4", "source.mp4"},
      {"HLS master, audio apart: the best", "master/master.m3u8", "best.mp4", "master/v0.m3u8"},
      {"DASH, template and timeline", "dash/m.mpd", "dash.mp4", "source.mp4"},
      {"DASH, single files", "dash1/m.mpd", "dash1.mp4", "source.mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = Save(c.path, c.file);
    ASSERT_EQ(outcome.kind, Outcome::Kind::Done) << platform::ToUtf8(row_.LastStatus());
    const std::string result = out_.File(c.file);
    EXPECT_EQ(platform::ToUtf8(outcome.resultPath), result);
    const std::vector<std::string> expected = FrameDigests(Root() + "/" + c.source, "v");
    ASSERT_GT(expected.size(), 100u);
    EXPECT_EQ(FrameDigests(result, "v"), expected);
    EXPECT_FALSE(FrameDigests(result, "a").empty()) << "the sound is there";
  }
  ExpectNothingLeftBut({"aes.mp4", "best.mp4", "dash.mp4", "dash1.mp4", "fmp4.mkv", "ranges.mp4", "ts.mp4", "ts.ts"});
}

TEST_F(StreamFetchTest, TheChosenQualityIsTheOneSaved) {
  const Outcome outcome = Save("master/master.m3u8", "small.mp4", {transfer::QualityChoice::Kind::Height, 200});
  ASSERT_EQ(outcome.kind, Outcome::Kind::Done) << platform::ToUtf8(row_.LastStatus());
  const std::vector<std::string> expected = FrameDigests(Root() + "/master/v1.m3u8", "v");
  ASSERT_GT(expected.size(), 100u);
  EXPECT_EQ(FrameDigests(out_.File("small.mp4"), "v"), expected);
  EXPECT_EQ(server_.Requests("master/v0"), 0) << "nothing of the other quality is fetched";
}

// A busy server answers 503 and then the segment; the stream is whole.
TEST_F(StreamFetchTest, ASegmentRefusedForAWhileIsTriedAgain) {
  server_.Fail("ts/s002.ts", {503, 503});
  const Outcome outcome = Save("ts/index.m3u8", "busy.mp4");
  ASSERT_EQ(outcome.kind, Outcome::Kind::Done) << platform::ToUtf8(row_.LastStatus());
  const std::vector<std::string> expected = FrameDigests(Root() + "/source.mp4", "v");
  ASSERT_GT(expected.size(), 100u);
  EXPECT_EQ(FrameDigests(out_.File("busy.mp4"), "v"), expected);
  EXPECT_EQ(server_.Requests("ts/s002.ts"), 3);
  // The waits (1 s, then 2 s) are told as their seconds change, not on
  // every look at the connections (ten a second).
  const auto waits = row_.Snapshot().retryWaits;
  EXPECT_GE(waits.size(), 1u);
  EXPECT_LE(waits.size(), 6u);
}

// Signed segment addresses run out during the download: the manifest is read
// again for new ones, and the stream is whole. An address that is refused
// again after the re-read made for it ends the download.
TEST_F(StreamFetchTest, ExpiredSegmentAddressesAreRenewedFromTheManifest) {
  // One connection: with several, a refusal can overtake the bodies fetched
  // with the new addresses, which only a token living for two segments
  // would make happen.
  server_.SignEvery(2);
  const Outcome outcome = Save("signed.m3u8", "signed.mp4", {}, 1);
  ASSERT_EQ(outcome.kind, Outcome::Kind::Done) << platform::ToUtf8(row_.LastStatus());
  const std::vector<std::string> expected = FrameDigests(Root() + "/source.mp4", "v");
  ASSERT_GT(expected.size(), 100u);
  EXPECT_EQ(FrameDigests(out_.File("signed.mp4"), "v"), expected);
  EXPECT_GE(server_.Requests("signed.m3u8"), 2) << "the manifest was read again";

  const Outcome refused = Save("stale.m3u8", "stale.mp4");
  EXPECT_EQ(refused.kind, Outcome::Kind::Failed);
  EXPECT_EQ(refused.failure.reason, FailureReason::HttpStatus);
  EXPECT_EQ(refused.failure.detail, 403u);
  EXPECT_EQ(server_.Requests("stale.m3u8"), 2) << "read once more, not again and again";
  ExpectNothingLeftBut({"signed.mp4"});
}

// What cannot be saved fails with its reason, keeps nothing, and for DRM
// asks for no segment at all.
TEST_F(StreamFetchTest, RefusesWhatCannotBeSavedAndKeepsNothing) {
  server_.Fail("aes/key.bin", {403, 403, 403, 403});
  const struct {
    const char* name;
    const char* path;
    FailureReason reason;
    const char* noRequestsFor;
  } cases[] = {
      {"HLS under DRM", "drm/index.m3u8", FailureReason::StreamProtected, "ts/"},
      {"DASH under DRM", "drm/m.mpd", FailureReason::StreamProtected, "dash1/"},
      {"a segment of another scheme", "ts/foreign.m3u8", FailureReason::StreamUnreadable, "ts/s0"},
      {"a key refused", "aes/index.m3u8", FailureReason::HttpStatus, nullptr},
      {"a key that is not 16 bytes", "aes/short.m3u8", FailureReason::StreamUnreadable, nullptr},
      {"not a manifest", "ts/s000.ts", FailureReason::StreamUnreadable, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = Save(c.path, "refused.mp4");
    EXPECT_EQ(outcome.kind, Outcome::Kind::Failed);
    EXPECT_EQ(outcome.failure.reason, c.reason);
    if (c.noRequestsFor) {
      EXPECT_EQ(server_.Requests(c.noRequestsFor), 0);
    }
    if (c.reason == FailureReason::StreamProtected) {
      EXPECT_NE(platform::ToUtf8(row_.LastStatus()).find("this video is protected (DRM)"), std::string::npos)
          << platform::ToUtf8(row_.LastStatus());
    }
    ExpectNothingLeftBut({});
  }
}

TEST(ChooseQualityTest, PicksFromTheBestFirstList) {
  using Kind = transfer::QualityChoice::Kind;
  std::vector<transfer::StreamQuality> qualities(4);
  qualities[0].height = 1080, qualities[0].bandwidth = 6000000;
  qualities[1].height = 720, qualities[1].bandwidth = 4000000;
  qualities[2].height = 720, qualities[2].bandwidth = 2500000;
  qualities[3].height = 360, qualities[3].bandwidth = 800000;
  const struct {
    transfer::QualityChoice choice;
    std::size_t index;
  } cases[] = {
      {{Kind::Best, 0, 0}, 0},
      {{Kind::Worst, 0, 0}, 3},
      {{Kind::Height, 720, 0}, 1},
      {{Kind::Height, 720, 2500000}, 2},
      {{Kind::Height, 719, 0}, 3},
      {{Kind::Height, 100, 0}, 3},
      {{Kind::Height, 4000, 0}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transfer::ChooseQuality(qualities, c.choice), c.index)
        << c.choice.height << " at most " << c.choice.bandwidth << " bit/s";
  }
  EXPECT_EQ(transfer::ChooseQuality({}, {}), 0u);
}

TEST(StreamFormatTest, TellsManifestsByTypeFirstBytesAndAddress) {
  using transfer::StreamFormat;
  const struct {
    const char* type;
    StreamFormat format;
  } types[] = {
      {"application/vnd.apple.mpegurl", StreamFormat::Hls},
      {"Application/X-MpegURL; charset=utf-8", StreamFormat::Hls},
      {"audio/mpegurl", StreamFormat::Hls},
      {"application/dash+xml", StreamFormat::Dash},
      {" application/dash+xml ;profile=x", StreamFormat::Dash},
      {"video/mp4", StreamFormat::None},
      {"application/dash+xmlx", StreamFormat::None},
      {"", StreamFormat::None},
  };
  for (const auto& t : types) EXPECT_EQ(transfer::StreamFormatOfType(t.type), t.format) << t.type;
  EXPECT_EQ(transfer::StreamFormatOfBody("#EXTM3U\n#EXT-X-VERSION:3\n"), StreamFormat::Hls);
  EXPECT_EQ(transfer::StreamFormatOfBody("<?xml version=\"1.0\"?>\n<MPD type=\"static\">"), StreamFormat::Dash);
  EXPECT_EQ(transfer::StreamFormatOfBody("<html><body>not here</body></html>"), StreamFormat::None);
  const struct {
    const char16_t* url;
    StreamFormat format;
  } addresses[] = {
      {u"https://cdn.example/v/master.m3u8?token=a.b", StreamFormat::Hls},
      {u"https://cdn.example/v/INDEX.M3U", StreamFormat::Hls},
      {u"https://cdn.example/v/manifest.mpd#t=10", StreamFormat::Dash},
      {u"https://cdn.example/v.mpd/clip.mp4", StreamFormat::None},
      {u"https://cdn.example/watch?list=a.m3u8x", StreamFormat::None},
      {u"https://cdn.example/clip.mp4?next=b.m3u8", StreamFormat::None},
  };
  for (const auto& a : addresses) {
    EXPECT_EQ(transfer::StreamFormatOfAddress(a.url), a.format) << platform::ToUtf8(a.url);
  }
}

}  // namespace
