// The native-messaging host: one framed message in, one framed answer out,
// through real pipes; every refused message starts nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "browser/host/Framing.h"
#include "browser/host/Host.h"
#include "browser/host/Launch.h"
#include "browser/host/Message.h"
#include "browser/host/Streams.h"
#include "config/Config.h"
#include "platform/Text.h"
#include "transfer/StreamFetch.h"
#include "startup/CommandLine.h"
#include "handoff/RequestOptions.h"
#include "support/HelperProcess.h"
#include "support/RequestVector.h"
#include "support/TempFolder.h"

namespace {

using browserhost::DownloadFields;

// Launcher that launches nothing. With succeed set to false it fails with a message and records
// nothing. Otherwise it keeps each download's fields in started, so tests can check what the host
// would have handed on and that a refused message hands on nothing.
struct RecordingLauncher : browserhost::Launcher {
  bool succeed = true;
  std::vector<DownloadFields> started;
  bool Launch(const DownloadFields& download, std::string& failure) override {
    if (!succeed) {
      failure = "refused by the test";
      return false;
    }
    started.push_back(download);
    return true;
  }
};

// A configuration of the test's own, without touching any store: the default
// one's file types, and title rules whose values JSON must escape.
struct MediaTypes : browserhost::Configuration {
  // Only types that begin with "video/", plus audio/mpeg, count as handled. audio/mp4 therefore
  // has a format in TestConfig but is still refused. application/zip is the type the refusal cases
  // use for type-not-handled.
  bool Handles(const std::string& type) override { return type.rfind("video/", 0) == 0 || type == "audio/mpeg"; }
  browserhost::AddonConfig ForAddon() override { return addon; }
  // Starts as TestConfig, but a test may change its titles before passing the configuration to
  // Talk, as the oversized-ping test does.
  browserhost::AddonConfig addon = TestConfig();

  // The configuration has three extensions and four types, two of which share mp4, plus two title
  // rules. The first rule's format holds quotes, a dash and accented letters, and its token is a
  // tab escape. The ping test expects that format split around [TITLE] into prefix and suffix,
  // with every character escaped correctly in the JSON answer.
  static browserhost::AddonConfig TestConfig() {
    browserhost::AddonConfig config;
    config.extensions = {u"flv", u"mp3", u"mp4"};
    for (const auto& [type, extension] : {std::pair{u"video/x-flv", u"flv"}, std::pair{u"audio/mpeg", u"mp3"},
                                          std::pair{u"video/mp4", u"mp4"}, std::pair{u"audio/mp4", u"mp4"}}) {
      config.formats[type].mimeType = type;
      config.formats[type].extension = extension;
    }
    config.titles[u"video.example"] =
        config::Config::ParseTitleRule(u"tag=h1;attr.class=video title;format=Watch \"[TITLE]\" – Ünï;search=<h1;token=\\t");
    config.titles[u"example.org"] = config::Config::ParseTitleRule(u"tag=meta;attr=content;attr.property=og:title");
    return config;
  }
};

// Writes the four-byte frame length in the machine's own byte order, because memcpy copies n as it
// lies in memory. On a little-endian machine, Length(500) gives the bytes F4 01 00 00.
std::string Length(std::uint32_t n) {
  std::string bytes(4, '\0');
  std::memcpy(bytes.data(), &n, 4);
  return bytes;
}

// The length counts the bytes of the string, so a non-ASCII character written in UTF-8 counts as
// more than one.
std::string Framed(const std::string& json) { return Length(static_cast<std::uint32_t>(json.size())) + json; }

// kGood is a message the host accepts, as the one-byte-pieces test shows. Each refused case
// changes only one member of it, so each case fails for one reason only.
const char kGood[] =
    R"({"action":"download","url":"http://127.0.0.1:8080/files/clip.flv","file":"clip.flv",)"
    R"("type":"video/x-flv","size":5242880,"cookie":"session=abc; theme=dark",)"
    R"("referer":"http://127.0.0.1:8080/watch","path":"","format":4,"autoclose":true})";

// kGood with one member replaced (or added) by member, e.g. R"("url":"ftp://x/")".
std::string GoodWith(const std::string& name, const std::string& valueJson) {
  // The member is replaced in kGood, or added to it if absent, through a parsed object, so the
  // result stays valid JSON whatever value is given.
  QJsonObject object = QJsonDocument::fromJson(kGood).object();
  // The value is wrapped in brackets so that a bare scalar such as 42, "100" or 1e300 parses as
  // the single element of an array.
  const QJsonDocument value = QJsonDocument::fromJson(("[" + valueJson + "]").c_str());
  // An empty valueJson removes the member, which produces the missing-field cases. To set an empty
  // string instead, pass "\"\"", as the any-type test does for its empty type.
  if (valueJson.empty()) object.remove(QString::fromStdString(name));
  else object.insert(QString::fromStdString(name), value.array().at(0));
  return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

// message (JSON) as a start for any file, as the add-on sends it with
// "take over all downloads" on.
std::string AnyType(const std::string& message) {
  QJsonObject object = QJsonDocument::fromJson(message.c_str()).object();
  // If the message already has anyType, this insert replaces the old value with true.
  object.insert("anyType", true);
  return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

// Holds what Serve returned together with every byte it wrote, so a test can check that the output
// is a single frame.
struct Exchange {
  browserhost::ServeResult result;
  std::string output;  // everything the host wrote
};

// Writes pieces into the host's input with a pause between them (real
// partial reads), closes it unless keepOpen, and collects what the host writes.
Exchange Talk(const std::vector<std::string>& pieces, browserhost::Launcher& launcher, bool keepOpen = false,
             std::uint32_t readTimeoutMs = 1000, MediaTypes types = MediaTypes()) {
  // The in pipe feeds the host and the out pipe collects its output. Serve runs on this thread
  // while the writer thread sends the pieces.
  int in[2];
  int out[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  // The 15 ms pause after each piece makes the host see each piece in a separate read, instead of
  // the whole message at once.
  std::thread writer([&] {
    for (const std::string& piece : pieces) {
      EXPECT_EQ(write(in[1], piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    // With keepOpen the write end stays open while Serve runs, so the host never sees the end of
    // input and can only stop at readTimeoutMs. The stalled case relies on this.
    if (!keepOpen) close(in[1]);
  });
  browserhost::ServeOptions options;
  options.readTimeoutMs = readTimeoutMs;
  options.version = "9.8.7";
  Exchange exchange{browserhost::Serve(in[0], out[1], launcher, types, options), {}};
  // The writer is joined before in[1] is closed under keepOpen, so no write can reach a pipe that
  // is already closed.
  writer.join();
  if (keepOpen) close(in[1]);
  close(in[0]);
  // The test's own copy of the write end is closed before reading, otherwise the read loop would
  // never see end of file.
  close(out[1]);
  char buffer[4096];
  ssize_t got;
  while ((got = read(out[0], buffer, sizeof buffer)) > 0) exchange.output.append(buffer, static_cast<std::size_t>(got));
  close(out[0]);
  return exchange;
}

// The one answer in output, which must be a single well-formed frame.
QJsonObject OnlyAnswer(const std::string& output) {
  // Fewer than four bytes means there is no length to read. The function returns an empty object,
  // so the caller's checks fail instead of reading past the end.
  EXPECT_GE(output.size(), 4u);
  if (output.size() < 4) return {};
  std::uint32_t length = 0;
  std::memcpy(&length, output.data(), 4);
  // The length prefix must cover the rest of the output exactly. This catches both a second frame
  // and stray bytes written beside the answer.
  EXPECT_EQ(length + 4u, output.size()) << "exactly one frame and nothing else";
  const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(output.substr(4)));
  EXPECT_TRUE(document.isObject()) << output.substr(4);
  return document.object();
}

// keepOpen is set only for a case whose refusal must come from the read timeout rather than from
// the end of input.
struct RefusedCase {
  const char* name;
  std::vector<std::string> pieces;
  const char* error;
  bool keepOpen = false;
};

std::vector<RefusedCase> RefusedCases() {
  const std::string good = kGood;
  // longUrl is kMaxUrlBytes of 'a' plus its 17-byte prefix, so it is 17 bytes over the limit
  // whatever that limit is.
  std::string longUrl = "http://127.0.0.1/" + std::string(browserhost::kMaxUrlBytes, 'a');
  // Notes on the framing cases. A 500-byte length followed by 100 bytes and then end of input is
  // truncated. Two bytes that end the input inside the four-byte length are truncated too. A
  // length of 20 before all of kGood makes the host parse only 20 bytes, which gives bad-json, and
  // the rest must not produce a second answer. A length of zero also gives bad-json. A length over
  // kMaxMessageBytes, or all ones, is refused from the length alone.
  return {
      {"length_beyond_the_data", {Length(500) + good.substr(0, 100)}, "truncated"},
      {"input_ends_inside_the_length", {std::string("\x10\x00", 2)}, "truncated"},
      {"length_shorter_than_the_data", {Length(20) + good}, "bad-json"},
      {"length_zero", {Length(0)}, "bad-json"},
      {"stalled_inside_the_message", {Length(300) + good.substr(0, 50)}, "timed-out", true},
      {"oversized_message", {Length(browserhost::kMaxMessageBytes + 1) + good}, "too-large"},
      {"length_all_ones", {Length(0xFFFFFFFFu)}, "too-large"},
      {"not_json", {Framed("{\"action\": download")}, "bad-json"},
      {"json_array", {Framed("[1,2]")}, "bad-json"},
      {"no_action", {Framed(R"({"url":"http://a/"})")}, "missing-field"},
      {"unknown_action", {Framed(R"({"action":"format-disk"})")}, "unknown-action"},
      {"missing_url", {Framed(GoodWith("url", ""))}, "missing-field"},
      {"missing_file", {Framed(GoodWith("file", ""))}, "missing-field"},
      {"missing_type", {Framed(GoodWith("type", ""))}, "missing-field"},
      {"url_not_a_string", {Framed(GoodWith("url", "42"))}, "wrong-type"},
      {"ftp_scheme", {Framed(GoodWith("url", R"("ftp://127.0.0.1/clip.flv")"))}, "bad-scheme"},
      {"file_scheme", {Framed(GoodWith("url", R"("file:///etc/passwd")"))}, "bad-url"},
      {"javascript_scheme", {Framed(GoodWith("url", R"("javascript://host/run")"))}, "bad-scheme"},
      {"blob_scheme", {Framed(GoodWith("url", R"("blob:http://127.0.0.1/8a1c")"))}, "bad-url"},
      {"url_too_long", {Framed(GoodWith("url", "\"" + longUrl + "\""))}, "too-long"},
      {"crlf_in_cookie", {Framed(GoodWith("cookie", R"("a=b\r\nX-Injected: 1")"))}, "control-character"},
      {"lf_in_referer", {Framed(GoodWith("referer", R"("http://a/\nHost: evil")"))}, "control-character"},
      {"nul_in_file", {Framed(GoodWith("file", R"("clip\u0000.flv")"))}, "control-character"},
      {"del_in_path", {Framed(GoodWith("path", R"("/tmp/a\u007f")"))}, "control-character"},
      {"origin_with_a_path", {Framed(GoodWith("origin", R"("http://a.example/page")"))}, "bad-origin"},
      {"origin_of_a_sandbox", {Framed(GoodWith("origin", R"("null")"))}, "bad-origin"},
      {"origin_with_a_user", {Framed(GoodWith("origin", R"("https://u:p@a.example")"))}, "bad-origin"},
      {"origin_of_a_file", {Framed(GoodWith("origin", R"("file://a.example")"))}, "bad-origin"},
      {"crlf_in_user_agent", {Framed(GoodWith("userAgent", R"("Mozilla/5.0\r\nX-Injected: 1")"))},
       "control-character"},
      {"user_agent_too_long", {Framed(GoodWith("userAgent", "\"" + std::string(2000, 'a') + "\""))}, "too-long"},
      {"negative_size", {Framed(GoodWith("size", "-1"))}, "bad-size"},
      {"fractional_size", {Framed(GoodWith("size", "1.5"))}, "bad-size"},
      {"size_as_text", {Framed(GoodWith("size", R"("100")"))}, "bad-size"},
      {"huge_size", {Framed(GoodWith("size", "1e300"))}, "bad-size"},
      {"format_below_minus_one", {Framed(GoodWith("format", "-2"))}, "bad-format"},
      {"autoclose_as_text", {Framed(GoodWith("autoclose", R"("true")"))}, "wrong-type"},
      {"type_vexaro_offers_nothing_for", {Framed(GoodWith("type", R"("application/zip")"))}, "type-not-handled"},
      {"any_type_as_text", {Framed(GoodWith("anyType", R"("true")"))}, "wrong-type"},
      {"any_type_as_number", {Framed(GoodWith("anyType", "1"))}, "wrong-type"},
      // Any type, not any address or any value.
      {"any_type_with_ftp_scheme", {Framed(AnyType(GoodWith("url", R"("ftp://127.0.0.1/a.zip")")))}, "bad-scheme"},
      {"any_type_with_crlf_in_cookie", {Framed(AnyType(GoodWith("cookie", R"("a=b\r\nX-Injected: 1")")))},
       "control-character"},
  };
}

// Parameterized over RefusedCases, so each case runs as a separate test.
class Refused : public ::testing::TestWithParam<RefusedCase> {};

// The 300 ms read timeout keeps the stalled case short. Every refusal must still give one answer
// with ok false, the expected error and a non-empty message.
TEST_P(Refused, AnswersWithTheErrorAndStartsNothing) {
  RecordingLauncher launcher;
  const Exchange exchange = Talk(GetParam().pieces, launcher, GetParam().keepOpen, 300);
  EXPECT_EQ(exchange.result, browserhost::ServeResult::Answered);
  const QJsonObject answer = OnlyAnswer(exchange.output);
  EXPECT_EQ(answer.value("ok"), QJsonValue(false));
  EXPECT_EQ(answer.value("error").toString().toStdString(), GetParam().error)
      << answer.value("message").toString().toStdString();
  EXPECT_FALSE(answer.value("message").toString().isEmpty());
  EXPECT_TRUE(launcher.started.empty());
}

// Each case's name becomes its test name, so a failure reports which refusal broke.
INSTANTIATE_TEST_SUITE_P(Host, Refused, ::testing::ValuesIn(RefusedCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Every byte of the frame is a separate write followed by a 15 ms pause, which adds up to several
// seconds for kGood. For that reason the read timeout is raised to 10000 ms.
TEST(Host, MessageInOneBytePiecesIsReadWholeAndStartsOneDownload) {
  const std::string frame = Framed(kGood);
  std::vector<std::string> pieces;
  for (const char c : frame) pieces.emplace_back(1, c);
  RecordingLauncher launcher;
  const Exchange exchange = Talk(pieces, launcher, false, 10000);
  const QJsonObject answer = OnlyAnswer(exchange.output);
  EXPECT_EQ(answer.value("ok"), QJsonValue(true));
  EXPECT_EQ(answer.value("version").toString(), "9.8.7");
  ASSERT_EQ(launcher.started.size(), 1u);
  const DownloadFields& d = launcher.started[0];
  EXPECT_EQ(d.url, "http://127.0.0.1:8080/files/clip.flv");
  EXPECT_EQ(d.file, "clip.flv");
  EXPECT_EQ(d.type, "video/x-flv");
  // 5242880 is 5 * 1024 * 1024, passed through unchanged.
  EXPECT_EQ(d.size, 5242880);
  EXPECT_EQ(d.cookie, "session=abc; theme=dark");
  EXPECT_EQ(d.referer, "http://127.0.0.1:8080/watch");
  EXPECT_EQ(d.format, 4);
  EXPECT_TRUE(d.autoclose);
}

// What the page's player sent goes to the program as it came.
TEST(Host, ThePlayersOriginAndUserAgentGoOn) {
  // The origin is added through GoodWith, and the user agent is then inserted into the same
  // object.
  RecordingLauncher launcher;
  QJsonObject object = QJsonDocument::fromJson(GoodWith("origin", R"("https://www.media.test:8443")").c_str()).object();
  object.insert("userAgent", "Mozilla/5.0 (X11; Linux x86_64) Player/1.0");
  const Exchange exchange = Talk({Framed(QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString())}, launcher);
  EXPECT_EQ(OnlyAnswer(exchange.output).value("ok"), QJsonValue(true));
  ASSERT_EQ(launcher.started.size(), 1u);
  EXPECT_EQ(launcher.started[0].origin, "https://www.media.test:8443");
  EXPECT_EQ(launcher.started[0].userAgent, "Mozilla/5.0 (X11; Linux x86_64) Player/1.0");
  const std::string request = handoff::EncodeRequest(launcher.started[0]);
  // The NUL appended after the origin checks that the origin is a whole request entry on its own,
  // with nothing after it.
  EXPECT_NE(request.find(std::string("/origin:https://www.media.test:8443") + '\0'), std::string::npos);
  EXPECT_NE(request.find("/useragent:Mozilla/5.0 (X11; Linux x86_64) Player/1.0"), std::string::npos);
}

// Only action, url, file and type are sent. The others must take the defaults checked below: size
// 0, format -1, and autoclose and anyType false.
TEST(Host, OptionalFieldsMayBeLeftOut) {
  RecordingLauncher launcher;
  const std::string minimal = R"({"action":"download","url":"https://h/x.flv","file":"x.flv","type":"video/x-flv"})";
  const Exchange exchange = Talk({Framed(minimal)}, launcher);
  EXPECT_EQ(OnlyAnswer(exchange.output).value("ok"), QJsonValue(true));
  ASSERT_EQ(launcher.started.size(), 1u);
  EXPECT_EQ(launcher.started[0].size, 0);
  EXPECT_EQ(launcher.started[0].format, -1);
  EXPECT_FALSE(launcher.started[0].autoclose);
  EXPECT_FALSE(launcher.started[0].anyType);
}

// With "anyType" a type the configuration does not know is taken, and the
// program is told so; without it the same download stays with the browser.
TEST(Host, AnyTypeTakesWhatNoFormatNames) {
  // Pairs of a type and the anyType flag, with whether the download should be taken. video/x-flv
  // is taken either way because Handles accepts it. application/zip and an empty string are taken
  // only with anyType. An empty type that is present is not the same as the missing type of the
  // missing-field case.
  struct Case {
    std::string type;
    bool anyType;
    bool taken;
  };
  const Case cases[] = {
      {"application/zip", true, true},   {"application/zip", false, false},
      {"", true, true},                  {"", false, false},
      {"video/x-flv", true, true},       {"video/x-flv", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + (c.anyType ? " any type" : " media only"));
    RecordingLauncher launcher;
    std::string message = GoodWith("type", "\"" + c.type + "\"");
    if (c.anyType) message = AnyType(message);
    const QJsonObject answer = OnlyAnswer(Talk({Framed(message)}, launcher).output);
    EXPECT_EQ(answer.value("ok"), QJsonValue(c.taken)) << answer.value("message").toString().toStdString();
    if (!c.taken) {
      EXPECT_EQ(answer.value("error"), QJsonValue("type-not-handled"));
      EXPECT_TRUE(launcher.started.empty());
      continue;
    }
    ASSERT_EQ(launcher.started.size(), 1u);
    EXPECT_EQ(launcher.started[0].anyType, c.anyType);
    EXPECT_EQ(launcher.started[0].type, c.type);
    const std::string request = handoff::EncodeRequest(launcher.started[0]);
    // The /anytype:1 entry, ended by its NUL, must appear in the encoded request exactly when
    // anyType was sent.
    EXPECT_EQ(request.find(std::string("/anytype:1") + '\0') != std::string::npos, c.anyType);
  }
}

// A ping is answered with the version passed in through Talk's options, "9.8.7", and launches
// nothing.
TEST(Host, PingAnswersWithTheVersionAndStartsNothing) {
  RecordingLauncher launcher;
  const Exchange exchange = Talk({Framed(R"({"action":"ping"})")}, launcher);
  const QJsonObject answer = OnlyAnswer(exchange.output);
  EXPECT_EQ(answer.value("ok"), QJsonValue(true));
  EXPECT_EQ(answer.value("version").toString(), "9.8.7");
  EXPECT_TRUE(launcher.started.empty());
}

// Builds the JSON object the ping is expected to send for one title rule, with the attribute
// conditions as pairs of name and value.
QJsonObject Rule(const char* tag, const char* search, const char* token, const char* prefix, const char* suffix,
                 const char* attr, QJsonArray attributes) {
  return {{"tag", tag},         {"search", search}, {"token", token},          {"prefix", prefix},
          {"suffix", suffix}, {"attr", attr},     {"attributes", attributes}};
}

// The add-on keeps no list of its own: the ping brings config.ini's.
TEST(Host, PingCarriesWhatTheAddonNeedsOfTheConfiguration) {
  // The stream kinds are expected even though TestConfig names no stream types, and no "partial"
  // member is expected when everything fits.
  RecordingLauncher launcher;
  const QJsonObject answer = OnlyAnswer(Talk({Framed(R"({"action":"ping"})")}, launcher).output);
  ASSERT_EQ(answer.value("ok"), QJsonValue(true));
  const QJsonObject config = answer.value("config").toObject();
  EXPECT_EQ(config.value("extensions").toArray(), (QJsonArray{"flv", "mp3", "mp4"}));
  EXPECT_EQ(config.value("types").toObject(),
            (QJsonObject{{"video/x-flv", "flv"}, {"audio/mpeg", "mp3"}, {"video/mp4", "mp4"}, {"audio/mp4", "mp4"}}));
  EXPECT_EQ(config.value("streams").toArray(),
            (QJsonArray{QJsonObject{{"kind", "hls"},
                                    {"types", QJsonArray{"application/vnd.apple.mpegurl", "application/x-mpegurl",
                                                         "audio/mpegurl", "audio/x-mpegurl"}},
                                    {"extensions", QJsonArray{"m3u8", "m3u"}}},
                        QJsonObject{{"kind", "dash"},
                                    {"types", QJsonArray{"application/dash+xml"}},
                                    {"extensions", QJsonArray{"mpd"}}}}));
  // attr.class becomes the pair ["class", "video title"], and the format is split around [TITLE]
  // into prefix "Watch \"" and suffix "\" – Ünï".
  EXPECT_EQ(config.value("titles").toObject(),
            (QJsonObject{{"video.example", Rule("h1", "<h1", "\t", "Watch \"", "\" – Ünï", "",
                                                QJsonArray{QJsonArray{"class", "video title"}})},
                         {"example.org", Rule("meta", "", "", "", "", "content",
                                              QJsonArray{QJsonArray{"property", "og:title"}})}}));
  EXPECT_FALSE(config.contains("partial"));
}

// 2000 rules with a 1000-character search each make about 2,000,000 bytes of titles. The answer
// must still stay within kMaxAnswerBytes after its four-byte length.
TEST(Host, PingLeavesOutTitlesThatWouldNotFitTheAnswer) {
  MediaTypes types;
  for (int i = 0; i < 2000; ++i) {
    types.addon.titles[u"site" + platform::FromUtf8(std::to_string(i)) + u".example"].search =
        std::u16string(1000, u'x');
  }
  RecordingLauncher launcher;
  const Exchange exchange = Talk({Framed(R"({"action":"ping"})")}, launcher, false, 1000, types);
  ASSERT_LE(exchange.output.size(), 4 + browserhost::kMaxAnswerBytes);
  const QJsonObject config = OnlyAnswer(exchange.output).value("config").toObject();
  // The host drops the titles and marks the configuration partial, but keeps the small members
  // such as types.
  EXPECT_EQ(config.value("partial"), QJsonValue(true));
  EXPECT_FALSE(config.contains("titles"));
  EXPECT_EQ(config.value("types").toObject().value("video/mp4"), QJsonValue("mp4"));
}

// A manifest is handed over with a stream type, which no format of
// config.ini names: the host takes it as the program does.
TEST(Host, StreamTypesAreTakenThoughNoFormatNamesThem) {
  // None of these types starts with "video/" or equals audio/mpeg, so Handles refuses every one of
  // them. Each is still taken because it is a stream type.
  for (const browserhost::StreamKind& kind : browserhost::kStreamKinds) {
    for (const std::string_view type : kind.types) {
      SCOPED_TRACE(std::string(type));
      RecordingLauncher launcher;
      const QJsonObject answer =
          OnlyAnswer(Talk({Framed(GoodWith("type", "\"" + std::string(type) + "\""))}, launcher).output);
      EXPECT_EQ(answer.value("ok"), QJsonValue(true)) << answer.value("message").toString().toStdString();
      ASSERT_EQ(launcher.started.size(), 1u);
      EXPECT_EQ(launcher.started[0].type, type);
    }
  }
}

// The list the add-on gets is the program's own test of types and addresses.
TEST(StreamKinds, AgreeWithTheProgramsTestOfTypesAndAddresses) {
  using transfer::StreamFormat;
  for (const browserhost::StreamKind& kind : browserhost::kStreamKinds) {
    // Only two kinds are expected; the assertion on the next line makes sure the else branch
    // really means dash.
    const StreamFormat format = kind.name == "hls" ? StreamFormat::Hls : StreamFormat::Dash;
    ASSERT_TRUE(kind.name == "hls" || kind.name == "dash") << kind.name;
    for (const std::string_view type : kind.types) {
      EXPECT_EQ(transfer::StreamFormatOfType(type), format) << type;
      EXPECT_TRUE(browserhost::IsStreamType(std::string(type))) << type;
    }
    for (const std::string_view extension : kind.extensions) {
      const std::u16string address = u"https://cdn.example/live/index." + platform::FromUtf8(std::string(extension));
      // The ?token=1 query checks that a query after the manifest's extension does not hide the
      // format.
      EXPECT_EQ(transfer::StreamFormatOfAddress(address + u"?token=1"), format) << extension;
    }
  }
  // An ordinary media type must not count as a stream type.
  EXPECT_FALSE(browserhost::IsStreamType("video/mp4"));
}

// When the launcher fails, the answer is the launch-failed error, not ok.
TEST(Host, ProgramThatCannotStartIsAnErrorAnswer) {
  RecordingLauncher launcher;
  launcher.succeed = false;
  const QJsonObject answer = OnlyAnswer(Talk({Framed(kGood)}, launcher).output);
  EXPECT_EQ(answer.value("ok"), QJsonValue(false));
  EXPECT_EQ(answer.value("error").toString(), "launch-failed");
}

// Input that ends before any byte arrives gets no answer at all, not an error frame.
TEST(Host, EmptyInputWritesNothing) {
  RecordingLauncher launcher;
  const Exchange exchange = Talk({}, launcher);
  EXPECT_EQ(exchange.result, browserhost::ServeResult::NoMessage);
  EXPECT_TRUE(exchange.output.empty());
}

// The program reads the request the host writes with the command line's own
// rules, whatever the values hold.
TEST(RequestChannel, ProgramReadsWhatTheHostWrites) {
  // The data folder is kept temporary for the test. Each value below tests a rule of the
  // command-line reader.
  testsupport::TempDataHome home;
  DownloadFields d;
  d.url = "http://127.0.0.1/a /b?x=1";  // " /" would end a command-line value
  d.file = "Ünïcode clip.tar.flv";
  d.type = "video/x-flv";
  // The size is over 32 bits and comes back capped at 2147483647.
  d.size = 6'000'000'000;  // beyond 32 bits
  d.cookie = "a=b; c=d /e:f";
  d.referer = "http://127.0.0.1/page";
  d.path = "/tmp/with space";
  d.format = -1;
  d.autoclose = true;
  startup::DownloadRequest request;
  ASSERT_TRUE(startup::ParseRequestOptions(handoff::EncodeRequest(d), request));
  EXPECT_EQ(request.url, u"http://127.0.0.1/a /b?x=1");
  // Only the last extension, .flv, is dropped from the file name; .tar stays.
  EXPECT_EQ(request.file, u"Ünïcode clip.tar");
  EXPECT_EQ(request.type, u"video/x-flv");
  EXPECT_EQ(request.size, 2147483647);
  EXPECT_EQ(request.cookie, u"a=b; c=d /e:f");
  EXPECT_EQ(request.referer, u"http://127.0.0.1/page");
  EXPECT_EQ(request.path, u"/tmp/with space");
  // The format comes back as text, "-1".
  EXPECT_EQ(request.format, u"-1");
  EXPECT_TRUE(request.autoclose);
}

// Every cut of the encoded request, from empty up to one byte short, must be refused and must
// leave url empty. So a request is taken only up to its end mark, and never in part.
TEST(RequestChannel, CutRequestIsRefusedWhole) {
  testsupport::TempDataHome home;
  DownloadFields d;
  d.url = "http://127.0.0.1/clip.flv";
  d.file = "clip.flv";
  d.type = "video/x-flv";
  d.cookie = "session=abc";
  const std::string whole = handoff::EncodeRequest(d);
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    startup::DownloadRequest request;
    EXPECT_FALSE(startup::ParseRequestOptions(whole.substr(0, cut), request)) << "cut at " << cut;
    EXPECT_TRUE(request.url.empty());
  }
}

// The entries of a request as the program receives it, up to its end mark.
std::vector<std::string> Entries(const std::string& request) {
  // Each entry ends at a NUL. An empty entry (two NULs in a row) ends the list, and so does
  // trailing text with no closing NUL.
  std::vector<std::string> entries;
  for (std::size_t at = 0; at < request.size();) {
    const std::size_t end = request.find('\0', at);
    if (end == at || end == std::string::npos) break;
    entries.push_back(request.substr(at, end - at));
    at = end + 1;
  }
  return entries;
}

// The shared vector's messages, as the add-on builds them: each is taken and
// becomes exactly the vector's request, or is refused with its error.
class VectorMessage : public ::testing::TestWithParam<testsupport::RequestVectorCase> {};

// A case with a problem was not read correctly from the shared vector, so it fails at once. A case
// with an error must be refused with that error. Any other case must produce both the vector's
// entries and its exact bytes.
TEST_P(VectorMessage, HostWritesTheVectorsRequestOrRefuses) {
  const testsupport::RequestVectorCase& c = GetParam();
  ASSERT_TRUE(c.problem.empty()) << c.problem;
  RecordingLauncher launcher;
  const QJsonObject answer = OnlyAnswer(Talk({Framed(c.message)}, launcher).output);
  const std::string said = answer.value("message").toString().toStdString();
  if (!c.error.empty()) {
    EXPECT_EQ(answer.value("ok"), QJsonValue(false));
    EXPECT_EQ(answer.value("error").toString().toStdString(), c.error) << said;
    EXPECT_TRUE(launcher.started.empty());
    return;
  }
  EXPECT_EQ(answer.value("ok"), QJsonValue(true)) << said;
  ASSERT_EQ(launcher.started.size(), 1u);
  const std::string written = handoff::EncodeRequest(launcher.started[0]);
  EXPECT_EQ(Entries(written), c.request);
  EXPECT_EQ(written, testsupport::RequestText(c.request));
}

// Cases come from the shared request vector, each named for its own case.
INSTANTIATE_TEST_SUITE_P(RequestVector, VectorMessage, ::testing::ValuesIn(testsupport::LoadRequestVector()),
                         [](const auto& info) { return info.param.name; });

// A stand-in for vexaro: a script that records what it was given.
std::string RecordingProgram(const testsupport::TempFolder& folder, const std::string& body) {
  // The script is written with mode 0755 so it can be run directly by path.
  const std::string path = folder.File("vexaro");
  testsupport::WriteFileBytes(path, "#!/bin/sh\n" + body);
  chmod(path.c_str(), 0755);
  return path;
}

// Field 2 of /proc/PID/stat is the command in parentheses and may contain spaces, so counting
// starts after the last ')', at field 3. For index 6 the loop moves three times, from field 3 to
// field 6.
std::string Field(const std::string& stat, int index) {  // /proc/PID/stat, after the command's ')'
  std::size_t at = stat.rfind(')') + 2;
  for (int i = 3; i < index; ++i) at = stat.find(' ', at) + 1;
  return stat.substr(at, stat.find(' ', at) - at);
}

TEST(ProgramLauncher, GivesTheRequestOnStandardInputToAProgramInItsOwnSession) {
  testsupport::TempFolder folder;
  // The script records its own stat, its arguments and its standard input. The input goes to
  // .in.part and is renamed to .in only when complete, so waiting for .in never reads half of it.
  const std::string program = RecordingProgram(
      folder, "cat /proc/$$/stat > \"$0.stat\"\nprintf '%s\\n' \"$@\" > \"$0.args\"\ncat > \"$0.in.part\"\n"
              "mv \"$0.in.part\" \"$0.in\"\nsleep 1\n");
  browserhost::ProgramLauncher launcher(program);
  DownloadFields d;
  d.url = "http://127.0.0.1/clip.flv";
  d.file = "clip.flv";
  d.type = "video/x-flv";
  d.cookie = "secret-cookie-value";
  std::string failure;
  ASSERT_TRUE(launcher.Launch(d, failure)) << failure;
  ASSERT_TRUE(testsupport::WaitForFile(program + ".in", 5000));
  EXPECT_EQ(testsupport::ReadFileBytes(program + ".in"), handoff::EncodeRequest(d));
  // The request, with the cookie in it, arrives on standard input. The only argument is
  // --request-stdin.
  EXPECT_EQ(testsupport::ReadFileBytes(program + ".args"), "--request-stdin\n");
  const std::string stat = testsupport::ReadFileBytes(program + ".stat");
  const std::string pid = stat.substr(0, stat.find(' '));
  // Field 6 is the session ID. It equals the process's own ID only when the process leads its own
  // session.
  EXPECT_EQ(Field(stat, 6), pid) << "the program leads a session of its own";
}

// A program that ends at once with an error could not take the download (the
// browser keeps it); one that ends at once with 0 took it (a later start whose
// Save-As was answered quickly and that handed its download over).
TEST(ProgramLauncher, ProgramThatEndsAtOnceFailsOnlyWithAnError) {
  struct Case {
    const char* name;
    const char* script;
    bool taken;
  };
  // Both scripts read all of their input and exit at once. Only the exit code decides whether the
  // download counts as taken.
  for (const Case& c : {Case{"error", "cat >/dev/null\nexit 1\n", false},
                        Case{"handed over", "cat >/dev/null\nexit 0\n", true}}) {
    SCOPED_TRACE(c.name);
    testsupport::TempFolder folder;
    browserhost::ProgramLauncher launcher(RecordingProgram(folder, c.script), 1000);
    DownloadFields d;
    d.url = "http://127.0.0.1/clip.flv";
    std::string failure;
    EXPECT_EQ(launcher.Launch(d, failure), c.taken) << failure;
    if (!c.taken) {
      // The failure text must name the exit code the program ended with.
      EXPECT_NE(failure.find("exit code 1"), std::string::npos) << failure;
    }
  }
}

TEST(ProgramLauncher, MissingProgramIsAFailure) {
  testsupport::TempFolder folder;
  // The failure text must name the path of the program that could not be started.
  browserhost::ProgramLauncher launcher(folder.File("no-such-vexaro"));
  std::string failure;
  EXPECT_FALSE(launcher.Launch(DownloadFields(), failure));
  EXPECT_NE(failure.find("no-such-vexaro"), std::string::npos) << failure;
}

}  // namespace

namespace {

// The real host program: its standard output carries the one frame and
// nothing else, whatever it is asked.
std::string RunHostProgram(const std::string& input) {
  // The child gets the pipe ends as its standard input and output and runs the host with an
  // extension origin as its argument. If exec fails, it exits with 127.
  int in[2];
  int out[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    execl(VEXARO_HOST_PROGRAM, VEXARO_HOST_PROGRAM, "chrome-extension://test/", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  // All of the input is written and the pipe closed before reading, so the host sees end of input
  // after the last byte.
  EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(in[1]);
  std::string output;
  char buffer[4096];
  ssize_t got;
  while ((got = read(out[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(got));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // The host must exit with 0 for a refused message too; the refusal travels only in the answer.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return output;
}

TEST(HostProgram, WritesOneFrameAndNothingElse) {
  testsupport::TempDataHome home;
  struct Case {
    std::string input;
    bool ok;
    const char* error;
  };
  // A length of 1 << 30 with no data after it must be refused as too-large, not truncated, so the
  // host checks the length before it waits for the data. For the ping, the error member is absent
  // and reads as empty text.
  const Case cases[] = {
      {Framed(R"({"action":"ping"})"), true, ""},
      {Framed(GoodWith("type", R"("application/zip")")), false, "type-not-handled"},
      {Framed(GoodWith("cookie", R"("a\r\nb")")), false, "control-character"},
      {Length(1u << 30), false, "too-large"},
  };
  for (const Case& c : cases) {
    const QJsonObject answer = OnlyAnswer(RunHostProgram(c.input));
    EXPECT_EQ(answer.value("ok"), QJsonValue(c.ok));
    EXPECT_EQ(answer.value("error").toString().toStdString(), c.error);
  }
}

// The real host reads config.ini from the data folder (its defaults on a
// first start) for the ping.
TEST(HostProgram, PingBringsTheDataFoldersConfiguration) {
  // A fresh data folder makes the host use its default configuration, so these values come from
  // the defaults and not from TestConfig.
  testsupport::TempDataHome home;
  const QJsonObject config = OnlyAnswer(RunHostProgram(Framed(R"({"action":"ping"})"))).value("config").toObject();
  EXPECT_EQ(config.value("extensions").toArray(),
            (QJsonArray{"asf", "avi", "flv", "mov", "mp3", "mp4", "wav", "wmv"}));
  const QJsonObject types = config.value("types").toObject();
  EXPECT_EQ(types.value("video/x-flv"), QJsonValue("flv"));
  EXPECT_EQ(types.value("audio/wave"), QJsonValue("wav"));
  EXPECT_FALSE(types.contains("application/zip"));
  const QJsonObject titles = config.value("titles").toObject();
  EXPECT_EQ(titles.value("vimeo.com").toObject().value("tag"), QJsonValue("h1"));
  const QJsonObject rutube = titles.value("rutube.ru").toObject();
  EXPECT_EQ(rutube.value("token"), QJsonValue("\n"));
  EXPECT_EQ(rutube.value("attributes").toArray(), (QJsonArray{QJsonArray{"class", "video-title"}}));
  EXPECT_EQ(titles.value("www.ted.com").toObject().value("prefix"), QJsonValue("WWW.TED.COM"));
}

}  // namespace
