/*
 * Derives the HTTP time limits for each kind of request from the process state, and builds the
 * built-in dispatcher URL and the working directory text.
 */
#include "vkc/app.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace velk::vkc {

HttpLimits commandLimits(const App& app) {
  HttpLimits limits;
  limits.total = app.command_deadline;
  limits.cancelled = app.cancelled;
  return limits;
}

HttpLimits maintenanceLimits(const App& app) {
  HttpLimits limits;
  limits.stall = std::chrono::seconds(0);
  limits.total = kMaintenanceDeadline;
  limits.cancelled = app.cancelled;
  return limits;
}

HttpLimits transferLimits(const App& app) {
  HttpLimits limits;
  limits.cancelled = app.cancelled;
  return limits;
}

std::string DefaultDispatcherHost() {
  return std::string("http://") + VELK_VKC_DISPATCHER_HOST + ":8250/";
}

std::string getCurrentDirectory() {
  std::string buf(256, '\0');
  for (;;) {
    // c_str() cuts the string at the path's terminating NUL, dropping the unused rest of the
    // buffer; a buffer that is too small gives ERANGE and is doubled.
    if (::getcwd(buf.data(), buf.size()) != nullptr) return buf.c_str();
    if (errno != ERANGE) return "unknown";
    buf.resize(buf.size() * 2);
  }
}

}  // namespace velk::vkc
