#include "handoff/HandoffRecords.h"

#include <algorithm>

#include "platform/Text.h"

namespace handoff {

std::string TextPayload(const std::u16string& text) { return platform::ToUtf16LeBytes(text); }

std::string SizePayload(std::int32_t size) {
  const auto raw = static_cast<std::uint32_t>(size);
  std::string bytes;
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((raw >> shift) & 0xFFu));
  return bytes;
}

namespace {

void AppendLe(std::string& bytes, std::uint64_t value, int count) {
  for (int i = 0; i < count; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFFu));
}

std::uint64_t ReadLe(std::string_view bytes, std::size_t at, int count) {
  std::uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

constexpr std::size_t kStreamPayloadSize = 16;

std::string StreamPayload(const transfer::QualityChoice& quality) {
  std::string bytes;
  AppendLe(bytes, static_cast<std::uint64_t>(quality.kind), 4);
  AppendLe(bytes, static_cast<std::uint32_t>(std::max(quality.height, 0)), 4);
  AppendLe(bytes, quality.bandwidth, 8);
  return bytes;
}

void ApplyStream(DownloadOrder& download, std::string_view payload) {
  if (payload.size() != kStreamPayloadSize) return;
  using Kind = transfer::QualityChoice::Kind;
  const std::uint64_t kind = ReadLe(payload, 0, 4);
  if (kind > static_cast<std::uint64_t>(Kind::Height)) return;
  transfer::QualityChoice quality;
  quality.kind = static_cast<Kind>(kind);
  quality.height = static_cast<int>(std::min<std::uint64_t>(ReadLe(payload, 4, 4), 1u << 20));
  quality.bandwidth = ReadLe(payload, 8, 8);
  download.stream = quality;
}

}  // namespace

std::vector<HandoffRecord> MakeHandoffRecords(const DownloadOrder& download) {
  std::vector<HandoffRecord> records{
      {kRecordUrl, TextPayload(download.url)},
      {kRecordTargetPath, TextPayload(download.targetPath)},
      {kRecordConversionArgs, TextPayload(download.conversionArgs)},
      {kRecordSize, SizePayload(static_cast<std::int32_t>(static_cast<std::uint32_t>(download.size)))},
      {kRecordCookie, TextPayload(download.cookie)},
      {kRecordTempPath, TextPayload(download.tempPath)},
      {kRecordReferer, TextPayload(download.referer)},
  };
  if (download.replaceTarget) {
    records.push_back({kRecordFlags, SizePayload(static_cast<std::int32_t>(kFlagReplaceTarget))});
  }
  if (download.stream) records.push_back({kRecordStream, StreamPayload(*download.stream)});
  if (!download.origin.empty()) records.push_back({kRecordOrigin, TextPayload(download.origin)});
  if (!download.userAgent.empty()) records.push_back({kRecordUserAgent, TextPayload(download.userAgent)});
  if (download.digest) records.push_back({kRecordDigest, TextPayload(transfer::DigestText(*download.digest))});
  records.push_back({kRecordCommit, TextPayload(download.referer)});
  return records;
}

namespace {

std::uint32_t U32(std::string_view payload) {
  std::uint32_t raw = 0;
  for (int i = 3; i >= 0; --i) raw = (raw << 8) | static_cast<unsigned char>(payload[i]);
  return raw;
}

}  // namespace

void ApplyRecord(DownloadOrder& download, std::uint32_t kind, std::string_view payload) {
  switch (kind) {
    case kRecordUrl: download.url = platform::FromUtf16LeBytes(payload); break;
    case kRecordTargetPath: download.targetPath = platform::FromUtf16LeBytes(payload); break;
    case kRecordConversionArgs: download.conversionArgs = platform::FromUtf16LeBytes(payload); break;
    case kRecordSize:
      if (payload.size() >= 4) download.size = static_cast<std::int32_t>(U32(payload));
      break;
    case kRecordFlags:
      if (payload.size() >= 4) download.replaceTarget = (U32(payload) & kFlagReplaceTarget) != 0;
      break;
    case kRecordCookie: download.cookie = platform::FromUtf16LeBytes(payload); break;
    case kRecordTempPath: download.tempPath = platform::FromUtf16LeBytes(payload); break;
    case kRecordReferer: download.referer = platform::FromUtf16LeBytes(payload); break;
    case kRecordStream: ApplyStream(download, payload); break;
    case kRecordOrigin: download.origin = platform::FromUtf16LeBytes(payload); break;
    case kRecordUserAgent: download.userAgent = platform::FromUtf16LeBytes(payload); break;
    case kRecordDigest: {
      const std::u16string text = platform::FromUtf16LeBytes(payload);
      download.digest.reset();
      if (!text.empty()) {
        download.digest =
            transfer::ParseExpectedDigest(text).value_or(transfer::ExpectedDigest{transfer::DigestKind::Sha256, "unreadable"});
      }
      break;
    }
    default: break;
  }
}

}  // namespace handoff
