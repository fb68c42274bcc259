// Streams the real converter makes (HLS with TS and fMP4 segments, AES-128,
// a master with two qualities and its audio apart, DASH with a segment
// timeline and as single files), served by a loopback server that insists on
// the page's cookie and referer, saved through the stream engine and checked
// by decoding: the video frames of the result are those of the source.
#include "transfer/StreamFetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Text.h"
#include "support/Downloads.h"
#include "support/LoopbackServer.h"
#include "support/TempFolder.h"
#include "transfer/Download.h"
#include "transfer/RecordingRow.h"
#include "transfer/WorkerRun.h"

namespace {

namespace fs = std::filesystem;
using platform::FromUtf8;
using transfer::FailureReason;
using transfer::Outcome;

constexpr const char* kCookie = "session=s3cret";
// Segments of a second each that the live playlist lists as it grows.
constexpr int kLiveSegments = 12;

// The path of the live fixture's segment i.
std::string LiveSegment(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "live/s%03d.ts", i);
  return name;
}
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
    for (const char* sub : {"ts", "ranges", "fmp4", "aes", "master", "apart", "dash", "dash1", "drm", "live", "dashlive"}) {
      fs::create_directories(root + "/" + sub);
    }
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
        Run(ffmpeg + " -i " + root + "/source.mp4 -c copy -f dash -single_file 1 " + root + "/dash1/m.mpd") &&
        // The segments a live playlist lists as time goes on (LivePlan).
        Run(ffmpeg + " -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000" +
            " -t " + std::to_string(kLiveSegments) + " -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p" +
            " -c:a aac -b:a 64k -shortest -f hls -hls_time 1 -hls_playlist_type vod -hls_segment_filename " + root +
            "/live/s%03d.ts " + root +
            "/live/all.m3u8") &&
        // The live segments again as DASH, which /live.mpd lists as they come.
        Run(ffmpeg + " -i " + root + "/live/all.m3u8 -map 0:v -map 0:a -c copy -tag:v avc1 -tag:a mp4a -f dash" +
            " -seg_duration 1 -use_timeline 1 -use_template 1 " + root + "/dashlive/m.mpd") &&
        // Audio apart from the video, long enough for the converter to start
        // (it looks at 5 s of a TS input before it writes).
        Run(ffmpeg + " -i " + root + "/live/all.m3u8 -map 0:v -map 0:a -c:v libx264 -preset ultrafast -g 25" +
            " -b:v 600k -c:a copy -f hls -hls_time 1" +
            " -hls_playlist_type vod -master_pl_name master.m3u8 -var_stream_map 'v:0,agroup:aud a:0,agroup:aud'" +
            " -hls_segment_filename " + root + "/apart/v%v_%03d.ts " + root + "/apart/v%v.m3u8");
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
    // A live DASH manifest whose segments follow from the clock, which is not
    // recorded.
    std::ofstream(root + "/drm/live.mpd")
        << "<?xml version=\"1.0\"?><MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"dynamic\""
           " availabilityStartTime=\"2024-01-01T00:00:00Z\" minimumUpdatePeriod=\"PT2S\"><Period start=\"PT0S\">"
           "<AdaptationSet contentType=\"video\" mimeType=\"video/mp4\"><Representation id=\"v\" bandwidth=\"1000\""
           " width=\"320\" height=\"240\"><SegmentTemplate media=\"../dash/x-$Number$.m4s\" duration=\"1\"/>"
           "</Representation></AdaptationSet></Period></MPD>";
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
      bool cut = false;
      std::function<void()> hold;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (auto it = holds_.find(path); it != holds_.end()) hold = it->second;
      }
      if (hold) hold();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++requests_[path];
        if (auto it = faults_.find(path); it != faults_.end() && !it->second.empty()) {
          const int fault = it->second.front();
          it->second.erase(it->second.begin());
          if (fault != kCutMidBody) {
            res.status = fault;
            return;
          }
          cut = true;
        }
      }
      if (req.get_header_value("Cookie") != kCookie || req.get_header_value("Referer") != kReferer ||
          path.find("..") != std::string::npos) {
        res.status = 403;
        return;
      }
      if (Signed(req, res) || LiveAnswer(req, res)) return;
      std::ifstream in(root_ + "/" + path, std::ios::binary);
      if (!in) {
        res.status = 404;
        return;
      }
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const bool playlist = path.ends_with(".m3u8"), mpd = path.ends_with(".mpd");
      const char* type = playlist ? "application/vnd.apple.mpegurl" : mpd ? "application/dash+xml"
                                                                          : "application/octet-stream";
      if (cut) {
        // The whole length announced, half of it sent, the connection closed.
        res.set_content_provider(bytes.size(), type, [bytes](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (offset == 0) sink.write(bytes.data(), bytes.size() / 2);
          return offset == 0;
        });
        return;
      }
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
  // /live.m3u8: a live playlist of the segments in live/. Its first read
  // lists `initial` of them, and one more comes every `every` from then on;
  // it lists the last `window` at most. Reads after the one numbered
  // `jumpAt` (1: the first) list `jump` segments further on, as after a
  // stall. With `ends`, EXT-X-ENDLIST follows once the last one is listed.
  struct LivePlan {
    int initial = 5;
    int window = 5;
    std::chrono::milliseconds every{500};
    int jumpAt = 0;
    int jump = 0;
    bool ends = false;
  };
  void Live(LivePlan plan) {
    std::lock_guard<std::mutex> lock(mutex_);
    live_ = plan;
    liveReads_ = 0;
  }
  // /live.mpd lists the same segments (from dashlive/) as a dynamic MPD
  // with a SegmentTimeline, numbered from 1.
  bool LiveAnswer(const httplib::Request& req, httplib::Response& res) {
    if (req.matches[1] != "live.m3u8" && req.matches[1] != "live.mpd") return false;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (liveReads_++ == 0) liveStart_ = now;
    int listed = live_.initial + static_cast<int>((now - liveStart_) / live_.every);
    if (live_.jumpAt > 0 && liveReads_ > live_.jumpAt) listed += live_.jump;
    listed = std::min(listed, kLiveSegments);
    const int first = std::max(0, listed - live_.window);
    if (req.matches[1] == "live.mpd") {
      const bool ended = live_.ends && listed == kLiveSegments;
      std::string text = std::string("<?xml version=\"1.0\"?><MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\"") +
                         (ended ? " type=\"static\" mediaPresentationDuration=\"PT12S\""
                                : " type=\"dynamic\" availabilityStartTime=\"2024-01-01T00:00:00Z\""
                                  " minimumUpdatePeriod=\"PT0.5S\"") +
                         "><Period id=\"0\" start=\"PT0S\"><BaseURL>dashlive/</BaseURL>";
      for (const auto& [kind, id] : {std::pair{"video", "0"}, std::pair{"audio", "1"}}) {
        text += std::string("<AdaptationSet contentType=\"") + kind + "\" mimeType=\"" + kind +
                "/mp4\"><Representation id=\"" + id + "\" bandwidth=\"" + (id[0] == '0' ? "170000" : "68000") +
                (id[0] == '0' ? "\" width=\"320\" height=\"240\">" : "\">") +
                "<SegmentTemplate timescale=\"1000\" initialization=\"init-stream$RepresentationID$.m4s\"" +
                " media=\"chunk-stream$RepresentationID$-$Number%05d$.m4s\" startNumber=\"" +
                std::to_string(first + 1) + "\"><SegmentTimeline><S t=\"" + std::to_string(first * 1000) +
                "\" d=\"1000\" r=\"" + std::to_string(listed - first - 1) +
                "\"/></SegmentTimeline></SegmentTemplate></Representation></AdaptationSet>";
      }
      res.set_content(text + "</Period></MPD>", "application/dash+xml");
      return true;
    }
    std::ifstream in(root_ + "/live/all.m3u8");
    std::vector<std::string> durations;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("#EXTINF:")) durations.push_back(line);
    }
    std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:" +
                       std::to_string(first) + "\n";
    for (int i = first; i < listed; ++i) text += durations.at(static_cast<std::size_t>(i)) + "\n" + LiveSegment(i) + "\n";
    if (live_.ends && listed == kLiveSegments) text += "#EXT-X-ENDLIST\n";
    res.set_content(text, "application/vnd.apple.mpegurl");
    return true;
  }
  bool Started() const { return started_; }
  std::string Url(const std::string& path) const { return server_.Url("/" + path); }
  // A fault that is no status: the answer stops halfway through its body.
  static constexpr int kCutMidBody = -1;
  void Fail(const std::string& path, std::vector<int> statuses) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_[path] = std::move(statuses);
  }
  // The answers for path wait until `hold` returns (on the server's thread).
  void Hold(const std::string& path, std::function<void()> hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    holds_[path] = std::move(hold);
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
  std::map<std::string, std::function<void()>> holds_;
  LivePlan live_;
  int liveReads_ = 0;
  std::chrono::steady_clock::time_point liveStart_;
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

  transfer::StreamFetchRequest Request(const std::string& path, const std::string& file,
                                       transfer::QualityChoice quality = {}) {
    transfer::StreamFetchRequest request;
    request.url = FromUtf8(server_.Url(path));
    request.cookie = FromUtf8(kCookie);
    request.referer = FromUtf8(kReferer);
    request.targetPath = out_.File16(file);
    request.quality = quality;
    return request;
  }
  Outcome Fetch(const transfer::StreamFetchRequest& request, std::uint32_t connections = 3) {
    transfer::TransferOptions options;
    options.connections = connections;
    options.tries = 3;
    row_.targetPath = request.targetPath;
    const Outcome outcome = transfer::FetchStream(row_, request, options);
    row_.OnFinished(outcome);
    return outcome;
  }
  Outcome Save(const std::string& path, const std::string& file, transfer::QualityChoice quality = {},
               std::uint32_t connections = 3) {
    return Fetch(Request(path, file, quality), connections);
  }
  // The last state the run reported.
  transfer::ResumeState LastState() const {
    const auto states = row_.Snapshot().states;
    EXPECT_FALSE(states.empty()) << "no state reported";
    return states.empty() ? transfer::ResumeState{} : states.back();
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

// The converter muxes the tracks as their segments arrive: while the last
// segment is held back, its output has begun, and once the segment comes the
// file is the source's frames.
TEST_F(StreamFetchTest, TheMuxRunsWhileTheSegmentsArrive) {
  const struct {
    const char* name;
    const char* path;
    const char* last;  // the last segment of the video (or muxed) track
    const char* file;
    const char* unfinished;  // the converter's output while it runs
    const char* source;
  } cases[] = {
      {"TS segments into MP4", "live/all.m3u8", "live/s011.ts", "long.mp4", "long.mp4.vxpart.mux.mp4",
       "live/all.m3u8"},
      {"fMP4 segments", "fmp4/index.m3u8", "fmp4/s005.m4s", "f.mp4", "f.mp4.vxpart.mux.mp4", "source.mp4"},
      {"audio apart", "apart/master.m3u8", "apart/v0_011.ts", "apart.mp4", "apart.mp4.vxpart.mux.mp4",
       "apart/v0.m3u8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string unfinished = out_.File(c.unfinished);
    std::atomic<bool> begun{false};
    server_.Hold(c.last, [&] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!begun && std::chrono::steady_clock::now() < until) {
        std::error_code error;
        begun = fs::file_size(unfinished, error) > 0 && !error;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    const Outcome outcome = Save(c.path, c.file, {}, 1);
    server_.Hold(c.last, nullptr);
    ASSERT_EQ(outcome.kind, Outcome::Kind::Done) << platform::ToUtf8(row_.LastStatus());
    EXPECT_TRUE(begun) << "nothing was muxed before the last segment came";
    const std::vector<std::string> expected = FrameDigests(Root() + "/" + c.source, "v");
    ASSERT_GT(expected.size(), 100u);
    EXPECT_EQ(FrameDigests(out_.File(c.file), "v"), expected);
    EXPECT_FALSE(FrameDigests(out_.File(c.file), "a").empty()) << "the sound is there";
  }
  ExpectNothingLeftBut({"apart.mp4", "f.mp4", "long.mp4"});
}

TEST_F(StreamFetchTest, TheChosenQualityIsTheOneSaved) {
  const Outcome outcome = Save("master/master.m3u8", "small.mp4", {transfer::QualityChoice::Kind::Height, 200});
  ASSERT_EQ(outcome.kind, Outcome::Kind::Done) << platform::ToUtf8(row_.LastStatus());
  const std::vector<std::string> expected = FrameDigests(Root() + "/master/v1.m3u8", "v");
  ASSERT_GT(expected.size(), 100u);
  EXPECT_EQ(FrameDigests(out_.File("small.mp4"), "v"), expected);
  EXPECT_EQ(server_.Requests("master/v0"), 0) << "nothing of the other quality is fetched";
}

// A busy server answers 503 and then the segment, and a connection breaks
// off in the middle of another; the stream is whole.
TEST_F(StreamFetchTest, ASegmentRefusedForAWhileIsTriedAgain) {
  server_.Fail("ts/s002.ts", {503, 503});
  server_.Fail("ts/s004.ts", {StreamServer::kCutMidBody});
  const Outcome outcome = Save("ts/index.m3u8", "busy.mp4");
  ASSERT_EQ(outcome.kind, Outcome::Kind::Done) << platform::ToUtf8(row_.LastStatus());
  const std::vector<std::string> expected = FrameDigests(Root() + "/source.mp4", "v");
  ASSERT_GT(expected.size(), 100u);
  EXPECT_EQ(FrameDigests(out_.File("busy.mp4"), "v"), expected);
  EXPECT_EQ(server_.Requests("ts/s002.ts"), 3);
  EXPECT_EQ(server_.Requests("ts/s004.ts"), 2);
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
      {"a live DASH manifest without a timeline", "drm/live.mpd", FailureReason::StreamLive, "dash/"},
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

// The segment files a media playlist of the fixture names, in order.
std::vector<std::string> SegmentNames(const std::string& playlist) {
  std::ifstream in(playlist);
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') names.push_back(line);
  }
  return names;
}

std::string Folder(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

// Pauses the run once `segments` segments are written (an amount that
// brought bytes each).
void PauseAfter(testsupport::RecordingRow& row, int segments) {
  auto written = std::make_shared<int>(0);
  auto last = std::make_shared<std::uint64_t>(0);
  row.onAmount = [&row, written, last, segments](std::uint64_t bytes, std::uint64_t) {
    if (bytes == *last) return;
    *last = bytes;
    if (++*written == segments) row.stop.Pause();
  };
}

// Every state reported claims only bytes the tracks' files hold already.
void CheckEveryStateAsReported(testsupport::RecordingRow& row, std::vector<std::string>& broken) {
  row.onState = [&broken](const transfer::ResumeState& state) {
    if (!state.stream || !state.partOnDisk) return;
    for (std::size_t i = 0; i < state.stream->tracks.size(); ++i) {
      const std::string file = platform::ToUtf8(transfer::StreamTrackPath(state.partPath, i == 1));
      std::error_code error;
      const std::uintmax_t size = fs::file_size(file, error);
      if (error || size < state.stream->tracks[i].bytes) broken.push_back(file);
    }
  };
}

// A pause keeps the tracks' files as the last state says; a run from that
// state fetches only the rest, and the result is the whole stream.
TEST_F(StreamFetchTest, APausedStreamKeepsItsSegmentsAndGoesOnWithoutFetchingThemAgain) {
  const struct {
    const char* name;
    const char* path;
    const char* file;
    const char* source;
    // Each track's media playlist, in the order the tracks come.
    std::vector<std::string> playlists;
    int pauseAfter;
  } cases[] = {
      {"HLS, TS segments", "ts/index.m3u8", "ts.mp4", "source.mp4", {"ts/index.m3u8"}, 3},
      {"HLS, fMP4 segments", "fmp4/index.m3u8", "fmp4.mp4", "source.mp4", {"fmp4/index.m3u8"}, 2},
      {"HLS, AES-128", "aes/index.m3u8", "aes.mp4", "source.mp4", {"aes/index.m3u8"}, 4},
      // One connection takes the video first: paused in the audio, the
      // finished video is not fetched again either.
      {"HLS master, audio apart", "master/master.m3u8", "best.mp4", "master/v0.m3u8",
       {"master/v0.m3u8", "master/v2.m3u8"}, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> broken;
    CheckEveryStateAsReported(row_, broken);
    PauseAfter(row_, c.pauseAfter);
    transfer::StreamFetchRequest request = Request(c.path, c.file);
    ASSERT_EQ(Fetch(request, 1).kind, Outcome::Kind::Paused) << platform::ToUtf8(row_.LastStatus());
    row_.onAmount = nullptr;
    const transfer::ResumeState paused = LastState();
    ASSERT_TRUE(paused.partOnDisk);
    ASSERT_TRUE(paused.stream);
    ASSERT_EQ(paused.stream->tracks.size(), c.playlists.size());
    EXPECT_EQ(paused.partPath, transfer::PartPathFor(request.targetPath));
    std::vector<std::string> kept;
    std::uint64_t segments = 0;
    std::map<std::string, int> requested;
    for (std::size_t i = 0; i < c.playlists.size(); ++i) {
      const transfer::StreamTrackProgress& track = paused.stream->tracks[i];
      const std::string file = platform::ToUtf8(transfer::StreamTrackPath(paused.partPath, i == 1));
      EXPECT_EQ(fs::file_size(file), track.bytes) << "the pause's state is exact";
      EXPECT_EQ(track.nextSequence, track.segments) << "the fixture's sequence numbers start at 0";
      kept.push_back(fs::path(file).filename());
      segments += track.segments;
      const std::vector<std::string> names = SegmentNames(Root() + "/" + c.playlists[i]);
      for (std::size_t j = 0; j < track.segments; ++j) {
        const std::string name = Folder(c.playlists[i]) + names[j];
        requested[name] = server_.Requests(name);
      }
    }
    EXPECT_EQ(segments, static_cast<std::uint64_t>(c.pauseAfter));
    if (c.playlists.size() == 2) {
      EXPECT_EQ(paused.stream->quality.kind, transfer::QualityChoice::Kind::Height);
      EXPECT_EQ(paused.stream->quality.height, 240) << "the best, named exactly";
      EXPECT_EQ(paused.stream->quality.bandwidth, 730813u);
    }
    std::sort(kept.begin(), kept.end());
    ExpectNothingLeftBut(kept);

    // What a run killed while it muxed leaves: the mux's half-written file.
    // It is the download's own, taken over and gone when the file is done.
    testsupport::WriteFileBytes(platform::ToUtf8(transfer::StreamMuxPath(paused)), "a killed run's mux");
    request.resume = paused.stream;
    const Outcome outcome = Fetch(request);
    ASSERT_EQ(outcome.kind, Outcome::Kind::Done) << platform::ToUtf8(row_.LastStatus());
    const std::vector<std::string> expected = FrameDigests(Root() + "/" + c.source, "v");
    ASSERT_GT(expected.size(), 100u);
    EXPECT_EQ(FrameDigests(out_.File(c.file), "v"), expected);
    EXPECT_FALSE(FrameDigests(out_.File(c.file), "a").empty()) << "the sound is there";
    for (const auto& [name, count] : requested) EXPECT_EQ(server_.Requests(name), count) << name << " again";
    EXPECT_FALSE(LastState().partOnDisk);
    ExpectNothingLeftBut({c.file});
    EXPECT_EQ(broken, std::vector<std::string>());
    fs::remove(out_.File(c.file));
    row_.onState = nullptr;
  }
}

// A state that no longer fits the stream (the next segment is another one,
// the file lost bytes it claimed, the tracks are others) is no ground to
// build on: the stream is fetched again from nothing, and says so.
TEST_F(StreamFetchTest, AStreamThatChangedSinceItsPauseIsFetchedAgainFromNothing) {
  const struct {
    const char* name;
    std::function<void(transfer::StreamProgress&)> change;
  } cases[] = {
      {"the next segment is another", [](transfer::StreamProgress& p) { p.tracks[0].nextSequence += 100; }},
      {"fewer bytes on disk than claimed", [](transfer::StreamProgress& p) { p.tracks[0].bytes += 1; }},
      {"another number of tracks", [](transfer::StreamProgress& p) { p.tracks.push_back(p.tracks[0]); }},
  };
  const std::vector<std::string> expected = FrameDigests(Root() + "/source.mp4", "v");
  ASSERT_GT(expected.size(), 100u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PauseAfter(row_, 3);
    transfer::StreamFetchRequest request = Request("ts/index.m3u8", "changed.mp4");
    ASSERT_EQ(Fetch(request, 1).kind, Outcome::Kind::Paused);
    row_.onAmount = nullptr;
    transfer::StreamProgress progress = *LastState().stream;
    c.change(progress);
    request.resume = progress;
    const int first = server_.Requests("ts/s000.ts");
    const std::size_t statesBefore = row_.Snapshot().states.size();

    ASSERT_EQ(Fetch(request).kind, Outcome::Kind::Done) << platform::ToUtf8(row_.LastStatus());
    EXPECT_EQ(FrameDigests(out_.File("changed.mp4"), "v"), expected);
    EXPECT_EQ(server_.Requests("ts/s000.ts"), first + 1) << "fetched again from its first segment";
    const auto record = row_.Snapshot();
    EXPECT_NE(std::find(record.statusTexts.begin(), record.statusTexts.end(),
                        row_.words.startingOver + u": " + request.targetPath),
              record.statusTexts.end());
    // Before a byte of the old ones went, the state claimed none.
    ASSERT_GT(record.states.size(), statesBefore);
    for (const transfer::StreamTrackProgress& t : record.states[statesBefore].stream->tracks) {
      EXPECT_EQ(t, transfer::StreamTrackProgress{});
    }
    ExpectNothingLeftBut({"changed.mp4"});
    fs::remove(out_.File("changed.mp4"));
  }
}

// A transfer that failed keeps what it fetched for a new try, which goes on
// from there; a stream refused for what it is keeps nothing, for good.
TEST_F(StreamFetchTest, AFailedTransferKeepsItsSegmentsForANewTry) {
  server_.Fail("ts/s003.ts", {404});
  transfer::StreamFetchRequest request = Request("ts/index.m3u8", "retried.mp4");
  request.keepUnfinished = true;
  const Outcome failed = Fetch(request, 1);
  ASSERT_EQ(failed.kind, Outcome::Kind::Failed);
  EXPECT_EQ(failed.failure.detail, 404u);
  EXPECT_TRUE(failed.retryable);
  const transfer::ResumeState kept = LastState();
  ASSERT_TRUE(kept.partOnDisk);
  EXPECT_EQ(kept.stream->tracks[0].segments, 3u);
  ExpectNothingLeftBut({"retried.mp4.vxpart.video"});

  request.resume = kept.stream;
  ASSERT_EQ(Fetch(request).kind, Outcome::Kind::Done) << platform::ToUtf8(row_.LastStatus());
  EXPECT_EQ(FrameDigests(out_.File("retried.mp4"), "v"), FrameDigests(Root() + "/source.mp4", "v"));
  EXPECT_EQ(server_.Requests("ts/s000.ts"), 1);
  ExpectNothingLeftBut({"retried.mp4"});

  transfer::StreamFetchRequest drm = Request("drm/index.m3u8", "drm.mp4");
  drm.keepUnfinished = true;
  const Outcome refused = Fetch(drm);
  EXPECT_EQ(refused.failure.reason, FailureReason::StreamProtected);
  EXPECT_FALSE(refused.retryable);
  ExpectNothingLeftBut({"retried.mp4"});
}

// A cancel leaves nothing beside the target, wherever it comes: while the
// segments come, in the mux, or to a paused stream whose files are
// discarded. A mux that fails keeps the video as it came (as a failed
// conversion keeps its original), and only that.
TEST_F(StreamFetchTest, ACancelLeavesNothingBehindAndAFailedMuxOnlyTheVideo) {
  enum class When { Fetching, Muxing, MuxFails, Paused };
  const struct {
    const char* name;
    const char* path;
    When when;
    std::vector<std::string> kept;
  } cases[] = {
      {"cancelled while fetching", "ts/index.m3u8", When::Fetching, {}},
      {"cancelled while fetching, audio apart", "master/master.m3u8", When::Fetching, {}},
      {"cancelled in the mux", "ts/index.m3u8", When::Muxing, {}},
      {"cancelled in the mux, audio apart", "master/master.m3u8", When::Muxing, {}},
      {"paused, then discarded", "master/master.m3u8", When::Paused, {}},
      {"the mux fails, audio apart", "master/master.m3u8", When::MuxFails, {"cancelled.ts"}},
  };
  testsupport::TempFolder converters;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    row_.onAmount = nullptr;
    row_.onStatus = nullptr;
    testsupport::UseSystemConverter();
    if (c.when == When::Fetching) {
      row_.onAmount = [this](std::uint64_t, std::uint64_t) { row_.stop.Stop(); };
    } else if (c.when == When::Muxing) {
      // A converter that has begun its file and runs until it is stopped.
      testsupport::UseScriptConverter(converters.Path(), "printf begun > \"$last\"\nexec sleep 600");
      row_.onStatus = [this](const std::u16string& text) {
        if (text.starts_with(row_.words.converting)) row_.stop.Stop();
      };
    } else if (c.when == When::MuxFails) {
      testsupport::UseScriptConverter(converters.Path(), "printf begun > \"$last\"\nexit 1");
    } else {
      PauseAfter(row_, 2);
    }
    transfer::StreamFetchRequest request = Request(c.path, "cancelled.mp4");
    request.keepUnfinished = true;
    const Outcome outcome = Fetch(request, 1);
    if (c.when == When::Paused) {
      ASSERT_EQ(outcome.kind, Outcome::Kind::Paused);
      transfer::ResumeState state = LastState();
      transfer::DiscardUnfinished(row_, state);
    } else if (c.when == When::MuxFails) {
      EXPECT_EQ(outcome.kind, Outcome::Kind::Failed);
      EXPECT_EQ(outcome.stage, Outcome::Stage::Conversion);
      EXPECT_EQ(outcome.resultPath, out_.File16("cancelled.ts"));
      EXPECT_FALSE(outcome.retryable) << "the same tracks would fail the same way";
    } else {
      EXPECT_EQ(outcome.kind, Outcome::Kind::Cancelled) << platform::ToUtf8(row_.LastStatus());
      EXPECT_EQ(outcome.resultPath, u"");
    }
    EXPECT_FALSE(LastState().partOnDisk);
    ExpectNothingLeftBut(c.kept);
    for (const std::string& name : c.kept) fs::remove(out_.File(name));
  }
}

// The durations a media playlist of the fixture gives, summed.
double PlaylistSeconds(const std::string& playlist) {
  std::ifstream in(playlist);
  double seconds = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("#EXTINF:")) seconds += std::stod(line.substr(8));
  }
  return seconds;
}

// While the segments come the row says how much of the stream's time is
// saved, of its duration; the total of the amounts starts from the quality's
// bandwidth where the manifest gives one and ends at the bytes written.
TEST_F(StreamFetchTest, ReportsTheMediaTimeAndAnEstimateThatEndsRight) {
  const struct {
    const char* name;
    const char* path;
    const char* playlist;  // of the video (or muxed) track
    std::uint64_t bandwidth;  // the chosen quality's, 0: none given
  } cases[] = {
      {"HLS, TS segments", "ts/index.m3u8", "ts/index.m3u8", 0},
      {"HLS master, audio apart", "master/master.m3u8", "master/v0.m3u8", 730813},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = row_.Snapshot();
    ASSERT_EQ(Save(c.path, "timed.mp4").kind, Outcome::Kind::Done) << platform::ToUtf8(row_.LastStatus());
    auto record = row_.Snapshot();
    record.mediaTimes.erase(record.mediaTimes.begin(), record.mediaTimes.begin() + before.mediaTimes.size());
    record.amounts.erase(record.amounts.begin(), record.amounts.begin() + before.amounts.size());
    const double total = PlaylistSeconds(Root() + "/" + c.playlist);
    ASSERT_FALSE(record.mediaTimes.empty());
    double last = 0;
    for (const transfer::MediaTime& time : record.mediaTimes) {
      EXPECT_EQ(time.totalSeconds, total);
      EXPECT_GE(time.seconds, last) << "never back";
      last = time.seconds;
    }
    EXPECT_DOUBLE_EQ(last, total);
    ASSERT_FALSE(record.amounts.empty());
    if (c.bandwidth != 0) {
      EXPECT_EQ(record.amounts.front(), std::make_pair(std::uint64_t{0}, static_cast<std::uint64_t>(c.bandwidth * total / 8)));
    }
    const std::uint64_t written = record.amounts.back().first;
    EXPECT_EQ(record.amounts.back().second, written) << "the estimate ends at what came";
    const std::u16string clock = manager::MediaClockText(total, false);
    // The last line of the transfer, before the mux's own.
    const std::u16string whole = clock + u" of " + clock + u", " + manager::SizeAmountText(written);
    EXPECT_NE(std::find(record.detailTexts.begin(), record.detailTexts.end(), whole), record.detailTexts.end())
        << platform::ToUtf8(whole);
    // Times, not bytes of bytes, until the mux says its own.
    for (const std::u16string& detail : record.detailTexts) {
      if (detail.empty() || detail.starts_with(row_.words.elapsed) || detail.starts_with(row_.words.convertedSize)) {
        continue;
      }
      EXPECT_TRUE(std::regex_search(platform::ToUtf8(detail), std::regex(R"(^\d+:\d\d of \d+:\d\d, )")))
          << platform::ToUtf8(detail);
    }
    fs::remove(out_.File("timed.mp4"));
  }
}

// The worker pauses a stream as it pauses a file (it ends Paused, its state
// kept), and a worker started from that state finishes it.
TEST_F(StreamFetchTest, AWorkerPausesAStreamAndTheNextWorkerFinishesIt) {
  const auto params = [this](std::optional<transfer::ResumeState> resume) {
    auto* p = new transfer::DownloadThreadParams;
    p->order = {.url = FromUtf8(server_.Url("fmp4/index.m3u8")),
                .targetPath = out_.File16("worker.mkv"),
                .cookie = FromUtf8(kCookie),
                .referer = FromUtf8(kReferer),
                .stream = transfer::QualityChoice{}};
    p->connections = 1;
    p->tries = 3;
    p->keepUnfinished = true;
    p->resume = std::move(resume);
    return p;
  };
  row_.targetPath = out_.File16("worker.mkv");
  PauseAfter(row_, 3);
  testsupport::RunWorker(row_, params(std::nullopt));
  EXPECT_TRUE(row_.Snapshot().paused);
  const transfer::ResumeState paused = LastState();
  ASSERT_TRUE(paused.partOnDisk && paused.stream);
  EXPECT_EQ(paused.stream->tracks[0].segments, 3u);
  ExpectNothingLeftBut({"worker.mkv.vxpart.video"});

  row_.onAmount = nullptr;
  row_.workerDone = false;
  testsupport::RunWorker(row_, params(paused));
  ASSERT_EQ(row_.LastOutcome().kind, Outcome::Kind::Done) << platform::ToUtf8(row_.LastStatus());
  EXPECT_EQ(FrameDigests(out_.File("worker.mkv"), "v"), FrameDigests(Root() + "/source.mp4", "v"));
  EXPECT_EQ(server_.Requests("fmp4/s000.m4s"), 1);
  ExpectNothingLeftBut({"worker.mkv"});
}

// The video frames of the live fixture's segments, in the order given.
std::vector<std::string> LiveFrames(const std::string& root, const std::vector<int>& segments) {
  std::vector<std::string> frames;
  for (const int i : segments) {
    const std::vector<std::string> some = FrameDigests(root + "/" + LiveSegment(i), "v");
    frames.insert(frames.end(), some.begin(), some.end());
  }
  return frames;
}

// A live playlist is recorded from three segments before its end, as it
// grows: finished by a pause (the file is done, and holds exactly the
// segments recorded from there) or stopped (nothing left).
TEST_F(StreamFetchTest, ALiveRecordingIsFinishedByAPauseOrStoppedWithoutATrace) {
  const struct {
    const char* name;
    const char* manifest;
    bool finish;  // else stop
    int tracks;   // each segment of each counts as written
    std::string first, second;  // the first two segments, before the live edge
  } cases[] = {
      {"HLS, finished", "live.m3u8", true, 1, LiveSegment(0), LiveSegment(1)},
      {"HLS, stopped", "live.m3u8", false, 1, LiveSegment(0), LiveSegment(1)},
      {"DASH, finished", "live.mpd", true, 2, "dashlive/chunk-stream0-00001", "dashlive/chunk-stream0-00002"},
      {"DASH, stopped", "live.mpd", false, 2, "dashlive/chunk-stream0-00001", "dashlive/chunk-stream0-00002"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Live({});
    const auto before = row_.Snapshot();
    auto written = std::make_shared<int>(0);
    auto last = std::make_shared<std::uint64_t>(0);
    row_.onAmount = [this, c, written, last](std::uint64_t bytes, std::uint64_t) {
      if (bytes == *last) return;
      *last = bytes;
      if (++*written != (c.finish ? 4 : 2) * c.tracks) return;
      if (c.finish) {
        row_.stop.Pause();
      } else {
        row_.stop.Stop();
      }
    };
    transfer::StreamFetchRequest request = Request(c.manifest, "live.mp4");
    request.keepUnfinished = true;
    const Outcome outcome = Fetch(request);
    row_.onAmount = nullptr;
    EXPECT_EQ(server_.Requests(c.first) + server_.Requests(c.second), 0) << "before the live edge";
    if (!c.finish) {
      EXPECT_EQ(outcome.kind, Outcome::Kind::Cancelled);
      ExpectNothingLeftBut({});
      continue;
    }
    ASSERT_EQ(outcome.kind, Outcome::Kind::Done) << platform::ToUtf8(row_.LastStatus());
    EXPECT_EQ(outcome.resultPath, out_.File16("live.mp4"));
    ExpectNothingLeftBut({"live.mp4"});
    // Segments fetched ahead and in order when the pause came are in it too.
    const std::vector<std::string> frames = FrameDigests(out_.File("live.mp4"), "v");
    const std::size_t recorded = frames.size() / 25;
    ASSERT_GE(recorded, 4u);
    std::vector<int> span;
    for (std::size_t i = 0; i < recorded; ++i) span.push_back(static_cast<int>(2 + i));
    EXPECT_EQ(frames, LiveFrames(Root(), span));
    auto record = row_.Snapshot();
    record.mediaTimes.erase(record.mediaTimes.begin(), record.mediaTimes.begin() + before.mediaTimes.size());
    record.amounts.erase(record.amounts.begin(), record.amounts.begin() + before.amounts.size());
    ASSERT_FALSE(record.mediaTimes.empty());
    for (const transfer::MediaTime& time : record.mediaTimes) {
      EXPECT_TRUE(time.live);
      EXPECT_EQ(time.totalSeconds, 0);
    }
    EXPECT_NEAR(record.mediaTimes.back().seconds, static_cast<double>(recorded), 0.01);
    for (const auto& amount : record.amounts) EXPECT_EQ(amount.second, 0u) << "no total to a recording";
    fs::remove(out_.File("live.mp4"));
  }
}

// A live playlist that ends is recorded to its end without being asked; one
// that jumps ahead (segments gone before they were read) leaves a gap and
// still ends in a file of every segment that was fetched.
TEST_F(StreamFetchTest, ALiveRecordingEndsWithItsPlaylistAndGoesOnAfterAGap) {
  const auto dashSegment = [](int i) {
    char name[48];
    std::snprintf(name, sizeof name, "dashlive/chunk-stream0-%05d.m4s", i + 1);
    return std::string(name);
  };
  const struct {
    const char* name;
    const char* manifest;
    std::function<std::string(int)> segment;  // the video's i-th
    StreamServer::LivePlan plan;
    bool gap;
  } cases[] = {
      {"to its end", "live.m3u8", LiveSegment, {.ends = true}, false},
      {"a gap", "live.m3u8", LiveSegment, {.window = 3, .jumpAt = 2, .jump = 4, .ends = true}, true},
      {"DASH, to its end (the MPD turns static)", "live.mpd", dashSegment, {.ends = true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Live(c.plan);
    std::vector<int> before(kLiveSegments);
    for (int i = 0; i < kLiveSegments; ++i) before[static_cast<std::size_t>(i)] = server_.Requests(c.segment(i));
    const Outcome outcome = Save(c.manifest, "ended.mkv");
    ASSERT_EQ(outcome.kind, Outcome::Kind::Done) << platform::ToUtf8(row_.LastStatus());
    std::vector<int> fetched;
    for (int i = 0; i < kLiveSegments; ++i) {
      if (server_.Requests(c.segment(i)) > before[static_cast<std::size_t>(i)]) fetched.push_back(i);
    }
    ASSERT_FALSE(fetched.empty());
    EXPECT_EQ(fetched.back(), kLiveSegments - 1) << "to the last segment";
    const bool contiguous = fetched.back() - fetched.front() + 1 == static_cast<int>(fetched.size());
    EXPECT_EQ(contiguous, !c.gap);
    EXPECT_EQ(FrameDigests(out_.File("ended.mkv"), "v"), LiveFrames(Root(), fetched));
    EXPECT_EQ(std::system((testsupport::SystemConverter() + " -v error -xerror -i '" + out_.File("ended.mkv") +
                           "' -f null - >/dev/null 2>&1")
                              .c_str()),
              0)
        << "every frame decodes";
    ExpectNothingLeftBut({"ended.mkv"});
    fs::remove(out_.File("ended.mkv"));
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
