#include "vkc/client_commands.h"

#include "vkc/get_config.h"
#include "vkc/job_commands.h"
#include "vkc/queue_listing.h"
#include "vkc/session_commands.h"
#include "vkc/vexd_control.h"

namespace velk::vkc {

template <class JsonForm, class TextForm>
void ClientCommands::either(JsonForm json_form, TextForm text_form) {
  if (app_.json) {
    json_failed_ = !json_form();
  } else {
    text_form();
  }
}

void ClientCommands::addJob(CmdData& cmd, const Args& args) { vkc::addJob(app_, cmd, args.at(0)); }
void ClientCommands::deleteJob(CmdData& cmd, const Args& args) {
  vkc::deleteJob(app_, cmd, args.at(0));
}
void ClientCommands::setDispatcherURL(CmdData&, const Args& args) {
  vkc::setDispatcherURL(app_, args.at(0));
}
void ClientCommands::listDoneJobs(CmdData& cmd, const Args&) {
  either([&] { return listCoreJson(app_, cmd, "GetCompletedQueue"); },
         [&] { vkc::listDoneJobs(app_, cmd); });
}
void ClientCommands::listErrJobs(CmdData& cmd, const Args&) {
  either([&] { return listCoreJson(app_, cmd, "GetErrQueue"); },
         [&] { vkc::listErrJobs(app_, cmd); });
}
void ClientCommands::handleExit(CmdData&, const Args&) { vkc::handleExit(); }
void ClientCommands::handleGetConfig(CmdData& cmd, const Args& args) {
  vkc::handleGetConfig(app_, cmd, args.at(0));
}
void ClientCommands::handleInfo(CmdData&, const Args&) { vkc::handleInfo(app_); }
void ClientCommands::InstallOrvix(CmdData&, const Args&) { vkc::InstallOrvix(app_); }
void ClientCommands::listJobs(CmdData& cmd, const Args&) {
  either([&] { return listCoreJson(app_, cmd, "GetActiveQueue"); },
         [&] { vkc::listJobs(app_, cmd); });
}
void ClientCommands::handleLocal(CmdData&, const Args&) { vkc::handleLocal(app_); }
void ClientCommands::setPriority(CmdData& cmd, const Args& args) {
  vkc::setPriority(app_, cmd, args.at(0), args.at(1));
}
void ClientCommands::handleRedo(CmdData& cmd, const Args& args) {
  vkc::handleRedo(app_, cmd, args.at(0));
}
void ClientCommands::PauseBooking(CmdData&, const Args&) { vkc::PauseBooking(app_); }
void ClientCommands::ResumeBooking(CmdData&, const Args&) { vkc::ResumeBooking(app_); }
void ClientCommands::GetVexdStatus(CmdData&, const Args&) {
  either([&] { return GetVexdStatusJson(app_); }, [&] { vkc::GetVexdStatus(app_); });
}
void ClientCommands::SyncCSVData(CmdData&, const Args&) { vkc::SyncCSVData(app_); }
void ClientCommands::getSID(CmdData& cmd, const Args& args) {
  either([&] { return getSIDJson(app_, cmd, args.at(0)); },
         [&] { vkc::getSID(app_, cmd, args.at(0)); });
}

}  // namespace velk::vkc
