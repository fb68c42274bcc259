// The hand-off records: how a later start describes its download to the
// manager dialog of the first instance. The one definition of their kinds and
// of how a payload is read, shared by the sender, the socket and the dialog;
// DownloadAssembler.h turns a sender's records back into downloads.
//
// A download travels as eight records, in this order, each a kind (the
// dialog's record number) and a payload:
//   0 url, 1 target path, 2 converter arguments, 3 size (4 bytes, signed,
//   little-endian), 4 cookie, 5 temporary path (empty when not converting),
//   7 referer, 6 commit (its payload, the referer again, is ignored).
// Strings are UTF-16LE code units without terminator; an empty string is an
// empty payload. Whoever assembles a download keeps the last value of each
// kind, and a commit starts a download from what it holds.
//
// Qt-free; no state of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/DownloadOrder.h"

namespace handoff {

using transfer::DownloadOrder;

inline constexpr std::uint32_t kRecordUrl = 0;
inline constexpr std::uint32_t kRecordTargetPath = 1;
inline constexpr std::uint32_t kRecordConversionArgs = 2;
inline constexpr std::uint32_t kRecordSize = 3;
inline constexpr std::uint32_t kRecordCookie = 4;
inline constexpr std::uint32_t kRecordTempPath = 5;
inline constexpr std::uint32_t kRecordCommit = 6;
inline constexpr std::uint32_t kRecordReferer = 7;
// Flags (u32 LE): bit 0, the user agreed to replace an existing target. Sent
// before the commit only when a flag is set, so a download without one still
// travels as the eight records above; receivers that do not know the kind
// ignore it.
inline constexpr std::uint32_t kRecordFlags = 8;
inline constexpr std::uint32_t kFlagReplaceTarget = 1;
// A stream and its quality (16 bytes: u32 LE kind 0 best, 1 worst, 2 height;
// u32 LE height; u64 LE bandwidth). Sent before the commit only for a
// stream, as the flags record is; a payload that is not 16 bytes or names no
// kind leaves the download a file.
inline constexpr std::uint32_t kRecordStream = 9;
// The page's player's Origin and User-Agent (strings as above), each sent
// before the commit only when not empty.
inline constexpr std::uint32_t kRecordOrigin = 10;
inline constexpr std::uint32_t kRecordUserAgent = 11;
// The published digest the file must match (a string as above, in
// transfer::DigestText's form), sent before the commit only when there is
// one; an empty one means none, as for the other strings. A payload that is
// no digest gives one that nothing matches: the download then fails its
// check instead of ending unchecked.
inline constexpr std::uint32_t kRecordDigest = 12;
// Bring the window to the front (empty payload): sent alone by a start with
// no download of its own (`vexaro` from a menu while the window is open). It
// changes no download's values.
inline constexpr std::uint32_t kRecordShow = 13;

// Who sent a record: records of different senders never mix. The receiver
// numbers its connections; 0 stands for the one sender of the design.
using HandoffSender = std::uint64_t;

struct HandoffRecord {
  std::uint32_t kind = 0;
  std::string payload;  // bytes
};

// The payload of a string record, and of a size record (the low 32 bits).
std::string TextPayload(const std::u16string& text);
std::string SizePayload(std::int32_t size);

// The eight records of a download, in sending order (with a flags record
// before the commit when a flag is set, a stream record for a stream, and
// the player's headers when there are any). The size record carries the low 32
// bits of size, as the dialog's size field is 32-bit.
std::vector<HandoffRecord> MakeHandoffRecords(const DownloadOrder& download);

// Applies one record to a download being assembled: strings as payload / 2
// code units (an odd last byte dropped), the size from the first 4 bytes (a
// shorter payload changes nothing), the flags likewise from 4 bytes; commit
// and unknown kinds change nothing. Never fails on any byte string.
void ApplyRecord(DownloadOrder& download, std::uint32_t kind, std::string_view payload);

}  // namespace handoff
