#include "vkc/queue_listing.h"

#include <cstdio>

#include "common/http_helpers.h"
#include "common/protocol.h"
#include "common/text_width.h"
#include "vkc/dates.h"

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

std::string line(const std::vector<std::string>& cells) {
  std::string out = "│";
  for (const std::string& cell : cells) out += cell + "│";
  return out + "\n";
}

}  // namespace

std::string truncateMiddle(std::string_view text, int width) {
  size_t w = width > 0 ? static_cast<size_t>(width) : 0;
  if (CharCount(text) <= w) return PadToChars(text, w);
  size_t half = width > 1 ? static_cast<size_t>((width - 1) / 2) : 0;
  std::string out(FirstChars(text, half));
  out += "…";
  out += LastChars(text, half);
  return PadToChars(out, w);
}

std::string renderQueueTable(const std::vector<ListingRow>& rows, std::string_view date_title) {
  std::vector<std::string> titles = {
      "SID", "PRI", "ST", "Username", "File", std::string(date_title), "MachineID", "Name"};
  for (size_t i = 0; i < titles.size(); ++i)
    titles[i] = PadToChars(titles[i], static_cast<size_t>(kWidths[i]));

  std::string out = rule("┌", "┬", "┐") + line(titles) + rule("├", "┼", "┤");
  for (const ListingRow& row : rows) {
    out += line({
        PadToChars(std::to_string(row.SID), 3),
        PadToChars(std::to_string(row.Priority), 3),
        PadToChars(row.State, 2),
        truncateMiddle(row.Username, 11),
        truncateMiddle(row.File, 35),
        PadToChars(row.Date, 20),
        truncateMiddle(row.MachineID, 37),
        truncateMiddle(row.Name, 50),
    });
  }
  return out + rule("└", "┴", "┘");
}

ListingRow listingRow(const QueueItem& item, bool estimate_column) {
  ListingRow row;
  row.SID = item.SID;
  row.Priority = item.Priority;
  std::string_view code = StateShortCode(item.State);
  // A code outside the known states has no short code; "??" keeps the column
  // filled and tells it apart from every real state.
  row.State = code.empty() ? "??" : std::string(code);
  row.Username = item.Username;
  row.File = item.File;
  const NullTime& date = estimate_column ? item.DtEstimate : item.DtCompleted;
  if (date.Valid) row.Date = listingDate(date.Time.ToLocal().Civil());
  row.MachineID = item.MachineID;
  row.Name = item.Name;
  return row;
}

void listCore(const App& app, const CmdData& cmd, const std::string& command) {
  std::optional<std::string> body =
      SendRequestBody(app.DispatcherURL, Encode(MakeCommand(command, cmd.Username)));
  Result<QueueListResponse> reply = Decode<QueueListResponse>(body.value_or(""));
  if (!reply) {
    // No reply at all (already reported) and an empty one read the same.
    if (reply.error().message().find("unexpected end of JSON input") != std::string::npos) {
      std::printf("No jobs found\n");
    } else {
      std::printf("Error unmarshalling response: %s\n", reply.error().message().c_str());
    }
    return;
  }
  bool estimate = command == "GetActiveQueue";
  std::vector<ListingRow> rows;
  rows.reserve(reply->Data.size());
  for (const QueueItem& item : reply->Data) rows.push_back(listingRow(item, estimate));
  std::string table = renderQueueTable(rows, estimate ? "Estimate" : "Completed");
  std::fwrite(table.data(), 1, table.size(), stdout);
}

void listJobs(const App& app, const CmdData& cmd) { listCore(app, cmd, "GetActiveQueue"); }
void listDoneJobs(const App& app, const CmdData& cmd) { listCore(app, cmd, "GetCompletedQueue"); }
void listErrJobs(const App& app, const CmdData& cmd) { listCore(app, cmd, "GetErrQueue"); }

}  // namespace velk::vkc
