// The dispatcher command protocol's records, and the daemon's status record.
//
// Every record here travels as JSON through the wire codec (Encode, Decode,
// ToJson, FromJson in common/wire.h): member names exactly as listed in each
// kWireFields, in that order, every member always written.
//
// A JSON command is the envelope `Command` with the payload record embedded
// as its Data member (null for commands without a payload); build it with
// MakeCommand. EndSimulationRequest and GetConfigRequest are whole bodies of
// their own and are sent without the envelope.
//
// C++ does not let a data member share its class's name comfortably, so the
// envelope's "Command" member is the field CommandName; every other field is
// named exactly like its wire member.
//
// Thread rules: plain values.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/queue_item.h"
#include "common/rfc3339.h"
#include "common/wire.h"

namespace velk {

// The envelope of a JSON command.
struct Command {
  std::string CommandName;      // wire name "Command": "Book", "GetSID", ...
  std::string Username;         // "vexd" from the daemon, the login name from the client
  nlohmann::ordered_json Data;  // the payload record's JSON; null when there is none

  static constexpr auto kWireFields =
      std::make_tuple(WireField{"Command", &Command::CommandName},
                      WireField{"Username", &Command::Username}, WireField{"Data", &Command::Data});
};

// An envelope without a payload (Data null), as the queue listings send.
Command MakeCommand(std::string_view command, std::string_view username);

// An envelope that carries `payload` (any wire record) as Data.
template <class Payload>
Command MakeCommand(std::string_view command, std::string_view username, const Payload& payload) {
  return Command{std::string(command), std::string(username), ToJson(payload)};
}

// ---- Payloads (the Data of an envelope) ----

// Data of "Book".
struct BookRequest {
  std::string MachineID;
  int64_t CPUs = 0;
  std::string Memory;
  std::string CPUArchitecture;
  std::string Availability;

  static constexpr auto kWireFields = std::make_tuple(
      WireField{"MachineID", &BookRequest::MachineID}, WireField{"CPUs", &BookRequest::CPUs},
      WireField{"Memory", &BookRequest::Memory},
      WireField{"CPUArchitecture", &BookRequest::CPUArchitecture},
      WireField{"Availability", &BookRequest::Availability});
};

// Data of "Rebook".
struct RebookRequest {
  std::string MachineID;
  int64_t SID = 0;

  static constexpr auto kWireFields = std::make_tuple(
      WireField{"MachineID", &RebookRequest::MachineID}, WireField{"SID", &RebookRequest::SID});
};

// Data of "GetMachineQueue".
struct MachineQueueRequest {
  std::string MachineID;

  static constexpr auto kWireFields =
      std::make_tuple(WireField{"MachineID", &MachineQueueRequest::MachineID});
};

// Data of "GetSID", and of "DeleteItem" and "Redo".
struct CmdGetSID {
  int64_t SID = 0;

  static constexpr auto kWireFields = std::make_tuple(WireField{"SID", &CmdGetSID::SID});
};

// Data of "Priority".
struct CmdSetPriority {
  int64_t SID = 0;
  int64_t Priority = 0;

  static constexpr auto kWireFields = std::make_tuple(
      WireField{"SID", &CmdSetPriority::SID}, WireField{"Priority", &CmdSetPriority::Priority});
};

// Data of "NewSimulation" (the file itself travels in the upload's file part).
struct CreateQueueEntryRequest {
  std::string FileContent;  // always empty
  std::string OriginalFilename;
  std::string Name;
  int64_t Priority = 0;
  std::string Description;
  std::string URL;

  static constexpr auto kWireFields =
      std::make_tuple(WireField{"FileContent", &CreateQueueEntryRequest::FileContent},
                      WireField{"OriginalFilename", &CreateQueueEntryRequest::OriginalFilename},
                      WireField{"Name", &CreateQueueEntryRequest::Name},
                      WireField{"Priority", &CreateQueueEntryRequest::Priority},
                      WireField{"Description", &CreateQueueEntryRequest::Description},
                      WireField{"URL", &CreateQueueEntryRequest::URL});
};

// ---- Bodies sent without the envelope ----

// The whole JSON of "EndSimulation", "SimulationErrorWithFile" (the upload's
// data part) and "SimulationError" (the body itself).
struct EndSimulationRequest {
  std::string Command;
  std::string Username;
  int64_t SID = 0;
  std::string Filename;  // "results.tar.gz" in the uploads, empty otherwise
  std::string Message;   // empty for "EndSimulation", else the error text

  static constexpr auto kWireFields =
      std::make_tuple(WireField{"Command", &EndSimulationRequest::Command},
                      WireField{"Username", &EndSimulationRequest::Username},
                      WireField{"SID", &EndSimulationRequest::SID},
                      WireField{"Filename", &EndSimulationRequest::Filename},
                      WireField{"Message", &EndSimulationRequest::Message});
};

// The whole body of "GetConfig".
struct GetConfigRequest {
  std::string Command;  // "GetConfig"
  std::string Username;
  int64_t SID = 0;

  static constexpr auto kWireFields = std::make_tuple(
      WireField{"Command", &GetConfigRequest::Command},
      WireField{"Username", &GetConfigRequest::Username}, WireField{"SID", &GetConfigRequest::SID});
};

// ---- Replies ----

// JSON replies to Book, Rebook, SimulationError and GetConfig; also the
// daemon's control API replies ("OK" or "Error").
struct StatusResponse {
  std::string Status;
  std::string Message;

  static constexpr auto kWireFields = std::make_tuple(
      WireField{"Status", &StatusResponse::Status}, WireField{"Message", &StatusResponse::Message});
};

// The "json" part of a multipart reply to Book, Rebook and GetConfig.
struct BookResponse {
  std::string Status;
  std::string Message;
  int64_t SID = 0;
  std::string SimulationFilename;

  static constexpr auto kWireFields = std::make_tuple(
      WireField{"Status", &BookResponse::Status}, WireField{"Message", &BookResponse::Message},
      WireField{"SID", &BookResponse::SID},
      WireField{"SimulationFilename", &BookResponse::SimulationFilename});
};

// Reply to "DeleteItem" and "Redo"; ID is the SID acted on.
struct ItemActionResponse {
  std::string Status;
  std::string Message;
  int64_t ID = 0;

  static constexpr auto kWireFields = std::make_tuple(
      WireField{"Status", &ItemActionResponse::Status},
      WireField{"Message", &ItemActionResponse::Message}, WireField{"ID", &ItemActionResponse::ID});
};

// Reply to "GetMachineQueue", "GetActiveQueue", "GetCompletedQueue", "GetErrQueue".
struct QueueListResponse {
  std::string Status;
  std::vector<QueueItem> Data;

  static constexpr auto kWireFields = std::make_tuple(
      WireField{"Status", &QueueListResponse::Status}, WireField{"Data", &QueueListResponse::Data});
};

// Reply to "GetSID"; Data is the job when Status is "success".
struct QueueItemResponse {
  std::string Status;
  QueueItem Data;

  static constexpr auto kWireFields = std::make_tuple(
      WireField{"Status", &QueueItemResponse::Status}, WireField{"Data", &QueueItemResponse::Data});
};

// Reply to "Priority".
struct PriorityResponse {
  std::string Status;

  static constexpr auto kWireFields =
      std::make_tuple(WireField{"Status", &PriorityResponse::Status});
};

// ---- The daemon's control API ----

// The reply of the control API's shared error path (Status "error").
struct SvcStatus200 {
  std::string Status;
  std::string Message;

  static constexpr auto kWireFields = std::make_tuple(WireField{"Status", &SvcStatus200::Status},
                                                      WireField{"Message", &SvcStatus200::Message});
};

// The daemon's status, the reply of "/Status". Times are written in the
// daemon's local offset; DtLastBookReq is the zero time until a booking
// attempt has succeeded.
struct VexdStatus {
  std::string Version;
  velk::Time ProgramStarted;
  int64_t SimulationsInProgress = 0;
  bool Paused = false;
  int64_t MaxSimulations = 0;
  velk::Time DtLastBookReq;
  std::string SimulatorVersion;

  static constexpr auto kWireFields =
      std::make_tuple(WireField{"Version", &VexdStatus::Version},
                      WireField{"ProgramStarted", &VexdStatus::ProgramStarted},
                      WireField{"SimulationsInProgress", &VexdStatus::SimulationsInProgress},
                      WireField{"Paused", &VexdStatus::Paused},
                      WireField{"MaxSimulations", &VexdStatus::MaxSimulations},
                      WireField{"DtLastBookReq", &VexdStatus::DtLastBookReq},
                      WireField{"SimulatorVersion", &VexdStatus::SimulatorVersion});
};

}  // namespace velk
