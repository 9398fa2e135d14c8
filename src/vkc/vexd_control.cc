#include "vkc/vexd_control.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include "common/http_client.h"
#include "common/logger.h"
#include "common/terminal_text.h"
#include "common/url.h"
#include "common/wire.h"
#include "vkc/dates.h"
#include "vkc/duration.h"
#include "vkc/json_output.h"

namespace velk::vkc {
namespace {

// GETs `path` from the daemon. A reply with status 200 comes back as its
// body; everything else has been dealt with: a URL that cannot be built or a
// daemon that cannot be reached is printed (the latter without a line break,
// so the next prompt follows it), and a reply that cannot be read or has
// another status ends the process. A reply is read up to kMaxVexdReply; a
// longer one is not the daemon's and ends the process like one that cannot
// be read. Every request has a total deadline: `long_running` routes
// (install, CSV refresh) keep the daemon busy for as long as the work takes,
// so they get a generous one and no stall limit.
std::optional<std::string> getFromVexd(const App& app, std::string_view path, bool long_running) {
  Result<std::string> url = BuildURL(app.VexdURL, path);
  if (!url) {
    std::printf("Error building URL: %s\n", url.error().message().c_str());
    return std::nullopt;
  }
  auto fail_contact = [&](const Error& err) {
    std::printf("Failed to contact vexd @ %s: %s", url->c_str(),
                terminalSafe(err.message()).c_str());
    std::fflush(stdout);
    return std::nullopt;
  };
  Result<HttpRequest> request = SharedHttpClient().NewRequest("GET", *url);
  if (!request) return fail_contact(request.error());
  request->SetLimits(long_running ? maintenanceLimits(app) : commandLimits(app));
  std::string body;
  ReplyStream stream;
  stream.on_body =
      CollectBody(body, kMaxVexdReply,
                  Error(EMSGSIZE, fmt::format("reply larger than {} MiB", kMaxVexdReply >> 20)));
  Result<HttpReply> reply = request->Perform(stream);
  if (!reply) {
    if (request->failure() == HttpFailure::kReceive || request->failure() == HttpFailure::kCaller)
      Fatalf("Failed to read response from vexd: {}", terminalSafe(reply.error().message()));
    return fail_contact(reply.error());
  }
  if (reply->status != 200) Fatalf("Non-OK HTTP status: {}", reply->status);
  return body;
}

}  // namespace

Result<std::string> BuildURL(std::string_view base, std::string_view path) {
  Result<Url> base_url = ParseUrl(base);
  if (!base_url) return base_url.error().Wrap("invalid base URL");
  Result<Url> ref = ParseUrl(path);
  if (!ref) return ref.error().Wrap("invalid path");
  return ResolveReference(*base_url, *ref).String();
}

void sendSimpleVexdCommand(const App& app, std::string_view path) {
  bool long_running = path == "/InstallOrvix" || path == "/SyncCSVData";
  std::optional<std::string> body = getFromVexd(app, path, long_running);
  if (!body) return;
  Result<StatusResponse> reply = Decode<StatusResponse>(*body);
  if (!reply) Fatalf("Failed to parse JSON response: {}", terminalSafe(reply.error().message()));
  std::printf("Status: %s\nMessage: %s\n", terminalSafe(reply->Status).c_str(),
              terminalSafe(reply->Message).c_str());
}

void PauseBooking(const App& app) { sendSimpleVexdCommand(app, "/PauseBooking"); }
void ResumeBooking(const App& app) { sendSimpleVexdCommand(app, "/ResumeBooking"); }
void SyncCSVData(const App& app) { sendSimpleVexdCommand(app, "/SyncCSVData"); }
void InstallOrvix(const App& app) { sendSimpleVexdCommand(app, "/InstallOrvix"); }

namespace {

// GETs "/Status" and decodes it; a reply that does not decode is fatal.
std::optional<VexdStatus> fetchVexdStatus(const App& app) {
  std::optional<std::string> body = getFromVexd(app, "/Status", false);
  if (!body) return std::nullopt;
  Result<VexdStatus> status = Decode<VexdStatus>(*body);
  if (!status) Fatalf("Failed to parse JSON response: {}", terminalSafe(status.error().message()));
  return std::move(*status);
}

}  // namespace

void GetVexdStatus(const App& app) {
  std::optional<VexdStatus> status = fetchVexdStatus(app);
  if (!status) return;
  std::string text = renderVexdStatus(*status, Now());
  std::fwrite(text.data(), 1, text.size(), stdout);
}

bool GetVexdStatusJson(const App& app) {
  std::optional<VexdStatus> status;
  {
    StdoutToStderr divert;
    status = fetchVexdStatus(app);
  }
  if (!status) return false;
  printJsonDocument(vexdStatusJson(*status));
  return true;
}

std::string vexdStatusLine(bool paused, int64_t max_simulations, int64_t in_progress) {
  if (paused)
    return "              status: vexd is paused and will not start new simulations until it is "
           "unpaused\n";
  int64_t free_slots = max_simulations - in_progress;
  if (free_slots <= 0)
    return fmt::format(
        "              status: normal, currently running the maximum number of simulations "
        "({}).\n",
        max_simulations);
  return fmt::format(
      "              status: normal, can book up to {} more simulation(s) from the dispatcher.\n",
      free_slots);
}

std::string renderVexdStatus(const VexdStatus& status, const Time& now) {
  std::string last_booking = status.DtLastBookReq.Year() > 2023
                                 ? isoDateTime(status.DtLastBookReq.Civil())
                                 : "no connection to dispatcher yet";
  int64_t uptime = spanNanoseconds(status.ProgramStarted.unix_sec, status.ProgramStarted.nsec,
                                   now.unix_sec, now.nsec);
  return fmt::format("        vexd version: {}\n", terminalSafe(status.Version)) +
         fmt::format("    vexd was started: {}\n", isoDateTime(status.ProgramStarted.Civil())) +
         fmt::format("              uptime: {}\n", formatDuration(uptime)) +
         fmt::format("   simulator version: {}\n", terminalSafe(status.SimulatorVersion)) +
         fmt::format(" running simulations: in progress: {}\n", status.SimulationsInProgress) +
         fmt::format("last booking request: {}\n", last_booking) +
         vexdStatusLine(status.Paused, status.MaxSimulations, status.SimulationsInProgress);
}

}  // namespace velk::vkc
