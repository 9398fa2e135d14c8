// vkc: the queue client. Runs one command given by its options, or the
// interactive shell.
#include <cstdio>
#include <cstring>

#include "common/logger.h"
#include "common/version.h"
#include "vkc/account.h"
#include "vkc/app.h"
#include "vkc/client_commands.h"
#include "vkc/command_table.h"
#include "vkc/shell.h"

using namespace velk::vkc;

int main(int argc, char** argv) {
  App app;
  app.DispatcherHost = DefaultDispatcherHost();
  app.VexdURL = kDefaultVexdURL;
  app.DispatcherURL = app.DispatcherHost + "command";
  app.cwd = getCurrentDirectory();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-v") == 0) {
      std::printf("Velk Vkc version: %s\n", velk::Version().c_str());
      return 0;
    }
  }
  velk::Result<Account> account = currentAccount();
  if (!account) {
    std::printf("Error getting current user: %s\n", account.error().message().c_str());
    return 0;
  }
  CmdData cmd;
  cmd.Username = account->Username;
  ClientCommands handlers(app);
  CommandTable table(handlers);
  interactiveMode(app, table, cmd);
  return 0;
}
