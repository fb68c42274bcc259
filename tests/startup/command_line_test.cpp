/*
 * Checks how startup::ParseCommandLine and ParseRequestOptions turn program arguments and encoded
 * request text into a DownloadRequest. Each table case puts its arguments after a program name,
 * parses them and compares the fields gathered by Fields. The vector cases parse the shared
 * request vector's accepted entries, and two more tests parse handoff::EncodeRequest output. Every
 * test first creates a TempDataHome.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "handoff/RequestOptions.h"
#include "settings/Settings.h"
#include "startup/CommandLine.h"
#include "support/RequestVector.h"
#include "support/TempFolder.h"

namespace {

using startup::DownloadRequest;

// Gathers the compared fields into one tuple so that a single EXPECT_EQ checks them all; origin
// and userAgent are not included, so only the RequestOptions tests check those.
auto Fields(const DownloadRequest& r) {
  return std::make_tuple(r.url, r.file, r.type, r.size, r.cookie, r.referer, r.path, r.format, r.autoclose,
                         r.anyType);
}

// Builds the expected request for cases that set only these five fields; file is given as the
// parser should leave it, with its last extension cut, so clip.flv is expected as clip.
DownloadRequest Request(std::u16string url, std::u16string file = u"", std::u16string type = u"",
                        std::int32_t size = 0, bool autoclose = false) {
  DownloadRequest r;
  r.url = std::move(url);
  r.file = std::move(file);
  r.type = std::move(type);
  r.size = size;
  r.autoclose = autoclose;
  return r;
}

// Builds the expected request for the cookie, referer, path and format case; /checksum in that
// case has no field here, so it is not compared.
DownloadRequest Others(std::u16string cookie, std::u16string referer, std::u16string path, std::u16string format) {
  DownloadRequest r;
  r.cookie = std::move(cookie);
  r.referer = std::move(referer);
  r.path = std::move(path);
  r.format = std::move(format);
  return r;
}

// Same as Request but with anyType set, which the table expects only from the exact value 1.
DownloadRequest AnyType(std::u16string url, std::u16string file = u"") {
  DownloadRequest r = Request(std::move(url), std::move(file));
  r.anyType = true;
  return r;
}

// One table row; name becomes the test's suffix, so it must be unique and usable as a gtest name.
struct Case {
  const char* name;
  // The program's arguments after its name, as the system hands them over.
  std::vector<const char*> args;
  DownloadRequest expected;
};

// A one-element args vector passes the whole line as one argument; the Split variants spread the
// same options over several, and both must yield the same request. The expectations fix the
// grammar: a blank followed by a slash ends a value, so an earlier second blank stays in it; the
// first colon splits name from value; names are trimmed and case-sensitive; a later option
// overrides an earlier one; size stops at the first non-digit and saturates at the int32 maximum
// of 2147483647.
const Case kCases[] = {
    {"AddOnStart", {"/url:A /file:clip.flv /type:video/x-flv /size:1234 /autoclose:true"},
     Request(u"A", u"clip", u"video/x-flv", 1234, true)},
    {"AddOnStartSplitIntoArguments", {"/url:A", "/file:clip.flv", "/type:video/x-flv", "/size:1234", "/autoclose:true"},
     Request(u"A", u"clip", u"video/x-flv", 1234, true)},
    {"OtherOptions", {"/cookie:a=1; b=2 /referer:http://p/x /path:/home/u/Videos /format:2 /checksum:77"},
     Others(u"a=1; b=2", u"http://p/x", u"/home/u/Videos", u"2")},
    {"NoArguments", {}, DownloadRequest{}},
    {"LastDotCut", {"/file:archive.tar.gz"}, Request(u"", u"archive.tar")},
    {"NoDotKept", {"/file:noext"}, Request(u"", u"noext")},
    {"OnlyLeadingDot", {"/file:.mp4"}, Request(u"", u"")},
    {"DotInAFolderIsNoExtension", {"/file:v1.2/clip"}, Request(u"", u"v1.2/clip")},
    {"BlankSlashEndsValue", {"/url:x/a /b /type:t"}, Request(u"x/a", u"", u"t")},
    {"ColonsInsideValue", {"/url:http://h:8080/a?b=c:d /type:t"}, Request(u"http://h:8080/a?b=c:d", u"", u"t")},
    {"BareOptionDropped", {"/foo /url:A"}, Request(u"A")},
    {"BareOptionDroppedAcrossArguments", {"/foo", "/url:A"}, Request(u"A")},
    {"AutocloseIsCaseSensitive", {"/autoclose:TRUE"}, Request(u"")},
    {"AutocloseOnlyTrue", {"/autoclose:1"}, Request(u"")},
    {"SizeSaturates", {"/size:4294967296"}, Request(u"", u"", u"", 2147483647)},
    {"SizeNegative", {"/size:-5"}, Request(u"", u"", u"", -5)},
    {"SizeStopsAtNonDigit", {"/size:12abc"}, Request(u"", u"", u"", 12)},
    {"SizeNotANumber", {"/size:abc"}, Request(u"")},
    {"NamesAreCaseSensitive", {"/URL:A"}, Request(u"")},
    {"NamesAreTrimmed", {"  /url :A"}, Request(u"A")},
    {"LaterWins", {"/url:A /url:B"}, Request(u"B")},
    {"SecondBlankStaysInValue", {"/url:A  /file:f"}, Request(u"A ", u"f")},
    {"LeadingColonStops", {":/url:A"}, Request(u"")},
    {"NoColonStops", {"/url"}, Request(u"")},
    {"AnyTypeByOne", {"/url:A /file:setup.exe /anytype:1"}, AnyType(u"A", u"setup")},
    {"AnyTypeOnlyOne", {"/url:A /anytype:true"}, Request(u"A")},
    {"AnyTypeZeroIsMediaOnly", {"/url:A /anytype:0"}, Request(u"A")},
    {"AnyTypeLaterWins", {"/anytype:1 /url:A /anytype:0"}, Request(u"A")},
    {"Utf8Arguments", {"/file:M\xC3\xBCsli \xE2\x82\xAC.mp3"}, Request(u"", u"M\u00FCsli \u20AC")},
};

class CommandLineTest : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLineTest, ReadsRequest) {
  testsupport::TempDataHome home;
  const Case& c = GetParam();
  // argv[0] is the program name the system would pass, so the case's arguments start at index 1
  // and the count includes the name.
  std::vector<const char*> argv{"vexaro"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const DownloadRequest request =
      startup::ParseCommandLine(startup::JoinArguments(static_cast<int>(argv.size()), argv.data()));
  EXPECT_EQ(Fields(request), Fields(c.expected));
  // The parser brings the settings store up, so later failures get recorded.
  EXPECT_TRUE(settings::Settings::IsCreated());
}

// Names each instance after its case's name field.
INSTANTIATE_TEST_SUITE_P(Cases, CommandLineTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The shared vector's requests, as the host writes them, read field for field
// as the vector says. Its refused messages never reach the program.
std::vector<testsupport::RequestVectorCase> TakenCases() {
  std::vector<testsupport::RequestVectorCase> taken;
  for (testsupport::RequestVectorCase& c : testsupport::LoadRequestVector()) {
    // Entries with error text are skipped; each c is moved out of the temporary vector, which
    // lives until the loop ends.
    if (c.error.empty()) taken.push_back(std::move(c));
  }
  return taken;
}

class VectorRequest : public ::testing::TestWithParam<testsupport::RequestVectorCase> {};

TEST_P(VectorRequest, ProgramReadsTheVectorsFields) {
  testsupport::TempDataHome home;
  const testsupport::RequestVectorCase& c = GetParam();
  // Stops this case when the loaded entry carries problem text, and prints that text.
  ASSERT_TRUE(c.problem.empty()) << c.problem;
  DownloadRequest request;
  // The entry's request is turned back into text and must parse before its fields are compared
  // with the entry's program values.
  ASSERT_TRUE(startup::ParseRequestOptions(testsupport::RequestText(c.request), request));
  EXPECT_EQ(Fields(request), Fields(c.program));
}

INSTANTIATE_TEST_SUITE_P(RequestVector, VectorRequest, ::testing::ValuesIn(TakenCases()),
                         [](const auto& info) { return info.param.name; });

// The page's player's headers, as the host writes them for a media a page
// played; the table's encoder and the program's decoder agree on them.
TEST(RequestOptions, CarryThePlayersOriginAndUserAgent) {
  testsupport::TempDataHome home;
  handoff::RequestFields fields;
  fields.url = "https://cdn.example/master.m3u8";
  fields.file = "film";
  fields.type = "application/vnd.apple.mpegurl";
  fields.origin = "https://www.media.test";
  // The user agent holds " /file:x", which on a command line would start a new option; the file
  // check below shows that the encoding keeps it inside the value.
  fields.userAgent = "Mozilla/5.0 (X11; Linux x86_64) /file:x";
  DownloadRequest request;
  ASSERT_TRUE(startup::ParseRequestOptions(handoff::EncodeRequest(fields), request));
  EXPECT_EQ(request.origin, u"https://www.media.test");
  EXPECT_EQ(request.userAgent, u"Mozilla/5.0 (X11; Linux x86_64) /file:x");
  EXPECT_EQ(request.file, u"film");
  // With both fields empty, neither option name may appear anywhere in the encoded text.
  fields.origin.clear();
  fields.userAgent.clear();
  EXPECT_EQ(handoff::EncodeRequest(fields).find("/origin"), std::string::npos) << "left out when empty";
  EXPECT_EQ(handoff::EncodeRequest(fields).find("/useragent"), std::string::npos);
}

// A start for any file reaches the program through the request too, and a
// media start does not carry the option at all.
TEST(RequestOptions, CarryAnyTypeOnlyWhenSet) {
  testsupport::TempDataHome home;
  handoff::RequestFields fields;
  fields.url = "https://files.example/archive.zip";
  fields.file = "archive.zip";
  fields.type = "application/zip";
  for (const bool anyType : {true, false}) {
    SCOPED_TRACE(anyType);
    fields.anyType = anyType;
    const std::string text = handoff::EncodeRequest(fields);
    // A NUL must directly follow "/anytype:1", so the value is exactly 1 and not a longer number
    // that starts with 1.
    EXPECT_EQ(text.find(std::string("/anytype:1") + '\0') != std::string::npos, anyType);
    EXPECT_EQ(text.find("/anytype") != std::string::npos, anyType);
    DownloadRequest request;
    ASSERT_TRUE(startup::ParseRequestOptions(text, request));
    EXPECT_EQ(request.anyType, anyType);
    EXPECT_EQ(request.type, u"application/zip");
    // file loses its .zip extension, just as in the command-line cases.
    EXPECT_EQ(request.file, u"archive");
  }
}

}  // namespace
