#include "transfer/HlsPlaylist.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "transfer/AsciiText.h"
#include "transfer/UrlJoin.h"

namespace transfer {

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// No player waits a week for one segment: the figure only keeps absurd
// durations out of the sums and out of a live stream's refresh timer.
constexpr double kMaxSegmentSeconds = 7 * 24 * 3600.0;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
  return s;
}

// A piece of the playlist quoted in a detail: short, on one line, for the log.
std::string Clip(std::string_view s) {
  constexpr std::size_t kMost = 80;
  std::string clipped(s.substr(0, kMost));
  for (char& c : clipped) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  if (s.size() > kMost) clipped += "...";
  return clipped;
}

// A decimal-integer (RFC 8216, section 4.2): digits only, up to 2^64 - 1.
std::optional<std::uint64_t> ParseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMaxU64 - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// A decimal-floating-point: digits with at most one point. No sign, exponent,
// "inf" or "nan" gets through, so what comes back is finite and not negative.
std::optional<double> ParseDecimalFloat(std::string_view s) {
  bool digit = false;
  int points = 0;
  for (const char c : s) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.') {
      ++points;
    } else {
      return std::nullopt;
    }
  }
  if (!digit || points > 1) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::fixed);
  if (error != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// An IV: "0x" and the 16 bytes in 32 hex digits, no more, no fewer.
std::optional<std::array<std::uint8_t, 16>> ParseIv(std::string_view s) {
  std::array<std::uint8_t, 16> iv{};
  if (s.size() != 2 + 2 * iv.size() || s[0] != '0' || LowerAscii(s[1]) != 'x') return std::nullopt;
  for (std::size_t i = 0; i < iv.size(); ++i) {
    const int high = HexValue(s[2 + 2 * i]);
    const int low = HexValue(s[3 + 2 * i]);
    if (high < 0 || low < 0) return std::nullopt;
    iv[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return iv;
}

// "<length>[@<offset>]" (EXT-X-BYTERANGE, and EXT-X-MAP's BYTERANGE). The
// length is never 0 and a given offset leaves the range inside 2^64.
struct SubRange {
  std::uint64_t length = 0;
  std::optional<std::uint64_t> offset;
};

std::optional<SubRange> ParseSubRange(std::string_view s) {
  const std::size_t at = s.find('@');
  SubRange sub;
  const auto length = ParseDecimal(s.substr(0, at));
  if (!length || *length == 0) return std::nullopt;
  sub.length = *length;
  if (at != std::string_view::npos) {
    sub.offset = ParseDecimal(s.substr(at + 1));
    if (!sub.offset || *sub.offset > kMaxU64 - sub.length) return std::nullopt;
  }
  return sub;
}

// "<width>x<height>".
bool ParseResolution(std::string_view s, StreamQuality& quality) {
  const std::size_t x = s.find_first_of("xX");
  if (x == std::string_view::npos) return false;
  const auto width = ParseDecimal(s.substr(0, x));
  const auto height = ParseDecimal(s.substr(x + 1));
  constexpr auto kMost = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
  if (!width || !height || *width > kMost || *height > kMost) return false;
  quality.width = static_cast<int>(*width);
  quality.height = static_cast<int>(*height);
  return true;
}

// Whether a CODECS value (RFC 6381 names apart by commas) names audio codecs
// and nothing else.
bool OnlyAudioCodecs(std::string_view codecs) {
  static constexpr std::string_view kAudio[] = {"mp4a", "ac-3", "ec-3", "ac-4", "opus", "flac", "alac",
                                                "mp3",  "dtsc", "dtse", "dtsh", "dtsl", "dtsx", "mha1",
                                                "mhm1"};
  bool any = false;
  while (!codecs.empty()) {
    const std::size_t comma = codecs.find(',');
    const std::string_view entry = Trimmed(codecs.substr(0, comma));
    codecs = comma == std::string_view::npos ? std::string_view() : codecs.substr(comma + 1);
    if (entry.empty()) continue;
    const std::string_view fourcc = entry.substr(0, entry.find('.'));
    if (std::none_of(std::begin(kAudio), std::end(kAudio),
                     [&](std::string_view audio) { return EqualsIgnoringCase(fourcc, audio); })) {
      return false;
    }
    any = true;
  }
  return any;
}

// An attribute list (RFC 8216, section 4.2): NAME=value pairs apart by
// commas, a quoted value holding commas of its own. Blanks around the pairs
// are tolerated, as some packagers write them. Nothing is stored: a lookup
// reads the line again, so a line of a million pairs costs no memory.
class AttributeList {
 public:
  // False when the text cannot be split into pairs. The text outlives the list.
  bool Parse(std::string_view list) {
    list_ = list;
    return Scan([](std::string_view, std::string_view) { return false; });
  }

  // The first value given for `name`, without its quotes.
  std::optional<std::string_view> Get(std::string_view name) const {
    std::optional<std::string_view> found;
    Scan([&](std::string_view n, std::string_view value) {
      if (n == name) found = value;
      return found.has_value();
    });
    return found;
  }

  bool Says(std::string_view name, std::string_view value) const { return Get(name) == value; }

 private:
  // Hands each pair to `visit` until it answers true.
  template <typename Visit>
  bool Scan(Visit visit) const {
    const std::string_view list = list_;
    std::size_t i = 0;
    const auto skipBlanks = [&] {
      while (i < list.size() && Blank(list[i])) ++i;
    };
    while (true) {
      skipBlanks();
      if (i == list.size()) return true;
      if (list[i] == ',') {
        ++i;
        continue;
      }
      const std::size_t equals = list.find('=', i);
      if (equals == std::string_view::npos) return false;
      const std::string_view name = Trimmed(list.substr(i, equals - i));
      const bool nameOk = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
      });
      if (!nameOk) return false;
      i = equals + 1;
      skipBlanks();
      std::string_view value;
      if (i < list.size() && list[i] == '"') {
        const std::size_t close = list.find('"', i + 1);
        if (close == std::string_view::npos) return false;
        value = list.substr(i + 1, close - i - 1);
        i = close + 1;
        skipBlanks();
        if (i < list.size() && list[i] != ',') return false;
      } else {
        const std::size_t comma = std::min(list.find(',', i), list.size());
        value = Trimmed(list.substr(i, comma - i));
        i = comma;
      }
      if (visit(name, value)) return true;
    }
  }

  std::string_view list_;
};

// Why a key (EXT-X-KEY, EXT-X-SESSION-KEY) is one this program cannot undo:
// only AES-128 over whole segments with the key fetched as it is
// ("identity") can be; sample encryption, key systems and FairPlay's skd:
// addresses need a licence. Empty when it can be undone, or for METHOD=NONE.
std::string ProtectionOf(std::string_view method, const AttributeList& attributes) {
  if (EqualsIgnoringCase(method, "NONE")) return {};
  if (!EqualsIgnoringCase(method, "AES-128")) return "encrypted with METHOD=" + Clip(method);
  if (const auto format = attributes.Get("KEYFORMAT"); format && *format != "identity") {
    return "key format " + Clip(*format);
  }
  if (const auto uri = attributes.Get("URI"); uri && EqualsIgnoringCase(Trimmed(*uri).substr(0, 4), "skd:")) {
    return "FairPlay key address";
  }
  return {};
}

class Reader {
 public:
  explicit Reader(std::string_view playlistUrl)
      : base_(playlistUrl), self_(ResolveUrl(playlistUrl, playlistUrl)) {}

  HlsRead Read(std::string_view text);

 private:
  enum class Kind { Unknown, Master, Media };

  bool Fail(StreamRefusal refusal, std::string detail) {
    refusal_ = refusal;
    detail_ = std::move(detail);
    return false;
  }
  bool Malformed(std::string detail) { return Fail(StreamRefusal::Malformed, std::move(detail)); }
  // False (refused) when the playlist has shown tags of the other kind.
  bool Is(Kind kind);
  bool Attributes(std::string_view tag, std::string_view value);
  // `reference` resolved into `out`; false (refused) when it is no http(s)
  // address or the addresses grow over their bound.
  bool Resolve(std::string_view reference, std::string_view what, std::string& out);

  bool Line(std::string_view line);
  bool Tag(std::string_view name, std::string_view value);
  bool Address(std::string_view line);

  bool StreamInf(std::string_view value);
  bool Rendition(std::string_view value);
  bool SessionKey(std::string_view value);
  // Reads a key tag's attributes and refuses what only a licence undoes;
  // `method` is then NONE or AES-128.
  bool ClearKey(std::string_view tag, std::string_view value, std::string_view& method);
  bool VariantAddress(std::string_view line);
  bool FinishMaster(HlsRead& out);

  bool Extinf(std::string_view value);
  bool Number(std::string_view tag, std::string_view value, std::uint64_t& into);
  bool Key(std::string_view value);
  bool Map(std::string_view value);
  // Indices into the track, each key and section kept once.
  int KeyIndex(const SegmentKey& key);
  int InitIndex(InitSection init, const std::optional<SegmentKey>& key);
  bool Segment(std::string_view line);
  bool FinishMedia(HlsRead& out);

  const std::string_view base_;
  const std::string self_;
  StreamRefusal refusal_ = StreamRefusal::None;
  std::string detail_;
  Kind kind_ = Kind::Unknown;
  AttributeList attributes_;
  std::size_t addressBytes_ = 0;

  // Master playlist.
  struct Variant {
    StreamQuality quality;
    std::string_view audioGroup;
  };
  std::optional<Variant> variant_;  // an EXT-X-STREAM-INF waiting for its address
  std::vector<Variant> variants_;
  std::set<std::string> variantUrls_;
  std::size_t variantCount_ = 0;
  struct Audio {
    int rank = 0;     // 2 DEFAULT, 1 AUTOSELECT, 0 neither: the first of the highest is taken
    std::string url;  // empty: the audio is inside the variant
  };
  std::map<std::string_view, Audio> audioGroups_;

  // Media playlist.
  MediaTrack track_;
  std::optional<double> extinf_;  // an EXTINF waiting for its address
  std::optional<SubRange> range_;
  bool discontinuity_ = false;
  bool gap_ = false;
  // The key and the map in force, counted into the track when a segment
  // first uses them (index -1 until then): declarations no segment uses cost
  // nothing, so what is kept grows with the segments, not the lines.
  std::optional<SegmentKey> key_;
  int keyIndex_ = -1;
  std::optional<InitSection> map_;
  std::optional<SegmentKey> mapKey_;
  int mapIndex_ = -1;
  std::map<std::pair<std::string, std::string>, int> keys_;
  std::map<std::tuple<std::string, std::uint64_t, std::uint64_t, int>, int> inits_;
  std::uint64_t mediaSequence_ = 0;
  std::optional<std::uint64_t> lastSequence_;
  std::size_t segmentCount_ = 0;
  std::string previousUrl_;
  std::optional<SegmentRange> previousRange_;
  std::optional<double> targetDuration_;
  bool endList_ = false;
  bool vod_ = false;
};

HlsRead Reader::Read(std::string_view text) {
  HlsRead out;
  bool ok = true;
  if (text.size() > kMaxManifestBytes) {
    ok = Fail(StreamRefusal::TooLarge, "playlist over " + std::to_string(kMaxManifestBytes) + " bytes");
  } else if (self_.empty()) {
    ok = Fail(StreamRefusal::ForeignAddress, "playlist address is not http(s)");
  }
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  bool header = false;
  std::size_t begin = 0;
  while (ok && begin < text.size()) {
    const std::size_t end = std::min(text.find('\n', begin), text.size());
    const std::string_view line = text.substr(begin, end - begin);
    begin = end + 1;
    if (header) {
      ok = Line(line);
    } else if (!Trimmed(line).empty()) {
      header = true;
      if (Trimmed(line) != "#EXTM3U") ok = Malformed("does not start with #EXTM3U");
    }
  }
  if (ok && !header) ok = Malformed("does not start with #EXTM3U");
  if (ok) ok = kind_ == Kind::Master ? FinishMaster(out) : FinishMedia(out);
  if (!ok) {
    HlsRead refused;
    refused.refusal = refusal_;
    refused.detail = std::move(detail_);
    return refused;
  }
  return out;
}

bool Reader::Is(Kind kind) {
  if (kind_ == Kind::Unknown) kind_ = kind;
  return kind_ == kind || Malformed("master and media playlist tags in one playlist");
}

bool Reader::Attributes(std::string_view tag, std::string_view value) {
  return attributes_.Parse(value) || Malformed("bad attribute list in " + std::string(tag));
}

bool Reader::Resolve(std::string_view reference, std::string_view what, std::string& out) {
  out = ResolveUrl(base_, reference);
  if (out.empty()) {
    return Fail(StreamRefusal::ForeignAddress, std::string(what) + " address is not http(s): " + Clip(reference));
  }
  addressBytes_ += out.size();
  if (addressBytes_ > kMaxHlsAddressBytes) {
    return Fail(StreamRefusal::TooLarge, "addresses over " + std::to_string(kMaxHlsAddressBytes) + " bytes");
  }
  return true;
}

bool Reader::Line(std::string_view line) {
  line = Trimmed(line);
  if (line.empty()) return true;
  if (line[0] != '#') return Address(line);
  // "#" lines that are no tags are comments.
  if (line.substr(0, 4) != "#EXT") return true;
  const std::size_t colon = line.find(':');
  const std::string_view name = line.substr(1, colon == std::string_view::npos ? line.npos : colon - 1);
  const std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
  return Tag(name, value);
}

bool Reader::Tag(std::string_view name, std::string_view value) {
  // Master playlist tags.
  if (name == "EXT-X-STREAM-INF") return Is(Kind::Master) && StreamInf(value);
  if (name == "EXT-X-MEDIA") return Is(Kind::Master) && Rendition(value);
  if (name == "EXT-X-SESSION-KEY") return Is(Kind::Master) && SessionKey(value);
  // Trick play (key frames only) is not a quality to save.
  if (name == "EXT-X-I-FRAME-STREAM-INF") return Is(Kind::Master);

  // Media playlist tags.
  if (name == "EXTINF") return Is(Kind::Media) && Extinf(value);
  if (name == "EXT-X-TARGETDURATION") {
    if (!Is(Kind::Media)) return false;
    // A whole number by the RFC; "10.0", which some servers write, means the same.
    targetDuration_ = ParseDecimalFloat(Trimmed(value));
    if (!targetDuration_ || *targetDuration_ > kMaxSegmentSeconds) {
      return Malformed("EXT-X-TARGETDURATION " + Clip(value));
    }
    return true;
  }
  if (name == "EXT-X-MEDIA-SEQUENCE") {
    if (!Is(Kind::Media)) return false;
    // The first segment's number: it cannot change once segments are numbered.
    if (segmentCount_ > 0) return Malformed("EXT-X-MEDIA-SEQUENCE after a segment");
    return Number(name, value, mediaSequence_);
  }
  if (name == "EXT-X-DISCONTINUITY-SEQUENCE") {
    std::uint64_t unused = 0;
    return Is(Kind::Media) && Number(name, value, unused);
  }
  if (name == "EXT-X-ENDLIST") {
    endList_ = true;
    return Is(Kind::Media);
  }
  if (name == "EXT-X-PLAYLIST-TYPE") {
    vod_ = Trimmed(value) == "VOD";
    return Is(Kind::Media);
  }
  if (name == "EXT-X-I-FRAMES-ONLY") {
    return Is(Kind::Media) && Fail(StreamRefusal::Unsupported, "I-frame playlist");
  }
  if (name == "EXT-X-BYTERANGE") {
    if (!Is(Kind::Media)) return false;
    range_ = ParseSubRange(Trimmed(value));
    return range_ || Malformed("bad EXT-X-BYTERANGE " + Clip(value));
  }
  if (name == "EXT-X-DISCONTINUITY") {
    discontinuity_ = true;
    return Is(Kind::Media);
  }
  if (name == "EXT-X-GAP") {
    gap_ = true;
    return Is(Kind::Media);
  }
  if (name == "EXT-X-KEY") return Is(Kind::Media) && Key(value);
  if (name == "EXT-X-MAP") return Is(Kind::Media) && Map(value);

  // Variables would change every address after them; none is substituted here.
  if (name == "EXT-X-DEFINE") return Fail(StreamRefusal::Unsupported, "EXT-X-DEFINE variables");
  // The rest (EXT-X-VERSION, EXT-X-PROGRAM-DATE-TIME, EXT-X-DATERANGE, the
  // low-latency parts, which are also listed as whole segments, ...) change
  // nothing that is fetched.
  return true;
}

bool Reader::Address(std::string_view line) {
  if (variant_) return VariantAddress(line);
  if (extinf_) return Segment(line);
  return Malformed("address without EXTINF or EXT-X-STREAM-INF: " + Clip(line));
}

bool Reader::StreamInf(std::string_view value) {
  if (variant_) return Malformed("EXT-X-STREAM-INF without its address");
  if (!Attributes("EXT-X-STREAM-INF", value)) return false;
  if (++variantCount_ > kMaxQualities) {
    return Fail(StreamRefusal::TooLarge, "over " + std::to_string(kMaxQualities) + " variants");
  }
  Variant variant;
  StreamQuality& quality = variant.quality;
  for (const std::string_view name : {"BANDWIDTH", "AVERAGE-BANDWIDTH"}) {
    // The average, when given, is what a saved file's size follows.
    if (const auto text = attributes_.Get(name)) {
      const auto bandwidth = ParseDecimal(*text);
      if (!bandwidth) return Malformed(std::string(name) + " " + Clip(*text));
      quality.bandwidth = *bandwidth;
    }
  }
  if (const auto text = attributes_.Get("RESOLUTION"); text && !ParseResolution(*text, quality)) {
    return Malformed("RESOLUTION " + Clip(*text));
  }
  if (const auto text = attributes_.Get("FRAME-RATE")) {
    const auto rate = ParseDecimalFloat(*text);
    if (!rate) return Malformed("FRAME-RATE " + Clip(*text));
    quality.frameRate = *rate;
  }
  quality.codecs = attributes_.Get("CODECS").value_or("");
  quality.audioOnly = quality.width == 0 && quality.height == 0 && OnlyAudioCodecs(quality.codecs);
  variant.audioGroup = attributes_.Get("AUDIO").value_or("");
  variant_ = std::move(variant);
  return true;
}

bool Reader::VariantAddress(std::string_view line) {
  Variant variant = std::move(*variant_);
  variant_.reset();
  if (!Resolve(line, "variant", variant.quality.locator)) return false;
  if (variant.quality.locator == self_) return Malformed("master points to itself");
  if (variantUrls_.insert(variant.quality.locator).second) variants_.push_back(std::move(variant));
  return true;
}

bool Reader::Rendition(std::string_view value) {
  if (!Attributes("EXT-X-MEDIA", value)) return false;
  // Subtitles, captions and alternative video angles are not saved.
  if (!attributes_.Says("TYPE", "AUDIO")) return true;
  const auto group = attributes_.Get("GROUP-ID");
  if (!group) return Malformed("EXT-X-MEDIA without GROUP-ID");
  Audio audio;
  if (const auto uri = attributes_.Get("URI")) {
    if (uri->empty()) return Malformed("EXT-X-MEDIA with an empty URI");
    if (!Resolve(*uri, "audio", audio.url)) return false;
    if (audio.url == self_) return Malformed("master points to itself");
  }
  audio.rank = attributes_.Says("DEFAULT", "YES") ? 2 : attributes_.Says("AUTOSELECT", "YES") ? 1 : 0;
  const auto [it, fresh] = audioGroups_.try_emplace(*group, audio);
  if (!fresh && audio.rank > it->second.rank) it->second = std::move(audio);
  return true;
}

bool Reader::SessionKey(std::string_view value) {
  // A clear AES-128 key here only announces what the media playlists say again.
  std::string_view method;
  return ClearKey("EXT-X-SESSION-KEY", value, method);
}

bool Reader::ClearKey(std::string_view tag, std::string_view value, std::string_view& method) {
  if (!Attributes(tag, value)) return false;
  const auto given = attributes_.Get("METHOD");
  if (!given) return Malformed(std::string(tag) + " without METHOD");
  if (const std::string protection = ProtectionOf(*given, attributes_); !protection.empty()) {
    return Fail(StreamRefusal::Protected, protection);
  }
  method = *given;
  return true;
}

bool Reader::FinishMaster(HlsRead& out) {
  if (variant_) return Malformed("EXT-X-STREAM-INF without its address");
  if (variants_.empty()) return Malformed("master playlist lists no variants");
  out.isMaster = true;
  out.master.qualities.reserve(variants_.size());
  for (auto& variant : variants_) {
    // A group not declared leaves the audio where it is: in the variant.
    const auto it = audioGroups_.find(variant.audioGroup);
    if (!variant.audioGroup.empty() && it != audioGroups_.end()) variant.quality.audioLocator = it->second.url;
    out.master.qualities.push_back(std::move(variant.quality));
  }
  SortBestFirst(out.master.qualities);
  return true;
}

bool Reader::Number(std::string_view tag, std::string_view value, std::uint64_t& into) {
  const auto number = ParseDecimal(Trimmed(value));
  if (!number) return Malformed(std::string(tag) + " is no number: " + Clip(value));
  into = *number;
  return true;
}

bool Reader::Extinf(std::string_view value) {
  if (extinf_) return Malformed("EXTINF without its address");
  const std::string_view duration = Trimmed(value.substr(0, value.find(',')));
  const auto seconds = ParseDecimalFloat(duration);
  if (!seconds || *seconds > kMaxSegmentSeconds) return Malformed("EXTINF duration " + Clip(duration));
  extinf_ = *seconds;
  return true;
}

bool Reader::Key(std::string_view value) {
  std::string_view method;
  if (!ClearKey("EXT-X-KEY", value, method)) return false;
  keyIndex_ = -1;
  if (EqualsIgnoringCase(method, "NONE")) {
    key_.reset();
    return true;
  }
  const auto uri = attributes_.Get("URI");
  if (!uri || uri->empty()) return Malformed("AES-128 key without URI");
  SegmentKey key;
  if (!Resolve(*uri, "key", key.url)) return false;
  if (const auto iv = attributes_.Get("IV")) {
    key.iv = ParseIv(*iv);
    if (!key.iv) return Malformed("IV is not 16 bytes in hex: " + Clip(*iv));
  }
  key_ = std::move(key);
  return true;
}

int Reader::KeyIndex(const SegmentKey& key) {
  const std::string iv = key.iv ? std::string(key.iv->begin(), key.iv->end()) : std::string();
  const auto [it, fresh] = keys_.try_emplace({key.url, iv}, static_cast<int>(track_.keys.size()));
  if (fresh) track_.keys.push_back(key);
  return it->second;
}

int Reader::InitIndex(InitSection init, const std::optional<SegmentKey>& key) {
  init.key = key ? KeyIndex(*key) : -1;
  const auto [it, fresh] = inits_.try_emplace(
      {init.url, init.range ? init.range->offset : 0, init.range ? init.range->length : 0, init.key},
      static_cast<int>(track_.inits.size()));
  if (fresh) track_.inits.push_back(std::move(init));
  return it->second;
}

bool Reader::Map(std::string_view value) {
  if (!Attributes("EXT-X-MAP", value)) return false;
  const auto uri = attributes_.Get("URI");
  if (!uri || uri->empty()) return Malformed("EXT-X-MAP without URI");
  InitSection init;
  if (!Resolve(*uri, "map", init.url)) return false;
  if (const auto text = attributes_.Get("BYTERANGE")) {
    const auto sub = ParseSubRange(*text);
    if (!sub) return Malformed("bad EXT-X-MAP BYTERANGE " + Clip(*text));
    init.range = SegmentRange{sub->offset.value_or(0), sub->length};
  }
  // The key in force covers the map too, and then has to say its IV: a map
  // has no sequence number to stand in for it.
  if (key_ && !key_->iv) return Malformed("encrypted EXT-X-MAP without IV");
  map_ = std::move(init);
  mapKey_ = key_;
  mapIndex_ = -1;
  return true;
}

bool Reader::Segment(std::string_view line) {
  if (++segmentCount_ > kMaxSegments) {
    return Fail(StreamRefusal::TooLarge, "over " + std::to_string(kMaxSegments) + " segments");
  }
  MediaSegment segment;
  if (!Resolve(line, "segment", segment.url)) return false;
  if (lastSequence_ && *lastSequence_ == kMaxU64) return Malformed("media sequence overflows");
  segment.sequence = lastSequence_ ? *lastSequence_ + 1 : mediaSequence_;
  lastSequence_ = segment.sequence;
  if (range_) {
    SegmentRange range{range_->offset.value_or(0), range_->length};
    if (!range_->offset) {
      // The range goes on from where the previous segment's ended, which
      // has to be a range of the same resource.
      if (!previousRange_ || previousUrl_ != segment.url) {
        return Malformed("EXT-X-BYTERANGE without offset follows no range of " + Clip(line));
      }
      range.offset = previousRange_->offset + previousRange_->length;
      if (range.offset > kMaxU64 - range.length) return Malformed("EXT-X-BYTERANGE past 2^64");
    }
    segment.range = range;
    range_.reset();
  }
  previousUrl_ = segment.url;
  previousRange_ = segment.range;
  segment.seconds = *extinf_;
  extinf_.reset();
  if (gap_) {
    // Not there to fetch; a discontinuity it carried goes to the next one.
    gap_ = false;
    return true;
  }
  segment.discontinuity = std::exchange(discontinuity_, false);
  if (map_ && mapIndex_ < 0) mapIndex_ = InitIndex(*map_, mapKey_);
  if (key_ && keyIndex_ < 0) keyIndex_ = KeyIndex(*key_);
  segment.init = mapIndex_;
  segment.key = keyIndex_;
  track_.seconds += segment.seconds;
  track_.segments.push_back(std::move(segment));
  return true;
}

bool Reader::FinishMedia(HlsRead& out) {
  if (extinf_) return Malformed("EXTINF without its address");
  if (range_) return Malformed("EXT-X-BYTERANGE without its segment");
  track_.live = !endList_ && !vod_;
  if (track_.live) {
    // Without it there is no telling when to read the playlist again.
    if (!targetDuration_ || *targetDuration_ <= 0) return Malformed("live playlist without EXT-X-TARGETDURATION");
    track_.refreshSeconds = *targetDuration_;
  }
  out.track = std::move(track_);
  return true;
}

}  // namespace

HlsRead ReadHlsPlaylist(std::string_view text, std::string_view playlistUrl) {
  return Reader(playlistUrl).Read(text);
}

bool LooksLikeHlsPlaylist(std::string_view firstBytes) {
  if (firstBytes.substr(0, kBom.size()) == kBom) firstBytes.remove_prefix(kBom.size());
  while (!firstBytes.empty() && (Blank(firstBytes.front()) || firstBytes.front() == '\n')) {
    firstBytes.remove_prefix(1);
  }
  constexpr std::string_view kHeader = "#EXTM3U";
  if (firstBytes.substr(0, kHeader.size()) != kHeader) return false;
  return firstBytes.size() == kHeader.size() || Blank(firstBytes[kHeader.size()]) ||
         firstBytes[kHeader.size()] == '\n';
}

}  // namespace transfer
