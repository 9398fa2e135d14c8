// Failure behaviours that tests select per command, so a peer can be tried
// against a dispatcher that misbehaves.
//
//   normal     the command is carried out and answered
//   503        answered 503 Service Unavailable (text) without carrying it out
//   hang       not answered: the request is held until its command is set to
//              another behaviour or the stand-in stops, then gets 503; the
//              command is not carried out
//   damaged    carried out, and the reply body is cut in the middle, with
//              Content-Length matching what is sent: a multipart reply ends
//              inside the file's bytes with no closing delimiter, a JSON
//              reply is not valid JSON
//   textplain  answered 200 with a text/plain body without carrying it out
//   truncated  carried out; the reply announces its full Content-Length but
//              the connection is closed half-way through the body
//
// The key "*" stands for every command. Thread-safe.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "dispatcher/wire_fields.h"

namespace velk::standin {

enum class Behaviour { kNormal, kUnavailable, kHang, kDamaged, kTextPlain, kTruncated };

std::string_view BehaviourName(Behaviour b);
// EINVAL for a name not in the list above.
Result<Behaviour> ParseBehaviour(std::string_view name);

class Behaviours {
 public:
  // At most this many requests hang at once, so that the server keeps
  // threads free for the requests that end the hang.
  static constexpr int kMaxHanging = 16;

  // Sets every behaviour of `settings`, an object {"<command or *>":
  // "<behaviour>"}, or none of them when one is not valid (EINVAL).
  Error Set(const Json& settings);
  // "Command=behaviour" as the -behaviour option gives it.
  Error SetFromOption(std::string_view text);

  Behaviour For(std::string_view command) const;
  // {"Book":"normal",...} for every command, in command table order.
  Json Table() const;

  // A hang in two steps, so the request can be logged while it is held:
  // BeginHang() takes one of kMaxHanging places (false when none is free);
  // WaitWhileHanging() then holds the caller while `command` is set to hang
  // and the stand-in runs, and gives the place back.
  bool BeginHang();
  void WaitWhileHanging(std::string_view command);
  int hanging() const;

  // Ends every hang; later hangs end at once.
  void Stop();

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, Behaviour, std::less<>> modes_;  // guarded by mu_; absent = normal
  int hanging_ = 0;                                      // guarded by mu_
  bool stopping_ = false;                                // guarded by mu_
};

}  // namespace velk::standin
