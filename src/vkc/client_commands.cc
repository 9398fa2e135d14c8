#include "vkc/client_commands.h"

#include <cstdio>

#include "vkc/session_commands.h"

namespace velk::vkc {
namespace {

// Commands whose dispatcher or vexd side is not built in yet.
void notYetAvailable(const char* name) {
  std::printf("%s: not available in this build yet\n", name);
}

}  // namespace

void ClientCommands::addJob(CmdData&, const Args&) { notYetAvailable("add"); }
void ClientCommands::deleteJob(CmdData&, const Args&) { notYetAvailable("delete"); }
void ClientCommands::setDispatcherURL(CmdData&, const Args& args) {
  vkc::setDispatcherURL(app_, args.at(0));
}
void ClientCommands::listDoneJobs(CmdData&, const Args&) { notYetAvailable("done"); }
void ClientCommands::listErrJobs(CmdData&, const Args&) { notYetAvailable("error"); }
void ClientCommands::handleExit(CmdData&, const Args&) { vkc::handleExit(); }
void ClientCommands::handleGetConfig(CmdData&, const Args&) { notYetAvailable("get-config"); }
void ClientCommands::handleInfo(CmdData&, const Args&) { vkc::handleInfo(app_); }
void ClientCommands::InstallOrvix(CmdData&, const Args&) { notYetAvailable("install-orvix"); }
void ClientCommands::listJobs(CmdData&, const Args&) { notYetAvailable("list"); }
void ClientCommands::handleLocal(CmdData&, const Args&) { vkc::handleLocal(app_); }
void ClientCommands::setPriority(CmdData&, const Args&) { notYetAvailable("priority"); }
void ClientCommands::handleRedo(CmdData&, const Args&) { notYetAvailable("redo"); }
void ClientCommands::PauseBooking(CmdData&, const Args&) { notYetAvailable("vexd-pause"); }
void ClientCommands::ResumeBooking(CmdData&, const Args&) { notYetAvailable("vexd-resume"); }
void ClientCommands::GetVexdStatus(CmdData&, const Args&) { notYetAvailable("vexd-status"); }
void ClientCommands::SyncCSVData(CmdData&, const Args&) { notYetAvailable("sync-csv"); }
void ClientCommands::getSID(CmdData&, const Args&) { notYetAvailable("sid"); }

}  // namespace velk::vkc
