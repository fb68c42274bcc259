#include "manager/QualityTexts.h"

#include <cmath>

#include "localisation/Dictionary.h"
#include "platform/Text.h"

namespace manager {

namespace {

std::u16string Ascii(const std::string& text) { return platform::FromUtf8(text); }

std::u16string BandwidthText(std::uint64_t bitsPerSecond) {
  if (bitsPerSecond < 1000000) {
    return Ascii(std::to_string((bitsPerSecond + 500) / 1000) + " kbit/s");
  }
  // One decimal, rounded, without the locale's separator.
  const std::uint64_t tenths = (bitsPerSecond + 50000) / 100000;
  return Ascii(std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " Mbit/s");
}

}  // namespace

QualityWords LookupQualityWords(localisation::Dictionary* dictionary) {
  QualityWords words;
  if (!dictionary) return words;
  words.label = dictionary->Lookup(u"DOWNLOAD_FILE_QUALITY", words.label);
  words.best = dictionary->Lookup(u"DOWNLOAD_FILE_QUALITY_BEST", words.best);
  words.reading = dictionary->Lookup(u"DOWNLOAD_FILE_QUALITY_READING", words.reading);
  words.audio = dictionary->Lookup(u"DOWNLOAD_FILE_QUALITY_AUDIO", words.audio);
  return words;
}

std::u16string QualityText(const transfer::StreamQuality& quality, const QualityWords& words) {
  std::u16string text;
  if (quality.height > 0) {
    text = Ascii(std::to_string(quality.height) + "p");
    if (quality.frameRate > 30.5) text += Ascii(std::to_string(static_cast<int>(std::lround(quality.frameRate))));
  } else if (quality.audioOnly) {
    text = words.audio;
  }
  if (quality.bandwidth > 0) {
    if (!text.empty()) text += u", ";
    text += BandwidthText(quality.bandwidth);
  }
  return text.empty() ? words.best : text;
}

}  // namespace manager
