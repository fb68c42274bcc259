#include "support/RequestVector.h"

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>
#include <cmath>

#include "platform/Text.h"

namespace testsupport {

namespace {

class CaseReader {
 public:
  explicit CaseReader(RequestVectorCase& out) : out_(out) {}

  bool Text(const QJsonObject& object, const char* name, std::string& value) {
    const QJsonValue member = object.value(QLatin1String(name));
    if (!member.isString()) return Fail(std::string("\"") + name + "\" is missing or no string");
    value = member.toString().toStdString();
    return true;
  }

  bool Text(const QJsonObject& object, const char* name, std::u16string& value) {
    std::string utf8;
    if (!Text(object, name, utf8)) return false;
    value = platform::FromUtf8(utf8);
    return true;
  }

  bool Integer(const QJsonObject& object, const char* name, std::int64_t& value) {
    const QJsonValue member = object.value(QLatin1String(name));
    const double d = member.toDouble();
    if (!member.isDouble() || d != std::floor(d)) return Fail(std::string("\"") + name + "\" is no whole number");
    value = static_cast<std::int64_t>(d);
    return true;
  }

  bool Boolean(const QJsonObject& object, const char* name, bool& value) {
    const QJsonValue member = object.value(QLatin1String(name));
    if (!member.isBool()) return Fail(std::string("\"") + name + "\" is missing or not true or false");
    value = member.toBool();
    return true;
  }

  bool Program(const QJsonObject& object) {
    static const QStringList kKnown{"url",     "file", "type",   "size",      "cookie",
                                    "referer", "path", "format", "autoclose", "anyType"};
    for (const QString& key : object.keys()) {
      if (!kKnown.contains(key)) return Fail("\"program\" has an unknown member \"" + key.toStdString() + "\"");
    }
    startup::DownloadRequest& p = out_.program;
    std::int64_t size = 0;
    if (!(Text(object, "url", p.url) && Text(object, "file", p.file) && Text(object, "type", p.type) &&
          Integer(object, "size", size) && Text(object, "cookie", p.cookie) && Text(object, "referer", p.referer) &&
          Text(object, "path", p.path) && Text(object, "format", p.format) &&
          Boolean(object, "autoclose", p.autoclose))) {
      return false;
    }
    // Only the cases that ask for any type say so.
    if (object.contains("anyType") && !Boolean(object, "anyType", p.anyType)) return false;
    p.size = static_cast<std::int32_t>(size);
    if (p.size != size) return Fail("the program's \"size\" does not fit its 32 bits");
    return true;
  }

  bool Case(const QJsonObject& object) {
    if (!Text(object, "name", out_.name)) return false;
    if (!object.value("message").isObject()) return Fail("\"message\" is missing or no object");
    out_.message = QJsonDocument(object.value("message").toObject()).toJson(QJsonDocument::Compact).toStdString();
    if (object.contains("error")) {
      if (object.contains("request") || object.contains("program")) {
        return Fail("a refused message has no \"request\" or \"program\"");
      }
      return Text(object, "error", out_.error);
    }
    if (!object.value("request").isArray()) return Fail("\"request\" is missing or no array");
    for (const QJsonValue entry : object.value("request").toArray()) {
      if (!entry.isString()) return Fail("\"request\" holds something other than strings");
      out_.request.push_back(entry.toString().toStdString());
    }
    if (!object.value("program").isObject()) return Fail("\"program\" is missing or no object");
    return Program(object.value("program").toObject());
  }

  bool Fail(std::string problem) {
    out_.problem = std::move(problem);
    return false;
  }

 private:
  RequestVectorCase& out_;
};

std::vector<RequestVectorCase> Broken(std::string problem) {
  RequestVectorCase broken;
  broken.name = "unreadable_vector";
  broken.problem = std::move(problem);
  return {broken};
}

}  // namespace

std::vector<RequestVectorCase> LoadRequestVector() {
  QFile file(QStringLiteral(VEXARO_REQUEST_VECTOR));
  if (!file.open(QIODevice::ReadOnly)) return Broken("cannot read " + file.fileName().toStdString());
  QJsonParseError parseError{};
  const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
  if (parseError.error != QJsonParseError::NoError) return Broken(parseError.errorString().toStdString());
  const QJsonArray cases = document.object().value("cases").toArray();
  if (cases.isEmpty()) return Broken("the vector has no \"cases\"");
  std::vector<RequestVectorCase> out;
  for (qsizetype i = 0; i < cases.size(); ++i) {
    RequestVectorCase c;
    if (!CaseReader(c).Case(cases.at(i).toObject()) && c.name.empty()) c.name = "case_" + std::to_string(i);
    out.push_back(std::move(c));
  }
  return out;
}

std::string RequestText(const std::vector<std::string>& entries) {
  std::string text;
  for (const std::string& entry : entries) {
    text += entry;
    text += '\0';
  }
  text += '\0';
  return text;
}

}  // namespace testsupport
