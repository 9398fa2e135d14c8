// Queue listing: the tables of the active, completed and error queues, and
// the middle-ellipsis fitting of texts into fixed-width columns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/queue_item.h"
#include "vkc/app.h"

namespace velk::vkc {

// Sends `command` (GetActiveQueue, GetCompletedQueue or GetErrQueue) without
// a payload and prints the reply as a table; the date column is the estimate
// for GetActiveQueue and the completion time otherwise. No reply or an
// empty one prints "No jobs found"; a reply that is not a queue list prints
// "Error unmarshalling response: <cause>".
//
// The table is written as the reply arrives, one line per item as soon as
// the item is decoded (the columns have fixed widths): neither the reply nor
// the list of items nor the table is held whole. The header waits for the
// first item, so a reply that fails before one prints only its failure
// lines; one that fails later closes the table with its bottom border and
// prints them below it, without "No jobs found".
void listCore(const App& app, const CmdData& cmd, const std::string& command);
void listJobs(const App& app, const CmdData& cmd);
void listDoneJobs(const App& app, const CmdData& cmd);
void listErrJobs(const App& app, const CmdData& cmd);

// The json option's form of listCore: sends `command` and prints the queue
// as one JSON document, the text of queueJson named by queueJsonName,
// written job by job as the reply arrives. A failure prints the listing's
// own messages, and the request layer's, to standard error instead and
// returns false; nothing goes to standard output when it comes before the
// first job, and a document already begun stays unfinished (no JSON reader
// takes it whole).
bool listCoreJson(const App& app, const CmdData& cmd, const std::string& command);

// "active", "completed" and "error" for GetActiveQueue, GetCompletedQueue
// and GetErrQueue; any other command names itself.
std::string_view queueJsonName(std::string_view command);

// `text` fitted to exactly `width` characters (code points, not bytes or
// columns): a text that fits is filled up with blanks; a longer one keeps its
// first and last (width - 1) / 2 characters around "…" and is filled up with
// one blank when `width` is even. Never cuts inside a character.
std::string truncateMiddle(std::string_view text, int width);

// One queue item as the listing shows it: the state's short code and the
// date already written out (empty when absent).
struct ListingRow {
  int64_t SID = 0;
  int64_t Priority = 0;
  std::string State;
  std::string Username;
  std::string File;
  std::string Date;
  std::string MachineID;
  std::string Name;
};

// The 170-column table: border, header with `date_title` for the date
// column, separator, one line per row in the given order, border. SID and
// priority are left-aligned in 3 characters (a longer number takes more
// room); the state in 2 and the date in 20; user name, file, machine and name
// are fitted with truncateMiddle to 11, 35, 37 and 50.
std::string renderQueueTable(const std::vector<ListingRow>& rows, std::string_view date_title);
// The table in its three parts: the top border, header and separator; one
// item's line, appended to `out`; the bottom border.
std::string renderQueueHead(std::string_view date_title);
void appendQueueLine(std::string& out, const ListingRow& row);
std::string renderQueueFoot();

// `item` reduced to its listing texts: the state's short code ("??" for a
// code outside 0-5), and the estimate (`estimate_column`) or the completion
// time, when valid, in this machine's local time ("Oct 5, 2024 03:07pm").
ListingRow listingRow(const QueueItem& item, bool estimate_column);
// listingRow into an existing row, reusing the storage of its texts.
void fillListingRow(ListingRow& row, const QueueItem& item, bool estimate_column);

}  // namespace velk::vkc
