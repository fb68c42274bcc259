// A download with a published digest: checked whole before it takes its
// name, over one connection or several; a mismatch keeps the file under its
// unfinished name, whatever the row keeps, for the user to judge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/Text.h"
#include "support/ScriptedServer.h"
#include "support/ShippedTexts.h"
#include "support/TempFolder.h"
#include "transfer/Download.h"
#include "transfer/RecordingRow.h"
#include "transfer/WorkerRun.h"

namespace {

namespace fs = std::filesystem;
using testsupport::RecordingRow;
using testsupport::ScriptedServer;
using testsupport::ServedFile;
using testsupport::Text;
using transfer::DigestKind;
using transfer::Outcome;

TEST(ChecksumDownloadTest, TheFileTakesItsNameOnlyWhenItMatches) {
  ::setenv("no_proxy", "*", 1);
  testsupport::TempDataHome home;
  testsupport::TempFolder folder;
  ASSERT_TRUE(testsupport::InstallShippedTexts());
  const ServedFile file{testsupport::VersionBytes(6 * 1024 * 1024, 1), "\"v1\"", ""};
  ScriptedServer server([&file](const testsupport::ScriptedRequest& r) { return ScriptedServer::ServeFile(r, file); });
  ASSERT_TRUE(server.Start());
  testsupport::WriteFileBytes(folder.File("served.bin"), *file.bytes);
  const std::string sha256 = testsupport::SystemDigest("sha256sum", folder.File("served.bin"));
  fs::remove(folder.File("served.bin"));
  ASSERT_EQ(sha256.size(), 64u);
  std::string wrong = sha256;
  wrong[10] = wrong[10] == '0' ? '1' : '0';
  std::string upper = sha256;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  const struct {
    const char* name;
    std::string digest;
    std::uint32_t connections;
    bool keepUnfinished;  // what the row would keep of a failure otherwise
    bool matches;
  } cases[] = {
      {"matching, one connection", "sha256:" + sha256, 1, false, true},
      {"matching, pasted in capitals, four connections", " SHA-256 = " + upper, 4, false, true},
      {"not matching, a row that keeps nothing", wrong, 4, false, false},
      {"not matching, a row that keeps its failures", wrong, 1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = folder.File("image.iso");
    fs::remove(target);
    fs::remove(target + ".vxpart");
    RecordingRow row(platform::FromUtf8(target));
    auto* params = new transfer::DownloadThreadParams;
    params->order.url = platform::FromUtf8(server.Url("/image.iso"));
    params->order.targetPath = platform::FromUtf8(target);
    params->order.digest = transfer::ParseExpectedDigest(platform::FromUtf8(c.digest));
    ASSERT_TRUE(params->order.digest);
    params->connections = c.connections;
    params->tries = 2;
    params->keepUnfinished = c.keepUnfinished;
    testsupport::RunWorker(row, params);

    const Outcome outcome = *row.Snapshot().outcome;
    const std::u16string checking = Text(u"MANAGER_STATUS_VERIFYING") + u": " + platform::FromUtf8(target);
    const auto statuses = row.Snapshot().statusTexts;
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), checking), statuses.end()) << "the check is shown";
    if (c.matches) {
      ASSERT_EQ(outcome.kind, Outcome::Kind::Done) << platform::ToUtf8(row.LastStatus());
      EXPECT_EQ(outcome.verified, DigestKind::Sha256);
      EXPECT_EQ(testsupport::ReadFileBytes(target), *file.bytes);
      EXPECT_FALSE(fs::exists(target + ".vxpart"));
      EXPECT_EQ(row.LastDetail(), manager::FillMarkers(Text(u"MANAGER_DIGEST_VERIFIED"), {u"SHA-256"}));
    } else {
      ASSERT_EQ(outcome.kind, Outcome::Kind::Failed);
      EXPECT_EQ(outcome.failure.code, transfer::kErrChecksumMismatch);
      EXPECT_EQ(outcome.failure.reason, transfer::FailureReason::ChecksumMismatch);
      EXPECT_FALSE(fs::exists(target)) << "a file that does not match never takes the name";
      EXPECT_EQ(testsupport::ReadFileBytes(target + ".vxpart"), *file.bytes) << "kept whole";
      EXPECT_EQ(outcome.resultPath, platform::FromUtf8(target + ".vxpart"));
      EXPECT_NE(row.LastStatus().find(Text(u"MANAGER_REASON_CHECKSUM_MISMATCH")), std::u16string::npos)
          << platform::ToUtf8(row.LastStatus());
      EXPECT_NE(row.LastDetail().find(platform::FromUtf8(target + ".vxpart")), std::u16string::npos)
          << platform::ToUtf8(row.LastDetail());
    }
  }
}

}  // namespace
