#include "vkc/queue_listing.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <functional>

#include "common/ascii_run.h"
#include "common/http_helpers.h"
#include "common/json5.h"
#include "common/protocol.h"
#include "common/terminal_text.h"
#include "common/text_width.h"
#include "vkc/dates.h"
#include "vkc/json_output.h"
#include "vkc/queue_list_reader.h"
#include "vkc/ui.h"

namespace velk::vkc {
namespace {

constexpr int kWidths[] = {3, 3, 2, 11, 35, 20, 37, 50};

// A view, not a C string: appended some ten times per line, without strlen.
constexpr std::string_view kBar = "│";

// `blanks` blanks, then the bar that closes a cell: one piece for a cell's
// end, as a listing writes some ten of them per line.
void appendBlanksAndBar(std::string& out, size_t blanks) {
  constexpr std::string_view kFill = "                                                  │";
  constexpr size_t kMost = kFill.size() - kBar.size();
  if (blanks > kMost) {
    out.append(blanks - kMost, ' ');
    blanks = kMost;
  }
  out += kFill.substr(kMost - blanks);
}

// `text` filled up with blanks to `count` characters, then the bar.
void appendPaddedCell(std::string& out, std::string_view text, size_t count) {
  out += text;
  const size_t have = CharCount(text);
  appendBlanksAndBar(out, have < count ? count - have : 0);
}

void appendNumberCell(std::string& out, int64_t value, size_t count) {
  const size_t start = out.size();
  appendInteger(out, value);
  // Digits are one byte each.
  const size_t have = out.size() - start;
  appendBlanksAndBar(out, have < count ? count - have : 0);
}

// truncateMiddle, appended to `out`; the bar after it when `bar`.
void appendFitted(std::string& out, std::string_view text, int width, bool bar) {
  const size_t w = width > 0 ? static_cast<size_t>(width) : 0;
  const size_t count = CharCount(text);
  size_t blanks = 0;
  if (count <= w) {
    out += text;
    blanks = w - count;
  } else {
    const size_t half = width > 1 ? static_cast<size_t>((width - 1) / 2) : 0;
    out += FirstChars(text, half);
    out += "…";
    out += LastChars(text, half);
    if (2 * half + 1 < w) blanks = w - (2 * half + 1);
  }
  if (bar) {
    appendBlanksAndBar(out, blanks);
  } else {
    out.append(blanks, ' ');
  }
}

}  // namespace

std::string truncateMiddle(std::string_view text, int width) {
  std::string out;
  appendFitted(out, text, width, false);
  return out;
}

std::string renderQueueHead(std::string_view date_title) {
  const std::string_view titles[] = {"SID",  "PRI",      "ST",        "Username",
                                     "File", date_title, "MachineID", "Name"};
  std::string out = tableRule(kWidths, "┌", "┬", "┐");
  out += "│";
  for (size_t i = 0; i < std::size(titles); ++i) {
    appendPadded(out, titles[i], static_cast<size_t>(kWidths[i]));
    out += "│";
  }
  out += "\n";
  out += tableRule(kWidths, "├", "┼", "┤");
  return out;
}

void appendQueueLine(std::string& out, const ListingRow& row) {
  out.append(kBar);
  appendNumberCell(out, row.SID, 3);
  appendNumberCell(out, row.Priority, 3);
  appendPaddedCell(out, row.State, 2);
  appendFitted(out, row.Username, 11, true);
  appendFitted(out, row.File, 35, true);
  appendPaddedCell(out, row.Date, 20);
  appendFitted(out, row.MachineID, 37, true);
  appendFitted(out, row.Name, 50, true);
  out += '\n';
}

std::string renderQueueFoot() { return tableRule(kWidths, "└", "┴", "┘"); }

std::string renderQueueTable(const std::vector<ListingRow>& rows, std::string_view date_title) {
  std::string out = renderQueueHead(date_title);
  for (const ListingRow& row : rows) appendQueueLine(out, row);
  out += renderQueueFoot();
  return out;
}

namespace {

// terminalSafe(text) into `out`, reusing its storage. Printable ASCII, most
// of what a queue holds, is safe as it is.
void assignSafe(std::string& out, std::string_view text) {
  if (IsPrintableAscii(text)) {
    out.assign(text);
  } else {
    out = terminalSafe(text);
  }
}

}  // namespace

void fillListingRow(ListingRow& row, const QueueItem& item, bool estimate_column) {
  row.SID = item.SID;
  row.Priority = item.Priority;
  std::string_view code = StateShortCode(item.State);
  // A code outside the known states has no short code; "??" keeps the column
  // filled and tells it apart from every real state.
  row.State.assign(code.empty() ? "??" : code);
  assignSafe(row.Username, item.Username);
  assignSafe(row.File, item.File);
  const NullTime& date = estimate_column ? item.DtEstimate : item.DtCompleted;
  row.Date.clear();
  if (date.Valid) row.Date = listingDate(date.Time.ToLocal().Civil());
  assignSafe(row.MachineID, item.MachineID);
  assignSafe(row.Name, item.Name);
}

ListingRow listingRow(const QueueItem& item, bool estimate_column) {
  ListingRow row;
  fillListingRow(row, item, estimate_column);
  return row;
}

namespace {

// A line the listing prints, made safe for a terminal (it may carry the
// peer's words), written whole.
void printLine(std::FILE* to, const std::string& line) {
  std::string safe = terminalSafe(line, LineBreaks::kKeep);
  std::fwrite(safe.data(), 1, safe.size(), to);
  std::fflush(to);
}

// What a listing prints: `item` for each item as it is decoded, `close`
// once at the end, after the last item or before the failure lines; its
// argument says whether the whole reply was read.
struct ListingOutput {
  std::function<void(const QueueItem&)> item;
  std::function<void(bool whole)> close;
};

// Sends `command` and streams the reply's items to `output`. Failures are
// printed to `messages` as the request helpers and the listing word them:
// "Error sending request: ...", "Received non-OK HTTP status: ...", "Error
// reading response: ..." followed by "No jobs found" unless items were
// shown already; an empty reply reads "No jobs found"; any other reply that
// does not decode "Error unmarshalling response: ...". Returns whether the
// reply was read whole.
bool streamQueue(const App& app, const CmdData& cmd, const std::string& command,
                 const ListingOutput& output, std::FILE* messages) {
  bool shown = false;
  QueueListReader reader([&](const QueueItem& item) {
    shown = true;
    output.item(item);
  });
  int status = 0;
  std::string status_line;
  size_t received = 0;
  bool too_large = false;
  ReplyStream stream;
  stream.on_head = [&](const HttpReply& head) {
    status = head.status;
    status_line = head.status_line;
    return Error();
  };
  stream.on_body = [&](std::string_view chunk) {
    if (status != 200) return Error();  // a refused reply's body is never read
    received += chunk.size();
    if (received > kMaxReplyBody) {
      too_large = true;
      return Error(EMSGSIZE, fmt::format("reply larger than {} MiB", kMaxReplyBody >> 20));
    }
    return reader.Feed(chunk);
  };
  HttpLimits limits = commandLimits(app);
  HttpFailure stage = HttpFailure::kNone;
  Result<HttpReply> reply = PostJSONStream(
      app.DispatcherURL, Encode(MakeCommand(command, cmd.Username)), stream, &stage, &limits);

  auto fail = [&](const std::string& line, bool no_jobs) {
    output.close(false);
    printLine(messages, line);
    if (no_jobs && !shown) printLine(messages, "No jobs found\n");
    return false;
  };
  if (!reply && stage == HttpFailure::kCaller && !too_large) {
    return fail("Error unmarshalling response: " + reply.error().message() + "\n", false);
  }
  if (!reply && (too_large || (stage == HttpFailure::kReceive && status == 200))) {
    return fail("Error reading response: " + reply.error().message() + "\n", true);
  }
  if (!reply && status == 0) {
    return fail("Error sending request: " + reply.error().message() + "\n", true);
  }
  // Once the head is in, a refused status is the answer even if its body broke off.
  if (status != 200) return fail("Received non-OK HTTP status: " + status_line + "\n", true);
  if (Error err = reader.Finish(); !err.ok()) {
    // An empty reply reads the same as no reply at all.
    if (IsEndOfInput(err) && !shown) return fail("", true);
    return fail("Error unmarshalling response: " + err.message() + "\n", false);
  }
  output.close(true);
  return true;
}

}  // namespace

void listCore(const App& app, const CmdData& cmd, const std::string& command) {
  const bool estimate = command == "GetActiveQueue";
  const std::string head = renderQueueHead(estimate ? "Estimate" : "Completed");
  bool started = false;
  std::string line;
  ListingRow row;  // reused: its texts keep their storage from item to item
  ListingOutput output;
  output.item = [&](const QueueItem& item) {
    if (!started) std::fwrite(head.data(), 1, head.size(), stdout);
    started = true;
    line.clear();
    fillListingRow(row, item, estimate);
    appendQueueLine(line, row);
    std::fwrite(line.data(), 1, line.size(), stdout);
  };
  // A table that was started is closed, so the failure lines stand below it.
  output.close = [&](bool whole) {
    if (!started && !whole) return;
    std::string tail = started ? std::string() : head;
    tail += renderQueueFoot();
    std::fwrite(tail.data(), 1, tail.size(), stdout);
    std::fflush(stdout);
  };
  streamQueue(app, cmd, command, output, stdout);
}

bool listCoreJson(const App& app, const CmdData& cmd, const std::string& command) {
  using Json = nlohmann::ordered_json;
  const std::string head =
      "{\"queue\":" +
      Json(queueJsonName(command)).dump(-1, ' ', false, Json::error_handler_t::replace) +
      ",\"jobs\":[";
  bool started = false;
  std::string text;
  ListingOutput output;
  output.item = [&](const QueueItem& item) {
    text = started ? "," : head;
    started = true;
    appendJobJson(text, item);
    std::fwrite(text.data(), 1, text.size(), stdout);
  };
  // A document cut off by a failure stays cut off: no JSON reader takes it
  // for a whole queue, and the exit status says so too.
  output.close = [&](bool whole) {
    if (!whole) {
      std::fflush(stdout);
      return;
    }
    text = started ? std::string() : head;
    text += "]}\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
  return streamQueue(app, cmd, command, output, stderr);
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
