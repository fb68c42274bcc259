#include "startup/LaunchSequence.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <tuple>

#include "config/Config.h"
#include "localisation/Dictionary.h"
#include "localisation/ShippedTexts.h"
#include "platform/Errors.h"
#include "platform/File.h"
#include "platform/FileName.h"
#include "platform/Instance.h"
#include "platform/Text.h"
#include "settings/Settings.h"
#include "manager/ManagerSettings.h"
#include "manager/RowTexts.h"
#include "manager/TransferSettings.h"
#include "transfer/AsciiText.h"
#include "transfer/Checksum.h"
#include "transfer/FileProbe.h"
#include "transfer/StreamFetch.h"

namespace startup {

namespace {

constexpr std::size_t kNameCapacity = 260;  // the name buffer, terminator included
constexpr char16_t kRemovedFromName[] = u":<>\"/\\|?*";
// A start waits this long at most for the answer that tells a stream.
constexpr std::uint32_t kProbeStallMs = 10000;

std::u16string UnusableTemporaryPath() {
  const std::u16string folder = settings::Settings::GetTempPath(u"");
  return folder.empty() ? u"/" : folder;
}

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

// A first instance whose own request came to nothing still owes the downloads
// that later starts handed it meanwhile: it opens the manager dialog with
// them. Records are only taken in the event loop, which does not run between
// the check and StopListening(), so none can slip in between.
bool RunHandedOverDownloads(const DownloadRequest& request, LaunchParts& parts) {
  if (parts.link.Status() != 0) return false;
  handoff::ManagedDownload first;
  if (!parts.link.Inbox().TakeFirstDownload(first)) {
    parts.link.StopListening();
    return false;
  }
  first.autoclose = request.autoclose;
  parts.manager.Run(first, parts.link);
  return true;
}

// records go to the running instance; download is what this process shows
// when it becomes the first instance or nobody takes them.
LaunchOutcome HandOver(const std::vector<handoff::HandoffRecord>& records, const handoff::ManagedDownload& download,
                       LaunchParts& parts) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(parts.handoffRetryMs);
  // Nobody answering while the marker is held happens in two short windows:
  // a first instance between taking the marker and listening, and one whose
  // dialog has just ended and is letting the marker go. Keep trying both ways.
  // Without a marker to be had at all there is nobody to try.
  while (parts.link.Status() != platform::kInstanceDenied) {
    const SendResult sent = parts.link.Send(records);
    if (sent == SendResult::Delivered) return LaunchOutcome::HandedOver;
    if (sent == SendResult::Refused) break;
    if (parts.link.BecomeFirst()) {
      parts.manager.Run(download, parts.link);
      return LaunchOutcome::RanManager;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The user saved this download: it is shown here rather than lost.
  settings::ReportError(platform::LastError(), settings::errors::kHandoffNotTaken);
  parts.manager.Run(download, parts.link);
  return LaunchOutcome::OwnWindow;
}

bool IsAudioStreamType(const std::u16string& type) {
  const std::string ascii = platform::ToUtf8(type);
  return ascii.size() >= 6 && transfer::EqualsIgnoringCase(std::string_view(ascii).substr(0, 6), "audio/");
}

// A stream by its type; else, for a type no format knows, by its address or
// answer. A type that names a format is taken at its word: nothing is asked
// of the server before the question.
bool IsStream(const DownloadRequest& request, LaunchParts& parts) {
  if (request.url.empty()) return false;
  if (transfer::StreamFormatOfType(platform::ToUtf8(request.type)) != transfer::StreamFormat::None) return true;
  config::FormatEntry known;
  if (config::Config::GetInstance(true)->FindFormat(request.type, known)) return false;
  // Any file (an archive, a program): its name may say it is a manifest,
  // but its body is not read for one; a .zip is no playlist.
  if (request.anyType) return transfer::StreamFormatOfAddress(request.url) != transfer::StreamFormat::None;
  const transfer::StreamAddress address{request.url, request.cookie, request.referer, request.origin,
                                        request.userAgent};
  if (parts.probeStream) return parts.probeStream(address) != transfer::StreamFormat::None;
  // Through the proxy the downloads use.
  transfer::TransferOptions options = manager::LoadTransferOptions(address.url);
  options.stallMs = kProbeStallMs;
  return transfer::ProbeStreamFormat(address, options, [] { return false; }) != transfer::StreamFormat::None;
}

enum class Asked { Saved, Cancelled, UnknownType };

// A start for any file whose type nobody named: the server is asked for it,
// its name and its size. False (and said) when the address gives no file.
bool ProbeAnyFile(DownloadRequest& request, LaunchParts& parts) {
  if (!request.anyType || !request.type.empty() || request.url.empty()) return true;
  transfer::ProbedFile probed;
  if (parts.probeFile) {
    probed = parts.probeFile(request);
  } else {
    transfer::TransferOptions options = manager::LoadTransferOptions(request.url);
    options.stallMs = kProbeStallMs;
    probed = transfer::ProbeFile(request.url, request.cookie, request.referer, options, [] { return false; });
  }
  if (!probed.Ok()) {
    if (probed.kind == transfer::ProbedFile::Kind::Failed && parts.tell) {
      localisation::Dictionary* dictionary = localisation::Dictionary::GetInstance();
      const manager::RowWords words = manager::LookupRowWords(dictionary, false);
      parts.tell(dictionary->Lookup(u"ADD_DOWNLOAD_PROBE_FAILED", u"This address gives no file to download") +
                 u": " + manager::FailureText(probed.failure, words));
    }
    return false;
  }
  request.type = probed.mimeType;
  // An answer without a type is a file all the same.
  if (request.type.empty()) request.type = u"application/octet-stream";
  std::tie(request.file, request.fileExtension) = platform::SplitExtension(probed.fileName);
  if (!request.fileExtension.empty()) request.fileExtension.erase(0, 1);
  // The request's size has 32 bits; a larger file (an ISO) is left for the
  // download to learn rather than told wrong.
  request.size = probed.size <= 0x7FFFFFFF ? static_cast<std::int32_t>(probed.size) : 0;
  return true;
}

Asked AskWhereToSave(DownloadRequest request, LaunchParts& parts, handoff::ManagedDownload& download);

LaunchOutcome Sequence(const DownloadRequest& givenRequest, LaunchParts& parts) {
  DownloadRequest request = givenRequest;
  // 1. Language: the one chosen in the settings window ([Manager] language),
  // else the system's; a new user gets the shipped texts first, so that the
  // dialogs show words, not keys. The hand-off is named after the title in
  // the system's language, so that a start made after the choice changed
  // still finds the window that is open.
  const std::u16string language = System::GetBrowserLang();
  std::u16string textsPath;
  std::uint32_t textsError = 0;
  localisation::InstallShippedTexts(textsPath, textsError);
  localisation::Dictionary* dictionary = localisation::Dictionary::GetInstance();
  dictionary->SetLanguage(language);
  parts.link.Open(dictionary->Lookup(u"MANAGER_TITLE"));
  const std::u16string chosenLanguage = manager::LoadManagerValues().language;
  if (!chosenLanguage.empty() && chosenLanguage != dictionary->Language()) dictionary->SetLanguage(chosenLanguage);

  // 2. Whatever killed starts left in the temporary folders goes before this
  // start adds its own.
  settings::Settings::GetInstance();
  settings::Settings::RemoveAbandonedTempFiles(parts.manager.FilesInUse());
  config::Config::GetInstance(true);

  parts.manager.SetNewDownloadAsk([&parts](const DownloadRequest& asked) -> std::optional<handoff::ManagedDownload> {
    DownloadRequest request = asked;
    if (!ProbeAnyFile(request, parts)) return std::nullopt;
    handoff::ManagedDownload download;
    if (AskWhereToSave(request, parts, download) != Asked::Saved) return std::nullopt;
    return download;
  });

  // 3. A start without a request (vexaro with no arguments, the menu's
  // entry) opens the manager window, with what earlier runs left unfinished,
  // when this is the first instance: the window is where downloads are added
  // by hand. Else it brings the running one forward.
  const bool noRequest = request.url.empty() && request.type.empty();
  if (noRequest) {
    handoff::ManagedDownload none;
    none.autoclose = request.autoclose;
    if (parts.link.Status() == 0) {
      parts.manager.Run(none, parts.link);
      return LaunchOutcome::RanManager;
    }
    const LaunchOutcome outcome = HandOver({{handoff::kRecordShow, {}}}, none, parts);
    return outcome == LaunchOutcome::HandedOver ? LaunchOutcome::AlreadyShown : outcome;
  }
  if (!ProbeAnyFile(request, parts)) {
    return RunHandedOverDownloads(request, parts) ? LaunchOutcome::RanManager : LaunchOutcome::Cancelled;
  }
  handoff::ManagedDownload download;
  switch (AskWhereToSave(request, parts, download)) {
    case Asked::Saved:
      break;
    case Asked::UnknownType:
      return RunHandedOverDownloads(request, parts) ? LaunchOutcome::RanManager : LaunchOutcome::UnknownType;
    case Asked::Cancelled:
      return RunHandedOverDownloads(request, parts) ? LaunchOutcome::RanManager : LaunchOutcome::Cancelled;
  }

  // 11.
  if (parts.link.Status() == 0) {
    parts.manager.Run(download, parts.link);
    return LaunchOutcome::RanManager;
  }
  return HandOver(handoff::MakeHandoffRecords(download), download, parts);
}

// Steps 3 to 10: the offer and the question, for a start's request or the
// window's New download.
Asked AskWhereToSave(DownloadRequest request, LaunchParts& parts, handoff::ManagedDownload& download) {
  localisation::Dictionary* dictionary = localisation::Dictionary::GetInstance();
  config::Config* configuration = config::Config::GetInstance(true);
  // A stream is offered as the file it becomes: MP4, or MPEG-4 audio for a
  // sound-only playlist type.
  config::FormatEntry format;
  const bool stream = IsStream(request, parts);
  const std::u16string formatType =
      !stream ? request.type : (IsAudioStreamType(request.type) ? u"audio/mp4" : u"video/mp4");
  // A type no format knows: a start for media shows nothing; a start for any
  // file offers it as it comes, under its own name and extension.
  const bool known = configuration->FindFormat(formatType, format);
  if (!known && !request.anyType) return Asked::UnknownType;

  // 4.
  std::vector<char16_t> filter(config::kSaveFilterLength, u'\0');
  std::vector<config::SaveChoice> choices;
  std::int32_t nativeIndex = 1;
  if (known) nativeIndex = configuration->BuildSaveFilter(filter.data(), filter.size(), format, choices);
  const std::vector<std::u16string> extensions = configuration->GetExtensions();
  // The name of a file taken as it comes keeps its extension in the offer.
  const std::u16string ownExtension = known ? std::u16string() : request.fileExtension;

  // 9. and 10. Whether to convert is the chosen pair's own flag: the native
  // index is 1 also when no pair is native. An empty offer (no choices), or
  // an index the offer does not have, keeps the download as it comes.
  const auto conversionOf = [](const std::vector<config::SaveChoice>& offer,
                                std::int32_t k) -> const config::SaveChoice* {
    const bool inOffer = k >= 1 && static_cast<std::size_t>(k) <= offer.size();
    return inOffer && !offer[k - 1].native ? &offer[k - 1] : nullptr;
  };
  // A copy of the offer: the options may outlive this sequence.
  // A link of the user's own at the name leads to the file it names: the
  // question and the row are about that file. Another account's link is not
  // followed, and the dialog sees it as the file in the way.
  const auto targetFor = [conversionOf, choices](const std::u16string& chosen, std::int32_t k) {
    const config::SaveChoice* conversion = conversionOf(choices, k);
    return platform::WrittenPath(conversion ? ConversionTargetPath(chosen, conversion->extension) : chosen);
  };

  // 5. to 8.
  SaveAsOptions options;
  if (known) {
    options.filters = config::SplitSaveFilter(filter.data(), filter.size());
    options.filterIndex =
        config::PreselectFilterIndex(filter.data(), filter.size(), extensions, request.format, nativeIndex);
  } else if (!ownExtension.empty()) {
    std::u16string upper = ownExtension;
    for (char16_t& c : upper) {
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    }
    options.filters = {{dictionary->Lookup(u"DOWNLOAD_FILE_OWN_TYPE", u"%1 file"), u"*." + ownExtension}};
    const std::size_t mark = options.filters[0].text.find(u"%1");
    if (mark != std::u16string::npos) options.filters[0].text.replace(mark, 2, upper);
    // The dialog filters by what the text shows in brackets.
    options.filters[0].text += u" (" + options.filters[0].pattern + u")";
    options.filterIndex = 1;
  } else {
    options.filters = {{dictionary->Lookup(u"DOWNLOAD_FILE_ALL_FILES", u"All files") + u" (*)", u"*"}};
    options.filterIndex = 1;
  }
  options.title = dictionary->Lookup(u"DOWNLOAD_FILE_SAVE_TITLE");
  // A file taken as it comes is offered under its whole name: the dialog
  // adds a default extension only to a name without one, and "tool.tar"
  // would lose the ".gz" of "tool.tar.gz".
  options.fileName =
      CleanFileName(known || ownExtension.empty() ? request.file : request.file + u"." + ownExtension);
  options.folder = request.path;
  // The name the user types gets the extension of the format selected, so
  // that the question about replacing a file is asked about the right one.
  const bool preselectedInOffer =
      options.filterIndex >= 1 && static_cast<std::size_t>(options.filterIndex) <= options.filters.size();
  options.defaultExtension = !known              ? ownExtension
                             : preselectedInOffer ? PatternExtension(options.filters[options.filterIndex - 1].pattern)
                                                  : format.extension;
  options.targetFor = targetFor;
  options.replaceQuestion = dictionary->Lookup(u"DOWNLOAD_FILE_REPLACE_QUESTION", options.replaceQuestion);
  options.yes = dictionary->Lookup(u"GENERAL_YES", options.yes);
  options.no = dictionary->Lookup(u"GENERAL_NO", options.no);
  if (stream) {
    const manager::RowWords rowWords = manager::LookupRowWords(dictionary, false);
    options.stream = SaveAsOptions::StreamChoice{
        {request.url, request.cookie, request.referer, request.origin, request.userAgent},
        manager::LookupQualityWords(dictionary),
        [rowWords](const transfer::Failure& failure) {
          const std::u16string& reason = rowWords.reasons[static_cast<std::size_t>(failure.reason)];
          return reason.empty() ? manager::FailureText(failure, rowWords) : reason;
        }};
  }
  SaveAsAnswer answer;
  if (!parts.saveAs.Show(options, answer)) return Asked::Cancelled;

  const config::SaveChoice* conversion = conversionOf(choices, answer.filterIndex);
  download = handoff::ManagedDownload{};
  download.url = request.url;
  // The size the add-on saw is the manifest's.
  download.size = stream ? 0 : request.size;
  download.cookie = request.cookie;
  download.referer = request.referer;
  download.origin = request.origin;
  download.userAgent = request.userAgent;
  download.autoclose = request.autoclose;
  download.replaceTarget = answer.replaceAgreed;
  if (stream) download.stream = answer.quality;
  download.targetPath = targetFor(answer.path, answer.filterIndex);
  if (conversion) {
    download.conversionArgs = conversion->ffmpeg;
    download.tempPath = settings::Settings::GetTempFileName(settings::kTempPrefix, format.extension);
    // No name to be had (full or unwritable folders): an empty path would make
    // the row fetch the unconverted bytes into the target. A folder path
    // instead makes the row fail with its error text before fetching, in this
    // instance or the one it is handed to (see DownloadThreadParams).
    if (download.tempPath.empty()) download.tempPath = UnusableTemporaryPath();
  }
  if (!request.digest.empty()) {
    download.digest = transfer::ParseExpectedDigest(request.digest);
    // The window's question checks it first; a digest that cannot be read
    // never lets a file through unchecked.
    if (!download.digest) return Asked::Cancelled;
  }
  return Asked::Saved;
}

}  // namespace

LaunchOutcome RunLaunchSequence(const DownloadRequest& request, LaunchParts& parts) {
  const LaunchOutcome outcome = Sequence(request, parts);
  // 12.
  localisation::Dictionary::Destroy();
  return outcome;
}

std::u16string CleanFileName(const std::u16string& file) {
  std::u16string name;
  for (const char16_t c : file) {
    if (std::u16string_view(kRemovedFromName).find(c) == std::u16string_view::npos) name.push_back(c);
  }
  if (name.size() > kNameCapacity - 1) {
    name.resize(kNameCapacity - 1);
    if (IsHighSurrogate(name.back())) name.pop_back();
  }
  return name;
}

std::size_t ExtensionOffset(const std::u16string& path) {
  const std::size_t dot = platform::ExtensionDot(path);
  if (dot == std::u16string::npos) return path.size();
  if (dot + 1 == path.size()) return 0;
  return dot + 1;
}

std::u16string ConversionTargetPath(const std::u16string& chosenPath, const std::u16string& extension) {
  const std::size_t offset = ExtensionOffset(chosenPath);
  // The Windows rule keeps the first offset characters and appends the
  // extension. That gives "clipmp3" for a name without extension and the bare
  // extension for a name ending in '.', so both get a dot of their own.
  if (offset == 0) return chosenPath + extension;
  if (offset == chosenPath.size()) return chosenPath + u"." + extension;
  return chosenPath.substr(0, offset) + extension;
}

}  // namespace startup
