// What a file behind an address is, asked of servers that answer HEAD, that
// refuse it, that redirect, name the file in odd ways or fail; and the pure
// parts that read the answer, fed hostile values.
#include "transfer/FileProbe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Text.h"
#include "support/ScriptedServer.h"
#include "transfer/Download.h"

namespace {

using testsupport::ScriptedReply;
using testsupport::ScriptedRequest;
using testsupport::ScriptedServer;
using transfer::FailureReason;
using transfer::ProbedFile;

// ---------------------------------------------------------------------------
// The pure parts.

std::optional<std::string> Some(std::string text) { return text; }

// Each header value goes to FileNameOfDisposition, and the result is compared with the expected
// optional, where nullopt means no usable name. The table pins several rules: names are matched
// without regard to case, and filename* wins over filename in either order. The extended value is
// decoded in its declared charset, so in iso-8859-1 the byte %A3 becomes U+00A3 and %20 becomes a
// space. Bad escapes and path parts pass through untouched, for SafeFileName to deal with later.
TEST(FileNameOfDispositionTest, ReadsWhatServersSend) {
  // value is the raw Content-Disposition text as a server would send it; name is the expected
  // result.
  const struct {
    const char* value;
    std::optional<std::string> name;
  } cases[] = {
      {"attachment; filename=\"a.txt\"", Some("a.txt")},
      {"attachment; filename=a.txt", Some("a.txt")},
      {"attachment;filename=a.txt;size=3", Some("a.txt")},
      {"ATTACHMENT; FILENAME=\"upper.txt\"", Some("upper.txt")},
      {"attachment; filename = spaced.txt ", Some("spaced.txt")},
      {"inline; filename=\"shown.pdf\"", Some("shown.pdf")},
      // No disposition type: read all the same.
      {"filename=\"no-type.txt\"", Some("no-type.txt")},
      // The extended form wins, wherever it stands.
      {"attachment; filename*=UTF-8''%E2%82%AC%20rates.pdf; filename=\"EUR rates.pdf\"", Some("\u20AC rates.pdf")},
      {"attachment; filename=\"EUR rates.pdf\"; filename*=utf-8''%E2%82%AC%20rates.pdf", Some("\u20AC rates.pdf")},
      {"attachment; filename*=UTF-8'en'%C3%A9t%C3%A9.txt", Some("\u00E9t\u00E9.txt")},
      {"attachment; filename*=iso-8859-1'en'%A3%20rates", Some("\u00A3 rates")},
      {"attachment; filename*=\"UTF-8''quoted%20ext.txt\"", Some("quoted ext.txt")},
      // An extended form that cannot be used leaves the plain one.
      {"attachment; filename*=koi8-r''%C1%C2; filename=\"plain.txt\"", Some("plain.txt")},
      {"attachment; filename*=UTF-8''; filename=\"plain.txt\"", Some("plain.txt")},
      {"attachment; filename*=no-quotes.txt; filename=\"plain.txt\"", Some("plain.txt")},
      {"attachment; filename*=UTF-8'onlyone.txt", std::nullopt},
      // Quoted strings: escapes, and separators inside them.
      {"attachment; filename=\"a\\\"b\\\\c.txt\"", Some("a\"b\\c.txt")},
      {"attachment; filename=\"semi;colon.txt\"; size=3", Some("semi;colon.txt")},
      {"attachment; foo=\"x;filename=evil.exe\"; filename=good.txt", Some("good.txt")},
      {"attachment; filename=\"unterminated", Some("unterminated")},
      {"attachment; filename=\"trailing\\", Some("trailing\\")},
      // The first of a repeated parameter counts.
      {"attachment; filename=\"first.txt\"; filename=\"second.txt\"", Some("first.txt")},
      {"attachment; filename*=UTF-8''one; filename*=UTF-8''two", Some("one")},
      // Bad escapes and bytes are handed on as they are, for SafeFileName.
      {"attachment; filename*=UTF-8''100%", Some("100%")},
      {"attachment; filename*=UTF-8''%zz%4", Some("%zz%4")},
      {"attachment; filename*=UTF-8''%00nul%0D%0A", Some(std::string("\0nul\r\n", 6))},
      {"attachment; filename=\"../../etc/passwd\"", Some("../../etc/passwd")},
      // Nothing to take.
      {"", std::nullopt},
      {"attachment", std::nullopt},
      {"inline", std::nullopt},
      {";;;;", std::nullopt},
      {"attachment; filename=\"\"", std::nullopt},
      {"attachment; filename=", std::nullopt},
      {"attachment; xfilename=x.txt; filenamex=y.txt", std::nullopt},
      {"attachment; =x; filename", std::nullopt},
      // A value quoted whole is read as browsers read it: its quote stays.
      {"\"attachment; filename=x\"", Some("x\"")},
  };
  // Streaming c.value into the assertion names the failing row, since one test checks every row.
  for (const auto& c : cases) {
    EXPECT_EQ(transfer::FileNameOfDisposition(c.value), c.name) << c.value;
  }
}

// FileNameOfUrl drops the query and fragment before it looks for the last path segment, so the
// slashes in "?x=1&y=/z.exe#frag/other" never count. It percent-decodes only after splitting, so
// "a%2Fb" comes back as "a/b" and SafeFileName must still deal with it. An empty last segment, or
// a string with no scheme, gives nullopt.
TEST(FileNameOfUrlTest, TakesTheLastSegmentDecoded) {
  // url is the address as given; name is the expected decoded segment, or nullopt.
  const struct {
    const char* url;
    std::optional<std::string> name;
  } cases[] = {
      {"http://h/a/b/file.zip", Some("file.zip")},
      {"https://h:8080/file%20name.zip?x=1&y=/z.exe#frag/other", Some("file name.zip")},
      {"http://h/%E2%82%AC.txt", Some("\u20AC.txt")},
      {"http://h/a%2Fb", Some("a/b")},
      {"http://h/%zz.txt", Some("%zz.txt")},
      {"http://h/%00", Some(std::string(1, '\0'))},
      {"http://h/dir/", std::nullopt},
      {"http://h/", std::nullopt},
      {"http://h", std::nullopt},
      {"http://h?x=/y.zip", std::nullopt},
      {"http://h/#/frag.zip", std::nullopt},
      {"http://h/dir/?name=z.zip", std::nullopt},
      {"no scheme/file.zip", std::nullopt},
      {"", std::nullopt},
  };
  // The url is streamed into each assertion so a failure names its row.
  for (const auto& c : cases) {
    EXPECT_EQ(transfer::FileNameOfUrl(c.url), c.name) << c.url;
  }
}

// The byte length is measured after conversion to UTF-8, because kMaxFileNameBytes bounds bytes,
// not UTF-16 units.
std::size_t Utf8Size(const std::u16string& text) { return platform::ToUtf8(text).size(); }

// The rows pin how names are cleaned. Empty, dots-only, blank or NUL-only names become "download".
// Slashes and backslashes become '_', and leading dots and spaces are stripped after that, so
// "../../etc/passwd" becomes ".._.._etc_passwd" and then "_.._etc_passwd". Control, bidi and
// format characters are removed outright. Each byte of invalid UTF-8 becomes U+FFFD, so the
// three-byte encoded surrogate yields three of them.
TEST(SafeFileNameTest, LeavesANameThatCanBeCreatedAndShownAsIs) {
  // Both long cases are cut to 255 bytes. For 300 'a' plus ".txt", the result is 251 'a' plus
  // ".txt", which is 251 + 4 = 255.
  const std::string longStem(300, 'a');
  std::string euros;
  // Each euro sign is 3 UTF-8 bytes, so 200 of them make 600 bytes; 85 × 3 = 255 is the expected
  // cut.
  for (int i = 0; i < 200; ++i) euros += "\u20AC";
  std::string faces;
  // U+1F600 is 4 bytes in UTF-8 and a surrogate pair in UTF-16. 63 × 4 = 252 fits and a 64th would
  // reach 256, so the cut falls on a whole character, never inside a pair.
  for (int i = 0; i < 100; ++i) faces += "\U0001F600";
  std::u16string eurosCut;
  for (int i = 0; i < 85; ++i) eurosCut += u'\u20AC';
  std::u16string facesCut;
  for (int i = 0; i < 63; ++i) facesCut += u"\U0001F600";
  // in is raw bytes that may be invalid UTF-8; out is the exact UTF-16 name expected.
  const struct {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"report.pdf", u"report.pdf"},
      {"\u00E9t\u00E9 \u65E5\u672C.txt", u"\u00E9t\u00E9 \u65E5\u672C.txt"},
      {"", u"download"},
      {".", u"download"},
      {"..", u"download"},
      {"...", u"download"},
      {"   ", u"download"},
      {std::string("\0", 1), u"download"},
      {"/", u"_"},
      {".hidden", u"hidden"},
      {" . .bashrc", u"bashrc"},
      {"  name.txt \t ", u"name.txt"},
      {"../../etc/passwd", u"_.._etc_passwd"},
      {"..\\..\\boot.ini", u"_.._boot.ini"},
      {"a/b", u"a_b"},
      {std::string("a\0b\r\n\tc\x1F\x7F", 10), u"abc"},
      {"a\xC2\x85\xC2\x9F" "b", u"ab"},                       // C1 controls
      {"photo\u202Egpj.exe", u"photogpj.exe"},                 // right-to-left override
      {"\u2066x\u2069\u200E\u200F\uFEFF.txt", u"x.txt"},
      {"\xFF\xFE.txt", u"\uFFFD\uFFFD.txt"},                   // not UTF-8
      {"a\xC0\xAF" "b", u"a\uFFFD\uFFFDb"},                    // an overlong '/'
      {"\xED\xA0\x80x", u"\uFFFD\uFFFD\uFFFDx"},               // an encoded surrogate
      {"trail\xE2\x82", u"trail\uFFFD\uFFFD"},                 // a character cut short
      {longStem + ".txt", std::u16string(251, u'a') + u".txt"},
      {longStem, std::u16string(255, u'a')},
      {euros, eurosCut},
      {faces, facesCut},
      {euros + ".tar.gz", eurosCut.substr(0, 84) + u".gz"},
      {"a." + std::string(300, 'b'), u"a." + std::u16string(253, u'b')},
  };
  // The rows with ".tar.gz" and "a." + 300 'b' show the cutting rule. Only the last extension is
  // kept, so 84 euros (252 bytes) plus ".gz" make 255 bytes. When the extension alone cannot fit,
  // the name is simply cut at 255 bytes.
  for (const auto& c : cases) {
    const std::u16string name = transfer::SafeFileName(c.in);
    EXPECT_EQ(name, c.out) << c.in;
    // What must hold for any input.
    EXPECT_FALSE(name.empty());
    // This holds for every row, including names cut by length.
    EXPECT_LE(Utf8Size(name), transfer::kMaxFileNameBytes) << c.in;
    // A leading dot would make a hidden file on Unix-like systems, so no result may start with
    // one.
    EXPECT_NE(name.front(), u'.') << c.in;
    for (std::size_t i = 0; i < name.size(); ++i) {
      const char16_t u = name[i];
      // No C0 control, DEL or slash may survive, since any of these could alter a path or what is
      // shown.
      EXPECT_TRUE(u >= 0x20 && u != 0x7F && u != u'/') << c.in;
      // A high surrogate must be followed by a low one; ++i then steps over the pair, so only
      // unpaired surrogates reach the else branch.
      if (u >= 0xD800 && u <= 0xDBFF) {
        // ASSERT ends the row's checks before name[i + 1] is read past the end when a high
        // surrogate is last.
        ASSERT_LT(i + 1, name.size()) << c.in;
        EXPECT_TRUE(name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) << c.in;
        ++i;
      } else {
        // A low surrogate reached here has no high surrogate before it, and so is unpaired.
        EXPECT_FALSE(u >= 0xDC00 && u <= 0xDFFF) << c.in;
      }
    }
  }
}

// MimeTypeOf trims, drops everything from ';' on, and lowercases. Anything that is not a bare
// type/subtype of ASCII token characters gives an empty string rather than a partial type. This
// covers an inner space, a third part, non-ASCII bytes and an embedded CR LF.
TEST(MimeTypeOfTest, KeepsTheTypeAlone) {
  // in is the raw Content-Type value; out is the expected normalized type, or empty.
  const struct {
    const char* in;
    const char16_t* out;
  } cases[] = {
      {"Text/HTML; charset=UTF-8", u"text/html"},
      {"  application/vnd.apple.mpegurl  ", u"application/vnd.apple.mpegurl"},
      {"video/mp4;codecs=\"avc1\"", u"video/mp4"},
      {"", u""},
      {"text", u""},
      {"/plain", u""},
      {"text/", u""},
      {"text/ html", u""},
      {"a/b/c", u""},
      {"text/pl\xC3\xA4in", u""},
      {"text/pl\r\nX-Evil: 1", u""},
  };
  // The value is streamed into each assertion so a failure names its row.
  for (const auto& c : cases) EXPECT_EQ(transfer::MimeTypeOf(c.in), c.out) << c.in;
  // "text/" plus 250 characters is 255 and is kept whole. One more character, 256 in all, is
  // rejected outright rather than cut.
  EXPECT_EQ(transfer::MimeTypeOf("text/" + std::string(250, 'x')).size(), 255u);
  EXPECT_EQ(transfer::MimeTypeOf("text/" + std::string(251, 'x')), u"");
}

// ---------------------------------------------------------------------------
// Against a loopback server.

// A HEAD's answer: the head a GET would have, no body.
ScriptedReply Head(int status, std::vector<std::pair<std::string, std::string>> headers) {
  // Used for HEAD routes whose header list already carries any Content-Length, including values
  // past 32 bits.
  ScriptedReply reply;
  reply.status = status;
  reply.headers = std::move(headers);
  // With sendLength false, Serve's HEAD rewrite leaves these headers as given, instead of adding a
  // Content-Length taken from the empty body.
  reply.sendLength = false;
  return reply;
}

// The first byte of a file of `size` bytes, as a server that takes ranges
// answers "bytes=0-0".
ScriptedReply FirstByte(std::uint64_t size, const std::string& type) {
  // A ranged answer: the size is read from the total after the slash, so FirstByte(4000, ...)
  // sends "bytes 0-0/4000" with a one-byte body.
  ScriptedReply reply;
  reply.status = 206;
  reply.content = std::make_shared<const std::string>("x");
  reply.bodyLength = 1;
  reply.Header("Content-Type", type);
  // Content-Range is added last; the unknown-total route relies on this when it overwrites
  // headers.back().
  reply.Header("Content-Range", "bytes 0-0/" + std::to_string(size));
  return reply;
}

ScriptedReply Redirect(const std::string& location) {
  // The Location may be relative; the redirect tests expect the probe to resolve it against the
  // current address.
  ScriptedReply reply = ScriptedServer::Status(302, "moved");
  reply.Header("Location", location);
  return reply;
}

// Each Serve replaces the routes and the server, so Requests() and Methods() only see what was
// sent since the last Serve.
class FileProbeTest : public ::testing::Test {
 protected:
  using Route = std::function<ScriptedReply(const ScriptedRequest&)>;

  // The conventional no_proxy variable, set to "*", asks proxy-aware HTTP code to go straight to
  // the loopback server, whatever proxy the environment names.
  void SetUp() override { ::setenv("no_proxy", "*", 1); }

  // Serves routes by path (query included); anything else is a 404. A HEAD
  // is answered as real servers do: the head of the answer, without its body
  // (a body there would be read as the next answer on the connection).
  void Serve(std::map<std::string, Route> routes) {
    // Routes live in a member because the server's handler captures this and looks them up on
    // every request.
    routes_ = std::move(routes);
    server_ = std::make_unique<ScriptedServer>([this](const ScriptedRequest& request) {
      // request.path includes the query, so "/get?id=7" and "/get?id=8" are separate routes, while
      // a fragment never reaches the server.
      const auto it = routes_.find(request.path);
      ScriptedReply reply = it == routes_.end() ? ScriptedServer::Status(404, "no such file") : it->second(request);
      // Only replies that would compute their own length are rewritten. FirstByte's one-byte body,
      // for example, becomes "Content-Length: 1" with nothing sent after the head.
      if (request.method == "HEAD" && reply.sendLength) {
        reply.Header("Content-Length", std::to_string(reply.bodyLength));
        reply.bodyLength = 0;
        reply.sendLength = false;
      }
      return reply;
    });
    // Starting the server before returning means every Probe after Serve finds it listening.
    ASSERT_TRUE(server_->Start());
  }

  // Every probe carries the same cookie and referer, which the cookie test checks on each request.
  // By default it waits 5000 ms for a stall and is never stopped.
  ProbedFile Probe(const std::string& path, std::uint32_t stallMs = 5000,
                   const std::function<bool()>& stopped = [] { return false; }) {
    transfer::TransferOptions options;
    options.stallMs = stallMs;
    // ProbeFile takes UTF-16 strings, so the server's UTF-8 address is converted first.
    return transfer::ProbeFile(platform::FromUtf8(server_->Url(path)), u"session=abc; lang=en",
                               u"http://page.example/list", options, stopped);
  }

  // Requests are listed in arrival order as "METHOD path", so tests can assert the exact sequence
  // and that nothing extra was sent.
  std::vector<std::string> Methods() const {
    std::vector<std::string> methods;
    for (const ScriptedRequest& request : server_->Requests()) methods.push_back(request.method + " " + request.path);
    return methods;
  }

  std::map<std::string, Route> routes_;
  std::unique_ptr<ScriptedServer> server_;
};

TEST_F(FileProbeTest, AnsweredHeadTellsAllWithoutAGet) {
  // Any GET is answered with 500, so a Found result proves the HEAD alone was used.
  Serve({{"/files/big.iso", [](const ScriptedRequest& request) {
            return request.method == "HEAD"
                       ? Head(200, {{"Content-Type", "Application/X-ISO9660-Image; charset=binary"},
                                    {"Content-Length", "5000000000"}})
                       : ScriptedServer::Status(500, "a HEAD was enough");
          }}});
  const ProbedFile probed = Probe("/files/big.iso");
  ASSERT_EQ(probed.kind, ProbedFile::Kind::Found);
  // The type is lowercased and its charset parameter dropped, as MimeTypeOf does.
  EXPECT_EQ(probed.mimeType, u"application/x-iso9660-image");
  // 5000000000 exceeds 2^32 = 4294967296, so the size must not pass through a 32-bit value.
  EXPECT_EQ(probed.size, 5000000000ull);  // past 32 bits
  EXPECT_EQ(probed.fileName, u"big.iso");
  EXPECT_EQ(probed.finalUrl, platform::FromUtf8(server_->Url("/files/big.iso")));
  EXPECT_EQ(Methods(), (std::vector<std::string>{"HEAD /files/big.iso"}));
}

// A 405, 501 or 403 on HEAD, or a 200 that lacks a Content-Type, sends the probe to a GET for byte
// 0. The size then comes from the Content-Range total.
TEST_F(FileProbeTest, ServerThatRefusesHeadIsAskedForTheFirstByte) {
  const struct {
    const char* name;
    ScriptedReply head;
  } cases[] = {
      {"405", ScriptedServer::Status(405, "no HEAD here")},
      {"501", ScriptedServer::Status(501, "not implemented")},
      {"403 (signed for GET only)", ScriptedServer::Status(403, "signature")},
      {"200 without a type", Head(200, {{"Content-Length", "3"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply is copied into a local so the route lambda can hold its own copy by value.
    const ScriptedReply head = c.head;
    Serve({{"/get-only/clip.mp4", [head](const ScriptedRequest& request) {
              return request.method == "HEAD" ? head : FirstByte(123456789012ull, "video/mp4");
            }}});
    const ProbedFile probed = Probe("/get-only/clip.mp4");
    ASSERT_EQ(probed.kind, ProbedFile::Kind::Found);
    EXPECT_EQ(probed.mimeType, u"video/mp4");
    EXPECT_EQ(probed.size, 123456789012ull);
    EXPECT_EQ(probed.fileName, u"clip.mp4");
    const std::vector<ScriptedRequest> requests = server_->Requests();
    // Exactly one HEAD then one GET: the fallback is tried once and nothing else is sent.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "HEAD");
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].Header("range"), "bytes=0-0");
  }
}

// When a server ignores the range it answers 200 with the whole 8 MiB body. The size must then
// come from its Content-Length, 8 << 20 = 8388608, without reading the body.
TEST_F(FileProbeTest, GetReadsNoMoreThanTheHeadOfAServerThatIgnoresRanges) {
  // The whole file comes, and stalls after 64 KiB: a probe that read the
  // body would wait for the stall time and fail.
  const auto body = testsupport::VersionBytes(8 << 20, 1);
  Serve({{"/plain.bin", [body](const ScriptedRequest& request) {
            if (request.method == "HEAD") return ScriptedServer::Status(405);
            ScriptedReply reply;
            reply.content = body;
            reply.bodyLength = body->size();
            reply.stallAfter = 64 << 10;
            reply.Header("Content-Type", "application/octet-stream");
            return reply;
          }},
         {"/empty.txt", [](const ScriptedRequest& request) {
            if (request.method == "HEAD") return ScriptedServer::Status(405);
            ScriptedReply reply = ScriptedServer::Status(416);
            reply.Header("Content-Range", "bytes */0");
            return reply;
          }},
         {"/unknown-total", [](const ScriptedRequest& request) {
            if (request.method == "HEAD") return ScriptedServer::Status(405);
            ScriptedReply reply = FirstByte(0, "audio/mpeg");
            // This overwrites the Content-Range from FirstByte with an unknown "*" total, and the
            // size is then reported as 0.
            reply.headers.back().second = "bytes 0-0/*";
            return reply;
          }}});
  const auto start = std::chrono::steady_clock::now();
  // The stall time is 10000 ms, so the 5-second bound below can only be met if the probe stops
  // after the head.
  const ProbedFile plain = Probe("/plain.bin", 10000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_EQ(plain.kind, ProbedFile::Kind::Found);
  EXPECT_EQ(plain.size, 8u << 20);
  EXPECT_EQ(plain.mimeType, u"application/octet-stream");

  // The only first byte that cannot be had is that of an empty file.
  const ProbedFile empty = Probe("/empty.txt");
  ASSERT_EQ(empty.kind, ProbedFile::Kind::Found);
  EXPECT_EQ(empty.size, 0u);
  EXPECT_EQ(empty.fileName, u"empty.txt");

  const ProbedFile unknown = Probe("/unknown-total");
  ASSERT_EQ(unknown.kind, ProbedFile::Kind::Found);
  EXPECT_EQ(unknown.size, 0u);
  EXPECT_EQ(unknown.mimeType, u"audio/mpeg");
}

TEST_F(FileProbeTest, NamesTheFileAfterRedirects) {
  // The fragment "#page=2" is never sent, so the target route's key holds only the path and query.
  Serve({{"/short", [](const ScriptedRequest&) { return Redirect("/store/2024/annual%20report.pdf?token=x/y#page=2"); }},
         {"/store/2024/annual%20report.pdf?token=x/y", [](const ScriptedRequest& request) {
            return request.method == "HEAD" ? Head(200, {{"Content-Type", "application/pdf"}, {"Content-Length", "77"}})
                                            : ScriptedServer::Status(500);
          }},
         // A HEAD refused after a redirect: the GET starts over from the
         // address given, and takes the redirect again.
         {"/go", [](const ScriptedRequest& request) {
            // HEAD gets 405 here, so the GET starts from "/go" again and must follow the redirect
            // itself.
            return request.method == "HEAD" ? ScriptedServer::Status(405) : Redirect("/dl/song.mp3");
          }},
         {"/dl/song.mp3", [](const ScriptedRequest&) { return FirstByte(4000, "audio/mpeg"); }},
         {"/loop", [](const ScriptedRequest&) { return Redirect("/loop"); }}});
  const ProbedFile report = Probe("/short");
  ASSERT_EQ(report.kind, ProbedFile::Kind::Found);
  // The name comes from the last segment after decoding, "annual%20report.pdf", and the query's
  // "x/y" plays no part.
  EXPECT_EQ(report.fileName, u"annual report.pdf");
  // The fragment is the page's, never the server's, and stays.
  EXPECT_EQ(report.finalUrl, platform::FromUtf8(server_->Url("/store/2024/annual%20report.pdf?token=x/y#page=2")));
  EXPECT_EQ(report.size, 77u);

  const ProbedFile song = Probe("/go");
  ASSERT_EQ(song.kind, ProbedFile::Kind::Found);
  EXPECT_EQ(song.fileName, u"song.mp3");
  EXPECT_EQ(song.finalUrl, platform::FromUtf8(server_->Url("/dl/song.mp3")));
  EXPECT_EQ(song.size, 4000u);

  const ProbedFile loop = Probe("/loop");
  ASSERT_EQ(loop.kind, ProbedFile::Kind::Failed);
  EXPECT_EQ(loop.failure.reason, FailureReason::TooManyRedirects);
  EXPECT_EQ(loop.failure.code, transfer::kErrRedirectFailed);
}

// Traces: "%2E%2E%2F%00evil%0A.sh" decodes to "../", a NUL, "evil", a line feed and ".sh". Slashes
// become '_' and controls are removed, giving ".._evil.sh", and leading dots are stripped to
// "_evil.sh". Without a filename the URL's last segment is used, "get" with its query dropped.
// "%2E%2E" decodes to "..", which becomes "download".
TEST_F(FileProbeTest, ContentDispositionNamesTheFileSafely) {
  const struct {
    const char* path;
    const char* disposition;  // null: none sent
    const char16_t* name;
  } cases[] = {
      {"/get?id=7", "attachment; filename=\"Quarterly.xlsx\"", u"Quarterly.xlsx"},
      {"/get?id=8", "attachment; filename*=UTF-8''%E6%97%A5%E6%9C%AC.zip; filename=\"fallback.zip\"", u"\u65E5\u672C.zip"},
      {"/get?id=9", "attachment; filename=\"../../.bashrc\"", u"_.._.bashrc"},
      {"/get?id=10", "attachment; filename*=UTF-8''%2E%2E%2F%00evil%0A.sh", u"_evil.sh"},
      {"/get?id=11", "attachment", u"get"},
      {"/files/", nullptr, u"download"},
      {"/files/%2E%2E", nullptr, u"download"},
  };
  // One route per case, each capturing its own copy of the disposition text.
  std::map<std::string, Route> routes;
  for (const auto& c : cases) {
    // A null disposition becomes empty, which the route reads as "send no Content-Disposition".
    const std::string disposition = c.disposition ? c.disposition : "";
    routes[c.path] = [disposition](const ScriptedRequest&) {
      std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/octet-stream"},
                                                               {"Content-Length", "10"}};
      if (!disposition.empty()) headers.emplace_back("Content-Disposition", disposition);
      return Head(200, headers);
    };
  }
  Serve(std::move(routes));
  for (const auto& c : cases) {
    const ProbedFile probed = Probe(c.path);
    ASSERT_EQ(probed.kind, ProbedFile::Kind::Found) << c.path;
    EXPECT_EQ(probed.fileName, c.name) << c.path;
  }
}

TEST_F(FileProbeTest, FailuresAreValuesWithTheirReason) {
  // A 404 or 503 on HEAD is final with no GET, while a 405 still falls back to GET, whose 410 then
  // fails the probe.
  Serve({{"/gone", [](const ScriptedRequest&) { return ScriptedServer::Status(404, "gone"); }},
         {"/head-refused-then-gone", [](const ScriptedRequest& request) {
            return ScriptedServer::Status(request.method == "HEAD" ? 405 : 410, "gone");
          }},
         {"/busy", [](const ScriptedRequest&) { return ScriptedServer::Status(503, "busy"); }},
         {"/huge-head", [](const ScriptedRequest&) {
            // 320 KiB of header lines, past the probe's bound.
            ScriptedReply reply = ScriptedServer::Status(200, "x");
            // 40 headers of 8 KiB make 320 KiB of head, which the probe must refuse as a lost
            // connection with status 0.
            for (int i = 0; i < 40; ++i) reply.Header("X-Pad-" + std::to_string(i), std::string(8 << 10, 'p'));
            return reply;
          }}});
  const struct {
    const char* path;
    transfer::Failure failure;
    std::vector<std::string> requests;
  } cases[] = {
      {"/gone", {transfer::kErrHttpStatusBase + 404, FailureReason::HttpStatus, 404}, {"HEAD /gone"}},
      {"/head-refused-then-gone",
       {transfer::kErrHttpStatusBase + 410, FailureReason::HttpStatus, 410},
       {"HEAD /head-refused-then-gone", "GET /head-refused-then-gone"}},
      {"/busy", {transfer::kErrHttpStatusBase + 503, FailureReason::HttpStatus, 503}, {"HEAD /busy"}},
      {"/huge-head", {transfer::kErrDownloadFailure, FailureReason::ConnectionLost, 0}, {"HEAD /huge-head"}},
  };
  // One server answers every case, so the expected requests are joined in order and compared once
  // at the end.
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    const ProbedFile probed = Probe(c.path);
    EXPECT_EQ(probed.kind, ProbedFile::Kind::Failed) << c.path;
    EXPECT_EQ(probed.failure, c.failure) << c.path;
    // A failed probe carries no file name.
    EXPECT_TRUE(probed.fileName.empty()) << c.path;
    expected.insert(expected.end(), c.requests.begin(), c.requests.end());
  }
  EXPECT_EQ(Methods(), expected);
}

TEST_F(FileProbeTest, AsksOnlyWebAddresses) {
  // The redirect target uses a scheme the probe must refuse.
  Serve({{"/to-ftp", [](const ScriptedRequest&) { return Redirect("ftp://127.0.0.1/file"); }}});
  transfer::TransferOptions options;
  // Each of these fails as BadAddress before any request. This includes "http:/x" and an address
  // with no scheme.
  for (const char16_t* url : {u"ftp://127.0.0.1/file", u"file:///etc/passwd", u"javascript:alert(1)", u"", u"http:/x",
                              u"127.0.0.1/file"}) {
    const ProbedFile probed = transfer::ProbeFile(url, u"", u"", options, [] { return false; });
    EXPECT_EQ(probed.kind, ProbedFile::Kind::Failed) << platform::ToUtf8(url);
    EXPECT_EQ(probed.failure.reason, FailureReason::BadAddress) << platform::ToUtf8(url);
  }
  // A redirect to another scheme is not followed.
  const ProbedFile redirected = Probe("/to-ftp");
  EXPECT_EQ(redirected.kind, ProbedFile::Kind::Failed);
  // Only the first HEAD reached the server; the ftp Location was refused rather than followed.
  EXPECT_EQ(server_->Requests().size(), 1u);
}

TEST_F(FileProbeTest, SendsTheCookieAndRefererOnEveryRequest) {
  Serve({{"/private.zip", [](const ScriptedRequest& request) {
            // Without the exact cookie the route answers 401, so a request that lost the cookie
            // would keep the probe from finding the file.
            if (request.Header("cookie") != "session=abc; lang=en") return ScriptedServer::Status(401);
            return request.method == "HEAD" ? ScriptedServer::Status(405) : FirstByte(10, "application/zip");
          }}});
  // The probe ends Found, so the cookie and referer on both requests can be checked below.
  ASSERT_EQ(Probe("/private.zip").kind, ProbedFile::Kind::Found);
  const std::vector<ScriptedRequest> requests = server_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const ScriptedRequest& request : requests) {
    EXPECT_EQ(request.Header("cookie"), "session=abc; lang=en") << request.method;
    EXPECT_EQ(request.Header("referer"), "http://page.example/list") << request.method;
  }
  // A value with a line break cannot add header lines of its own.
  transfer::TransferOptions options;
  // Found can only come from the GET's 206, and the route gives that only when the cookie arrives
  // as exactly the text before the line break.
  const ProbedFile injected = transfer::ProbeFile(platform::FromUtf8(server_->Url("/private.zip")),
                                                  u"session=abc; lang=en\r\nX-Injected: 1", u"http://page/\nX-Too: 1",
                                                  options, [] { return false; });
  EXPECT_EQ(injected.kind, ProbedFile::Kind::Found);
  // Requests() still holds the two earlier requests, so every request so far is checked.
  for (const ScriptedRequest& request : server_->Requests()) {
    EXPECT_TRUE(request.Header("x-injected").empty());
    EXPECT_TRUE(request.Header("x-too").empty());
  }
}

// Both ways out must end the wait well before the reply would ever finish: the stall time, or the
// stop callback.
TEST_F(FileProbeTest, SilentServerIsLeftAtTheStallTimeOrWhenStopped) {
  // The head comes, the first byte never does.
  Serve({{"/silent", [](const ScriptedRequest& request) {
            if (request.method == "HEAD") return ScriptedServer::Status(405);
            ScriptedReply reply;
            reply.content = std::make_shared<const std::string>(100, 'x');
            reply.bodyLength = 100;
            // With stallAfter 0 the head is sent but no body byte ever follows.
            reply.stallAfter = 0;
            return reply;
          }}});
  auto start = std::chrono::steady_clock::now();
  // With a 1000 ms stall time the probe must give up as TimedOut inside the 4-second bound.
  const ProbedFile timedOut = Probe("/silent", 1000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(timedOut.kind, ProbedFile::Kind::Failed);
  EXPECT_EQ(timedOut.failure.reason, FailureReason::TimedOut);

  start = std::chrono::steady_clock::now();
  const auto stopAt = start + std::chrono::milliseconds(300);
  // The stall time is 60 s, so returning Stopped within 2 s shows the callback is polled while the
  // probe waits.
  const ProbedFile stopped = Probe("/silent", 60000, [stopAt] { return std::chrono::steady_clock::now() >= stopAt; });
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(stopped.kind, ProbedFile::Kind::Stopped);
}

}  // namespace
