#include "browser/host/Streams.h"

#include "transfer/StreamFetch.h"

namespace browserhost {

bool IsStreamType(const std::string& mimeType) {
  return transfer::StreamFormatOfType(mimeType) != transfer::StreamFormat::None;
}

}  // namespace browserhost
