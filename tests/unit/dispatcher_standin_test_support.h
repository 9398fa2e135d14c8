// Helpers shared by the dispatcher stand-in's tests: a plain multipart
// reader that does not share code with the stand-in, beside the shared
// temporary folder and whole-file helpers of temp_dir.h.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace velk::standin::testing_support {

using ::velk::testing::ReadFile;
using ::velk::testing::TempDir;
using ::velk::testing::WriteFile;

struct Part {
  std::string headers;
  std::string content;
};
struct ParsedMultipart {
  std::vector<Part> parts;
  bool closed = false;  // the closing delimiter was seen
};

// A deliberately plain reader of multipart bodies, independent of the code
// under test: a part ends at CRLF followed by the delimiter.
inline ParsedMultipart ParseMultipart(const std::string& body, const std::string& boundary) {
  ParsedMultipart out;
  std::string delim = "--" + boundary;
  if (body.compare(0, delim.size(), delim) != 0) return out;
  size_t pos = 0;
  for (;;) {
    size_t after = pos + delim.size();
    if (body.compare(after, 2, "--") == 0) {
      out.closed = true;
      return out;
    }
    size_t head_end = body.find("\r\n\r\n", after);
    if (head_end == std::string::npos) return out;
    size_t next = body.find("\r\n" + delim, head_end + 4);
    std::string headers = body.substr(after + 2, head_end - after - 2);
    if (next == std::string::npos) {
      out.parts.push_back({headers, body.substr(head_end + 4)});
      return out;
    }
    out.parts.push_back({headers, body.substr(head_end + 4, next - head_end - 4)});
    pos = next + 2;
  }
}

inline std::string BoundaryOf(const std::string& content_type) {
  size_t at = content_type.find("boundary=");
  return at == std::string::npos ? "" : content_type.substr(at + 9);
}

}  // namespace velk::standin::testing_support
