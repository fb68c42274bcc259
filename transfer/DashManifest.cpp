/*
 * Reads a DASH MPD in two ways: ReadDashManifest lists the qualities a player may pick, and
 * DashTrack expands one chosen representation into the segments of a MediaTrack. Both begin with
 * OpenMpd, which parses the XML, refuses protected, malformed or non-http(s) manifests and works
 * out each Period's base address and length. ReadPeriod then lists each Period's representations
 * with their resolved addresses and media kinds. For DashTrack, TrackBuilder turns each Period's
 * SegmentTemplate, SegmentList or SegmentBase into segments appended to one shared track. Each
 * failure travels as a Fault, and the first one ends the read as a refusal with a short detail.
 */
#include "transfer/DashManifest.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <optional>
#include <unordered_set>
#include <utility>

#include "transfer/AsciiText.h"
#include "transfer/UrlJoin.h"
#include "transfer/XmlReader.h"

namespace transfer {

namespace {

// A manifest that passes the kMaxManifestBytes check in OpenMpd is then also within the XML
// reader's byte limit, so the size check in OpenMpd is the one that applies.
static_assert(kMaxManifestBytes <= kMaxXmlBytes, "the XML reader must take any manifest we accept");

// A refusal kind with its detail text; a default one means success, and it tests true only when it
// holds a refusal, so `if (Fault f = ...) return f;` stops at the first failure.
struct Fault {
  StreamRefusal refusal = StreamRefusal::None;
  std::string detail;
  explicit operator bool() const { return refusal != StreamRefusal::None; }
};

Fault Refuse(StreamRefusal refusal, std::string detail) { return {refusal, std::move(detail)}; }

// The four whitespace characters of XML; every trim and skip in this file uses only these.
bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns a narrower view of the same characters, so the result is valid only as long as `s`'s
// storage is.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
  return s;
}

bool Digit(char c) { return c >= '0' && c <= '9'; }

// The leading-digit test refuses empty text and any sign; from_chars must then consume all of the
// trimmed text, so " 42 " gives 42, while "42a" and values past UINT64_MAX give nothing.
std::optional<std::uint64_t> ParseUnsigned(std::string_view s) {
  s = Trim(s);
  std::uint64_t value = 0;
  if (s.empty() || !Digit(s.front())) return std::nullopt;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Like ParseUnsigned, but a leading '-' is allowed (no '+'): "-1" gives -1, and "- 1" fails
// because from_chars stops at the space.
std::optional<std::int64_t> ParseSigned(std::string_view s) {
  s = Trim(s);
  std::int64_t value = 0;
  if (s.empty() || !(Digit(s.front()) || s.front() == '-')) return std::nullopt;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Digits with at most one '.', at least one digit: no sign, exponent, "inf"
// or "nan" gets through.
std::optional<double> ParseDecimal(std::string_view s) {
  // A second '.' falls into the refusing branch, so "1.2.3" fails, while ".5" passes because it
  // holds a digit.
  bool dot = false, digit = false;
  for (const char c : s) {
    if (c == '.' && !dot) {
      dot = true;
    } else if (Digit(c)) {
      digit = true;
    } else {
      return std::nullopt;
    }
  }
  double value = 0;
  // "." alone or empty text has no digit and is refused before from_chars sees it.
  if (!digit) return std::nullopt;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  // All of the text must be consumed and the value finite, so an overlong digit string cannot
  // produce infinity.
  if (error != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// An xs:duration ("PT1H2M3.5S", "P1DT2H") in seconds; a year taken as 365
// days and a month as 30, which only the rare MPD that uses them would
// notice. Negative ones are refused.
std::optional<double> ParseDuration(std::string_view s) {
  s = Trim(s);
  // A leading '-' fails this test, which is how negative durations are refused.
  if (s.empty() || s.front() != 'P') return std::nullopt;
  s.remove_prefix(1);
  static constexpr std::string_view kDateUnits = "YMWD", kTimeUnits = "HMS";
  // Seconds per date unit, in the same order as kDateUnits: year, month, week, day.
  static constexpr std::array<double, 4> kDateSeconds{365 * 86400.0, 30 * 86400.0, 7 * 86400.0, 86400.0};
  static constexpr std::array<double, 3> kTimeSeconds{3600.0, 60.0, 1.0};
  bool time = false, any = false;
  std::size_t nextUnit = 0;  // units come in their order, each at most once
  double total = 0;
  while (!s.empty()) {
    // 'T' switches to time units and restarts the order, which is how "P1M" (month) and "PT1M"
    // (minute) differ.
    if (s.front() == 'T') {
      // A second 'T' is refused, and so is a 'T' with nothing after it, as in "PT".
      if (time || s.size() == 1) return std::nullopt;
      time = true;
      nextUnit = 0;
      s.remove_prefix(1);
      continue;
    }
    std::size_t i = 0;
    while (i < s.size() && (Digit(s[i]) || s[i] == '.')) ++i;
    // i == 0 means a unit letter with no number before it; i reaching the end means a number with
    // no unit after it.
    if (i == 0 || i == s.size()) return std::nullopt;
    const std::optional<double> number = ParseDecimal(s.substr(0, i));
    const std::string_view units = time ? kTimeUnits : kDateUnits;
    // Searching from nextUnit enforces order and refuses repeats. For "PT1H2M3.5S" it finds
    // H→3600, then M from 1→60, then S→1, for a total of 3723.5 s. "PT2S1H" fails because after S
    // the search for H starts past the end.
    const std::size_t unit = units.find(s[i], nextUnit);
    if (!number || unit == std::string_view::npos) return std::nullopt;
    total += *number * (time ? kTimeSeconds[unit] : kDateSeconds[unit]);
    nextUnit = unit + 1;
    any = true;
    s.remove_prefix(i + 1);
  }
  // "P" alone never sets `any` and is refused, as is a sum that overflowed to infinity.
  if (!any || !std::isfinite(total)) return std::nullopt;
  return total;
}

// "first-last", both included.
std::optional<SegmentRange> ParseRange(std::string_view s) {
  s = Trim(s);
  const std::size_t dash = s.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first = ParseUnsigned(s.substr(0, dash));
  const auto last = ParseUnsigned(s.substr(dash + 1));
  // Refuses a reversed range, and also "0-18446744073709551615", whose length would wrap to 0.
  if (!first || !last || *last < *first || *last - *first == UINT64_MAX) return std::nullopt;
  // Stored as the first offset and the count last − first + 1: "100-199" gives {100, 100}.
  return SegmentRange{*first, *last - *first + 1};
}

// "30000/1001", "25" or "29.97"; 0 for anything else (it is only shown).
double ParseFrameRate(std::string_view s) {
  s = Trim(s);
  const std::size_t slash = s.find('/');
  // With no '/', substr(0, npos) is the whole text, so "25" and "29.97" are parsed here directly.
  const auto number = ParseDecimal(s.substr(0, slash));
  if (!number) return 0;
  if (slash == std::string_view::npos) return *number;
  const auto divisor = ParseDecimal(s.substr(slash + 1));
  // "30000/1001" gives about 29.97; a zero or unreadable divisor, as in "25/" or "25/0", gives 0.
  const double rate = divisor && *divisor > 0 ? *number / *divisor : 0;
  return std::isfinite(rate) ? rate : 0;
}

// A width or height as shown; 0 when absent or not a plain number.
int ParseDimension(std::optional<std::string_view> s) {
  const auto value = s ? ParseUnsigned(*s) : std::nullopt;
  // A value past INT_MAX becomes 0, the same as an absent one.
  return value && *value <= INT_MAX ? static_cast<int>(*value) : 0;
}

// Reads the numbers that decide segments, keeping the first that is not one.
struct Numbers {
  // Keeps only the first failure; the readers still return a fallback, so a caller can read
  // several values and check `fault` once at the end.
  Fault fault;

  std::uint64_t Unsigned(std::optional<std::string_view> value, std::uint64_t fallback, std::string_view what) {
    // An absent attribute is not a fault: it takes the fallback silently, whereas a present but
    // unreadable one records a fault and also takes the fallback.
    if (!value) return fallback;
    const auto number = ParseUnsigned(*value);
    if (!number) Fail(what);
    return number.value_or(fallback);
  }
  std::optional<double> Duration(std::optional<std::string_view> value, std::string_view what) {
    if (!value) return std::nullopt;
    const auto seconds = ParseDuration(*value);
    if (!seconds) Fail(what);
    return seconds;
  }
  void Fail(std::string_view what) {
    if (!fault) fault = Refuse(StreamRefusal::Malformed, "bad " + std::string(what));
  }
};

// An element with what it inherits from the levels above: the innermost
// level that gives an attribute or a child wins.
struct Layered {
  // Lookups stop at the first level that answers, so a Representation's attribute hides its
  // AdaptationSet's.
  std::vector<XmlElement> levels;  // innermost first

  std::optional<std::string_view> Attribute(std::string_view name) const {
    for (const XmlElement& level : levels) {
      if (auto value = level.Attribute(name)) return value;
    }
    return std::nullopt;
  }
  std::optional<XmlElement> Child(std::string_view name) const {
    for (const XmlElement& level : levels) {
      if (auto child = level.Child(name)) return child;
    }
    return std::nullopt;
  }
};

// What an identifier in a SegmentTemplate stands for; empty ones may not
// be used where they are.
struct TemplateValues {
  std::string_view id;
  // Left empty where an identifier does not apply: while `initialization` is expanded, number and
  // time are empty, so $Number$ or $Time$ there makes Expand fail.
  std::optional<std::uint64_t> bandwidth, number, time;
};

// `value` as a printf format tag ("%05d", "%x") would write it; the width
// is two digits at most.
bool AppendFormatted(std::uint64_t value, std::string_view format, std::string& out) {
  bool zeros = false;
  std::size_t width = 0;
  unsigned base = 10;
  bool upper = false;
  // An empty format writes plain decimal. Otherwise the tag is '%', an optional '0', up to two
  // width digits and exactly one conversion letter, so "%5x" of 255 gives "   ff" and "%05d" of 42
  // gives "00042".
  if (!format.empty()) {
    format.remove_prefix(1);  // '%'
    if (!format.empty() && format.front() == '0') {
      zeros = true;
      format.remove_prefix(1);
    }
    std::size_t digits = 0;
    while (digits < format.size() && Digit(format[digits])) width = width * 10 + static_cast<std::size_t>(format[digits++] - '0');
    // Refuses a width of three or more digits, and anything left between the width and the letter,
    // such as "%5.2d" or "%ld".
    if (digits > 2 || format.size() != digits + 1) return false;
    switch (format.back()) {
      case 'd': case 'i': case 'u': break;
      case 'x': base = 16; break;
      case 'X': base = 16; upper = true; break;
      case 'o': base = 8; break;
      default: return false;
    }
  }
  // Digits are written backwards, least significant first; 24 places hold the 22 octal digits of
  // the largest 64-bit value.
  char digits[24];
  std::size_t n = 0;
  do {
    const unsigned digit = static_cast<unsigned>(value % base);
    digits[n++] = static_cast<char>(digit < 10 ? '0' + digit : (upper ? 'A' : 'a') + digit - 10);
    value /= base;
  } while (value != 0);
  // Padding goes only on the left: zeros for a "%0" tag, spaces otherwise.
  if (width > n) out.append(width - n, zeros ? '0' : ' ');
  while (n > 0) out += digits[--n];
  return true;
}

// A SegmentTemplate's `media` or `initialization` with its identifiers
// replaced; empty when one is unknown, unterminated or not available here.
std::optional<std::string> Expand(std::string_view pattern, const TemplateValues& values) {
  std::string out;
  std::size_t i = 0;
  // Text between identifiers is copied as it stands. For "seg-$Number%05d$.m4s" with number 7 the
  // result is "seg-00007.m4s".
  while (i < pattern.size()) {
    const std::size_t open = pattern.find('$', i);
    out += pattern.substr(i, open == std::string_view::npos ? std::string_view::npos : open - i);
    if (open == std::string_view::npos) break;
    const std::size_t close = pattern.find('$', open + 1);
    // A '$' with no closing partner makes the whole pattern fail.
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view name = pattern.substr(open + 1, close - open - 1);
    i = close + 1;
    // "$$" is the escape for one literal '$'.
    if (name.empty()) {
      out += '$';
      continue;
    }
    std::string_view format;
    if (const std::size_t percent = name.find('%'); percent != std::string_view::npos) {
      format = name.substr(percent);
      name = name.substr(0, percent);
    }
    if (name == "RepresentationID") {
      // RepresentationID is text, so a width or base tag on it is refused.
      if (!format.empty()) return std::nullopt;
      out += values.id;
      continue;
    }
    std::optional<std::uint64_t> value;
    if (name == "Number") {
      value = values.number;
    } else if (name == "Time") {
      value = values.time;
    } else if (name == "Bandwidth") {
      value = values.bandwidth;
    }
    // An unknown identifier leaves `value` empty and fails here, the same as a known one that has
    // no value in this context.
    if (!value || !AppendFormatted(*value, format, out)) return std::nullopt;
  }
  return out;
}

// True when any entry of a comma-separated codecs list has, before its first '.', a name equal to
// one of `families` in any letter case; "avc1.64001f, mp4a.40.2" is checked as "avc1" and then
// "mp4a".
bool HasCodec(std::string_view codecs, std::initializer_list<std::string_view> families) {
  std::size_t begin = 0;
  // `<=` also checks the empty entry after a trailing comma; `begin` becomes size + 1 only after
  // the last entry has been checked.
  while (begin <= codecs.size()) {
    std::size_t end = codecs.find(',', begin);
    if (end == std::string_view::npos) end = codecs.size();
    std::string_view codec = Trim(codecs.substr(begin, end - begin));
    codec = codec.substr(0, codec.find('.'));
    for (const std::string_view family : families) {
      if (EqualsIgnoringCase(codec, family)) return true;
    }
    begin = end + 1;
  }
  return false;
}

bool VideoCodec(std::string_view codecs) {
  return HasCodec(codecs, {"avc1", "avc3", "hvc1", "hev1", "dvh1", "dvhe", "dva1", "dvav", "vp08", "vp09", "vp8",
                           "vp9", "av01", "mp4v"});
}

bool AudioCodec(std::string_view codecs) {
  return HasCodec(codecs, {"mp4a", "ac-3", "ec-3", "ac-4", "opus", "flac", "dtsc", "dtse", "dtsh", "dtsl", "dtsx",
                           "mha1", "mhm1", "vorbis", "alac"});
}

// Muxed is a video representation whose codecs also name an audio codec.
enum class Media { Other, Video, Audio, Muxed };

struct Period {
  XmlElement element;
  // Already resolved through the MPD's and the Period's BaseURLs.
  std::string base;
  bool baseNamed = false;         // a BaseURL was given on the way down to it
  std::optional<double> seconds;  // empty when neither it nor the MPD says
};

struct Mpd {
  XmlDocument document;
  bool live = false;
  // From minimumUpdatePeriod, in seconds; 0 when the MPD does not give one.
  double refreshSeconds = 0;
  std::vector<Period> periods;
};

struct Representation {
  XmlElement set, element;
  // A view into the document's text, trimmed; each one is unique within its Period.
  std::string_view id;
  std::string base;
  bool baseNamed = false;  // a BaseURL was given on the way down to it
  Media media = Media::Other;
  std::optional<std::uint64_t> bandwidth;
  // The Representation comes first and its AdaptationSet second, so the Representation's own
  // attributes win.
  Layered common() const { return Layered{{element, set}}; }
};

// The address below `element`: its first BaseURL resolved against `base`
// (or `base` itself when it has none); empty when that is not http(s).
std::string BaseBelow(XmlElement element, std::string_view base, bool& named) {
  const auto url = element.Child("BaseURL");
  // Once set, `named` stays true, so it records whether any level from the MPD down gave a
  // BaseURL.
  named = named || url.has_value();
  return ResolveUrl(base, url ? Trim(url->Text()) : std::string_view());
}

Fault OpenMpd(std::string_view text, std::string_view mpdUrl, Mpd& mpd) {
  if (text.size() > kMaxManifestBytes) return Refuse(StreamRefusal::TooLarge, "manifest too large");
  const XmlRead read = mpd.document.Read(text);
  switch (read.fault) {
    case XmlFault::None: break;
    case XmlFault::Malformed: return Refuse(StreamRefusal::Malformed, "XML: " + read.detail);
    case XmlFault::Unsupported: return Refuse(StreamRefusal::Unsupported, "XML: " + read.detail);
    case XmlFault::TooLarge: return Refuse(StreamRefusal::TooLarge, "XML: " + read.detail);
  }
  const XmlElement root = mpd.document.Root();
  if (root.Name() != "MPD") return Refuse(StreamRefusal::Malformed, "not an MPD");
  // Wherever it stands, a ContentProtection means keys we do not have.
  if (mpd.document.Find("ContentProtection")) return Refuse(StreamRefusal::Protected, "ContentProtection");
  // An MPD without @type is taken as static.
  const std::string_view type = Trim(root.Attribute("type").value_or("static"));
  if (type != "static" && type != "dynamic") return Refuse(StreamRefusal::Malformed, "bad MPD@type");
  mpd.live = type == "dynamic";
  Numbers numbers;
  // Faults from these readings are only checked after the Period loop, so a bad duration yields
  // Malformed unless a non-http(s) BaseURL is refused first.
  const auto presentation = numbers.Duration(root.Attribute("mediaPresentationDuration"), "mediaPresentationDuration");
  mpd.refreshSeconds = numbers.Duration(root.Attribute("minimumUpdatePeriod"), "minimumUpdatePeriod").value_or(0);
  bool named = false;
  const std::string base = BaseBelow(root, mpdUrl, named);
  if (base.empty()) return Refuse(StreamRefusal::ForeignAddress, "MPD address or BaseURL not http(s)");

  // A Period starts where it says, else where the one before ends; it lasts
  // what it says, else up to the next one's start, else (the last) up to
  // the end of the presentation.
  std::vector<std::optional<double>> durations;
  std::vector<std::optional<double>> starts;
  // Each Period's base is resolved against the MPD's base, and its `named` flag starts from the
  // MPD's.
  for (auto element = root.Child("Period"); element; element = element->Next("Period")) {
    bool periodNamed = named;
    std::string periodBase = BaseBelow(*element, base, periodNamed);
    if (periodBase.empty()) return Refuse(StreamRefusal::ForeignAddress, "Period BaseURL not http(s)");
    mpd.periods.push_back({*element, std::move(periodBase), periodNamed, std::nullopt});
    durations.push_back(numbers.Duration(element->Attribute("duration"), "Period@duration"));
    std::optional<double> start = numbers.Duration(element->Attribute("start"), "Period@start");
    // A first Period without @start begins at 0.
    if (!start && starts.empty()) start = 0.0;
    // The current Period's duration is already pushed, so the previous one's is at size − 2. For
    // example, if the first Period has duration 10, the next one without @start begins at 0 + 10 =
    // 10.
    if (!start && starts.back() && durations[durations.size() - 2]) start = *starts.back() + *durations[durations.size() - 2];
    starts.push_back(start);
  }
  // Reports the first bad duration or start found in any Period.
  if (numbers.fault) return numbers.fault;
  if (mpd.periods.empty()) return Refuse(StreamRefusal::Malformed, "no Period");
  for (std::size_t i = 0; i < mpd.periods.size(); ++i) {
    std::optional<double> seconds = durations[i];
    // Continuing the example: a second Period starting at 10 with no duration, followed by one
    // starting at 25, lasts 15; a last Period starting at 25 in a 60 s presentation lasts 35. When
    // the start is unknown, the length stays empty.
    if (!seconds && starts[i]) {
      if (i + 1 < starts.size() && starts[i + 1]) {
        seconds = *starts[i + 1] - *starts[i];
      } else if (i + 1 == starts.size() && presentation) {
        seconds = *presentation - *starts[i];
      }
    }
    // A negative or non-finite length means a later start comes before an earlier one, or the
    // presentation ends before a Period's start.
    if (seconds && !(*seconds >= 0 && std::isfinite(*seconds))) {
      return Refuse(StreamRefusal::Malformed, "Periods overlap or outlast the presentation");
    }
    mpd.periods[i].seconds = seconds;
  }
  return {};
}

Media Classify(const Representation& representation) {
  const Layered common = representation.common();
  const std::string_view codecs = common.Attribute("codecs").value_or("");
  std::string_view type;
  // contentType is taken first, then the part of mimeType before '/' ("video/mp4" gives "video"),
  // and only then a guess from the codecs. Each comparison is exact and case-sensitive.
  if (const auto content = common.Attribute("contentType")) {
    type = Trim(*content);
  } else if (const auto mime = common.Attribute("mimeType")) {
    type = Trim(*mime).substr(0, Trim(*mime).find('/'));
  } else if (VideoCodec(codecs)) {
    type = "video";
  } else if (AudioCodec(codecs)) {
    type = "audio";
  }
  // Video whose codecs also list an audio codec is Muxed.
  if (type == "video") return AudioCodec(codecs) ? Media::Muxed : Media::Video;
  if (type == "audio") return Media::Audio;
  return Media::Other;
}

// The representations of one Period, in document order, their addresses
// resolved and their ids checked.
Fault ReadPeriod(const Period& period, std::vector<Representation>& out) {
  // Holds views into the document, so ids are compared as text, and a repeat within one Period is
  // refused.
  std::unordered_set<std::string_view> ids;
  for (auto set = period.element.Child("AdaptationSet"); set; set = set->Next("AdaptationSet")) {
    // The flag and the base address pass down Period → AdaptationSet → Representation, each level
    // resolved against the one above.
    bool setNamed = period.baseNamed;
    const std::string setBase = BaseBelow(*set, period.base, setNamed);
    if (setBase.empty()) return Refuse(StreamRefusal::ForeignAddress, "AdaptationSet BaseURL not http(s)");
    for (auto element = set->Child("Representation"); element; element = element->Next("Representation")) {
      Representation r{*set, *element, Trim(element->Attribute("id").value_or("")), {}, setNamed, Media::Other, {}};
      if (r.id.empty()) return Refuse(StreamRefusal::Malformed, "Representation without id");
      if (!ids.insert(r.id).second) return Refuse(StreamRefusal::Malformed, "Representation id given twice");
      r.base = BaseBelow(*element, setBase, r.baseNamed);
      if (r.base.empty()) return Refuse(StreamRefusal::ForeignAddress, "Representation BaseURL not http(s)");
      r.media = Classify(r);
      // An unreadable bandwidth leaves the value empty without a fault; it is then counted as 0
      // wherever it is compared or summed.
      if (const auto bandwidth = element->Attribute("bandwidth")) r.bandwidth = ParseUnsigned(*bandwidth);
      out.push_back(std::move(r));
    }
  }
  return {};
}

// True when any Role child of the set has the value "main", after trimming.
bool RoleMain(XmlElement set) {
  for (auto role = set.Child("Role"); role; role = role->Next("Role")) {
    if (Trim(role->Attribute("value").value_or("")) == "main") return true;
  }
  return false;
}

// The audio that goes with video: the best of the main audio set, else of
// the first; nullptr when there is none.
const Representation* ChooseAudio(const std::vector<Representation>& representations) {
  const Representation* first = nullptr;
  const Representation* mainSet = nullptr;
  // Finds the first audio representation, and the first one in a set marked with Role "main".
  for (const Representation& r : representations) {
    if (r.media != Media::Audio) continue;
    if (!first) first = &r;
    if (!mainSet && RoleMain(r.set)) mainSet = &r;
  }
  const Representation* chosen = mainSet ? mainSet : first;
  if (!chosen) return nullptr;
  // Within the chosen set, the highest bandwidth wins; on a tie the earlier one stays, and a
  // missing bandwidth counts as 0.
  for (const Representation& r : representations) {
    if (r.media == Media::Audio && r.set == chosen->set && r.bandwidth.value_or(0) > chosen->bandwidth.value_or(0)) {
      chosen = &r;
    }
  }
  return chosen;
}

StreamQuality QualityOf(const Representation& r) {
  const Layered common = r.common();
  StreamQuality quality;
  quality.bandwidth = r.bandwidth.value_or(0);
  quality.width = ParseDimension(common.Attribute("width"));
  quality.height = ParseDimension(common.Attribute("height"));
  quality.frameRate = ParseFrameRate(common.Attribute("frameRate").value_or(""));
  quality.codecs = Trim(common.Attribute("codecs").value_or(""));
  quality.audioOnly = r.media == Media::Audio;
  // The locator is the representation's id, which DashTrack later takes as `representationId`.
  quality.locator = r.id;
  return quality;
}

bool HasId(const std::vector<Representation>& representations, std::string_view id) {
  for (const Representation& r : representations) {
    if (r.id == id) return true;
  }
  return false;
}

// Where a run of equal segments of a SegmentTimeline starts, how long each
// is, how many there are.
struct Run {
  // `time` and `duration` are in the timeline's timescale units.
  std::uint64_t time = 0, duration = 0, count = 0;
};

// The S elements of `timeline` as runs, with no more than `limit` segments
// in all (counted before any is made); `end` is the Period's end in the
// timeline's units, where a last open-ended repeat stops.
Fault ReadTimeline(XmlElement timeline, std::optional<std::uint64_t> end, std::size_t limit, std::vector<Run>& runs,
                   std::uint64_t& total) {
  std::uint64_t next = 0;
  // `total` is reset here, but `runs` is only appended to.
  total = 0;
  for (auto s = timeline.Child("S"); s; s = s->Next("S")) {
    Numbers numbers;
    // An S without @t starts where the previous run ended; the first one starts at 0.
    const std::uint64_t time = numbers.Unsigned(s->Attribute("t"), next, "S@t");
    const std::uint64_t duration = numbers.Unsigned(s->Attribute("d"), 0, "S@d");
    // An S without @r stands for one segment (count 1).
    const auto repeat = s->Attribute("r") ? ParseSigned(*s->Attribute("r")) : std::optional<std::int64_t>(0);
    if (numbers.fault) return numbers.fault;
    if (duration == 0) return Refuse(StreamRefusal::Malformed, "S without a duration");
    if (!repeat || *repeat < -1) return Refuse(StreamRefusal::Malformed, "bad S@r");
    std::uint64_t count = static_cast<std::uint64_t>(*repeat) + 1;
    if (*repeat == -1) {
      // Repeats up to the next S's own start, or the end of the Period.
      std::optional<std::uint64_t> until = end;
      if (const auto following = s->Next("S"); following && following->Attribute("t")) {
        until = ParseUnsigned(*following->Attribute("t"));
        if (!until) return Refuse(StreamRefusal::Malformed, "bad S@t");
      }
      if (!until) return Refuse(StreamRefusal::Unsupported, "open-ended S@r=-1 without a Period end");
      if (*until < time) return Refuse(StreamRefusal::Malformed, "S@r=-1 ends before it starts");
      // Rounds up, so the last segment may run past `until`. For example, t=0, d=4 and until=10
      // give 10/4 = 2 plus one for the remainder, for 3 segments. When `until` equals `time` the
      // count is 0 and no run is added.
      count = (*until - time) / duration + ((*until - time) % duration != 0);
    }
    // `total` never exceeds `limit`, so the subtraction cannot wrap, and the check runs before any
    // segment exists.
    if (count > limit - total) return Refuse(StreamRefusal::TooLarge, "too many segments");
    total += count;
    std::uint64_t span = 0;
    // Also keeps `next`, the implicit start of the following S, within 64 bits.
    if (__builtin_mul_overflow(duration, count, &span) || __builtin_add_overflow(time, span, &next)) {
      return Refuse(StreamRefusal::Malformed, "SegmentTimeline past 64 bits");
    }
    if (count > 0) runs.push_back({time, duration, count});
  }
  return {};
}

// What templates and lists both say about their segments' numbers and
// times; a duration of 0 when none is given.
struct Timing {
  // These are the defaults for absent attributes: timescale 1, numbers from 1, no fixed duration,
  // no offset.
  std::uint64_t timescale = 1, startNumber = 1, duration = 0, offset = 0;
};

// Each value comes from the innermost level of the segment description that gives it.
Fault ReadTiming(const Layered& info, Timing& timing) {
  Numbers numbers;
  timing.timescale = numbers.Unsigned(info.Attribute("timescale"), 1, "timescale");
  timing.startNumber = numbers.Unsigned(info.Attribute("startNumber"), 1, "startNumber");
  timing.duration = numbers.Unsigned(info.Attribute("duration"), 0, "duration");
  timing.offset = numbers.Unsigned(info.Attribute("presentationTimeOffset"), 0, "presentationTimeOffset");
  if (numbers.fault) return numbers.fault;
  if (timing.timescale == 0) return Refuse(StreamRefusal::Malformed, "timescale 0");
  return {};
}

// Appends one Period's segments for one Representation to a track that is shared across Periods.
// With numberByPlace, a segment's sequence is its position in the whole track, so the numbers keep
// rising across Periods instead of restarting at each Period's startNumber.
class TrackBuilder {
 public:
  TrackBuilder(MediaTrack& track, const Period& period, const Representation& representation, bool live,
               bool numberByPlace)
      : track_(track), period_(period), r_(representation), live_(live), numberByPlace_(numberByPlace) {}

  Fault Append() {
    static constexpr std::array<std::string_view, 3> kForms{"SegmentTemplate", "SegmentList", "SegmentBase"};
    // The innermost level that describes segments decides their form; the
    // levels above add what it leaves out.
    const std::array<XmlElement, 3> levels{r_.element, r_.set, period_.element};
    std::string_view form;
    // Levels are searched innermost first, and within a level in kForms order. So a
    // Representation's SegmentBase outranks an AdaptationSet's SegmentTemplate.
    for (const XmlElement& level : levels) {
      for (const std::string_view name : kForms) {
        if (form.empty() && level.Child(name)) form = name;
      }
    }
    Layered info;
    if (!form.empty()) {
      // Only elements of the chosen form are layered; a SegmentList above a SegmentTemplate
      // contributes nothing.
      for (const XmlElement& level : levels) {
        if (auto element = level.Child(form)) info.levels.push_back(*element);
      }
    }
    const std::size_t before = track_.segments.size();
    Fault fault;
    if (form == "SegmentTemplate") {
      fault = FromTemplate(info);
    } else if (form == "SegmentList") {
      fault = FromList(info);
    } else if (!r_.baseNamed) {
      fault = Refuse(StreamRefusal::Malformed, "Representation without segments");
    } else if (Room() == 0) {
      fault = Refuse(StreamRefusal::TooLarge, "too many segments");
    } else {
      // SegmentBase, or a BaseURL alone: the whole file is one segment (its
      // index is not needed when all of it is fetched).
      Add(1, r_.base, std::nullopt, period_.seconds.value_or(0), -1);
    }
    // `before > 0` means an earlier Period already added segments, so the first segment of this
    // Period is marked as a break in the stream.
    if (!fault && before > 0 && track_.segments.size() > before) track_.segments[before].discontinuity = true;
    return fault;
  }

 private:
  // Each path checks Room before adding, so the track never holds more than kMaxSegments segments
  // and this difference cannot wrap.
  std::size_t Room() const { return kMaxSegments - track_.segments.size(); }

  void Add(std::uint64_t identity, std::string url, std::optional<SegmentRange> range, double seconds, int init) {
    MediaSegment segment;
    segment.sequence = numberByPlace_ ? track_.segments.size() + 1 : identity;
    segment.url = std::move(url);
    segment.range = range;
    segment.seconds = seconds;
    segment.init = init;
    // The track's length is the sum of its segments' lengths.
    track_.seconds += seconds;
    track_.segments.push_back(std::move(segment));
  }

  // The index of this initialisation section in the track, added unless the
  // Period before used the same.
  int Init(InitSection init) {
    // Only the last entry is compared, so consecutive Periods sharing one section share its index,
    // while a section that comes back after a different one is added again.
    if (track_.inits.empty() || !(track_.inits.back() == init)) track_.inits.push_back(std::move(init));
    return static_cast<int>(track_.inits.size() - 1);
  }

  // An Initialization element's section: its sourceURL (else the
  // representation's own address) and range.
  Fault InitFromElement(XmlElement element, int& init) {
    InitSection section;
    // When sourceURL is absent, the empty string is resolved against the representation's base.
    section.url = ResolveUrl(r_.base, Trim(element.Attribute("sourceURL").value_or("")));
    if (section.url.empty()) return Refuse(StreamRefusal::ForeignAddress, "Initialization not http(s)");
    if (const auto range = element.Attribute("range")) {
      section.range = ParseRange(*range);
      if (!section.range) return Refuse(StreamRefusal::Malformed, "bad Initialization@range");
    }
    init = Init(std::move(section));
    return {};
  }

  // Segments numbered from `first`, `count` of them, must keep within 64 bits.
  static bool NumbersFit(std::uint64_t first, std::uint64_t count) { return count == 0 || first <= UINT64_MAX - (count - 1); }

  // The Period's end in `timescale` units past `offset`; empty when unknown
  // or past 64 bits.
  std::optional<std::uint64_t> PeriodEnd(std::uint64_t timescale, std::uint64_t offset) const {
    if (!period_.seconds) return std::nullopt;
    // The offset is added because S@t values count from presentationTimeOffset: 10 s at timescale
    // 90000 with offset 0 gives 900000.
    const double end = std::round(*period_.seconds * static_cast<double>(timescale)) + static_cast<double>(offset);
    // 2^64; this comparison also refuses NaN, so the cast below is within range.
    if (!(end < 18446744073709551616.0)) return std::nullopt;
    return static_cast<std::uint64_t>(end);
  }

  Fault FromTemplate(const Layered& info) {
    Timing timing;
    if (Fault fault = ReadTiming(info, timing)) return fault;
    const auto [timescale, startNumber, duration, offset] = timing;
    const auto media = info.Attribute("media");
    if (!media) return Refuse(StreamRefusal::Malformed, "SegmentTemplate without media");
    // Number and time start empty, so `initialization` cannot use them; the media lambda fills
    // them for each segment.
    TemplateValues values{r_.id, r_.bandwidth, std::nullopt, std::nullopt};

    int init = -1;
    if (const auto pattern = info.Attribute("initialization")) {
      const auto expanded = Expand(Trim(*pattern), values);
      if (!expanded) return Refuse(StreamRefusal::Malformed, "bad SegmentTemplate@initialization");
      InitSection section{ResolveUrl(r_.base, *expanded), std::nullopt};
      if (section.url.empty()) return Refuse(StreamRefusal::ForeignAddress, "initialization not http(s)");
      init = Init(std::move(section));
    } else if (const auto element = info.Child("Initialization")) {
      if (Fault fault = InitFromElement(*element, init)) return fault;
    }

    // A segment named by its time alone is known by it: a live MPD may keep
    // its startNumber while its window moves, so the count from it would
    // give a new segment an old one's number on the next read.
    const bool byTime = media->find("$Time") != std::string_view::npos && media->find("$Number") == std::string_view::npos;
    const auto segment = [&](std::uint64_t number, std::optional<std::uint64_t> time, double seconds) -> Fault {
      values.number = number;
      values.time = time;
      const auto expanded = Expand(Trim(*media), values);
      if (!expanded) return Refuse(StreamRefusal::Malformed, "bad SegmentTemplate@media");
      std::string url = ResolveUrl(r_.base, *expanded);
      if (url.empty()) return Refuse(StreamRefusal::ForeignAddress, "segment not http(s)");
      // A time is given only on the timeline path, so without a timeline even a $Time template's
      // segments are known by number.
      Add(byTime && time ? *time : number, std::move(url), std::nullopt, seconds, init);
      return {};
    };

    if (const auto timeline = info.Child("SegmentTimeline")) {
      std::vector<Run> runs;
      std::uint64_t total = 0;
      if (Fault fault = ReadTimeline(*timeline, PeriodEnd(timescale, offset), Room(), runs, total)) return fault;
      // `total` is the count of all timeline segments, checked before any of them is made.
      if (!NumbersFit(startNumber, total)) return Refuse(StreamRefusal::Malformed, "$Number$ past 64 bits");
      track_.segments.reserve(track_.segments.size() + total);
      std::uint64_t number = startNumber;
      for (const Run& run : runs) {
        for (std::uint64_t k = 0; k < run.count; ++k) {
          // Within 64 bits: ReadTimeline checked where each run ends.
          const std::uint64_t time = run.time + k * run.duration;
          if (Fault fault = segment(number++, time, static_cast<double>(run.duration) / static_cast<double>(timescale))) {
            return fault;
          }
        }
      }
      return {};
    }

    // Without a timeline the segments follow from the Period's length; a
    // live one's from the clock, which a pure reader has not.
    if (live_) return Refuse(StreamRefusal::Unsupported, "live SegmentTemplate without SegmentTimeline");
    if (!period_.seconds) return Refuse(StreamRefusal::Malformed, "no Period duration for SegmentTemplate@duration");
    if (duration == 0) {
      // Without a duration the representation is one segment.
      return segment(startNumber, std::nullopt, *period_.seconds);
    }
    // Example: a 10 s Period with duration 4 at timescale 1 gives each = 4 and exact = 2.5.
    const double each = static_cast<double>(duration) / static_cast<double>(timescale);
    const double exact = *period_.seconds / each;
    // Written with `!` so that NaN or infinity is also refused.
    if (!(exact <= static_cast<double>(Room()))) return Refuse(StreamRefusal::TooLarge, "too many segments");
    // A count a rounding error past a whole number is that number.
    const auto count = static_cast<std::uint64_t>(std::max(0.0, std::ceil(exact - 1e-6)));
    if (!NumbersFit(startNumber, count)) return Refuse(StreamRefusal::Malformed, "$Number$ past 64 bits");
    track_.segments.reserve(track_.segments.size() + count);
    for (std::uint64_t i = 0; i < count; ++i) {
      // The last one ends with the Period.
      const double seconds = i + 1 < count ? each : *period_.seconds - static_cast<double>(i) * each;
      // If rounding makes the last remainder zero or negative, the segment takes the full `each`.
      if (Fault fault = segment(startNumber + i, std::nullopt, seconds > 0 ? seconds : each)) return fault;
    }
    return {};
  }

  Fault FromList(const Layered& info) {
    Timing timing;
    if (Fault fault = ReadTiming(info, timing)) return fault;
    const auto [timescale, startNumber, duration, offset] = timing;

    const auto first = info.Child("SegmentURL");
    std::uint64_t count = 0;
    // Counts the SegmentURLs first, so an overlong list is refused before any segment is added.
    for (auto u = first; u; u = u->Next("SegmentURL")) {
      if (++count > Room()) return Refuse(StreamRefusal::TooLarge, "too many segments");
    }
    if (!NumbersFit(startNumber, count)) return Refuse(StreamRefusal::Malformed, "$Number$ past 64 bits");

    // Each segment lasts the list's duration, else what its timeline says,
    // else an equal share of the Period.
    std::vector<Run> runs;
    // A timeline is read only when the list gives no duration; its runs supply lengths in order.
    if (const auto timeline = info.Child("SegmentTimeline"); timeline && duration == 0) {
      std::uint64_t total = 0;
      if (Fault fault = ReadTimeline(*timeline, PeriodEnd(timescale, offset), Room(), runs, total)) return fault;
    }
    // The fallback length: the Period's length split evenly (0 when unknown), e.g. 12 s over 4
    // URLs gives 3 s each.
    const double share = count > 0 ? period_.seconds.value_or(0) / static_cast<double>(count) : 0;

    int init = -1;
    if (const auto element = info.Child("Initialization")) {
      if (Fault fault = InitFromElement(*element, init)) return fault;
    }
    track_.segments.reserve(track_.segments.size() + count);
    std::size_t run = 0;
    std::uint64_t inRun = 0;
    std::uint64_t number = startNumber;
    for (auto u = first; u; u = u->Next("SegmentURL")) {
      double seconds = share;
      if (duration > 0) {
        seconds = static_cast<double>(duration) / static_cast<double>(timescale);
      } else if (run < runs.size()) {
        seconds = static_cast<double>(runs[run].duration) / static_cast<double>(timescale);
        if (++inRun == runs[run].count) {
          ++run;
          inRun = 0;
        }
      }
      // A SegmentURL without @media resolves to the representation's own address, which is usual
      // when only a mediaRange is given.
      std::string url = ResolveUrl(r_.base, Trim(u->Attribute("media").value_or("")));
      if (url.empty()) return Refuse(StreamRefusal::ForeignAddress, "SegmentURL not http(s)");
      std::optional<SegmentRange> range;
      if (const auto text = u->Attribute("mediaRange")) {
        range = ParseRange(*text);
        if (!range) return Refuse(StreamRefusal::Malformed, "bad SegmentURL@mediaRange");
      }
      Add(number++, std::move(url), range, seconds, init);
    }
    return {};
  }

  MediaTrack& track_;
  const Period& period_;
  const Representation& r_;
  bool live_;
  bool numberByPlace_;
};

// Turns a Fault into a DashRead that carries only the refusal and its detail.
DashRead Refused(Fault fault) {
  DashRead read;
  read.refusal = fault.refusal;
  read.detail = std::move(fault.detail);
  return read;
}

}  // namespace

DashRead ReadDashManifest(std::string_view text, std::string_view mpdUrl) {
  Mpd mpd;
  if (Fault fault = OpenMpd(text, mpdUrl, mpd)) return Refused(std::move(fault));
  // Refused before any Period is read: a live MPD must consist of one Period.
  if (mpd.live && mpd.periods.size() > 1) return Refused(Refuse(StreamRefusal::Unsupported, "live MPD of several Periods"));
  // Every Period is read, so that an address anywhere in the MPD that is not
  // http(s) refuses it all.
  std::vector<std::vector<Representation>> periods(mpd.periods.size());
  for (std::size_t i = 0; i < mpd.periods.size(); ++i) {
    if (Fault fault = ReadPeriod(mpd.periods[i], periods[i])) return Refused(std::move(fault));
  }
  // Only the first Period decides which qualities are offered; the later ones only filter them.
  const std::vector<Representation>& first = periods.front();
  bool video = false;
  for (const Representation& r : first) video = video || r.media == Media::Video || r.media == Media::Muxed;
  // When any video exists, video and muxed representations are listed and audio-only ones are left
  // out; otherwise the audio ones are listed.
  const Representation* audio = video ? ChooseAudio(first) : nullptr;

  DashRead read;
  read.live = mpd.live;
  for (const Representation& r : first) {
    if (video ? (r.media != Media::Video && r.media != Media::Muxed) : r.media != Media::Audio) continue;
    StreamQuality quality = QualityOf(r);
    // Only pure Video gets the chosen audio; Muxed already carries its own.
    if (audio && r.media == Media::Video) {
      quality.audioLocator = audio->id;
      const std::uint64_t audioBandwidth = audio->bandwidth.value_or(0);
      // The audio's bandwidth is added, capped at UINT64_MAX instead of wrapping.
      quality.bandwidth = quality.bandwidth > UINT64_MAX - audioBandwidth ? UINT64_MAX : quality.bandwidth + audioBandwidth;
      const std::string_view audioCodecs = Trim(audio->common().Attribute("codecs").value_or(""));
      // Codecs are joined with a comma only when both sides are non-empty.
      if (!quality.codecs.empty() && !audioCodecs.empty()) quality.codecs += ',';
      quality.codecs += audioCodecs;
    }
    // Only what every Period has can be fetched as one track.
    bool everywhere = true;
    for (std::size_t i = 1; i < periods.size(); ++i) {
      everywhere = everywhere && HasId(periods[i], quality.locator) &&
                   (quality.audioLocator.empty() || HasId(periods[i], quality.audioLocator));
    }
    if (!everywhere) continue;
    // Refuses when the list would exceed kMaxQualities, rather than cutting it short.
    if (read.qualities.size() == kMaxQualities) return Refused(Refuse(StreamRefusal::TooLarge, "too many qualities"));
    read.qualities.push_back(std::move(quality));
  }
  if (read.qualities.empty()) {
    // The detail depends on the cause: with several Periods, no quality was present in all of
    // them.
    return Refused(Refuse(StreamRefusal::Unsupported, periods.size() > 1 ? "no representation in every Period"
                                                                          : "no video or audio representation"));
  }
  SortBestFirst(read.qualities);
  return read;
}

DashTrackRead DashTrack(std::string_view text, std::string_view mpdUrl, std::string_view representationId) {
  DashTrackRead read;
  // Starts from a fresh DashTrackRead, so a refusal never carries a partly built track.
  const auto refuse = [&read](Fault fault) {
    read = DashTrackRead();
    read.refusal = fault.refusal;
    read.detail = std::move(fault.detail);
    return std::move(read);
  };
  Mpd mpd;
  if (Fault fault = OpenMpd(text, mpdUrl, mpd)) return refuse(std::move(fault));
  if (mpd.live && mpd.periods.size() > 1) return refuse(Refuse(StreamRefusal::Unsupported, "live MPD of several Periods"));
  MediaTrack& track = read.track;
  track.live = mpd.live;
  track.refreshSeconds = mpd.live ? mpd.refreshSeconds : 0;
  for (std::size_t i = 0; i < mpd.periods.size(); ++i) {
    std::vector<Representation> representations;
    if (Fault fault = ReadPeriod(mpd.periods[i], representations)) return refuse(std::move(fault));
    const Representation* chosen = nullptr;
    for (const Representation& r : representations) {
      // Matched after trimming; ReadPeriod keeps ids unique, so at most one matches.
      if (r.id == Trim(representationId)) chosen = &r;
    }
    if (!chosen) {
      return refuse(mpd.periods.size() == 1 ? Refuse(StreamRefusal::Malformed, "no Representation with that id")
                                            : Refuse(StreamRefusal::Unsupported, "a Period without that Representation"));
    }
    if (chosen->media == Media::Other) return refuse(Refuse(StreamRefusal::Unsupported, "neither video nor audio"));
    // The track's kind comes from the first Period's match; later Periods only need to be video or
    // audio.
    if (i == 0) {
      track.kind = chosen->media == Media::Audio ? TrackKind::Audio
                   : chosen->media == Media::Video ? TrackKind::Video
                                                   : TrackKind::Muxed;
    }
    // Numbering by position applies only when there are several Periods.
    TrackBuilder builder(track, mpd.periods[i], *chosen, mpd.live, mpd.periods.size() > 1);
    if (Fault fault = builder.Append()) return refuse(std::move(fault));
  }
  // A live track may be empty for now, since its timeline may list no segment yet; a static one
  // may not.
  if (track.segments.empty() && !track.live) return refuse(Refuse(StreamRefusal::Malformed, "no segments"));
  return read;
}

bool LooksLikeDashManifest(std::string_view s) {
  // Skips a UTF-8 byte order mark.
  if (s.substr(0, 3) == "\xEF\xBB\xBF") s.remove_prefix(3);
  for (;;) {
    while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
    std::string_view end;
    // Skips any number of XML declarations, processing instructions and comments, with whitespace
    // between them. A DOCTYPE is not skipped, so its name later fails the test.
    if (s.substr(0, 2) == "<?") {
      end = "?>";
    } else if (s.substr(0, 4) == "<!--") {
      end = "-->";
    } else {
      break;
    }
    const std::size_t at = s.find(end, 2);
    // A declaration or comment that never closes means the text is not taken as an MPD.
    if (at == std::string_view::npos) return false;
    s.remove_prefix(at + end.size());
  }
  if (s.substr(0, 1) != "<") return false;
  s.remove_prefix(1);
  std::size_t n = 0;
  while (n < s.size() && !Blank(s[n]) && s[n] != '>' && s[n] != '/') ++n;
  // A name that runs to the end of the text, as in a truncated "<MPD", is refused.
  if (n == s.size()) return false;
  std::string_view name = s.substr(0, n);
  // A namespace prefix is dropped, so "<dash:MPD" counts as an MPD root.
  if (const std::size_t colon = name.rfind(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
  return name == "MPD";
}

}  // namespace transfer
