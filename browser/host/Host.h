// One exchange of the native-messaging host: the browser starts the host for
// each message the add-on sends (runtime.sendNativeMessage), writes that one
// message to its standard input and reads one answer from its standard
// output. Serve() reads the message, checks it, starts the program for a
// download and answers:
//   {"ok":true,"version":"..."}                       download taken
//   {"ok":true,"version":"...","config":{...}}        ping (below)
//   {"ok":false,"error":"<code>","message":"<text>"}  anything else
// The ping's "config" is what the add-on needs of config.ini, so that it
// keeps no copy of its lists:
//   "extensions"  the known extensions in the program's numbering ("format")
//   "types"       {MIME type: extension} of every type a format knows
//   "streams"     [{"kind":"hls"|"dash","types":[...],"extensions":[...]}]
//                 (Streams.h), the first type the one to send for the kind
//   "titles"      {site: {"tag","search","token","prefix","suffix","attr":
//                 strings, "attributes":[[name,value],...]}} (config::TitleRule)
// When all of it would not fit in one answer, "titles" is left out and
// "partial":true added.
// Every message gets exactly one framed answer and nothing else is written to
// out; a message that is refused starts nothing. The whole exchange is bounded
// in time: the message must arrive within readTimeoutMs.
//
// Single-threaded; the caller owns both descriptors.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "browser/host/Message.h"
#include "config/Config.h"

namespace browserhost {

// Starts the program for one checked download. What the program is given is
// handoff/RequestOptions.h's request; the program reads it with
// startup/CommandLine.h (ParseRequestOptions).
class Launcher {
 public:
  virtual ~Launcher() = default;
  // False with a sentence for the add-on when it could not be started.
  virtual bool Launch(const DownloadFields& download, std::string& failure) = 0;
};

// What the add-on learns of the program's configuration.
struct AddonConfig {
  std::vector<std::u16string> extensions;
  std::map<std::u16string, config::FormatEntry> formats;
  std::map<std::u16string, config::TitleRule> titles;
};

// The program's configuration as the host needs it.
class Configuration {
 public:
  virtual ~Configuration() = default;
  // Whether the program would show a Save-As offer for a MIME type of a
  // file: a type it does not know would make it end silently, and the
  // browser's own download would be lost, so such downloads stay with the
  // browser. (Stream types, and a start for any file ("anyType"), are taken
  // whatever this says.)
  virtual bool Handles(const std::string& mimeType) = 0;
  virtual AddonConfig ForAddon() = 0;
};

struct ServeOptions {
  std::uint32_t readTimeoutMs = 1000;
  std::string version;
};

enum class ServeResult {
  Answered,    // an answer went out (ok or error)
  NoMessage,   // the input ended before a message began; nothing is written
  WriteFailed  // the answer could not be written
};

ServeResult Serve(int in, int out, Launcher& launcher, Configuration& configuration, const ServeOptions& options);

// The answer texts (JSON, unframed), for tests and the fuzz target.
std::string OkAnswer(std::string_view version);
std::string PingAnswer(std::string_view version, const AddonConfig& config);
std::string ErrorAnswer(std::string_view error, std::string_view detail);

}  // namespace browserhost
