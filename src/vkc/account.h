// The account of the user who runs the client, and the home directories the
// client reads and writes in.
#pragma once

#include <string>

#include "common/error.h"

namespace velk::vkc {

struct Account {
  std::string Username;  // login name
  std::string HomeDir;   // home directory recorded for the account
};

// The account of the process's real user id, from the system's user
// database. Errors: ESRCH "user: unknown userid <uid>" (as getpwuid reports a missing entry), or
// the lookup's own failure.
Result<Account> currentAccount();

// The user's home directory for settings: HOME when it is set and not empty,
// otherwise the account's home directory.
Result<std::string> homeDirectory();

// Creates `path` and every missing parent with permissions 0777 before the
// umask; an existing directory is fine. Errors read "mkdir <path>: <reason>".
Error makeDirectories(const std::string& path);

}  // namespace velk::vkc
