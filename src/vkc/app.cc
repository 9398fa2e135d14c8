#include "vkc/app.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace velk::vkc {

std::string DefaultDispatcherHost() {
  return std::string("http://") + VELK_VKC_DISPATCHER_HOST + ":8250/";
}

std::string getCurrentDirectory() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return buf.c_str();
    if (errno != ERANGE) return "unknown";
    buf.resize(buf.size() * 2);
  }
}

}  // namespace velk::vkc
