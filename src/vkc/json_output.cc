#include "vkc/json_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "common/ascii_run.h"
#include "vkc/ui.h"

namespace velk::vkc {

nlohmann::ordered_json timeJson(const Time& t) {
  if (t.IsZero()) return nullptr;
  return FormatRfc3339(t);
}

namespace {

using Json = nlohmann::ordered_json;

// `text` as a JSON string, exactly as nlohmann's dump writes it. Printable
// ASCII other than the quote and the backslash stands as it is; anything
// else (escapes, other characters, broken UTF-8) is left to nlohmann.
void appendJsonString(std::string& out, std::string_view text) {
  if (!IsPlainJsonAscii(text)) {
    out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

void appendJsonTime(std::string& out, const Time& t, bool present) {
  if (!present) {
    out += "null";
    return;
  }
  // RFC 3339 text is digits and "-:.TZ+", all of which stand in a JSON
  // string as they are.
  out += '"';
  AppendRfc3339(out, t);
  out += '"';
}

}  // namespace

void appendJobJson(std::string& out, const QueueItem& item) {
  // Member names are appended with their quotes and separators, one piece
  // of known length each: a listing writes thousands of jobs.
  using namespace std::string_view_literals;
  out += R"({"sid":)"sv;
  appendInteger(out, item.SID);
  out += R"(,"priority":)"sv;
  appendInteger(out, item.Priority);
  out += R"(,"state":)"sv;
  appendInteger(out, item.State);
  out += R"(,"state_name":)"sv;
  appendJsonString(out, getStateName(item.State));
  out += R"(,"state_code":)"sv;
  std::string_view code = StateShortCode(item.State);
  if (code.empty()) {
    out += "null"sv;
  } else {
    appendJsonString(out, code);
  }
  out += R"(,"username":)"sv;
  appendJsonString(out, item.Username);
  out += R"(,"name":)"sv;
  appendJsonString(out, item.Name);
  out += R"(,"file":)"sv;
  appendJsonString(out, item.File);
  out += R"(,"description":)"sv;
  appendJsonString(out, item.Description);
  out += R"(,"machine_id":)"sv;
  appendJsonString(out, item.MachineID);
  out += R"(,"created":)"sv;
  appendJsonTime(out, item.Created, !item.Created.IsZero());
  out += R"(,"modified":)"sv;
  appendJsonTime(out, item.Modified, !item.Modified.IsZero());
  out += R"(,"estimate":)"sv;
  appendJsonTime(out, item.DtEstimate.Time, item.DtEstimate.Valid);
  out += R"(,"completed":)"sv;
  appendJsonTime(out, item.DtCompleted.Time, item.DtCompleted.Valid);
  out += '}';
}

nlohmann::ordered_json jobJson(const QueueItem& item) {
  std::string text;
  appendJobJson(text, item);
  // Our own text, valid by construction; parsed without exceptions all the same.
  return Json::parse(text, nullptr, false);
}

nlohmann::ordered_json queueJson(std::string_view queue, const std::vector<QueueItem>& items) {
  nlohmann::ordered_json jobs = nlohmann::ordered_json::array();
  for (const QueueItem& item : items) jobs.push_back(jobJson(item));
  nlohmann::ordered_json doc;
  doc["queue"] = queue;
  doc["jobs"] = std::move(jobs);
  return doc;
}

nlohmann::ordered_json addedJobJson(int64_t sid, std::string_view status,
                                    std::string_view message) {
  nlohmann::ordered_json doc;
  doc["sid"] = sid;
  doc["status"] = status;
  doc["message"] = message;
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
