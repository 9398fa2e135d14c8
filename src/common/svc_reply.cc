/*
 * Writes control API replies into cpp-httplib responses: records are serialised with
 * nlohmann::json, given a single application/json Content-Type and appended to the body, and any
 * failure along the way turns into the error record. SvcWriteResponse funnels into
 * SvcWriteEncoded, which falls back on SvcErrorReturn; all three append through SvcWrite.
 */
#include "common/svc_reply.h"

#include <fcntl.h>
#include <sys/socket.h>

#include "common/logger.h"

namespace velk {
namespace {

Result<std::string> EncodeJSON(const nlohmann::ordered_json& record) {
  try {
    // An indent of -1 gives compact output, and ensure_ascii false keeps UTF-8 unescaped.
    return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const nlohmann::ordered_json::exception& e) {
    return Error(EINVAL, e.what());
  }
}

void SetJSONContentType(httplib::Response& reply) {
  // set_header adds a header rather than replacing one, so erasing first leaves exactly one
  // Content-Type.
  reply.headers.erase("Content-Type");  // case-insensitive: any spelling goes
  reply.set_header("Content-Type", "application/json");
}

}  // namespace

void UseExclusivePort(httplib::Server& server) {
  server.set_socket_options([](socket_t sock) {
    int one = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
  });
}

void SvcWrite(httplib::Response& reply, std::string_view bytes) {
  // -1 is cpp-httplib's value for a status not yet set.
  if (reply.status == -1) reply.status = 200;
  reply.body.append(bytes);
}

void SvcErrorReturn(httplib::Response& reply, const Error& err) {
  Logf("{}\n", err.message());
  SetJSONContentType(reply);
  nlohmann::ordered_json body;
  body["Status"] = "error";
  body["Message"] = err.message();
  // Replacing bad bytes cannot fail, so the fallback is never used in practice.
  auto text = EncodeJSON(body);
  SvcWrite(reply, text ? *text : R"({"Status":"error","Message":""})");
}

void SvcWriteResponse(httplib::Response& reply, const nlohmann::ordered_json& record) {
  SvcWriteEncoded(reply, EncodeJSON(record));
}

void SvcWriteEncoded(httplib::Response& reply, const Result<std::string>& json) {
  SetJSONContentType(reply);
  if (!json) {
    SvcErrorReturn(reply,
                   json.error().Rephrase("error marshaling json data: " + json.error().message()));
    return;
  }
  SvcWrite(reply, *json);
}

}  // namespace velk
