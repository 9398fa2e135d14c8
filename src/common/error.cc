/*
 * Builds Error messages. Sys joins the call, an optional path and the lower-cased errno text,
 * while Wrap and Rephrase swap the message and keep kind, errno and detail; an ok Error passes
 * through each unchanged.
 */
#include "common/error.h"

#include <cctype>
#include <cstring>

namespace velk {

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which need not live in buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  // Lowers only the first letter, e.g. "No such file or directory" becomes "no such file or
  // directory".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error Error::Sys(int errnum, std::string_view call, std::string_view path) {
  std::string msg(call);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  msg += ": ";
  msg += ErrnoText(errnum);
  return Error(errnum, std::move(msg), errnum);
}

Error Error::Wrap(std::string_view context) const {
  if (ok()) return *this;
  std::string msg(context);
  msg += ": ";
  msg += message_;
  return Rephrase(std::move(msg));
}

Error Error::Rephrase(std::string message) const {
  if (ok()) return *this;
  Error out = *this;
  out.message_ = std::move(message);
  return out;
}

Error Error::WithDetail(Detail detail) const {
  Error out = *this;
  if (!ok()) out.detail_ = detail;
  return out;
}

}  // namespace velk
