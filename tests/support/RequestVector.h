// The shared request vector (tests/support/request_vector.json): one download
// as the add-on sends it, as the host writes it to `vexaro --request-stdin`,
// and as the program reads it. The add-on's test reads the same file with
// Node.js; see its "about" for what each member holds.
//
// The file is read strictly: a case with a member missing, of the wrong type
// or unknown among the program's fields becomes a case whose `problem` says
// so, so that a mistyped vector fails the tests instead of checking less.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "startup/CommandLine.h"

namespace testsupport {

struct RequestVectorCase {
  std::string name;
  std::string problem;  // non-empty: the vector itself is broken here
  std::string message;  // the add-on's message, compact JSON
  std::string error;    // the host's refusal; empty when it takes the message
  // When taken: the request's entries without their NULs, and what the
  // program makes of them.
  std::vector<std::string> request;
  startup::DownloadRequest program;
};

// Every case of the file; at least one, a broken one when the file is.
std::vector<RequestVectorCase> LoadRequestVector();

// The request `vexaro --request-stdin` receives for entries: each ended by a
// NUL, and one more as end mark.
std::string RequestText(const std::vector<std::string>& entries);

}  // namespace testsupport
