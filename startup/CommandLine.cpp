/*
 * Turns a start's request, given either as one command-line string or as the decoded
 * standard-input entries, into a DownloadRequest, and writes the --help text. Both parsers resolve
 * names through the handoff request table and pass every known pair to Apply, so both routes fill
 * fields the same way. UsageText walks that same table twice: once to wrap the usage line at 80
 * columns, once to list each option's help under a common indent. Both parsers obtain the settings
 * store before they read anything.
 */
#include "startup/CommandLine.h"

#include <tuple>
#include <vector>

#include "platform/FileName.h"
#include "platform/Text.h"
#include "settings/Settings.h"
#include "handoff/RequestOptions.h"

namespace startup {

namespace {

// Each case overwrites its field, so when a name occurs twice the later value wins; fields never
// named keep DownloadRequest's defaults.
void Apply(DownloadRequest& request, handoff::RequestOption option, const std::u16string& value) {
  using handoff::RequestOption;
  switch (option) {
    case RequestOption::Url:
      request.url = value;
      break;
    case RequestOption::File:
      // SplitExtension leaves the dot at the front of the extension and the next line removes it;
      // for "clip.flv" the fields become "clip" and "flv".
      std::tie(request.file, request.fileExtension) = platform::SplitExtension(value);
      if (!request.fileExtension.empty()) request.fileExtension.erase(0, 1);
      break;
    case RequestOption::Type:
      request.type = value;
      break;
    case RequestOption::Size:
      request.size = platform::ParseLong(value);
      break;
    case RequestOption::Cookie:
      request.cookie = value;
      break;
    case RequestOption::Referer:
      request.referer = value;
      break;
    case RequestOption::Path:
      request.path = value;
      break;
    case RequestOption::Format:
      request.format = value;
      break;
    case RequestOption::Autoclose:
      // Only the exact text "true" sets the flag; "True", "1" or an empty value leave it false.
      request.autoclose = value == u"true";
      break;
    case RequestOption::Origin:
      request.origin = value;
      break;
    case RequestOption::UserAgent:
      request.userAgent = value;
      break;
    case RequestOption::AnyType:
      // Only the exact text "1" sets the flag.
      request.anyType = value == u"1";
      break;
  }
}

// What --help says of an option. The switch has no default, so an option
// added to the table without a word here fails the build.
struct OptionHelp {
  const char* placeholder;
  bool optional;
  const char* help;  // lines after the first are indented by the writer
};

// The help text may hold '\n'; UsageText indents each following line to the help column.
OptionHelp HelpOf(handoff::RequestOption option) {
  using handoff::RequestOption;
  switch (option) {
    case RequestOption::Url:
      return {"URL", false, "the address to fetch (http or https)"};
    case RequestOption::File:
      return {"NAME", true, "the suggested file name; its extension is dropped"};
    case RequestOption::Type:
      return {"MIME-TYPE", false, "the MIME type; it selects the format offer from config.ini"};
    case RequestOption::Size:
      return {"BYTES", true, "the expected size in bytes (0 or absent: from the server)"};
    case RequestOption::Cookie:
      return {"TEXT", true, "the page's cookie, sent with the request"};
    case RequestOption::Referer:
      return {"URL", true, "the page's address, sent with the request"};
    case RequestOption::Path:
      return {"FOLDER", true, "the folder the Save-As dialog opens in (default: Downloads)"};
    case RequestOption::Format:
      return {"N", true,
              "preselected target format: -1 the file's own, 0.. an index\n"
              "into the known extensions (asf avi flv mov mp3 mp4 wav wmv)"};
    case RequestOption::Autoclose:
      return {"true", true, "true: close the window when every download has finished"};
    case RequestOption::Origin:
      return {"ORIGIN", true, "the page's origin (scheme://host[:port]), sent with every request"};
    case RequestOption::UserAgent:
      return {"TEXT", true, "the page's player's user agent, sent instead of Vexaro's own"};
    case RequestOption::AnyType:
      return {"1", true,
              "1: any file, not only media: a type config.ini does not know is\n"
              "offered as it comes, without conversions"};
  }
  // Reached only for a value outside the enumerators; it yields an empty placeholder and an empty
  // help line.
  return {"", true, ""};
}

}  // namespace

DownloadRequest ParseCommandLine(const std::u16string& commandLine) {
  settings::Settings::GetInstance();

  DownloadRequest request;
  std::u16string rest = commandLine;
  // Trace for "/url:A /file:f.flv": colon 4, separator 6, value "A", rest becomes "/file:f.flv";
  // then colon 5, no separator, value "f.flv", rest cleared.
  while (!rest.empty()) {
    const auto colon = rest.find(u':');
    // No ':' anywhere in the rest, or a chunk starting with ':', ends parsing; the options read so
    // far stay.
    if (colon == std::u16string::npos || colon == 0) break;
    // The name keeps its leading '/', so it is looked up as written, for example "/url".
    const std::u16string name = platform::Trim(std::u16string_view(rest).substr(0, colon));
    // The separator is searched from the front, not after the colon: a chunk
    // without ':' thus swallows the next option's name and yields an empty,
    // ignored pair, and the next round starts at that option again.
    const auto separator = rest.find(u" /");
    const auto end = separator == std::u16string::npos ? rest.size() : separator;
    // When the separator comes before the colon, end is at most colon and the value is empty
    // rather than a negative-length substring.
    const std::u16string value = end > colon ? rest.substr(colon + 1, end - colon - 1) : std::u16string();
    if (separator == std::u16string::npos) rest.clear();
    else rest.erase(0, separator + 1);
    // "/checksum" is accepted by the add-on's protocol but carries nothing
    // we use; it is skipped with every other unknown name.
    if (const auto option = handoff::FindRequestOption(name)) Apply(request, *option, value);
  }
  return request;
}

bool ParseRequestOptions(std::string_view text, DownloadRequest& request) {
  settings::Settings::GetInstance();

  // Reset first, so a false return leaves a default request rather than a half-filled one.
  request = DownloadRequest();
  std::vector<handoff::RequestEntry> entries;
  if (!handoff::DecodeRequest(text, entries)) return false;
  for (const handoff::RequestEntry& entry : entries) Apply(request, entry.option, entry.value);
  return true;
}

std::u16string JoinArguments(int argc, const char* const argv[]) {
  std::string joined;
  // Index 0, the program name, is skipped; quoting is lost in the join, so one argument holding "
  // /" splits just like separate arguments.
  for (int i = 1; i < argc; ++i) {
    if (i > 1) joined += ' ';
    joined += argv[i];
  }
  return platform::FromUtf8(joined);
}

std::string UsageText() {
  using handoff::NameOf;
  using handoff::RequestOption;
  const std::string lead = "usage: vexaro ";
  // "usage: vexaro " is 14 characters, so continuation lines and the help column both start at
  // column 14.
  const std::string indent(lead.size(), ' ');
  std::string text = lead;
  std::size_t column = lead.size();
  for (const handoff::RequestOptionName& entry : handoff::kRequestOptions) {
    const OptionHelp help = HelpOf(entry.option);
    std::string word = std::string(entry.name) + ':' + help.placeholder;
    if (help.optional) word = '[' + word + ']';
    // A word moves to a new line when the blank plus the word would pass column 80, but never when
    // it is the first word on its line; at column 70 a 10-character word gives 81 and wraps,
    // leaving column at 24.
    if (column > lead.size() && column + 1 + word.size() > 80) {
      text += '\n' + indent;
      column = indent.size();
    } else if (column > lead.size()) {
      text += ' ';
      ++column;
    }
    text += word;
    column += word.size();
  }
  text +=
      "\n"
      "       vexaro ADDRESS\n"
      "       vexaro\n"
      "       vexaro --request-stdin\n"
      "       vexaro --install-browser-integration [--flatpak]\n"
      "       vexaro --help | --version\n"
      "\n"
      "Asks where to save the file and whether to convert it, then downloads it in the\n"
      "download manager window. A start while that window is open hands its download\n"
      "over to it and ends. ADDRESS (http or https) is any file: its server names it.\n"
      "Without arguments it opens the window, where downloads are added by hand, or\n"
      "brings the open one to the front.\n"
      "\n";
  // Second pass over the table: one help line per option, with the name padded to the 14-character
  // column.
  for (const handoff::RequestOptionName& entry : handoff::kRequestOptions) {
    std::string line = "  " + std::string(entry.name);
    line.resize(indent.size(), ' ');
    std::string help = HelpOf(entry.option).help;
    // After each insertion the search resumes inside the inserted blanks and finds the next '\n'
    // after them; Format's two-line help thus puts its second line under its first.
    for (auto at = help.find('\n'); at != std::string::npos; at = help.find('\n', at + 1)) {
      help.insert(at + 1, indent);
    }
    text += line + help + '\n';
  }
  text +=
      "\n"
      "Options are separated by \" /\"; a value runs up to the next \" /\".\n"
      "\n"
      "--request-stdin reads the options from standard input instead, each ended by\n"
      "a NUL byte and the whole by one more (the browser host sends them so; the\n"
      "page's cookie then never shows on a command line).\n"
      "--install-browser-integration writes the browser host's manifests into your\n"
      "home folder for Chromium, Google Chrome, Brave, Vivaldi, Microsoft Edge,\n"
      "Opera, Firefox, LibreWolf and Waterfox, and says which of them it found.\n"
      "With --flatpak it does so inside the sandbox of each browser installed from\n"
      "Flatpak, with a wrapper that starts the host outside, and allows that browser\n"
      "to do so (which loosens its sandbox).\n"
      "\n"
      "example:\n"
      "  vexaro ";
  // The example's names come from the table, so a renamed option is renamed here too.
  text += std::string(NameOf(RequestOption::Url)) + ":https://example.com/clip.flv " +
          std::string(NameOf(RequestOption::File)) + ":clip.flv " + std::string(NameOf(RequestOption::Type)) +
          ":video/x-flv " + std::string(NameOf(RequestOption::Format)) + ":4 " +
          std::string(NameOf(RequestOption::Autoclose)) + ":true\n";
  return text;
}

}  // namespace startup
