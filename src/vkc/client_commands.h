// The client's real command operations: each row of the command table is
// carried out here by the module that owns that behaviour.
#pragma once

#include "vkc/app.h"
#include "vkc/command_table.h"

namespace velk::vkc {

class ClientCommands : public CommandHandlers {
 public:
  // `app` must outlive this object; the dispatcher commands change it.
  explicit ClientCommands(App& app) : app_(app) {}

  void addJob(CmdData& cmd, const Args& args) override;
  void deleteJob(CmdData& cmd, const Args& args) override;
  void setDispatcherURL(CmdData& cmd, const Args& args) override;
  void listDoneJobs(CmdData& cmd, const Args& args) override;
  void listErrJobs(CmdData& cmd, const Args& args) override;
  void handleExit(CmdData& cmd, const Args& args) override;
  void handleGetConfig(CmdData& cmd, const Args& args) override;
  void handleInfo(CmdData& cmd, const Args& args) override;
  void InstallOrvix(CmdData& cmd, const Args& args) override;
  void listJobs(CmdData& cmd, const Args& args) override;
  void handleLocal(CmdData& cmd, const Args& args) override;
  void setPriority(CmdData& cmd, const Args& args) override;
  void handleRedo(CmdData& cmd, const Args& args) override;
  void PauseBooking(CmdData& cmd, const Args& args) override;
  void ResumeBooking(CmdData& cmd, const Args& args) override;
  void GetVexdStatus(CmdData& cmd, const Args& args) override;
  void SyncCSVData(CmdData& cmd, const Args& args) override;
  void getSID(CmdData& cmd, const Args& args) override;

  // With the json option: whether a command that prints a JSON document
  // failed to print it (its messages went to standard error). One-shot mode
  // then ends with exit status 1.
  bool jsonFailed() const { return json_failed_; }

 private:
  // Runs the JSON form when the json option is set, else the text form.
  template <class JsonForm, class TextForm>
  void either(JsonForm json_form, TextForm text_form);

  App& app_;
  bool json_failed_ = false;
};

}  // namespace velk::vkc
