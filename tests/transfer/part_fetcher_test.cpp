// The parts of a stream from servers that answer ranges as real ones do,
// and as lying ones do.
#include "transfer/PartFetcher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "support/ScriptedServer.h"

namespace {

using testsupport::ScriptedReply;
using testsupport::ScriptedRequest;
using testsupport::ScriptedServer;
using transfer::PartRequest;
using transfer::PartResult;
using transfer::SegmentRange;

// Fills the buffer with the letters a to z over and over, so the byte at any offset is known:
// offset 1000 holds 'a' + 1000 % 26, which is 'm'.
std::shared_ptr<const std::string> Bytes(std::size_t size) {
  auto bytes = std::make_shared<std::string>(size, '\0');
  for (std::size_t i = 0; i < size; ++i) (*bytes)[i] = static_cast<char>('a' + i % 26);
  return bytes;
}

// A 206 for [offset, offset + length) of content, with a Content-Range
// that may say otherwise.
ScriptedReply Partial(const std::shared_ptr<const std::string>& content, std::uint64_t offset, std::uint64_t length,
                      const std::string& contentRange) {
  // The body sent is always the slice [offset, offset + length) of content, whatever contentRange
  // says, so a test can make the two disagree.
  ScriptedReply reply;
  reply.status = 206;
  reply.content = content;
  reply.bodyOffset = offset;
  reply.bodyLength = length;
  reply.Header("Content-Range", contentRange);
  return reply;
}

// Every request carries the cookie a=b, which the server handlers check; maxBytes defaults to 1
// MiB (1 << 20).
std::optional<PartResult> Fetch(const ScriptedServer& server, std::optional<SegmentRange> range,
                                std::size_t maxBytes = 1 << 20) {
  PartRequest request;
  request.url = server.Url("/seg");
  request.range = range;
  request.maxBytes = maxBytes;
  return transfer::FetchPart({"Cookie: a=b"}, request, 2, 5000, {}, [] { return false; });
}

// SegmentRange{1000, 500} covers bytes 1000 to 1499, so every server here expects the header
// "bytes=1000-1499" and only the bytes file[1000, 1500) count as a correct answer.
TEST(PartFetcherTest, TakesARangeOnlyAsTheBytesAskedFor) {
  ::setenv("no_proxy", "*", 1);
  const auto file = Bytes(10000);
  const std::string want = file->substr(1000, 500);
  using Answer = std::function<ScriptedReply(const ScriptedRequest&)>;
  const struct {
    const char* name;
    Answer answer;
    bool fetched;
  } cases[] = {
      {"an honest 206", [&](const ScriptedRequest&) { return Partial(file, 1000, 500, "bytes 1000-1499/10000"); },
       true},
      {"a 200 with the whole file: the range is cut out",
       [&](const ScriptedRequest&) {
         // A whole-file 200 of 10000 bytes still holds bytes 1000 to 1499, so the fetcher can take
         // the asked range out of it.
         ScriptedReply r;
         r.content = file;
         r.bodyLength = file->size();
         return r;
       },
       true},
      {"a 206 longer than its range", [&](const ScriptedRequest&) { return Partial(file, 1000, 700, "bytes 1000-1499/10000"); },
       false},
      {"a 206 of another range", [&](const ScriptedRequest&) { return Partial(file, 0, 500, "bytes 0-499/10000"); },
       false},
      {"a 206 without Content-Range",
       [&](const ScriptedRequest&) {
         // Partial adds a Content-Range header, so the headers are cleared to send a 206 without
         // any.
         ScriptedReply r = Partial(file, 1000, 500, "");
         r.headers.clear();
         return r;
       },
       false},
      {"a 200 shorter than the range's end",
       [&](const ScriptedRequest&) {
         // Only 1200 bytes are sent, which stops before the range's end at 1500, so the asked
         // bytes cannot all be cut out.
         ScriptedReply r;
         r.content = file;
         r.bodyLength = 1200;
         return r;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so the requests of one case never mix with another's.
    ScriptedServer server([&](const ScriptedRequest& r) {
      EXPECT_EQ(r.Header("range"), "bytes=1000-1499");
      EXPECT_EQ(r.Header("cookie"), "a=b");
      return c.answer(r);
    });
    ASSERT_TRUE(server.Start());
    const std::optional<PartResult> result = Fetch(server, SegmentRange{1000, 500});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind == PartResult::Kind::Fetched, c.fetched);
    // A refused part must come back with an empty body, not with the part of it that looked right.
    EXPECT_EQ(result->body, c.fetched ? want : "") << "nothing of a refused part is given";
  }
}

TEST(PartFetcherTest, ExpiredAddressesAndOversizedPartsAreToldApart) {
  const struct {
    const char* name;
    int status;
    std::size_t size;
    PartResult::Kind kind;
    int requests;
  } cases[] = {
      {"403: expired, not tried again", 403, 10, PartResult::Kind::Expired, 1},
      {"410: expired", 410, 10, PartResult::Kind::Expired, 1},
      {"404: failed for good", 404, 10, PartResult::Kind::Failed, 1},
      {"503: tried again, then failed", 503, 10, PartResult::Kind::Failed, 2},
      {"a body over the bound", 200, 5000, PartResult::Kind::Failed, 1},
      {"a body at the bound", 200, 4096, PartResult::Kind::Fetched, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto body = Bytes(c.size);
    ScriptedServer server([&](const ScriptedRequest&) {
      ScriptedReply r;
      r.status = c.status;
      r.content = body;
      r.bodyLength = body->size();
      // Retry-After 0 lets the second try start at once; the 503 cases expect exactly two
      // requests.
      if (c.status == 503) r.Header("Retry-After", "0");
      return r;
    });
    ASSERT_TRUE(server.Start());
    // No range and a bound of 4096 bytes: a 4096-byte body is fetched, so the bound itself is
    // allowed, while 5000 bytes fail.
    const std::optional<PartResult> result = Fetch(server, std::nullopt, 4096);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind, c.kind);
    // The request count shows which statuses are tried again: only 503 gets a second request.
    EXPECT_EQ(static_cast<int>(server.Requests().size()), c.requests);
    EXPECT_EQ(result->body, c.kind == PartResult::Kind::Fetched ? *body : "");
  }
}

}  // namespace
