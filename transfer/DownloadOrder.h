// The order the user gave for one download (this address, into that file,
// converted so), as one value: from the moment the Save-As question is
// answered, the hand-off, the manager's dialog, its row, the worker and the
// journal take and give this, and nothing re-packs its fields. Forms that
// cross a process or a language (the host's JSON, the command line before
// Save-As, the hand-off records, the journal's JSON) have their own encoder
// and decoder to and from it.
//
// Qt-free; a plain value (copy it freely).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "transfer/Checksum.h"
#include "transfer/QualityChoice.h"

namespace transfer {

// Every field has a default, so a designated initializer may name only some.
struct DownloadOrder {
  std::u16string url{};
  // The user's file: the final result (see DownloadThreadParams for how it
  // is written).
  std::u16string targetPath{};
  // Receives the raw download when converting; empty otherwise.
  std::u16string tempPath{};
  // Converter options; empty when not converting.
  std::u16string conversionArgs{};
  // Expected size in bytes; 0 or negative: unknown (take the server's).
  std::int64_t size = 0;
  std::u16string cookie{};
  std::u16string referer{};
  // What the page's player sent that a server may insist on; empty: none
  // (Vexaro's own user agent).
  std::u16string origin{};
  std::u16string userAgent{};
  // The user agreed to replace an existing file at targetPath (the Save-As
  // question was asked about it).
  bool replaceTarget = false;
  // The address is a stream's manifest (HLS or DASH), saved in this quality
  // as one file (StreamFetch.h) instead of fetched as a file.
  std::optional<QualityChoice> stream{};
  // A published digest the downloaded file must match before it takes its
  // name (a conversion's input: before the conversion); none: no check.
  std::optional<ExpectedDigest> digest{};

  bool Converts() const { return !tempPath.empty(); }
  // The size when it is known, else 0.
  std::uint64_t KnownSize() const { return size > 0 ? static_cast<std::uint64_t>(size) : 0; }

  bool operator==(const DownloadOrder&) const = default;
};

}  // namespace transfer
