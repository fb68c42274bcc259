// vexaro-store fetch URL FILE [--connections N] [--quality best|worst|HEIGHT]
//                             [--type MIME-TYPE] [--limit RATE]
//                             [--checksum DIGEST]:
// runs the transfer worker on one URL exactly as a download row does (the
// same retries, continuations, connections and settings.ini values; N
// replaces the connections of settings.ini) and prints each text the row
// would show, in the words the program's row would show it (see UseRowTexts).
// With a MIME type, FILE's extension picks among the formats the Save-As
// offers for that type, as a user's choice there does: a conversion's is
// fetched into a temporary file and converted into FILE, as a row does.
// An address of an HLS or DASH manifest (.m3u8, .mpd) is saved as a stream
// in the quality asked for (the best by default; HEIGHT: the best at most
// that tall), muxed into the container FILE's extension names; a live HLS
// playlist is recorded until it ends or is interrupted. Ctrl-C (or SIGTERM)
// cancels the download as the row's Cancel does; during a live recording the
// first one finishes the file as the row's "Stop recording" does (exit 0),
// a second one cancels. A failure is recorded in the error record, as a
// row's is. --limit keeps the download to RATE bytes per second over all its
// connections (500K, 2M: K and M are 1024 and 1024 * 1024), as the program's
// speed limit does; the limit is this process's own: several vexaro-store
// processes at once do not share one, each keeps to its RATE. --checksum
// checks the downloaded file against a published digest before it takes its
// name, as a row with a digest does (sha256:HEX, sha1:HEX, md5:HEX or bare
// hex; a file, not a stream). --proxy sends every request through
// http://, https:// or socks5h://HOST:PORT in place of settings.ini's [Proxy]
// (for a try by hand: an account given as USER:PASSWORD@ before the host is
// taken here only, never from a file, and is shown nowhere).
#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "manager/TransferSettings.h"
#include "platform/File.h"
#include "platform/Interrupt.h"
#include "platform/FileName.h"
#include "platform/Text.h"
#include "settings/Settings.h"
#include "settings/TempFileLeases.h"
#include "store/ConsoleRow.h"
#include "store/StoreTool.h"
#include "transfer/AsciiText.h"
#include "transfer/Checksum.h"
#include "transfer/Download.h"
#include "transfer/RateLimit.h"
#include "transfer/StreamFetch.h"

namespace store {

namespace {

constexpr char kFetchUsage[] =
    "usage: vexaro-store fetch URL FILE [--connections N] [--quality best|worst|HEIGHT] [--type MIME-TYPE]\n"
    "                          [--limit RATE] [--checksum DIGEST] [--proxy URL]\n"
    "       (N from 1 to 16; RATE in bytes per second, as 65536, 500K or 2M;\n"
    "        URL: http://, https:// or socks5h:// [USER:PASSWORD@]HOST:PORT)\n";

// Bytes per second: digits with an optional K (1024) or M (1024 * 1024),
// at least 1 and at most 1 TiB/s; nothing for any other text.
std::optional<std::uint64_t> ParseRate(const std::string& text) {
  const std::size_t digits = text.find_first_not_of("0123456789");
  const std::string number = text.substr(0, digits);
  const std::string unit = digits == std::string::npos ? std::string() : text.substr(digits);
  if (number.empty() || number.size() > 13) return {};
  std::uint64_t factor = 1;
  if (unit == "K" || unit == "k") {
    factor = 1024;
  } else if (unit == "M" || unit == "m") {
    factor = 1024 * 1024;
  } else if (!unit.empty()) {
    return {};
  }
  const std::uint64_t rate = std::stoull(number) * factor;
  if (rate < 1 || rate > (std::uint64_t{1} << 40)) return {};
  return rate;
}

// %XX in an account's name or password, as a URL writes '@' or ':' there.
std::optional<std::string> PercentDecoded(const std::string& text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      return std::nullopt;
    }
    decoded += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
    i += 2;
  }
  return decoded;
}

// A manual proxy from SCHEME://[USER[:PASSWORD]@]HOST:PORT[/]; nothing when
// the scheme is another or the host or port is not usable.
std::optional<transfer::ProxySettings> ParseProxyUrl(const std::string& text) {
  using Kind = transfer::ProxySettings::Kind;
  transfer::ProxySettings proxy;
  proxy.mode = transfer::ProxySettings::Mode::Manual;
  const std::size_t schemeEnd = text.find("://");
  if (schemeEnd == std::string::npos) return std::nullopt;
  const std::string scheme = text.substr(0, schemeEnd);
  if (transfer::EqualsIgnoringCase(scheme, "http")) {
    proxy.kind = Kind::Http;
  } else if (transfer::EqualsIgnoringCase(scheme, "https")) {
    proxy.kind = Kind::Https;
  } else if (transfer::EqualsIgnoringCase(scheme, "socks5h")) {
    proxy.kind = Kind::Socks5;
  } else {
    return std::nullopt;
  }
  std::string rest = text.substr(schemeEnd + 3);
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (const std::size_t at = rest.rfind('@'); at != std::string::npos) {
    const std::string account = rest.substr(0, at);
    rest = rest.substr(at + 1);
    const std::size_t colon = account.find(':');
    const std::optional<std::string> user = PercentDecoded(account.substr(0, colon));
    const std::optional<std::string> password =
        colon == std::string::npos ? std::string() : PercentDecoded(account.substr(colon + 1));
    if (!user || !password || user->empty()) return std::nullopt;
    proxy.user = *user;
    proxy.password = *password;
  }
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string::npos || (rest.front() == '[' && rest.find(']') > colon)) return std::nullopt;
  const std::string port = rest.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const unsigned long number = std::stoul(port);
  if (number < 1 || number > 65535) return std::nullopt;
  proxy.port = static_cast<std::uint16_t>(number);
  proxy.host = rest.substr(0, colon);
  if (transfer::ManualProxyUrl(proxy).empty()) return std::nullopt;
  return proxy;
}

// "best", "worst" or a height in pixels (1 to 99999).
std::optional<transfer::QualityChoice> ParseQuality(const std::string& text) {
  using Kind = transfer::QualityChoice::Kind;
  if (text == "best") return transfer::QualityChoice{Kind::Best, 0};
  if (text == "worst") return transfer::QualityChoice{Kind::Worst, 0};
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return {};
  const int height = std::stoi(text);
  if (height < 1) return {};
  return transfer::QualityChoice{Kind::Height, height};
}

// The Save-As offer's choice for a file of this type saved under this
// extension: its conversion's arguments (empty: the file as it comes) and the
// type's own extension, for the temporary file. Nothing, with a line on err,
// when the type is unknown or its offer has no such extension.
struct Conversion {
  std::u16string arguments;
  std::u16string nativeExtension;
};
std::optional<Conversion> ConversionFor(const std::string& type, const std::u16string& extension,
                                        std::ostream& err) {
  const std::optional<SaveOffer> offer = BuildSaveOffer(type, err);
  if (!offer) return std::nullopt;
  for (const config::SaveChoice& choice : offer->choices) {
    if (u"." + transfer::LowerAscii(choice.extension) != transfer::LowerAscii(extension)) continue;
    return Conversion{choice.native ? std::u16string() : choice.ffmpeg, offer->format.extension};
  }
  err << "vexaro-store: the Save-As offers no " << platform::ToUtf8(extension) << " for " << type << "\n";
  return std::nullopt;
}

}  // namespace

int StoreFetch(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::vector<std::string> positional;
  std::uint32_t connections = 0;
  transfer::QualityChoice quality;
  std::optional<std::string> type;
  std::uint64_t limit = 0;
  std::optional<transfer::ExpectedDigest> digest;
  std::optional<transfer::ProxySettings> proxy;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--proxy") {
      proxy = i + 1 < args.size() ? ParseProxyUrl(args[++i]) : std::nullopt;
      if (!proxy) {
        err << kFetchUsage;
        return 2;
      }
      continue;
    }
    if (args[i] == "--checksum") {
      digest = i + 1 < args.size() ? transfer::ParseExpectedDigest(platform::FromUtf8(args[++i])) : std::nullopt;
      if (!digest) {
        err << kFetchUsage << "       (DIGEST: sha256:HEX, sha1:HEX, md5:HEX or the bare hex)\n";
        return 2;
      }
      continue;
    }
    if (args[i] == "--limit") {
      const std::optional<std::uint64_t> parsed = i + 1 < args.size() ? ParseRate(args[++i]) : std::nullopt;
      if (!parsed) {
        err << kFetchUsage;
        return 2;
      }
      limit = *parsed;
      continue;
    }
    if (args[i] == "--type") {
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        err << kFetchUsage;
        return 2;
      }
      type = args[++i];
      continue;
    }
    if (args[i] == "--quality") {
      const std::optional<transfer::QualityChoice> parsed =
          i + 1 < args.size() ? ParseQuality(args[++i]) : std::nullopt;
      if (!parsed) {
        err << kFetchUsage;
        return 2;
      }
      quality = *parsed;
      continue;
    }
    if (args[i] != "--connections") {
      positional.push_back(args[i]);
      continue;
    }
    const std::u16string value = i + 1 < args.size() ? platform::FromUtf8(args[++i]) : std::u16string();
    const bool digits = !value.empty() && value.size() <= 2 &&
                        value.find_first_not_of(u"0123456789") == std::u16string::npos;
    connections = digits ? platform::ParseULong(value) : 0;
    if (connections < 1 || connections > transfer::kMaxConnections) {
      err << kFetchUsage;
      return 2;
    }
  }
  if (positional.size() != 2 || positional[0].empty() || positional[1].empty()) {
    err << kFetchUsage;
    return 2;
  }

  std::error_code ignored;
  ConsoleRow row(out);
  // Outlives the worker: Run returns only after it ended.
  transfer::RateLimit rateLimit(limit);
  auto* params = new transfer::DownloadThreadParams;
  params->events = &row;
  params->loadOptions = [&rateLimit, limit, &proxy, url = platform::FromUtf8(positional[0])] {
    // The desktop is asked for a proxy only when --proxy names none.
    transfer::TransferOptions options = manager::LoadTransferOptions(proxy ? std::u16string() : url);
    if (limit > 0) options.sharedLimit = &rateLimit;
    if (proxy) options.proxy = *proxy;
    return options;
  };
  params->order.url = platform::FromUtf8(positional[0]);
  params->order.targetPath =
      platform::WrittenPath(platform::FromUtf8(std::filesystem::absolute(positional[1], ignored).string()));
  params->connections = connections;
  params->order.digest = digest;
  row.targetPath = params->order.targetPath;
  if (digest && transfer::StreamFormatOfAddress(params->order.url) != transfer::StreamFormat::None) {
    err << "vexaro-store: a stream is made here from its segments; it has no published digest to check\n";
    delete params;
    return 2;
  }
  if (type) {
    const std::optional<Conversion> conversion =
        ConversionFor(*type, platform::SplitExtension(params->order.targetPath).second, err);
    if (!conversion) {
      delete params;
      return 2;
    }
    if (!conversion->arguments.empty()) {
      params->order.conversionArgs = conversion->arguments;
      params->order.tempPath = settings::Settings::GetTempFileName(settings::kTempPrefix, conversion->nativeExtension);
      if (params->order.tempPath.empty()) {
        err << "vexaro-store: no temporary file to be had for the download\n";
        delete params;
        return 1;
      }
    }
  }
  {
    // Before the worker and libcurl make threads of their own. The watch
    // calls on its own thread, once per signal.
    bool finishing = false;
    const platform::InterruptWatch interrupt([&row, &finishing] {
      if (row.Live() && !finishing) {
        finishing = true;
        row.stop.Pause();
      } else {
        row.stop.Stop();
      }
    });
    const transfer::StreamFormat format = transfer::StreamFormatOfAddress(params->order.url);
    if (format != transfer::StreamFormat::None) params->order.stream = quality;
    // A stream is muxed by the converter, whose words the row then shows.
    UseRowTexts(row, params->order.stream.has_value() || params->order.Converts());
    transfer::Download::Run(params);
  }
  return row.ExitCode();
}

}  // namespace store
