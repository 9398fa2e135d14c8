#include "vkc/shell.h"

#include <poll.h>
#include <readline/history.h>
#include <readline/readline.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/fd.h"
#include "common/logger.h"
#include "vkc/account.h"
#include "vkc/history.h"
#include "vkc/ui.h"

namespace velk::vkc {
namespace {

constexpr int kCtrlC = 3;

// Set by the Ctrl-C key function, read once readline() has returned.
bool g_interrupted = false;

// Readline leaves the terminal's interrupt character active, so Ctrl-C would
// raise SIGINT and end the process. While a line is being edited the
// character is switched off and Ctrl-C arrives as a key (interruptLine);
// readline's own deprep restores the settings it saved, interrupt included,
// so a running command can still be interrupted.
void prepTerminal(int meta_flag) {
  rl_prep_terminal(meta_flag);
  int fd = fileno(rl_instream != nullptr ? rl_instream : stdin);
  struct termios tio {};
  if (::tcgetattr(fd, &tio) != 0) return;
  tio.c_cc[VINTR] = _POSIX_VDISABLE;
  ::tcsetattr(fd, TCSADRAIN, &tio);
}

int interruptLine(int, int) {
  g_interrupted = true;
  rl_point = rl_end;
  rl_redisplay();
  std::fputs("^C", rl_outstream);
  rl_done = 1;
  return 0;
}

// Ctrl-C while a command runs. SIGINT is blocked for the life of this object
// and arrives on a signalfd instead, so a running command can be told to
// give up rather than the process being ended.
class CommandInterrupt {
 public:
  CommandInterrupt() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    blocked_ = ::sigprocmask(SIG_BLOCK, &set, &old_) == 0;
    if (blocked_) fd_ = Fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  }
  ~CommandInterrupt() {
    Drain();
    if (blocked_) ::sigprocmask(SIG_SETMASK, &old_, nullptr);
  }
  CommandInterrupt(const CommandInterrupt&) = delete;
  CommandInterrupt& operator=(const CommandInterrupt&) = delete;

  // True once Ctrl-C has been pressed since the last Reset().
  bool Pending() {
    if (!seen_ && fd_.get() >= 0) {
      struct pollfd p = {fd_.get(), POLLIN, 0};
      seen_ = ::poll(&p, 1, 0) > 0;
    }
    return seen_;
  }
  // Forgets an interrupt, before the next command.
  void Reset() {
    Drain();
    seen_ = false;
  }

 private:
  void Drain() {
    if (fd_.get() < 0) return;
    struct signalfd_siginfo info;
    while (::read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
  }

  Fd fd_;
  sigset_t old_{};
  bool blocked_ = false;
  bool seen_ = false;
};

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

}  // namespace

void interactiveMode(App& app, const CommandTable& table, CmdData& cmd) {
  Result<Account> account = currentAccount();
  if (!account) Fatalf("Failed to get current user: {}", account.error().message());
  std::string dir = account->HomeDir + "/.vkc";
  Error err = makeDirectories(dir);
  if (!err.ok()) Fatalf("Failed to create history directory: {}", err.message());
  Result<History> history = History::Open(dir + "/history");
  if (!history) Fatalf("Failed to start the line editor: {}", history.error().message());

  rl_readline_name = "vkc";
  rl_initialize();
  // Bracketed paste makes readline end every line, the one ended by Ctrl-D
  // included, with a carriage return and line break of its own, so "exit"
  // could not follow the prompt on its line.
  rl_variable_bind("enable-bracketed-paste", "off");
  rl_prep_term_function = prepTerminal;
  rl_bind_key(kCtrlC, interruptLine);
  stifle_history(static_cast<int>(kHistoryLimit));
  for (const std::string& entry : history->entries()) add_history(entry.c_str());

  printStartupMessage(app);
  CommandInterrupt interrupt;
  app.cancelled = [&interrupt] { return interrupt.Pending(); };

  for (;;) {
    g_interrupted = false;
    std::unique_ptr<char, FreeDeleter> line(readline("vkc> "));
    if (g_interrupted) {
      std::fputs("\n", stdout);
      std::fflush(stdout);
      continue;
    }
    if (!line) {
      std::fputs("exit\n", stdout);
      std::fflush(stdout);
      break;
    }
    // A history file that stops taking lines must not stop the shell; the
    // entry stays in memory for the arrow keys.
    Result<bool> stored = history->Add(line.get());
    if (!stored.ok() || *stored) add_history(line.get());
    interrupt.Reset();
    table.handleCmd(line.get(), cmd);
    if (interrupt.Pending()) std::fputs("\n", stdout);
    std::fflush(stdout);
  }
  app.cancelled = nullptr;
  rl_clear_history();
}

}  // namespace velk::vkc
