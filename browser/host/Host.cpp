#include "browser/host/Host.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include "browser/host/Framing.h"
#include "browser/host/Streams.h"
#include "platform/Errors.h"
#include "platform/Stream.h"

namespace browserhost {

namespace {

QString FromUtf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string Serialize(const QJsonObject& object) {
  return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

// The reason a frame could not be read, as an answer.
std::string FrameError(FrameStatus status, std::uint32_t declared) {
  switch (status) {
    case FrameStatus::TooLarge:
      return ErrorAnswer("too-large", "the message announces " + std::to_string(declared) +
                                          " bytes; the host takes at most " + std::to_string(kMaxMessageBytes));
    case FrameStatus::Truncated:
      return ErrorAnswer("truncated", "the input ended inside the message");
    case FrameStatus::TimedOut:
      return ErrorAnswer("timed-out", "the message did not arrive whole in time");
    case FrameStatus::Failed:
      return ErrorAnswer("read-failed", std::string("reading the message failed: ") +
                                            platform::ErrorText(platform::LastError()));
    case FrameStatus::Complete:
    case FrameStatus::NoMessage:
      break;
  }
  return ErrorAnswer("internal", "unexpected frame status");
}

QJsonArray Strings(std::span<const std::string_view> texts) {
  QJsonArray array;
  for (const std::string_view text : texts) array.append(FromUtf8(text));
  return array;
}

QJsonObject RuleObject(const config::TitleRule& rule) {
  QJsonArray attributes;
  for (const auto& [name, value] : rule.attributes) {
    attributes.append(QJsonArray{QString::fromStdU16String(name), QString::fromStdU16String(value)});
  }
  return QJsonObject{
      {QStringLiteral("tag"), QString::fromStdU16String(rule.tag)},
      {QStringLiteral("search"), QString::fromStdU16String(rule.search)},
      {QStringLiteral("token"), QString::fromStdU16String(rule.token)},
      {QStringLiteral("prefix"), QString::fromStdU16String(rule.prefix)},
      {QStringLiteral("suffix"), QString::fromStdU16String(rule.suffix)},
      {QStringLiteral("attr"), QString::fromStdU16String(rule.attr)},
      {QStringLiteral("attributes"), attributes},
  };
}

QJsonObject ConfigObject(const AddonConfig& config, bool withTitles) {
  QJsonArray extensions;
  for (const std::u16string& extension : config.extensions) extensions.append(QString::fromStdU16String(extension));
  QJsonObject types;
  for (const auto& [type, entry] : config.formats) {
    types.insert(QString::fromStdU16String(type), QString::fromStdU16String(entry.extension));
  }
  QJsonArray streams;
  for (const StreamKind& kind : kStreamKinds) {
    streams.append(QJsonObject{{QStringLiteral("kind"), FromUtf8(kind.name)},
                               {QStringLiteral("types"), Strings(kind.types)},
                               {QStringLiteral("extensions"), Strings(kind.extensions)}});
  }
  QJsonObject object{{QStringLiteral("extensions"), extensions},
                     {QStringLiteral("types"), types},
                     {QStringLiteral("streams"), streams}};
  if (withTitles) {
    QJsonObject titles;
    for (const auto& [site, rule] : config.titles) titles.insert(QString::fromStdU16String(site), RuleObject(rule));
    object.insert(QStringLiteral("titles"), titles);
  } else {
    object.insert(QStringLiteral("partial"), true);
  }
  return object;
}

std::string Answer(std::string_view message, Launcher& launcher, Configuration& configuration,
                   const ServeOptions& options) {
  const ParsedMessage parsed = ParseMessage(message);
  if (!parsed.ok) return ErrorAnswer(parsed.error, parsed.detail);
  if (parsed.action == Action::Ping) return PingAnswer(options.version, configuration.ForAddon());
  // A start for any file shows its Save-As whatever the type; a media start
  // of a type the program does not know would show nothing.
  if (!parsed.download.anyType && !IsStreamType(parsed.download.type) &&
      !configuration.Handles(parsed.download.type)) {
    return ErrorAnswer("type-not-handled", "Vexaro offers nothing for the type \"" + parsed.download.type + "\"");
  }
  std::string failure;
  if (!launcher.Launch(parsed.download, failure)) return ErrorAnswer("launch-failed", failure);
  return OkAnswer(options.version);
}

}  // namespace

std::string OkAnswer(std::string_view version) {
  QJsonObject answer;
  answer.insert(QStringLiteral("ok"), true);
  answer.insert(QStringLiteral("version"), FromUtf8(version));
  return Serialize(answer);
}

std::string PingAnswer(std::string_view version, const AddonConfig& config) {
  // A config.ini a user has filled with title rules may not fit the
  // browsers' bound; the types matter more than the titles.
  for (const bool withTitles : {true, false}) {
    QJsonObject answer{{QStringLiteral("ok"), true},
                       {QStringLiteral("version"), FromUtf8(version)},
                       {QStringLiteral("config"), ConfigObject(config, withTitles)}};
    std::string text = Serialize(answer);
    if (text.size() <= kMaxAnswerBytes) return text;
  }
  return OkAnswer(version);
}

std::string ErrorAnswer(std::string_view error, std::string_view detail) {
  QJsonObject answer;
  answer.insert(QStringLiteral("ok"), false);
  answer.insert(QStringLiteral("error"), FromUtf8(error));
  answer.insert(QStringLiteral("message"), FromUtf8(detail));
  return Serialize(answer);
}

ServeResult Serve(int in, int out, Launcher& launcher, Configuration& configuration, const ServeOptions& options) {
  std::string message;
  std::uint32_t declared = 0;
  const FrameStatus status =
      ReadFrame(in, kMaxMessageBytes, platform::DeadlineIn(options.readTimeoutMs), message, declared);
  if (status == FrameStatus::NoMessage) return ServeResult::NoMessage;
  std::string answer = status == FrameStatus::Complete ? Answer(message, launcher, configuration, options)
                                                       : FrameError(status, declared);
  // A ping's answer is kept within it, and an error's detail quotes at most
  // kMaxTypeBytes, so this never happens; the bound is the browsers', and a
  // frame above it would be taken as a broken host.
  if (answer.size() > kMaxAnswerBytes) answer = ErrorAnswer("internal", "answer too long");
  const platform::StreamResult written = platform::WriteAll(out, Frame(answer), platform::DeadlineIn(1000));
  return written == platform::StreamResult::Complete ? ServeResult::Answered : ServeResult::WriteFailed;
}

}  // namespace browserhost
