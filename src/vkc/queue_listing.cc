#include "vkc/queue_listing.h"

#include <charconv>
#include <cstdio>
#include <optional>

#include "common/http_helpers.h"
#include "common/json5.h"
#include "common/protocol.h"
#include "common/terminal_text.h"
#include "common/text_width.h"
#include "vkc/dates.h"
#include "vkc/json_output.h"

namespace velk::vkc {
namespace {

constexpr int kWidths[] = {3, 3, 2, 11, 35, 20, 37, 50};

std::string rule(const char* left, const char* tee, const char* right) {
  std::string line = left;
  for (size_t i = 0; i < std::size(kWidths); ++i) {
    if (i > 0) line += tee;
    for (int j = 0; j < kWidths[i]; ++j) line += "─";
  }
  return line + right + "\n";
}

// `text` and blanks up to `count` characters (a longer text stays whole).
void appendPadded(std::string& out, std::string_view text, size_t count) {
  out += text;
  const size_t have = CharCount(text);
  if (have < count) out.append(count - have, ' ');
}

void appendNumber(std::string& out, int64_t value, size_t count) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  appendPadded(out, std::string_view(digits, static_cast<size_t>(end - digits)), count);
}

// truncateMiddle, appended to `out`.
void appendFitted(std::string& out, std::string_view text, int width) {
  const size_t w = width > 0 ? static_cast<size_t>(width) : 0;
  const size_t count = CharCount(text);
  if (count <= w) {
    out += text;
    out.append(w - count, ' ');
    return;
  }
  const size_t half = width > 1 ? static_cast<size_t>((width - 1) / 2) : 0;
  out += FirstChars(text, half);
  out += "…";
  out += LastChars(text, half);
  if (2 * half + 1 < w) out.append(w - (2 * half + 1), ' ');
}

}  // namespace

std::string truncateMiddle(std::string_view text, int width) {
  std::string out;
  appendFitted(out, text, width);
  return out;
}

std::string renderQueueTable(const std::vector<ListingRow>& rows, std::string_view date_title) {
  const std::string_view titles[] = {"SID",  "PRI",      "ST",        "Username",
                                     "File", date_title, "MachineID", "Name"};
  std::string out;
  // A row of ASCII cells is 170 bytes and nine 3-byte borders: about right
  // for most tables, and it spares regrowing a long one.
  out.reserve((rows.size() + 4) * 200);
  out += rule("┌", "┬", "┐");
  out += "│";
  for (size_t i = 0; i < std::size(titles); ++i) {
    appendPadded(out, titles[i], static_cast<size_t>(kWidths[i]));
    out += "│";
  }
  out += "\n";
  out += rule("├", "┼", "┤");
  for (const ListingRow& row : rows) {
    out += "│";
    appendNumber(out, row.SID, 3);
    out += "│";
    appendNumber(out, row.Priority, 3);
    out += "│";
    appendPadded(out, row.State, 2);
    out += "│";
    appendFitted(out, row.Username, 11);
    out += "│";
    appendFitted(out, row.File, 35);
    out += "│";
    appendPadded(out, row.Date, 20);
    out += "│";
    appendFitted(out, row.MachineID, 37);
    out += "│";
    appendFitted(out, row.Name, 50);
    out += "│\n";
  }
  out += rule("└", "┴", "┘");
  return out;
}

ListingRow listingRow(const QueueItem& item, bool estimate_column) {
  ListingRow row;
  row.SID = item.SID;
  row.Priority = item.Priority;
  std::string_view code = StateShortCode(item.State);
  // A code outside the known states has no short code; "??" keeps the column
  // filled and tells it apart from every real state.
  row.State = code.empty() ? "??" : std::string(code);
  row.Username = terminalSafe(item.Username);
  row.File = terminalSafe(item.File);
  const NullTime& date = estimate_column ? item.DtEstimate : item.DtCompleted;
  if (date.Valid) row.Date = listingDate(date.Time.ToLocal().Civil());
  row.MachineID = terminalSafe(item.MachineID);
  row.Name = terminalSafe(item.Name);
  return row;
}

namespace {

// Sends `command` and decodes the reply. A failure is printed as the
// listing reports it ("No jobs found", "Error unmarshalling response: ...").
std::optional<QueueListResponse> fetchQueue(const App& app, const CmdData& cmd,
                                            const std::string& command) {
  HttpLimits limits = commandLimits(app);
  std::optional<std::string> body =
      SendRequestBody(app.DispatcherURL, Encode(MakeCommand(command, cmd.Username)), &limits);
  Result<QueueListResponse> reply = Decode<QueueListResponse>(body.value_or(""));
  if (!reply) {
    // No reply at all (already reported) and an empty one read the same.
    if (IsEndOfInput(reply.error())) {
      std::printf("No jobs found\n");
    } else {
      std::printf("Error unmarshalling response: %s\n",
                  terminalSafe(reply.error().message()).c_str());
    }
    return std::nullopt;
  }
  return std::move(*reply);
}

}  // namespace

void listCore(const App& app, const CmdData& cmd, const std::string& command) {
  std::optional<QueueListResponse> reply = fetchQueue(app, cmd, command);
  if (!reply) return;
  bool estimate = command == "GetActiveQueue";
  std::vector<ListingRow> rows;
  rows.reserve(reply->Data.size());
  for (const QueueItem& item : reply->Data) rows.push_back(listingRow(item, estimate));
  std::string table = renderQueueTable(rows, estimate ? "Estimate" : "Completed");
  std::fwrite(table.data(), 1, table.size(), stdout);
}

bool listCoreJson(const App& app, const CmdData& cmd, const std::string& command) {
  std::optional<QueueListResponse> reply;
  {
    StdoutToStderr divert;
    reply = fetchQueue(app, cmd, command);
  }
  if (!reply) return false;
  printJsonDocument(queueJson(queueJsonName(command), reply->Data));
  return true;
}

std::string_view queueJsonName(std::string_view command) {
  if (command == "GetActiveQueue") return "active";
  if (command == "GetCompletedQueue") return "completed";
  if (command == "GetErrQueue") return "error";
  return command;
}

void listJobs(const App& app, const CmdData& cmd) { listCore(app, cmd, "GetActiveQueue"); }
void listDoneJobs(const App& app, const CmdData& cmd) { listCore(app, cmd, "GetCompletedQueue"); }
void listErrJobs(const App& app, const CmdData& cmd) { listCore(app, cmd, "GetErrQueue"); }

}  // namespace velk::vkc
