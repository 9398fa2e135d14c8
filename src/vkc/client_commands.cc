/*
 * Builds the client's command table rows, each binding aliases, an exact argument count and a help
 * line to a call into the module that does the work. A command with both a JSON and a text form is
 * wrapped by either(), which picks the form on each call from app.json. Every handler captures the
 * App by reference, so the rows stay tied to that one App object and see later changes to it, such
 * as a new dispatcher URL.
 */
#include "vkc/client_commands.h"

#include "vkc/get_config.h"
#include "vkc/job_commands.h"
#include "vkc/queue_listing.h"
#include "vkc/session_commands.h"
#include "vkc/vexd_control.h"
#include "vkc/worker_view.h"

namespace velk::vkc {
namespace {

// A command with a JSON form: the json option picks it, and its outcome is
// kept for the exit status of one-shot mode.
template <class JsonForm, class TextForm>
CommandHandler either(App& app, JsonForm json_form, TextForm text_form) {
  // The json option is read each time the handler runs, not when the row is built; the two forms
  // are copied into the closure, while app is held by reference.
  return [&app, json_form, text_form](CmdData& cmd, const Args& args) {
    if (app.json) {
      // A JSON form returns whether its document was printed. The flag is overwritten on each JSON
      // command, so a later success clears an earlier failure. The text form's outcome is not
      // recorded and leaves json_failed as it was.
      app.json_failed = !json_form(cmd, args);
    } else {
      text_form(cmd, args);
    }
  };
}

}  // namespace

std::vector<DCommand> clientCommands(App& app) {
  // Row order is both the order in which handleCmd tries aliases and the order in which help lists
  // them. The first row holding an alias wins, and the shell's bare-number form goes to the first
  // row that has the alias sid and a handler.
  return {
      {"a|add", 1,
       either(
           app, [&app](CmdData& cmd, const Args& a) { return addJobJson(app, cmd, a.at(0)); },
           [&app](CmdData& cmd, const Args& a) { addJob(app, cmd, a.at(0)); }),
       "add <filename> - add a simulation to the queue. <filename> can be a .json5 or .gz file"},
      {"delete", 1, [&app](CmdData& cmd, const Args& a) { deleteJob(app, cmd, a.at(0)); },
       "delete <sid> - delete a simulation from the queue"},
      {"disp|dispatcher", 1, [&app](CmdData&, const Args& a) { setDispatcherURL(app, a.at(0)); },
       "dispatcher <url> - Set the URL for the dispatcher"},
      {"d|done", 0,
       either(
           app,
           [&app](CmdData& cmd, const Args&) {
             // The string names the dispatcher queue to ask for; done, err and list share
             // listCoreJson and differ only in this name.
             return listCoreJson(app, cmd, "GetCompletedQueue");
           },
           [&app](CmdData& cmd, const Args&) { listDoneJobs(app, cmd); }),
       "List completed simulations"},
      {"err|error", 0,
       either(
           app, [&app](CmdData& cmd, const Args&) { return listCoreJson(app, cmd, "GetErrQueue"); },
           [&app](CmdData& cmd, const Args&) { listErrJobs(app, cmd); }),
       "List simulations that error-ended"},
      {"e|exit|q|quit", 0, [](CmdData&, const Args&) { handleExit(); }, "Exit the program"},
      {"gc|get-config|getconfig", 1,
       [&app](CmdData& cmd, const Args& a) { handleGetConfig(app, cmd, a.at(0)); },
       "gc <sid> - Get the config file for <sid>"},
      // No handler: the table prints its own listing.
      {"help|?", 0, nullptr, "Show this help message"},
      {"i|info", 0, [&app](CmdData&, const Args&) { handleInfo(app); },
       "Show vkc's internal settings"},
      {"ip|install-orvix", 0, [&app](CmdData&, const Args&) { InstallOrvix(app); },
       "request vexd to upgrade or reinstall the latest version of orvix on this system"},
      {"l|ls|list", 0,
       either(
           app,
           [&app](CmdData& cmd, const Args&) { return listCoreJson(app, cmd, "GetActiveQueue"); },
           [&app](CmdData& cmd, const Args&) { listJobs(app, cmd); }),
       "List pending simulations"},
      {"loc|local", 0, [&app](CmdData&, const Args&) { handleLocal(app); },
       "switch to a local dispatcher (for development testing only)"},
      {"p|pri|priority", 2,
       [&app](CmdData& cmd, const Args& a) { setPriority(app, cmd, a.at(0), a.at(1)); },
       "priority <sid> <priority> - set the priority for <sid> to <priority>"},
      // Repeats aliases of the exit row above, so matching never reaches it;
      // help lists it all the same.
      {"q|quit", 0, [](CmdData&, const Args&) { handleExit(); }, "Exit the program"},
      {"r|redo", 1, [&app](CmdData& cmd, const Args& a) { handleRedo(app, cmd, a.at(0)); },
       "redo <sid> - redo simulation <sid>"},
      {"sp|s-pause|vexd-pause", 0, [&app](CmdData&, const Args&) { PauseBooking(app); },
       "tell vexd to stop booking simulations"},
      {"sr|s-resume|vexd-resume", 0, [&app](CmdData&, const Args&) { ResumeBooking(app); },
       "tell vexd to resume booking simulations"},
      {"ss|s-status|vexd-status", 0,
       either(
           app, [&app](CmdData&, const Args&) { return GetVexdStatusJson(app); },
           [&app](CmdData&, const Args&) { GetVexdStatus(app); }),
       "contact vexd and show its status"},
      {"sync|sync-csv", 0, [&app](CmdData&, const Args&) { SyncCSVData(app); },
       "request vexd to sync CSV database used by simulator"},
      {"sid", 1,
       either(
           app, [&app](CmdData& cmd, const Args& a) { return getSIDJson(app, cmd, a.at(0)); },
           [&app](CmdData& cmd, const Args& a) { getSID(app, cmd, a.at(0)); }),
       "sid <sid> - list details for a simulation ID. Also works with just <sid>."},
      {"workers", 0,
       either(
           app, [&app](CmdData&, const Args&) { return listWorkersJson(app); },
           [&app](CmdData&, const Args&) { listWorkers(app); }),
       "show every worker's state from its metrics port (Workers in .vkcrc, or -workers FILE)"},
  };
}

}  // namespace velk::vkc
