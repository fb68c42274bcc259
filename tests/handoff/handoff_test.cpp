#include "handoff/Handoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "handoff/DownloadAssembler.h"

namespace {

using handoff::HandoffInbox;
using handoff::HandoffRecord;
using handoff::HandoffSender;
using handoff::ManagedDownload;
using handoff::RecordReader;
using handoff::MakeHandoffRecords;

// Keeps what an inbox passes on, as "sender:kind" and "sender:end".
class RecordingSink : public handoff::HandoffSink {
 public:
  std::vector<std::string> seen;
  std::vector<std::string> payloads;
  void Record(handoff::HandoffSender sender, std::uint32_t kind, const std::string& payload) override {
    seen.push_back(std::to_string(sender) + ":" + std::to_string(kind));
    payloads.push_back(payload);
  }
  void SenderEnded(handoff::HandoffSender sender) override { seen.push_back(std::to_string(sender) + ":end"); }
};

std::string Le16(const std::u16string& text) {
  std::string bytes;
  for (const char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

handoff::ManagedDownload Sample() {
  handoff::ManagedDownload d;
  d.url = u"http://127.0.0.1/clip.flv";
  d.targetPath = u"/d/clip.mp3";
  d.conversionArgs = u"-ab 160k";
  d.size = -5;
  d.cookie = u"";
  d.tempPath = u"/c/vx_1A.flv";
  d.referer = u"http://page/\u00e9";
  return d;
}

TEST(HandoffRecords, EightRecordsInSendingOrderWithFourByteSize) {
  const std::vector<handoff::HandoffRecord> records = MakeHandoffRecords(Sample());
  std::vector<std::uint32_t> kinds;
  for (const handoff::HandoffRecord& r : records) kinds.push_back(r.kind);
  EXPECT_EQ(kinds, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 7, 6}));
  EXPECT_EQ(records[0].payload, Le16(u"http://127.0.0.1/clip.flv"));
  EXPECT_EQ(records[3].payload, std::string("\xFB\xFF\xFF\xFF", 4));
  EXPECT_EQ(records[4].payload, "") << "an empty string travels as an empty payload";
  EXPECT_EQ(records[6].payload, Le16(u"http://page/\u00e9"));
  EXPECT_EQ(records[7].payload, records[6].payload) << "the commit repeats the referer";
}

// The agreement to replace an existing target travels in a flags record
// before the commit, only when given: otherwise the eight records stand.
TEST(HandoffRecords, AgreementToReplaceTravelsBeforeTheCommit) {
  handoff::ManagedDownload agreed = Sample();
  agreed.replaceTarget = true;
  const std::vector<handoff::HandoffRecord> records = MakeHandoffRecords(agreed);
  std::vector<std::uint32_t> kinds;
  for (const handoff::HandoffRecord& r : records) kinds.push_back(r.kind);
  EXPECT_EQ(kinds, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 7, 8, 6}));
  EXPECT_EQ(records[7].payload, std::string("\x01\x00\x00\x00", 4));
}

TEST(HandoffRecords, ApplyingTheRecordsGivesTheDownloadBack) {
  using Kind = transfer::QualityChoice::Kind;
  const std::optional<transfer::QualityChoice> streams[] = {
      std::nullopt,
      transfer::QualityChoice{},
      transfer::QualityChoice{Kind::Worst, 0, 0},
      transfer::QualityChoice{Kind::Height, 1080, 5200000000ull},
  };
  for (const bool replace : {false, true}) {
   for (const auto& stream : streams) {
    SCOPED_TRACE(replace ? "replace agreed" : "no agreement");
    SCOPED_TRACE(stream ? "stream of quality kind " + std::to_string(static_cast<int>(stream->kind)) : "a file");
    handoff::ManagedDownload expected = Sample();
    expected.replaceTarget = replace;
    expected.stream = stream;
    if (stream) {
      expected.origin = u"https://www.media.test";
      expected.userAgent = u"Mozilla/5.0 (X11; Linux x86_64) \u00e9";
    } else if (replace) {
      expected.digest = transfer::ExpectedDigest{transfer::DigestKind::Md5, "900150983cd24fb0d6963f7d28e17f72"};
    }
    handoff::ManagedDownload rebuilt;
    for (const handoff::HandoffRecord& r : MakeHandoffRecords(expected)) {
      handoff::ApplyRecord(rebuilt, r.kind, r.payload);
    }
    EXPECT_EQ(rebuilt.url, expected.url);
    EXPECT_EQ(rebuilt.targetPath, expected.targetPath);
    EXPECT_EQ(rebuilt.conversionArgs, expected.conversionArgs);
    EXPECT_EQ(rebuilt.size, -5);
    EXPECT_EQ(rebuilt.tempPath, expected.tempPath);
    EXPECT_EQ(rebuilt.referer, expected.referer);
    EXPECT_EQ(rebuilt.replaceTarget, replace);
    EXPECT_EQ(rebuilt.stream, stream);
    EXPECT_EQ(rebuilt.origin, expected.origin);
    EXPECT_EQ(rebuilt.userAgent, expected.userAgent);
    EXPECT_EQ(rebuilt.digest, expected.digest);
   }
  }
}

TEST(HandoffRecords, MalformedPayloadsChangeNothingOrDropTheOddByte) {
  handoff::ManagedDownload d = Sample();
  handoff::ApplyRecord(d, 3, std::string("\x01\x02\x03", 3));
  EXPECT_EQ(d.size, -5) << "a size shorter than 4 bytes is ignored";
  handoff::ApplyRecord(d, 0, std::string("a\0b", 3));
  EXPECT_EQ(d.url, u"a") << "the odd last byte is dropped";
  handoff::ApplyRecord(d, 8, "xx");
  EXPECT_FALSE(d.replaceTarget) << "flags shorter than 4 bytes are ignored";
  handoff::ApplyRecord(d, handoff::kRecordDigest, handoff::TextPayload(u"md5:not a digest"));
  ASSERT_TRUE(d.digest) << "a digest that cannot be read is not dropped, so the file is not saved unchecked";
  EXPECT_FALSE(transfer::ParseExpectedDigest(transfer::DigestText(*d.digest))) << "and nothing matches it";
  handoff::ApplyRecord(d, handoff::kRecordDigest, "");
  EXPECT_FALSE(d.digest) << "an empty digest is none, as an empty string is for the other records";
  handoff::ApplyRecord(d, 9, "xxxx");
  EXPECT_FALSE(d.stream) << "a stream record of the wrong size is ignored";
  handoff::ApplyRecord(d, 9, std::string("\x03\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16));
  EXPECT_FALSE(d.stream) << "a stream record naming no kind of quality is ignored";
  handoff::ApplyRecord(d, 9, std::string("\x02\0\0\0\xff\xff\xff\xff\0\0\0\0\0\0\0\0", 16));
  ASSERT_TRUE(d.stream);
  EXPECT_GE(d.stream->height, 0) << "a height beyond any screen does not turn negative";
  handoff::ApplyRecord(d, 6, "xx");
  EXPECT_EQ(d.url, u"a");
}

TEST(RecordReader, SplitsAStreamFedInAnyPiecesAndRefusesOversizedRecords) {
  std::string stream;
  for (const handoff::HandoffRecord& r : MakeHandoffRecords(Sample())) stream += handoff::EncodeRecord(r);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, stream.size()}) {
    SCOPED_TRACE(piece);
    handoff::RecordReader reader;
    std::vector<handoff::HandoffRecord> out;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      reader.Feed(std::string_view(stream).substr(at, piece));
      handoff::HandoffRecord r;
      while (reader.Next(r)) out.push_back(r);
    }
    ASSERT_EQ(out.size(), 8u);
    EXPECT_EQ(out[3].payload.size(), 4u);
    EXPECT_EQ(out[7].kind, 6u);
  }

  // Browsers send cookies far beyond 64 KiB: a record of the bound passes.
  EXPECT_GE(handoff::kMaxRecordPayload, 1024u * 1024u);
  handoff::RecordReader reader;
  handoff::HandoffRecord atLimit{0, std::string(handoff::kMaxRecordPayload, 'x')};
  reader.Feed(handoff::EncodeRecord(atLimit));
  handoff::HandoffRecord r;
  EXPECT_TRUE(reader.Next(r));
  EXPECT_EQ(r.payload.size(), handoff::kMaxRecordPayload);
  // A header announcing one byte more is refused before any payload arrives.
  std::string header = handoff::EncodeRecord({0, ""});
  const std::uint32_t over = handoff::kMaxRecordPayload + 1;
  for (int i = 0; i < 4; ++i) header[4 + i] = static_cast<char>((over >> (8 * i)) & 0xFF);
  reader.Feed(header);
  EXPECT_FALSE(reader.Next(r));
  EXPECT_TRUE(reader.Failed());
  reader.Feed(handoff::EncodeRecord({0, "ab"}));
  EXPECT_FALSE(reader.Next(r)) << "nothing comes out after a refused record";
}

TEST(HandoffInbox, KeepsRecordsAndEndsUntilAttachedThenReplaysInOrder) {
  handoff::HandoffInbox inbox;
  inbox.Deliver(1, 0, "a");
  inbox.Deliver(2, 0, "b");
  inbox.Deliver(1, 6, "");
  inbox.End(2);
  EXPECT_TRUE(inbox.HoldsCommit());
  RecordingSink sink;
  inbox.Attach(&sink);
  inbox.Deliver(1, 7, "c");
  EXPECT_EQ(sink.seen, (std::vector<std::string>{"1:0", "2:0", "1:6", "2:end", "1:7"}));
  EXPECT_EQ(sink.payloads, (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_FALSE(inbox.HoldsCommit());
  inbox.Detach();
  inbox.Deliver(1, 1, "c");
  EXPECT_EQ(sink.seen.size(), 5u);
}

// Two senders whose records interleave: the first committed download is the
// committing sender's alone, and everything else stays for the dialog.
TEST(HandoffInbox, TakesTheFirstCommittedDownloadOfItsOwnSender) {
  handoff::HandoffInbox inbox;
  handoff::ManagedDownload none;
  EXPECT_FALSE(inbox.TakeFirstDownload(none));
  handoff::ManagedDownload second = Sample();
  second.url = u"http://second";
  second.targetPath = u"/d/second.flv";
  const std::vector<handoff::HandoffRecord> a = MakeHandoffRecords(Sample());
  const std::vector<handoff::HandoffRecord> b = MakeHandoffRecords(second);
  for (std::size_t i = 0; i < a.size(); ++i) {
    inbox.Deliver(7, b[i].kind, b[i].payload);
    if (i + 1 < b.size()) inbox.Deliver(3, a[i].kind, a[i].payload);  // 3's commit comes last
  }
  inbox.Deliver(3, a.back().kind, a.back().payload);

  handoff::ManagedDownload first;
  ASSERT_TRUE(inbox.TakeFirstDownload(first));
  EXPECT_EQ(first.url, u"http://second") << "sender 7 committed first";
  EXPECT_EQ(first.targetPath, u"/d/second.flv");
  EXPECT_EQ(first.tempPath, Sample().tempPath);
  RecordingSink sink;
  inbox.Attach(&sink);
  std::vector<std::string> expected;
  for (const handoff::HandoffRecord& r : a) expected.push_back("3:" + std::to_string(r.kind));
  EXPECT_EQ(sink.seen, expected) << "sender 3's records, untouched";
}

TEST(HandoffSocketName, DependsOnTheTitleAndFitsASocketPath) {
  ::unsetenv("VEXARO_LOCK_SCOPE");
  const std::string name = handoff::HandoffSocketName(u"Vexaro Download Manager");
  EXPECT_EQ(name.size(), 24u) << "without a test scope";
  EXPECT_EQ(name, handoff::HandoffSocketName(u"Vexaro Download Manager"));
  EXPECT_NE(name, handoff::HandoffSocketName(u"Vexaro Download-Manager"));
}

}  // namespace

namespace {

std::vector<handoff::HandoffRecord> RecordsOf(const transfer::DownloadOrder& download) {
  return handoff::MakeHandoffRecords(download);
}

// Feeds records of sender; the downloads their commits gave.
std::vector<transfer::DownloadOrder> Feed(handoff::DownloadAssembler& assembler, handoff::HandoffSender sender,
                                         const std::vector<handoff::HandoffRecord>& records) {
  std::vector<transfer::DownloadOrder> made;
  for (const handoff::HandoffRecord& r : records) {
    if (auto download = assembler.Take(sender, r.kind, r.payload)) made.push_back(std::move(*download));
  }
  return made;
}

transfer::DownloadOrder Order(const char16_t* url, const char16_t* target) {
  return transfer::DownloadOrder{.url = url, .targetPath = target, .tempPath = u"/c/vx_1.flv",
                                .conversionArgs = u"-vn", .size = 1000, .cookie = u"k=v", .referer = u"http://p/",
                                .replaceTarget = true};
}

TEST(DownloadAssembler, InterleavedSendersEachGetTheirOwnDownloadBack) {
  handoff::DownloadAssembler assembler;
  const transfer::DownloadOrder a = Order(u"http://a", u"/d/a.mp3");
  transfer::DownloadOrder b = Order(u"http://b", u"/d/b.flv");
  b.tempPath.clear();
  b.replaceTarget = false;
  const auto ra = RecordsOf(a);
  const auto rb = RecordsOf(b);
  std::vector<transfer::DownloadOrder> made;
  for (std::size_t i = 0; i < std::max(ra.size(), rb.size()); ++i) {
    if (i < ra.size())
      if (auto d = assembler.Take(1, ra[i].kind, ra[i].payload)) made.push_back(*d);
    if (i < rb.size())
      if (auto d = assembler.Take(2, rb[i].kind, rb[i].payload)) made.push_back(*d);
  }
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0], b) << "b has no flags record, so it commits first";
  EXPECT_EQ(made[1], a);
}

struct StartCase {
  const char* name;
  // Records the sender sends before its commit (kind, UTF-16 text).
  std::vector<std::pair<std::uint32_t, std::u16string>> records;
  transfer::DownloadOrder expected;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class AssemblerStartTest : public ::testing::TestWithParam<StartCase> {};

// A window's senders start from its first download's values, less what
// belongs to that download alone (its temporary file, its agreement to
// replace): a record left out keeps the first download's value.
TEST_P(AssemblerStartTest, ASenderStartsFromTheFirstDownloadLessItsOwnParts) {
  const StartCase& c = GetParam();
  handoff::DownloadAssembler assembler(Order(u"http://first", u"/d/first.mp3"));
  for (const auto& [kind, text] : c.records) {
    EXPECT_FALSE(assembler.Take(9, kind, handoff::TextPayload(text)));
  }
  const auto made = assembler.Take(9, handoff::kRecordCommit, "");
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, c.expected);
}

transfer::DownloadOrder FirstLess(std::u16string url, std::u16string target) {
  transfer::DownloadOrder order = Order(u"http://first", u"/d/first.mp3");
  order.tempPath.clear();
  order.replaceTarget = false;
  if (!url.empty()) order.url = std::move(url);
  if (!target.empty()) order.targetPath = std::move(target);
  return order;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AssemblerStartTest,
    ::testing::Values(StartCase{"CommitAlone", {}, FirstLess(u"", u"")},
                      StartCase{"UrlAndTarget",
                                {{handoff::kRecordUrl, u"http://second"}, {handoff::kRecordTargetPath, u"/d/2.flv"}},
                                FirstLess(u"http://second", u"/d/2.flv")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DownloadAssembler, ASendersNextDownloadKeepsItsValuesButNotItsFlagsAndAGoneSenderLeavesNothing) {
  handoff::DownloadAssembler assembler;
  const transfer::DownloadOrder a = Order(u"http://a", u"/d/a.mp3");
  ASSERT_EQ(Feed(assembler, 4, RecordsOf(a)).size(), 1u);
  const auto again = assembler.Take(4, handoff::kRecordCommit, "");
  ASSERT_TRUE(again);
  transfer::DownloadOrder expected = a;
  expected.replaceTarget = false;
  EXPECT_EQ(*again, expected) << "flags are sent only when set";

  transfer::DownloadOrder stream = a;
  stream.stream = transfer::QualityChoice{};
  stream.origin = u"https://www.media.test";
  stream.userAgent = u"Player/1.0";
  stream.digest = transfer::ParseExpectedDigest(u"sha1:a9993e364706816aba3e25717850c26c9cd0d89d");
  ASSERT_EQ(Feed(assembler, 4, RecordsOf(stream)), std::vector<transfer::DownloadOrder>{stream});
  const auto afterStream = assembler.Take(4, handoff::kRecordCommit, "");
  ASSERT_TRUE(afterStream);
  EXPECT_FALSE(afterStream->stream) << "a stream is sent only for a stream";
  EXPECT_EQ(afterStream->origin, u"") << "the player's headers are sent only when there are any";
  EXPECT_EQ(afterStream->userAgent, u"");
  EXPECT_FALSE(afterStream->digest) << "nor does a digest go on to the next download";

  EXPECT_FALSE(assembler.Take(5, handoff::kRecordUrl, handoff::TextPayload(u"http://half")));
  assembler.SenderGone(5);
  const auto fresh = assembler.Take(5, handoff::kRecordCommit, "");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->url, u"") << "what a gone sender left uncommitted is no download";
}

}  // namespace
