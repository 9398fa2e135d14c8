#include "vkc/json_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace velk::vkc {

nlohmann::ordered_json timeJson(const Time& t) {
  if (t.IsZero()) return nullptr;
  return FormatRfc3339(t);
}

namespace {

nlohmann::ordered_json nullTimeJson(const NullTime& t) {
  if (!t.Valid) return nullptr;
  return FormatRfc3339(t.Time);
}

}  // namespace

nlohmann::ordered_json jobJson(const QueueItem& item) {
  nlohmann::ordered_json job;
  job["sid"] = item.SID;
  job["priority"] = item.Priority;
  job["state"] = item.State;
  job["state_name"] = getStateName(item.State);
  std::string_view code = StateShortCode(item.State);
  job["state_code"] = code.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(code);
  job["username"] = item.Username;
  job["name"] = item.Name;
  job["file"] = item.File;
  job["description"] = item.Description;
  job["machine_id"] = item.MachineID;
  job["created"] = timeJson(item.Created);
  job["modified"] = timeJson(item.Modified);
  job["estimate"] = nullTimeJson(item.DtEstimate);
  job["completed"] = nullTimeJson(item.DtCompleted);
  return job;
}

nlohmann::ordered_json queueJson(std::string_view queue, const std::vector<QueueItem>& items) {
  nlohmann::ordered_json jobs = nlohmann::ordered_json::array();
  for (const QueueItem& item : items) jobs.push_back(jobJson(item));
  nlohmann::ordered_json doc;
  doc["queue"] = queue;
  doc["jobs"] = std::move(jobs);
  return doc;
}

nlohmann::ordered_json vexdStatusJson(const VexdStatus& status) {
  nlohmann::ordered_json doc;
  doc["version"] = status.Version;
  doc["program_started"] = timeJson(status.ProgramStarted);
  doc["simulator_version"] = status.SimulatorVersion;
  doc["simulations_in_progress"] = status.SimulationsInProgress;
  doc["max_simulations"] = status.MaxSimulations;
  doc["paused"] = status.Paused;
  doc["last_book_request"] = timeJson(status.DtLastBookReq);
  return doc;
}

void printJsonDocument(const nlohmann::ordered_json& doc) {
  std::string text = doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

StdoutToStderr::StdoutToStderr() {
  std::fflush(stdout);
  saved_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (saved_ < 0) return;
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    ::close(saved_);
    saved_ = -1;
  }
}

StdoutToStderr::~StdoutToStderr() {
  if (saved_ < 0) return;
  std::fflush(stdout);
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
}

}  // namespace velk::vkc
