#include "transfer/StreamOffer.h"

#include <algorithm>

#include "platform/Text.h"
#include "transfer/CurlRequest.h"
#include "transfer/DashManifest.h"
#include "transfer/Download.h"
#include "transfer/HlsPlaylist.h"
#include "transfer/PartFetcher.h"

namespace transfer {

namespace {

// Enough for any manifest that names no stream by address or type in
// practice; a media file answered instead costs no more than this.
constexpr std::size_t kProbeBytes = 1u << 20;

StreamOffer Refused(FailureReason reason) {
  StreamOffer offer;
  offer.kind = StreamOffer::Kind::Refused;
  offer.failure = {kDownloadFailed, reason, 0};
  return offer;
}

StreamOffer RefusedFor(StreamRefusal refusal) {
  return Refused(refusal == StreamRefusal::Protected ? FailureReason::StreamProtected
                                                     : FailureReason::StreamUnreadable);
}

StreamOffer Offering(std::vector<StreamQuality> qualities, bool live) {
  StreamOffer offer;
  offer.kind = StreamOffer::Kind::Read;
  offer.audioOnly = !qualities.empty() && std::all_of(qualities.begin(), qualities.end(),
                                                      [](const StreamQuality& q) { return q.audioOnly; });
  offer.qualities = std::move(qualities);
  offer.live = live;
  return offer;
}

}  // namespace

StreamOffer ReadStreamOffer(const StreamAddress& address, const TransferOptions& options,
                            const std::function<bool()>& stopped) {
  PartRequest request;
  request.url = platform::ToUtf8(address.url);
  request.maxBytes = kMaxManifestBytes;
  const std::optional<PartResult> manifest =
      FetchPart(BaseLines(address.cookie, address.referer, address.origin, address.userAgent), request, options.tries, options.stallMs, options.proxy, stopped);
  if (!manifest) return StreamOffer{};
  if (manifest->kind != PartResult::Kind::Fetched) {
    StreamOffer offer;
    offer.kind = StreamOffer::Kind::Refused;
    offer.failure = manifest->failure;
    return offer;
  }
  switch (StreamFormatOfBody(manifest->body)) {
    case StreamFormat::Hls: {
      HlsRead read = ReadHlsPlaylist(manifest->body, manifest->finalUrl);
      if (read.refusal != StreamRefusal::None) return RefusedFor(read.refusal);
      if (!read.isMaster) return Offering({}, read.track.live);
      if (read.master.qualities.empty()) return Refused(FailureReason::StreamUnreadable);
      return Offering(std::move(read.master.qualities), false);
    }
    case StreamFormat::Dash: {
      DashRead read = ReadDashManifest(manifest->body, manifest->finalUrl);
      if (read.refusal != StreamRefusal::None) return RefusedFor(read.refusal);
      if (read.qualities.empty()) return Refused(FailureReason::StreamUnreadable);
      return Offering(std::move(read.qualities), read.live);
    }
    case StreamFormat::None: break;
  }
  return Refused(FailureReason::StreamUnreadable);
}

StreamFormat ProbeStreamFormat(const StreamAddress& address, const TransferOptions& options,
                               const std::function<bool()>& stopped) {
  const StreamFormat named = StreamFormatOfAddress(address.url);
  if (named != StreamFormat::None) return named;
  PartRequest request;
  request.url = platform::ToUtf8(address.url);
  request.maxBytes = kProbeBytes;
  const std::optional<PartResult> answer =
      FetchPart(BaseLines(address.cookie, address.referer, address.origin, address.userAgent), request, 1, options.stallMs, options.proxy, stopped);
  if (!answer || answer->kind != PartResult::Kind::Fetched) return StreamFormat::None;
  const StreamFormat typed = StreamFormatOfType(answer->contentType);
  return typed != StreamFormat::None ? typed : StreamFormatOfBody(answer->body);
}

}  // namespace transfer
