// Queue job commands: add a simulation file or package, show one job,
// change its priority, delete it and run it again. Each sends one command to
// the dispatcher at app.DispatcherURL as the user cmd.Username and prints
// its outcome to standard output.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/error.h"
#include "vkc/app.h"

namespace velk::vkc {

// The largest simulation file (".json5") that add reads; it is read into
// memory whole. Real ones are a few kilobytes.
inline constexpr uint64_t kMaxSimulationFile = uint64_t{16} << 20;

// Submits the simulation file (".json5") or package (".gz", checked first)
// at `path` with NewSimulation as a multipart upload, and prints "Add Job
// Response: <reply text>". The job's name is the file's SimulationName, or
// the package's file name. The file is opened once: what is not a regular
// file, and a simulation file larger than kMaxSimulationFile, is refused
// with "Error: <path> is not a regular file" or "Error: <path> is larger
// than 16 MiB" and "Nothing was added to the queue" before anything is read
// or sent; the package is checked and uploaded from that same descriptor.
void addJob(const App& app, const CmdData& cmd, const std::string& path);
// The json option's form of addJob: prints the dispatcher's answer as one
// JSON document (addedJobJson: the new job's sid, status and message). A
// failure prints addJob's messages, and the request layer's, to standard
// error instead and returns false; so does an accepted reply that is not
// the {Status, Message, SID} object (after the reply's text).
bool addJobJson(const App& app, const CmdData& cmd, const std::string& path);

// Shows job `id` in the status view (GetSID). A non-numeric ID prints
// "Error: invalid simulation ID: <id>" and a line break followed by ".".
void getSID(const App& app, const CmdData& cmd, const std::string& id);
// The json option's form of getSID: prints job `id` as one JSON document
// (jobJson). A failure prints getSID's messages, and the request layer's, to
// standard error instead and returns false.
bool getSIDJson(const App& app, const CmdData& cmd, const std::string& id);

// Sets the priority of job `id` (Priority); prints nothing on success.
void setPriority(const App& app, const CmdData& cmd, const std::string& id,
                 const std::string& priority);

// Deletes job `id` from the queue (DeleteItem) or runs it again (Redo); the
// ID is kept in cmd.SID. Prints "SID <ID>: <Message>" from a 200 reply, even
// an empty or undecodable one, and nothing more after a failed request.
void deleteJob(const App& app, CmdData& cmd, const std::string& id);
void handleRedo(const App& app, CmdData& cmd, const std::string& id);

// What the add command makes of a path, by its ending (letter case counts).
enum class JobFileKind { kPackage, kSimulationFile, kInvalid };
// ".gz": a package; otherwise ".json5": a simulation file; else invalid.
JobFileKind classifyJobFile(std::string_view path);

// What the client reads from a simulation file.
struct Config {
  std::string SimulationName;
  std::string Username;
  std::string Data;  // decoded from base64
};

// Reads the simulation file at `path`: a ".json5" file is decoded (JSON5,
// then decodeSimulationConfig); any other file is only read through, so an
// unreadable file is refused alike, and gives an empty Config.
Result<Config> readSimulationFile(const std::string& path);

// Decodes a simulation file's document with the wire codec's reading rules
// (exact name first, then without regard to case; others ignored; null
// changes nothing). Errors (EINVAL): a document that is not an object,
// SimulationName or Username not a string, Data not a string of standard
// base64.
Result<Config> decodeSimulationConfig(const nlohmann::ordered_json& doc);

}  // namespace velk::vkc
