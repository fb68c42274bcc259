/*
 * Runs startup::RunLaunchSequence against scripted collaborators and checks what each start
 * decides. The collaborators are a Save-As dialog, a manager runner, an instance link, and three
 * lambdas that record stream probes, file probes and messages to the user. Each test scripts the
 * answers, calls Run, then inspects four things: the returned LaunchOutcome, the options the
 * dialog was shown, the downloads handed to the runner, and the record batches sent over the link.
 * The fixture's members live for the whole test, so tests that loop over cases reset the fields
 * they depend on before every Run. A temporary data home keeps config, dictionary and cache files
 * out of the user's folders.
 */
#include "startup/LaunchSequence.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/Config.h"
#include "platform/File.h"
#include "platform/Text.h"
#include "settings/IniFile.h"
#include "settings/Settings.h"
#include "support/ErrorRecord.h"
#include "support/StoreFile.h"
#include "support/TempFolder.h"

namespace {

using startup::LaunchOutcome;
using handoff::ManagedDownload;
namespace fs = std::filesystem;

// Answers the Save-As question from a script and keeps what it was shown.
class ScriptedSaveAs : public startup::SaveAsDialog {
 public:
  // When false, Show returns false and the sequence treats the dialog as cancelled; the tests then
  // expect Cancelled and no run.
  bool accept = false;
  std::u16string path;
  std::optional<std::int32_t> filterIndex;  // unset: leave the preselection
  bool replaceAgreed = false;
  transfer::QualityChoice quality;
  // Every options object the dialog received, in call order; an empty vector is how the tests
  // prove the dialog was never asked.
  std::vector<startup::SaveAsOptions> shown;

  // The options are recorded before the accept check, so a cancelled dialog still leaves what it
  // was shown for inspection.
  bool Show(const startup::SaveAsOptions& options, startup::SaveAsAnswer& answer) override {
    shown.push_back(options);
    if (!accept) return false;
    answer.path = path;
    // value_or returns the offered preselection when the script sets no index, so accepting
    // without a choice keeps the sequence's own pick.
    answer.filterIndex = filterIndex.value_or(options.filterIndex);
    answer.replaceAgreed = replaceAgreed;
    answer.quality = quality;
    return true;
  }
};

// Records each first download the sequence hands to the manager and never blocks, so Run returns
// as soon as the sequence would have shown the window.
class RecordingRunner : public startup::ManagerRunner {
 public:
  std::vector<handoff::ManagedDownload> runs;
  bool unfinished = false;  // what HasUnfinished answers
  bool HasUnfinished() override { return unfinished; }
  // Stopping the link here lets a test see, through FakeLink::stopped, that the manager took over
  // this instance.
  void Run(const handoff::ManagedDownload& first, startup::InstanceLink& link) override {
    runs.push_back(first);
    link.StopListening();
  }
};

// Scripted link between instances: Status, Send and BecomeFirst answer from fields, while Open and
// Send record what the sequence passed.
class FakeLink : public startup::InstanceLink {
 public:
  // The tests use 0 for "this process is the first instance"; nonzero values make the sequence
  // look for another instance, and BecomeFirst resets the status to 0 when it succeeds.
  std::uint32_t status = 0;
  std::u16string title;
  // One entry per Send call, so the outer size counts attempts, including retries.
  std::vector<std::vector<handoff::HandoffRecord>> sent;
  startup::SendResult answer = startup::SendResult::Delivered;
  int refusalsBeforeFirst = -1;  // -1: never becomes first
  bool stopped = false;
  // Records addressed to this instance; a test can fill it with Deliver before Run so that a first
  // instance finds downloads waiting.
  handoff::HandoffInbox inbox;

  std::uint32_t Status() override { return status; }
  void Open(const std::u16string& managerTitle) override { title = managerTitle; }
  startup::SendResult Send(const std::vector<handoff::HandoffRecord>& records) override {
    sent.push_back(records);
    return answer;
  }
  bool BecomeFirst() override {
    if (refusalsBeforeFirst < 0) return false;
    // Post-decrement counts down: with 2, the first two calls return false (leaving 1, then 0) and
    // the third returns true.
    if (refusalsBeforeFirst-- > 0) return false;
    status = 0;
    return true;
  }
  handoff::HandoffInbox& Inbox() override { return inbox; }
  void StopListening() override { stopped = true; }
};

class LaunchSequenceTest : public ::testing::Test {
 protected:
  // Reaches the settings singleton before any test body runs, so settings writes and Run calls
  // share one instance.
  void SetUp() override { settings::Settings::GetInstance(); }

  // A typical add-on start for an FLV clip; `format` picks the preselected pair, and the tests
  // treat an empty or non-numeric value as 0.
  static startup::DownloadRequest FlvRequest(std::u16string format = u"") {
    startup::DownloadRequest r;
    r.url = u"http://127.0.0.1:1/clip.flv";
    r.file = u"clip";
    r.type = u"video/x-flv";
    r.size = 1234;
    r.cookie = u"c=1";
    r.referer = u"http://page/";
    r.format = std::move(format);
    r.autoclose = true;
    return r;
  }

  // The parts are built fresh on each call but capture `this`, so every lambda reads the fixture's
  // current answers and appends to its logs.
  LaunchOutcome Run(const startup::DownloadRequest& request) {
    startup::LaunchParts parts{saveAs_, runner_, link_, 300,
                               [this](const transfer::StreamAddress& address) {
                                 probed_.push_back(address.url);
                                 return probeAnswer_;
                               },
                               [this](const startup::DownloadRequest& request) {
                                 filesProbed_.push_back(request.url);
                                 return fileAnswer_;
                               },
                               [this](const std::u16string& text) { told_.push_back(text); }};
    return startup::RunLaunchSequence(request, parts);
  }

  // The error_code overload turns a missing or unreadable cache folder into an empty list instead
  // of an exception.
  std::vector<std::string> TemporaryFiles() const {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& e : fs::directory_iterator(home_.CacheFolder(), ignored)) names.push_back(e.path().filename());
    return names;
  }

  // Gives each test its own data and cache folders; DataFile and CacheFolder resolve inside it.
  testsupport::TempDataHome home_;
  ScriptedSaveAs saveAs_;
  RecordingRunner runner_;
  FakeLink link_;
  // What the probe for a stream is asked and answers.
  std::vector<std::u16string> probed_;
  transfer::StreamFormat probeAnswer_ = transfer::StreamFormat::None;
  // What a start for any file asks its server, and the answer.
  std::vector<std::u16string> filesProbed_;
  transfer::ProbedFile fileAnswer_;
  // What the sequence said to the user.
  std::vector<std::u16string> told_;
};

// Builds a successful server answer with the given type, name and size.
transfer::ProbedFile Found(const char16_t* type, const char16_t* name, std::uint64_t size) {
  transfer::ProbedFile file;
  file.kind = transfer::ProbedFile::Kind::Found;
  file.mimeType = type;
  file.fileName = name;
  file.size = size;
  return file;
}

// A plain address (`vexaro URL`, the window's New download, the add-on's
// "take over all downloads"): the server names the file; a type no format
// knows is offered under its own name without conversions, a known one as
// the add-on's starts are.
TEST_F(LaunchSequenceTest, AnyFileIsOfferedAsItComes) {
  // Sixty-four hex characters, the length of a SHA-256 digest in hex, so this is a digest the
  // sequence can read.
  const std::u16string digest = u"sha256:" + std::u16string(64, u'a');
  struct Case {
    const char* name;
    transfer::ProbedFile answer;
    std::u16string requestType;  // empty: asked of the server
    bool anyType;
    std::u16string digest;
    LaunchOutcome outcome;
    std::u16string filterText;  // of the offer's first pair; empty: not asked
    std::u16string pattern;
    std::u16string fileName;
    std::u16string extension;
    std::u16string target;
    std::int64_t size;
  };
  // A failed probe carrying HTTP 404; the sequence must tell the user about it and not show the
  // dialog.
  transfer::ProbedFile refused;
  refused.kind = transfer::ProbedFile::Kind::Failed;
  refused.failure = transfer::Failure{404, transfer::FailureReason::HttpStatus, 404};
  // In each row, a filled requestType means the server is not asked, an empty filterText means the
  // dialog must not be shown, and an empty target means nothing is run.
  const Case cases[] = {
      {"a PDF: its own type, no conversion", Found(u"application/pdf", u"report.pdf", 1234), u"", true, u"",
       LaunchOutcome::RanManager, u"PDF file (*.pdf)", u"*.pdf", u"report.pdf", u"pdf", u"/d/report.pdf", 1234},
      {"a name without extension: all files", Found(u"application/octet-stream", u"README", 9), u"", true, u"",
       LaunchOutcome::RanManager, u"All files (*)", u"*", u"README", u"", u"/d/README", 9},
      {"a digest travels with it", Found(u"application/zip", u"a.zip", 5), u"", true, digest,
       LaunchOutcome::RanManager, u"ZIP file (*.zip)", u"*.zip", u"a.zip", u"zip", u"/d/a.zip", 5},
      {"an unreadable digest saves nothing", Found(u"application/zip", u"a.zip", 5), u"", true, u"sha256:zz",
       LaunchOutcome::Cancelled, u"ZIP file (*.zip)", u"*.zip", u"a.zip", u"zip", u"", 0},
      {"two extensions: the whole name is offered", Found(u"application/gzip", u"tool.tar.gz", 7), u"", true, u"",
       LaunchOutcome::RanManager, u"GZ file (*.gz)", u"*.gz", u"tool.tar.gz", u"gz", u"/d/tool.tar.gz", 7},
      {"a server that gives no file: said, nothing asked", refused, u"", true, u"", LaunchOutcome::Cancelled, u"",
       u"", u"", u"", u"", 0},
      {"the add-on's media start keeps its rule", {}, u"application/pdf", false, u"", LaunchOutcome::UnknownType,
       u"", u"", u"", u"", u"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh scripted dialog clears `shown` and any filter index left by the previous case.
    saveAs_ = ScriptedSaveAs();
    saveAs_.accept = true;
    // Cases that expect no run still get a path, so that only the sequence's own decision can stop
    // them.
    saveAs_.path = c.target.empty() ? u"/d/x" : c.target;
    runner_.runs.clear();
    told_.clear();
    filesProbed_.clear();
    probed_.clear();
    fileAnswer_ = c.answer;
    startup::DownloadRequest request;
    request.url = u"http://127.0.0.1:1/get?id=7";
    request.type = c.requestType;
    request.anyType = c.anyType;
    request.digest = c.digest;
    EXPECT_EQ(Run(request), c.outcome);
    // The server is asked only when the request carries no type of its own.
    EXPECT_EQ(filesProbed_.size(), c.requestType.empty() ? 1u : 0u);
    if (c.anyType) {
      EXPECT_TRUE(probed_.empty()) << "any file's body is not read for a manifest";
    }
    if (c.filterText.empty()) {
      EXPECT_TRUE(saveAs_.shown.empty());
    } else {
      ASSERT_EQ(saveAs_.shown.size(), 1u);
      const startup::SaveAsOptions& shown = saveAs_.shown[0];
      ASSERT_EQ(shown.filters.size(), 1u) << "no conversions for a type no format knows";
      EXPECT_EQ(shown.filters[0].text, c.filterText);
      EXPECT_EQ(shown.filters[0].pattern, c.pattern);
      EXPECT_EQ(shown.fileName, c.fileName);
      EXPECT_EQ(shown.defaultExtension, c.extension);
    }
    // A failed probe must produce exactly one message, and that message mentions that there is no
    // file.
    if (c.answer.kind == transfer::ProbedFile::Kind::Failed) {
      ASSERT_EQ(told_.size(), 1u);
      EXPECT_NE(told_[0].find(u"no file"), std::u16string::npos);
    }
    if (c.outcome == LaunchOutcome::RanManager) {
      ASSERT_EQ(runner_.runs.size(), 1u);
      const ManagedDownload& run = runner_.runs[0];
      EXPECT_EQ(run.targetPath, c.target);
      EXPECT_TRUE(run.conversionArgs.empty());
      EXPECT_TRUE(run.tempPath.empty());
      EXPECT_EQ(run.size, c.size);
      EXPECT_EQ(run.digest.has_value(), !c.digest.empty());
    } else {
      EXPECT_TRUE(runner_.runs.empty());
    }
  }
  // A type that a format knows keeps its conversions.
  saveAs_ = ScriptedSaveAs();
  fileAnswer_ = Found(u"video/x-flv", u"clip.flv", 10);
  startup::DownloadRequest request;
  request.url = u"http://127.0.0.1:1/clip";
  request.anyType = true;
  EXPECT_EQ(Run(request), LaunchOutcome::Cancelled);
  ASSERT_EQ(saveAs_.shown.size(), 1u);
  EXPECT_GT(saveAs_.shown[0].filters.size(), 1u);
}

// The offer's pairs count from 1: mp3=1, wav=2, asf=3, avi=4, flv=5, mp4=6, mov=7. The format
// number indexes the known extensions from 0, so "4" is mp3, which is pair 1. "7" is wmv, which
// has no pair, so the native pair 5 is chosen.
TEST_F(LaunchSequenceTest, PreselectsThePairOfTheRequestedFormat) {
  // Default offer for video/x-flv: mp3 wav asf avi flv mp4 mov, native 5;
  // known extensions asf avi flv mov mp3 mp4 wav wmv.
  const struct {
    const char16_t* format;
    std::int32_t preselected;
  } cases[] = {
      {u"", 3},     // 0 reads asf
      {u"4", 1},    // mp3
      {u"2", 5},    // flv
      {u"7", 5},    // wmv is not offered: native
      {u"-1", 5},   // own format
      {u"8", 5},    // beyond the list: native
      {u"-3", 5},   // negative other than -1: native
      {u"abc", 3},  // not a number reads as 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::ToUtf8(c.format));
    saveAs_.shown.clear();
    // `accept` is still false, so every case cancels right after the dialog records its options.
    EXPECT_EQ(Run(FlvRequest(c.format)), LaunchOutcome::Cancelled);
    ASSERT_EQ(saveAs_.shown.size(), 1u);
    EXPECT_EQ(saveAs_.shown[0].filterIndex, c.preselected);
  }
  // This is the last case ("abc" reads as 0, which is asf), so pair 3 is preselected and asf
  // becomes the default extension.
  const startup::SaveAsOptions& shown = saveAs_.shown[0];
  ASSERT_EQ(shown.filters.size(), 7u);
  EXPECT_EQ(shown.filters[0].text, u"Audio - MP3 (*.mp3)");
  // The name typed gets the preselected format's extension (asf here).
  EXPECT_EQ(shown.defaultExtension, u"asf");
  // A title translated from the shipped dictionary shows that the texts were in place before the
  // dialog was built.
  EXPECT_EQ(shown.title, u"Save file as") << "the shipped texts were installed first";
  EXPECT_EQ(link_.title, u"Vexaro Download Manager");
}

TEST_F(LaunchSequenceTest, PatternMatchesTheExtensionIgnoringCase) {
  // A private config where one FLV format converts to two categories, with the same extension
  // spelled in two cases.
  testsupport::WriteStoreFile(home_.DataFile("config.ini"),
                              "[categoryA]\ntype=Audio\nextension=mp3\ndescription=Lower\nffmpeg=exclude\n\n"
                              "[categoryB]\ntype=Audio\nextension=MP3\ndescription=Upper\nffmpeg=-ab 1\n\n"
                              "[categoryC]\ntype=Video\nextension=flv\ndescription=Flash\nffmpeg=\n\n"
                              "[formatFlv]\ntype=video/x-flv\ncategory=categoryC\nconversions=Audio;Video\n");
  Run(FlvRequest(u"0"));
  ASSERT_EQ(saveAs_.shown.size(), 1u);
  ASSERT_EQ(saveAs_.shown[0].filters.size(), 2u);
  // Format 0 still preselects pair 1 even though the filter's pattern is in upper case, so
  // matching ignores case.
  EXPECT_EQ(saveAs_.shown[0].filters[0].pattern, u".MP3");
  EXPECT_EQ(saveAs_.shown[0].filterIndex, 1);
}

// ":*?" and `<>"/\|` are dropped and names are cut to 259 UTF-16 units. 258 x's plus an emoji make
// 260 units, and a cut at 259 would split the surrogate pair, so the whole pair goes and 258
// remain.
TEST_F(LaunchSequenceTest, InitialNameIsCleanedAndCut) {
  startup::DownloadRequest request = FlvRequest();
  request.file = u"a:b*c?";  // from /file:a:b*c?.txt
  Run(request);
  request.file = u"<>\"/\\|" + std::u16string(300, u'x');
  Run(request);
  request.file = std::u16string(258, u'x') + u"\U0001F600";
  Run(request);
  ASSERT_EQ(saveAs_.shown.size(), 3u);
  EXPECT_EQ(saveAs_.shown[0].fileName, u"abc");
  EXPECT_EQ(saveAs_.shown[1].fileName, std::u16string(259, u'x'));
  EXPECT_EQ(saveAs_.shown[2].fileName, std::u16string(258, u'x')) << "a surrogate pair is not split";
}

// Pair 1 converts to mp3: the chosen .flv path is renamed for the target, and the fetch goes into
// a vx_-prefixed file in the cache folder that keeps the source's .flv extension.
TEST_F(LaunchSequenceTest, ConversionTargetsTheNewExtensionThroughATemporaryFile) {
  saveAs_.accept = true;
  saveAs_.path = u"/d/clip.flv";
  saveAs_.filterIndex = 1;  // mp3
  EXPECT_EQ(Run(FlvRequest()), LaunchOutcome::RanManager);
  ASSERT_EQ(runner_.runs.size(), 1u);
  const handoff::ManagedDownload& first = runner_.runs[0];
  EXPECT_EQ(first.targetPath, u"/d/clip.mp3");
  EXPECT_EQ(first.conversionArgs, config::kDefaultMp3Arguments);
  const std::string temp = platform::ToUtf8(first.tempPath);
  EXPECT_EQ(fs::path(temp).parent_path(), fs::path(home_.CacheFolder()));
  EXPECT_EQ(fs::path(temp).filename().string().substr(0, 3), "vx_");
  EXPECT_EQ(fs::path(temp).extension(), ".flv");
  EXPECT_EQ(first.url, u"http://127.0.0.1:1/clip.flv");
  // The request's size, cookie, referer and autoclose flag travel unchanged into the managed
  // download.
  EXPECT_EQ(first.size, 1234);
  EXPECT_EQ(first.cookie, u"c=1");
  EXPECT_EQ(first.referer, u"http://page/");
  EXPECT_TRUE(first.autoclose);
}

// The dialog asks about the file that will be written; what the user agreed
// to goes with the download.
TEST_F(LaunchSequenceTest, DialogKnowsWhichFileEachChoiceWrites) {
  saveAs_.accept = true;
  saveAs_.path = u"/d/clip.flv";
  saveAs_.filterIndex = 1;  // mp3
  saveAs_.replaceAgreed = true;
  Run(FlvRequest(u"4"));
  ASSERT_EQ(saveAs_.shown.size(), 1u);
  const startup::SaveAsOptions& shown = saveAs_.shown[0];
  ASSERT_TRUE(shown.targetFor);
  // Pair 1 swaps the extension for mp3, pair 2 appends .wav to a path without one, and native pair
  // 5 leaves the path as chosen.
  EXPECT_EQ(shown.targetFor(u"/d/clip.flv", 1), u"/d/clip.mp3");
  EXPECT_EQ(shown.targetFor(u"/d/clip", 2), u"/d/clip.wav");
  EXPECT_EQ(shown.targetFor(u"/d/clip.flv", 5), u"/d/clip.flv") << "the file's own format writes the chosen file";
  EXPECT_EQ(shown.defaultExtension, u"mp3");
  EXPECT_EQ(shown.replaceQuestion, u"already exists. Do you want to replace it?");
  ASSERT_EQ(runner_.runs.size(), 1u);
  EXPECT_EQ(runner_.runs[0].targetPath, u"/d/clip.mp3");
  EXPECT_TRUE(runner_.runs[0].replaceTarget);
}

// The native pair fetches straight into the chosen file, so no temporary name is made and the
// cache folder stays empty.
TEST_F(LaunchSequenceTest, NativePairKeepsThePathAndAsksForNoTemporaryFile) {
  saveAs_.accept = true;
  saveAs_.path = u"/d/clip.flv";
  saveAs_.filterIndex = 5;
  Run(FlvRequest());
  ASSERT_EQ(runner_.runs.size(), 1u);
  EXPECT_EQ(runner_.runs[0].targetPath, u"/d/clip.flv");
  EXPECT_EQ(runner_.runs[0].tempPath, u"");
  EXPECT_EQ(runner_.runs[0].conversionArgs, u"");
  EXPECT_TRUE(TemporaryFiles().empty());
}

// With no pairs offered, the chosen path is used as it is and nothing is converted.
TEST_F(LaunchSequenceTest, EmptyOfferKeepsTheDownloadUnconverted) {
  // The default video/x-ms-wmv entry offers no pair at all.
  saveAs_.accept = true;
  saveAs_.path = u"/d/clip.wmv";
  startup::DownloadRequest request = FlvRequest();
  request.type = u"video/x-ms-wmv";
  Run(request);
  ASSERT_EQ(saveAs_.shown.size(), 1u);
  EXPECT_TRUE(saveAs_.shown[0].filters.empty());
  ASSERT_EQ(runner_.runs.size(), 1u);
  EXPECT_EQ(runner_.runs[0].targetPath, u"/d/clip.wmv");
  EXPECT_EQ(runner_.runs[0].tempPath, u"");
}

// The extension is replaced only in the last path component, and a missing or empty extension gets
// "." plus the new one.
TEST_F(LaunchSequenceTest, ConversionTargetNames) {
  const struct {
    const char16_t* chosen;
    const char16_t* target;
  } cases[] = {
      {u"/d/clip.flv", u"/d/clip.mp3"},
      {u"/d/clip.tar.flv", u"/d/clip.tar.mp3"},
      {u"/d/clip", u"/d/clip.mp3"},        // no extension: "." + extension
      {u"/d/clip.", u"/d/clip.mp3"},       // ends in '.'
      {u"/d.x/clip", u"/d.x/clip.mp3"},    // a dot in a folder is no extension
  };
  for (const auto& c : cases) {
    EXPECT_EQ(startup::ConversionTargetPath(c.chosen, u"mp3"), c.target) << platform::ToUtf8(c.chosen);
  }
  // The offset is the index just past the dot. In "/d/clip.flv" the dot is at 7, so the result is
  // 8; "/d/clip" gives its length, 7; a name that ends in a dot gives 0.
  EXPECT_EQ(startup::ExtensionOffset(u"/d/clip.flv"), 8u);
  EXPECT_EQ(startup::ExtensionOffset(u"/d/clip."), 0u);
  EXPECT_EQ(startup::ExtensionOffset(u"/d/clip"), 7u);
}

// The second run makes another instance look present; a cancel must still send nothing and create
// no temporary file.
TEST_F(LaunchSequenceTest, CancelCreatesAndSendsNothing) {
  EXPECT_EQ(Run(FlvRequest(u"4")), LaunchOutcome::Cancelled);
  link_.status = 183;
  EXPECT_EQ(Run(FlvRequest(u"4")), LaunchOutcome::Cancelled);
  EXPECT_TRUE(runner_.runs.empty());
  EXPECT_TRUE(link_.sent.empty());
  EXPECT_TRUE(TemporaryFiles().empty());
}

// An unrecognised type is probed once as a possible stream; the probe answers None by default, so
// nothing is shown.
TEST_F(LaunchSequenceTest, UnknownTypeShowsNothing) {
  startup::DownloadRequest request = FlvRequest();
  request.type = u"application/x-unknown";
  EXPECT_EQ(Run(request), LaunchOutcome::UnknownType);
  EXPECT_EQ(probed_, std::vector<std::u16string>{request.url}) << "only a stream would have been offered";
  EXPECT_TRUE(saveAs_.shown.empty());
  EXPECT_TRUE(runner_.runs.empty());
  EXPECT_TRUE(link_.stopped) << "a first instance with nothing to do stops listening";
}

// A stream is offered as the MP4 file it becomes (MPEG-4 audio for a sound
// type), with its address for the quality list; the quality chosen goes with
// the download. Its type says so, or, for a type no format knows, the probe.
TEST_F(LaunchSequenceTest, AStreamIsOfferedAsTheFileItBecomesWithItsQuality) {
  const struct {
    const char16_t* type;
    transfer::StreamFormat probe;
    bool probed;
    const char16_t* extension;
  } cases[] = {
      {u"application/vnd.apple.mpegurl", transfer::StreamFormat::None, false, u"mp4"},
      {u"application/dash+xml", transfer::StreamFormat::None, false, u"mp4"},
      {u"audio/mpegurl", transfer::StreamFormat::None, false, u"mp4"},
      {u"text/plain", transfer::StreamFormat::Hls, true, u"mp4"},
      {u"", transfer::StreamFormat::Dash, true, u"mp4"},
  };
  // The quality the scripted dialog returns; the test only checks that it reaches the download
  // unchanged.
  const transfer::QualityChoice quality{transfer::QualityChoice::Kind::Height, 720, 2500000};
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::ToUtf8(c.type));
    saveAs_ = ScriptedSaveAs();
    runner_.runs.clear();
    probed_.clear();
    probeAnswer_ = c.probe;
    saveAs_.accept = true;
    saveAs_.path = u"/d/film.mp4";
    saveAs_.quality = quality;
    startup::DownloadRequest request = FlvRequest(u"-1");
    request.url = u"http://127.0.0.1:1/master.m3u8?t=1";
    request.type = c.type;
    EXPECT_EQ(Run(request), LaunchOutcome::RanManager);
    EXPECT_EQ(probed_.size(), c.probed ? 1u : 0u);
    ASSERT_EQ(saveAs_.shown.size(), 1u);
    const startup::SaveAsOptions& shown = saveAs_.shown[0];
    ASSERT_TRUE(shown.stream);
    EXPECT_EQ(shown.stream->address.url, request.url);
    EXPECT_EQ(shown.stream->address.cookie, u"c=1");
    EXPECT_EQ(shown.stream->address.referer, u"http://page/");
    EXPECT_EQ(shown.defaultExtension, c.extension);
    ASSERT_EQ(runner_.runs.size(), 1u);
    EXPECT_EQ(runner_.runs[0].stream, quality);
    EXPECT_EQ(runner_.runs[0].targetPath, u"/d/film.mp4");
    // A stream's size comes from its manifest, so the size the request carried is not passed on.
    EXPECT_EQ(runner_.runs[0].size, 0) << "the size the add-on saw is the manifest's";
  }
  // An FLV type names a known format, so no probe runs and neither the offer nor the download
  // carries a stream.
  saveAs_ = ScriptedSaveAs();
  probed_.clear();
  saveAs_.accept = true;
  saveAs_.path = u"/d/clip.flv";
  EXPECT_EQ(Run(FlvRequest(u"-1")), LaunchOutcome::RanManager);
  EXPECT_TRUE(probed_.empty()) << "a type that names a format is taken at its word";
  EXPECT_FALSE(saveAs_.shown.back().stream);
  EXPECT_FALSE(runner_.runs.back().stream);
}

// `vexaro` with no arguments: the window (with what earlier runs left, or
// empty, the place to add downloads) when this is the first instance; else
// the running window comes forward, or, when nobody takes that, a window of
// its own.
TEST_F(LaunchSequenceTest, NoRequestOpensTheWindow) {
  struct Case {
    const char* name;
    std::uint32_t status;
    bool unfinished;
    startup::SendResult answer;
    int refusalsBeforeFirst;
    LaunchOutcome outcome;
    std::size_t runs;
    std::size_t sent;
  };
  using startup::SendResult;
  const Case cases[] = {
      {"first, something left", 0, true, SendResult::Delivered, -1, LaunchOutcome::RanManager, 1, 0},
      {"first, nothing left: the window, empty", 0, false, SendResult::Delivered, -1, LaunchOutcome::RanManager, 1, 0},
      {"an instance runs: it is asked to come forward", 183, true, SendResult::Delivered, -1,
       LaunchOutcome::AlreadyShown, 0, 1},
      {"the instance is letting go: this one becomes the first", 183, false, SendResult::NotReached, 1,
       LaunchOutcome::RanManager, 1, 2},
      {"the instance refuses: a window of its own", 183, false, SendResult::Refused, -1, LaunchOutcome::OwnWindow, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runner_.runs.clear();
    link_.sent.clear();
    runner_.unfinished = c.unfinished;
    link_.status = c.status;
    link_.answer = c.answer;
    link_.refusalsBeforeFirst = c.refusalsBeforeFirst;
    EXPECT_EQ(Run(startup::DownloadRequest{}), c.outcome);
    ASSERT_EQ(runner_.runs.size(), c.runs);
    if (c.runs) {
      EXPECT_TRUE(runner_.runs[0].url.empty()) << "no first download of its own";
    }
    EXPECT_TRUE(saveAs_.shown.empty());
    ASSERT_EQ(link_.sent.size(), c.sent);
    // Each batch is a single show record with no payload, asking the running window to come
    // forward.
    for (const std::vector<handoff::HandoffRecord>& records : link_.sent) {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].kind, handoff::kRecordShow);
      EXPECT_TRUE(records[0].payload.empty());
    }
  }
}

// The inbox is filled with a download from instance 1. The dialog then cancels, yet the first
// instance still runs the manager with what it was handed.
TEST_F(LaunchSequenceTest, CancelledFirstInstanceOpensTheDownloadsHandedToIt) {
  handoff::ManagedDownload handed;
  handed.url = u"http://127.0.0.1:1/other.flv";
  handed.targetPath = u"/d/other.flv";
  handed.size = 77;
  for (const auto& r : handoff::MakeHandoffRecords(handed)) link_.inbox.Deliver(1, r.kind, r.payload);
  EXPECT_EQ(Run(FlvRequest()), LaunchOutcome::RanManager);
  ASSERT_EQ(runner_.runs.size(), 1u);
  EXPECT_EQ(runner_.runs[0].url, handed.url);
  EXPECT_EQ(runner_.runs[0].targetPath, handed.targetPath);
  EXPECT_EQ(runner_.runs[0].size, 77);
  EXPECT_TRUE(runner_.runs[0].autoclose) << "the first instance's own choice";
}

// Another instance answers, so the saved download leaves as one batch of 8 records and this
// process runs nothing.
TEST_F(LaunchSequenceTest, LaterStartHandsOverOrBecomesFirstWhenNobodyAnswers) {
  saveAs_.accept = true;
  saveAs_.path = u"/d/clip.flv";
  saveAs_.filterIndex = 5;
  link_.status = 183;
  EXPECT_EQ(Run(FlvRequest()), LaunchOutcome::HandedOver);
  ASSERT_EQ(link_.sent.size(), 1u);
  EXPECT_EQ(link_.sent[0].size(), 8u);
  EXPECT_TRUE(runner_.runs.empty());

  link_.sent.clear();
  link_.answer = startup::SendResult::NotReached;
  // With two refusals, NotReached is sent three times before BecomeFirst succeeds and the download
  // runs here.
  link_.refusalsBeforeFirst = 2;  // the first instance is still letting go
  EXPECT_EQ(Run(FlvRequest()), LaunchOutcome::RanManager);
  EXPECT_EQ(link_.sent.size(), 3u);
  ASSERT_EQ(runner_.runs.size(), 1u);
  EXPECT_EQ(runner_.runs[0].targetPath, u"/d/clip.flv");
}

// A download the user saved is never dropped: when no instance takes it, the
// start shows it in a manager window of its own, and the error record says
// why.
TEST_F(LaunchSequenceTest, DownloadNobodyTakesOpensItsOwnWindow) {
  // All three cases accept the native pair, so any window opened must carry the same saved
  // download.
  saveAs_.accept = true;
  saveAs_.path = u"/d/clip.flv";
  saveAs_.filterIndex = 5;
  const struct {
    const char* name;
    std::uint32_t status;
    startup::SendResult answer;
    std::size_t sends;  // 0: as many as the retry time allows
  } cases[] = {
      {"NobodyListensWithinTheRetryTime", 183, startup::SendResult::NotReached, 0},
      {"RecordsRefusedAtOnce", 183, startup::SendResult::Refused, 1},
      {"NoMarkerToBeHadAtAll", 5, startup::SendResult::NotReached, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    link_ = FakeLink();
    link_.status = c.status;
    link_.answer = c.answer;
    runner_.runs.clear();
    EXPECT_EQ(Run(FlvRequest()), LaunchOutcome::OwnWindow);
    ASSERT_EQ(runner_.runs.size(), 1u);
    EXPECT_EQ(runner_.runs[0].targetPath, u"/d/clip.flv");
    EXPECT_EQ(runner_.runs[0].url, u"http://127.0.0.1:1/clip.flv");
    // In the tests, status 5 means there is no marker, so there is no instance to send to and
    // nothing is sent at all.
    if (c.status == 5) EXPECT_TRUE(link_.sent.empty()) << "no marker, nobody to send to";
    else if (c.sends != 0) EXPECT_EQ(link_.sent.size(), c.sends) << "a refusal is not retried";
    else EXPECT_GT(link_.sent.size(), 1u);
  }
  // The failed hand-off leaves an entry under this code in the error record.
  EXPECT_NE(testsupport::RecordedError(u"1204"), u"(none)");
}

TEST_F(LaunchSequenceTest, NoTemporaryFolderFailsTheRowInsteadOfFetchingIntoTheTarget) {
  // Every place a temporary name could come from is a plain file.
  testsupport::WriteFileBytes(home_.Root().File("notafolder"), "x");
  ::setenv("XDG_CACHE_HOME", home_.Root().File("notafolder").c_str(), 1);
  ::setenv("TMPDIR", home_.Root().File("notafolder").c_str(), 1);
  saveAs_.accept = true;
  saveAs_.path = u"/d/clip.flv";
  // asf converts without converter arguments, so the download still needs a temporary file that
  // cannot be made.
  saveAs_.filterIndex = 3;  // asf: a conversion without converter arguments
  Run(FlvRequest());
  ::unsetenv("TMPDIR");
  ASSERT_EQ(runner_.runs.size(), 1u);
  EXPECT_EQ(runner_.runs[0].targetPath, u"/d/clip.asf");
  ASSERT_FALSE(runner_.runs[0].tempPath.empty());
  // A temporary path ending in '/' names no file, so the row fails rather than fetching into the
  // target.
  EXPECT_EQ(runner_.runs[0].tempPath.back(), u'/') << platform::ToUtf8(runner_.runs[0].tempPath);
}

// The first run installs dictionary.ini. After the test overwrites it, a second run must read the
// user's version, not reinstall the shipped one.
TEST_F(LaunchSequenceTest, ShippedTextsAreInstalledOnceAndNeverReplaced) {
  Run(FlvRequest());
  const std::string path = home_.DataFile("dictionary.ini");
  ASSERT_TRUE(fs::exists(path));
  testsupport::WriteStoreFile(path, "[en]\nMANAGER_TITLE=Mine\n");
  Run(FlvRequest());
  EXPECT_EQ(link_.title, u"Mine");
}

// The language chosen in the settings window ([Manager] language) wins over
// the system's for the words; an unknown one counts as none. The hand-off
// keeps the title in the system's language, so that a start made after the
// choice changed still finds the window that is open.
TEST_F(LaunchSequenceTest, TheSettingsLanguageWinsButTheHandoffKeepsTheSystemsTitle) {
  ::setenv("LC_ALL", "fr_FR.UTF-8", 1);
  struct Case {
    const char16_t* chosen;
    const char16_t* saveTitle;
  };
  for (const Case& c : {Case{u"", u"Enregistrer sous"}, Case{u"de", u"Datei speichern unter"},
                        Case{u"klingon", u"Enregistrer sous"}}) {
    SCOPED_TRACE(platform::ToUtf8(c.chosen));
    // The write must succeed, or the case would test whatever language was stored before.
    ASSERT_TRUE(settings::Settings::GetInstance()->WriteFileSection(u"Manager", {{u"language", c.chosen}}).Written());
    saveAs_.shown.clear();
    Run(FlvRequest());
    ASSERT_EQ(saveAs_.shown.size(), 1u);
    EXPECT_EQ(saveAs_.shown[0].title, c.saveTitle);
    EXPECT_EQ(link_.title, u"Gestionnaire de téléchargements Vexaro");
  }
  ::unsetenv("LC_ALL");
}

}  // namespace
