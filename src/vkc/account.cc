/*
 * Reads the real user's name and home directory from the user database, picks a settings home from
 * HOME or that entry, and creates a directory together with its missing parents.
 */
#include "vkc/account.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace velk::vkc {

Result<Account> currentAccount() {
  uid_t uid = ::getuid();
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may report no limit (-1), so 16384 bytes is the first try; each ERANGE from getpwuid_r
  // doubles the buffer until the entry fits.
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  for (;;) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return Error::Sys(rc, "getpwuid_r");
    if (found == nullptr) return Error(ESRCH, "user: unknown userid " + std::to_string(uid));
    return Account{pw.pw_name, pw.pw_dir};
  }
}

Result<std::string> homeDirectory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home);
  Result<Account> account = currentAccount();
  if (!account) return account.error();
  return account->HomeDir;
}

Error makeDirectories(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::Sys(ENOTDIR, "mkdir", path);
  }
  // Parents are made first by recursing on the text before the last slash: "/a/b" recurses on
  // "/a", which stops because its only slash is the root at index 0.
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    Error err = makeDirectories(path.substr(0, slash));
    if (!err.ok()) return err;
  }
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return Error::Sys(errno, "mkdir", path);
  return {};
}

}  // namespace velk::vkc
