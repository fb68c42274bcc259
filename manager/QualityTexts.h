// The words of a stream's quality choice in the Save-As question: the label,
// the first entry, what the list says while the manifest is read, and one
// line per quality ("1080p, 5.2 Mbit/s", "Audio, 128 kbit/s").
//
// Qt-free; looked up on the thread that shows the question.
#pragma once

#include <string>

#include "transfer/StreamTracks.h"

namespace localisation {
class Dictionary;
}

namespace manager {

struct QualityWords {
  std::u16string label = u"Quality";
  // The entry chosen until the manifest has been read, and the only one of a
  // stream that offers one quality.
  std::u16string best = u"Best available";
  std::u16string reading = u"Reading the stream...";
  std::u16string audio = u"Audio";
};

// English without a dictionary or for a key it lacks.
QualityWords LookupQualityWords(localisation::Dictionary* dictionary);

// One quality as the list shows it: its height (with the frame rate above
// 30), else "Audio" for sound alone, and its bandwidth in kbit/s below 1
// Mbit/s, else in Mbit/s with one decimal (a '.', as the program's other
// amounts). What the manifest does not say is left out.
std::u16string QualityText(const transfer::StreamQuality& quality, const QualityWords& words);

}  // namespace manager
