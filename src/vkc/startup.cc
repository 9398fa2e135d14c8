/*
 * Runs the client from its defaults up to its first command. App gets built-in defaults and the
 * working directory, the home settings file is laid over them, and then the options are parsed, so
 * -d outranks the file. The dispatcher command URL is derived only after both, from the final
 * host, and the account name seeds CmdData. The command table then runs either one command line or
 * the shell. readAll supplies the settings file's bytes to the JSON5 parser.
 */
#include "vkc/startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "common/fd.h"
#include "common/flags.h"
#include "common/json5.h"
#include "common/logger.h"
#include "common/url.h"
#include "common/version.h"
#include "vkc/account.h"
#include "vkc/client_commands.h"
#include "vkc/command_table.h"
#include "vkc/settings.h"
#include "vkc/shell.h"

namespace velk::vkc {
namespace {

// Reads to end of file into one string and retries reads that a signal cut short; any other read
// failure becomes a system error naming the path. An empty file gives an empty string.
Result<std::string> readAll(int fd, const std::string& path) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Sys(errno, "read", path);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

Error LoadHomeDirConfig(std::string_view baseFilename, App& app) {
  Result<std::string> home = homeDirectory();
  if (!home) return home.error().Wrap("failed to get home directory");
  std::string path = *home + "/" + std::string(baseFilename);
  // A missing file keeps its ENOENT kind through the wrap, which runClient uses to treat it as
  // having no settings.
  Result<Fd> fd = OpenFile(path, O_RDONLY);
  if (!fd) return fd.error().Wrap("failed to open config file");
  Result<std::string> text = readAll(fd->get(), path);
  // Read errors take the same "failed to decode config" prefix as parse and field errors.
  if (!text) return text.error().Wrap("failed to decode config");
  Result<nlohmann::ordered_json> doc = ParseJson5(*text);
  if (!doc) return doc.error().Wrap("failed to decode config");
  Error err = decodeSettings(*doc, app);
  if (!err.ok()) return err.Wrap("failed to decode config");
  return {};
}

int runClient(int argc, char** argv) {
  App app;
  app.DispatcherHost = DefaultDispatcherHost();
  app.VexdURL = kDefaultVexdURL;

  // With a null buffer and size 0, getcwd allocates a buffer of the needed size, which is freed
  // once it has been copied into app.cwd.
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr)
    Fatalf("Failed to get current working directory: {}", Error::Sys(errno, "getwd").message());
  app.cwd = cwd;
  std::free(cwd);

  std::string action;
  std::string dispatcher;
  std::string file = "config.json5";
  int64_t sid = 0;
  FlagSet flags(argc > 0 ? argv[0] : "vkc");
  flags.String("action", &action, "Action to perform: add, list, delete");
  flags.String("d", &dispatcher, "URL to dispatcher, default: " + DefaultDispatcherHost());
  flags.String("file", &file, "Path to config file (default: config.json5)");
  flags.Int64("sid", &sid, "Simulation ID for delete action");
  flags.Bool("json", &app.json,
             "print add, list, done, err, sid (with -sid), status and workers as JSON");
  flags.String("workers", &app.workers_file,
               "File of worker metrics addresses, one host:port a line (default: Workers in "
               ".vkcrc)");
  flags.Bool("v", &app.version, "print the program version string");
  flags.Bool("version", &app.version, "print the program version string (the same as -v)");

  // The settings file is loaded before the options are parsed, so -d later overrides the file's
  // DispatcherHost. Only a missing file passes silently; any other failure prints its message and
  // ends with status 0, even before -h or -v are seen.
  Error err = LoadHomeDirConfig(".vkcrc", app);
  if (!err.ok() && !err.Is(ENOENT)) {
    std::printf("Error loading config file: %s\n", err.message().c_str());
    return 0;
  }

  // The usage asked for (-h, --help) is the answer: standard output, exit
  // status 0. A bad command line keeps it on standard error, exit status 2.
  std::ostringstream usage;
  // argv[0] is skipped when present; with argc 0 the list is simply empty.
  ParseResult parsed =
      flags.Parse(std::vector<std::string>(argv + std::min(argc, 1), argv + argc), usage);
  if (parsed.outcome != ParseOutcome::kOk) {
    const bool help = parsed.outcome == ParseOutcome::kHelp;
    const std::string text = usage.str();
    std::fwrite(text.data(), 1, text.size(), help ? stdout : stderr);
    std::fflush(help ? stdout : stderr);
    return help ? 0 : 2;
  }
  // -v is handled after parsing, so a bad command line still gives the usage and status 2 rather
  // than the version.
  if (app.version) {
    std::printf("Velk Vkc version: %s\n", Version().c_str());
    return 0;
  }
  app.action = action;
  if (!dispatcher.empty()) app.DispatcherHost = dispatcher;

  // The URL is rebuilt here from the final host, so any DispatcherURL from the settings file is
  // replaced.
  Result<std::string> url = JoinURL(app.DispatcherHost, "command");
  if (!url) {
    std::printf("Error joining dispatcher URL: %s\n", url.error().message().c_str());
    return 0;
  }
  app.DispatcherURL = *url;

  Result<Account> account = currentAccount();
  if (!account) {
    std::printf("Error getting current user: %s\n", account.error().message().c_str());
    return 0;
  }
  CmdData cmd;
  cmd.Username = account->Username;
  cmd.SID = sid;

  CommandTable table(clientCommands(app));
  // Without -action the shell starts; otherwise the action, config file, sid and json flag become
  // one command line for the same table.
  if (app.action.empty()) {
    interactiveMode(app, table, cmd);
  } else {
    table.handleCmd(table.oneShotLine(app.action, file, sid, app.json), cmd);
  }
  std::fflush(stdout);
  // Only json mode, with json_failed set by a command, turns the exit status into 1; every other
  // return through here gives 0.
  return app.json && app.json_failed ? 1 : 0;
}

}  // namespace velk::vkc
