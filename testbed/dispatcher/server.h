// The dispatcher stand-in's HTTP server: the command endpoint (POST to any
// path ending in "/command") and the stand-in's own routes under /standin/.
//
//   POST .../command          a dispatcher command (commands.h), subject to
//                             the behaviour selected for it (behaviours.h)
//   POST /standin/executing   {"SID":N,"DtEstimate":"<RFC 3339>"}: the job
//                             executes (DtEstimate optional)
//   POST /standin/finished    {"SID":N}: the job's simulator has stopped
//   GET  /standin/behaviour   the behaviour of every command
//   POST /standin/behaviour   {"<command or *>":"<behaviour>",...}: select
//   GET  /standin/queue       the whole queue with error messages and
//                             results paths
//
// Every request is written to the request log (request_log.h). Uploaded
// files are received into the state directory part by part, never held in
// memory whole. The store, behaviours and log must outlive the server.
// Stop() may be called from any thread.
#pragma once

#include <httplib.h>

#include <atomic>
#include <string>

#include "common/error.h"
#include "dispatcher/behaviours.h"
#include "dispatcher/commands.h"
#include "dispatcher/queue_store.h"
#include "dispatcher/request_log.h"

namespace velk::standin {

class StandinServer {
 public:
  StandinServer(QueueStore& store, Behaviours& behaviours, RequestLog& log);

  // Binds the listener to `host`:`port` (port 0: a free port chosen by the
  // system) and returns the port. SO_REUSEADDR only, so a second stand-in
  // cannot share the port. Errors carry the address and the errno kind.
  Result<int> Bind(const std::string& host, int port);

  // Serves until Stop(); returns at once when Stop() came first.
  Error Serve();

  // Ends every held (hanging) request and stops the listener. Calling it
  // again is harmless.
  void Stop();

 private:
  void HandleCommand(const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& reader);
  void HandleExecuting(const httplib::Request& req, httplib::Response& res);
  void HandleFinished(const httplib::Request& req, httplib::Response& res);
  void HandleAssign(const httplib::Request& req, httplib::Response& res);
  void HandleGetBehaviour(const httplib::Request& req, httplib::Response& res);
  void HandleSetBehaviour(const httplib::Request& req, httplib::Response& res);
  void HandleQueue(const httplib::Request& req, httplib::Response& res);

  // Sends `reply` as `behaviour` shapes it and logs `entry` with the outcome.
  void Finish(httplib::Response& res, Json entry, const Reply& reply, Behaviour behaviour);

  QueueStore& store_;
  Behaviours& behaviours_;
  RequestLog& log_;
  std::atomic<bool> stopping_{false};
  httplib::Server http_;
};

// Splits "host:port" or "[v6-host]:port". EINVAL when malformed.
Error SplitHostPort(const std::string& address, std::string* host, int* port);

}  // namespace velk::standin
