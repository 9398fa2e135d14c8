// Tests of the built dispatcher_standin as a peer sees it: a real loopback
// server, driven with an HTTP client and with curl.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "dispatcher/queue_item.h"
#include "dispatcher/wire_fields.h"
#include "dispatcher_standin_test_support.h"

// Start copies this environment into the child, replacing any TZ entry.
extern char** environ;

namespace velk::standin {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::BoundaryOf;
using testing_support::ParsedMultipart;
using testing_support::ParseMultipart;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// The built dispatcher_standin, started on a free loopback port. Its zone is
// seven hours behind UTC, so the times it writes carry an offset.
class StandinProcess {
 public:
  // Spawns the program on an ephemeral loopback port and learns the chosen port from its first
  // stdout line; extra arguments follow the state folder. If that line lacks the expected prefix,
  // port_ stays 0, which the fixture's SetUp rejects.
  StandinProcess(const std::string& state_dir, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {DISPATCHER_STANDIN_BINARY, "-listen", "127.0.0.1:0", "-state",
                                     state_dir};
    args.insert(args.end(), extra.begin(), extra.end());
    Start(args);
    std::string line = ReadLine();
    const std::string prefix = "dispatcher stand-in listening on 127.0.0.1:";
    EXPECT_THAT(line, StartsWith(prefix));
    if (line.compare(0, prefix.size(), prefix) == 0) port_ = std::stoi(line.substr(prefix.size()));
  }

  // Runs the program with exactly these arguments (no address or state added).
  struct Argv {
    std::vector<std::string> args;
  };
  // Reads no listening line, so it suits runs that are expected to exit, such as bad options, -h
  // or a port that is already taken.
  explicit StandinProcess(const Argv& argv) { Start(argv.args); }

  // Ends a child that is still running so a failed test leaves no process behind; once Wait has
  // reaped the child, pid_ is -1.
  ~StandinProcess() {
    if (pid_ > 0) Stop();
  }

  int port() const { return port_; }

  // Sends SIGTERM and returns the wait status.
  int Stop() {
    ::kill(pid_, SIGTERM);
    return Wait();
  }

  // Waits up to 30 s for the program to end (then kills it).
  int Wait() {
    int status = -1;
    // 300 polls 100 ms apart make up the 30 s; WNOHANG keeps waitpid from blocking forever on a
    // child that hangs.
    for (int i = 0; i < 300; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "dispatcher_standin did not end; killing it";
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    // Marking the child reaped stops the destructor from signalling a pid that may since have been
    // reused.
    pid_ = -1;
    return status;
  }

  // The program's standard output until it closed it.
  std::string ReadAll() {
    std::string out;
    // ReadSome returns false at end of file or after 30 s of silence, so the loop ends when the
    // child closes stdout or stalls.
    while (ReadSome(&out)) {
    }
    return out;
  }

 private:
  // Spawns the binary with its stdout on a pipe and TZ forced to "XYZ+7", seven hours behind UTC,
  // which is why the times it writes end in -07:00. Both pipe ends are close-on-exec. The dup2
  // onto fd 1 gives the child a descriptor without that flag, and the parent closes its write end
  // so its reads see end of file once the child exits.
  void Start(const std::vector<std::string>& args) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The forced zone comes first, and every inherited TZ entry is skipped, so the child sees only
    // one.
    std::vector<std::string> env_strings = {"TZ=XYZ+7"};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).substr(0, 3) != "TZ=") env_strings.push_back(*e);
    }
    std::vector<char*> env;
    for (std::string& e : env_strings) env.push_back(e.data());
    env.push_back(nullptr);
    // posix_spawn does not search PATH, so argv[0] must be a usable path to the binary.
    int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_fd_ = fds[0];
    // The result is checked only after the file actions are destroyed and the write end is closed,
    // so a failed spawn still releases them.
    ASSERT_EQ(rc, 0) << "spawn " << argv[0];
  }

  // Appends the bytes of one read to out and returns false on a timeout, a poll error, end of file
  // or a read error. One read may hold less than a line or more than one.
  bool ReadSome(std::string* out) {
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) return false;
    out->append(buf, static_cast<size_t>(n));
    return true;
  }

  std::string ReadLine() {
    std::string out;
    while (out.find('\n') == std::string::npos && ReadSome(&out)) {
    }
    // Bytes after the first newline are dropped with the local buffer; only the listening line is
    // needed.
    return out.substr(0, out.find('\n'));
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  // Stays 0 until the listening line has been parsed.
  int port_ = 0;
};

// Builds the envelope by plain concatenation, with data inserted as raw JSON, so callers pass an
// object, an array or "null" as text. For example, Envelope("GetSID", "{\"SID\":1}") gives
// {"Command":"GetSID","Username":"vexd","Data":{"SID":1}}.
std::string Envelope(const std::string& command, const std::string& data,
                     const std::string& user = "vexd") {
  return R"({"Command":")" + command + R"(","Username":")" + user + R"(","Data":)" + data + "}";
}

// A Book as the daemon sends it, from machine m1.
constexpr const char* kBook =
    R"({"Command":"Book","Username":"vexd","Data":{"MachineID":"m1","CPUs":10,"Memory":"64GB","CPUArchitecture":"ARM64","Availability":"always"}})";

// Each test starts a program on a fresh state folder inside its own temp dir and talks to it
// through one HTTP client with a 30 s read timeout.
class StandinProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = dir_.path() + "/state";
    process_ = std::make_unique<StandinProcess>(state_);
    ASSERT_GT(process_->port(), 0);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", process_->port());
    client_->set_read_timeout(30);
  }

  // The default path is /command; the program also answers other paths that end in /command.
  httplib::Result PostJson(const std::string& body, const std::string& path = "/command") {
    return client_->Post(path.c_str(), body, "application/json");
  }

  // Posts and decodes a 200 JSON reply.
  Json Command(const std::string& body) {
    auto res = PostJson(body);
    EXPECT_TRUE(res) << body;
    if (!res) return Json();
    EXPECT_EQ(res->status, 200) << body << " -> " << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    auto parsed = ParseJson(res->body);
    EXPECT_TRUE(parsed.ok()) << res->body;
    return parsed.ok() ? *parsed : Json();
  }

  // Uploads with curl, the way a real peer sends form D: field "data" from
  // `data_json`, file "file" from `file_path`. Returns the HTTP status.
  int CurlUpload(const std::string& data_json, const std::string& file_path,
                 std::string* reply = nullptr) {
    std::string data = dir_.path() + "/data.json", out = dir_.path() + "/curl-reply",
                code = dir_.path() + "/curl-code";
    WriteFile(data, data_json);
    std::string cmd =
        "curl -sS -o " + out + " -w '%{http_code}' -F 'data=<" + data + "' -F 'file=@" + file_path +
        ";type=application/octet-stream' http://127.0.0.1:" + std::to_string(process_->port()) +
        "/command > " + code;
    // Non-zero when curl itself fails, for example on a refused or dropped connection.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    if (reply != nullptr) *reply = ReadFile(out);
    // atoi gives 0 if no code was written.
    return std::atoi(ReadFile(code).c_str());
  }

  // Queues a job through NewSimulation and returns its SID.
  int64_t AddJob(const std::string& name = "job.json5", const std::string& content = "{a:1}") {
    std::string path = dir_.path() + "/" + name;
    WriteFile(path, content);
    std::string reply;
    int status = CurlUpload(Envelope("NewSimulation",
                                     R"({"FileContent":"","OriginalFilename":")" + name +
                                         R"(","Name":"n","Priority":0,"Description":"","URL":""})",
                                     "ann"),
                            path, &reply);
    EXPECT_EQ(status, 200) << reply;
    auto parsed = ParseJson(reply);
    return parsed.ok() ? parsed->value("SID", int64_t{0}) : 0;
  }

  Json Item(int64_t sid) {
    // For an unknown SID, GetSID still answers with a zeroed record, so callers always get an
    // object back.
    return Command(Envelope("GetSID", R"({"SID":)" + std::to_string(sid) + "}"))["Data"];
  }

  // Each line of requests.jsonl is one request record; Json::parse throws on a malformed line,
  // which fails the test.
  std::vector<Json> LogLines() {
    std::vector<Json> lines;
    std::istringstream in(ReadFile(state_ + "/requests.jsonl"));
    for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
    return lines;
  }

  TempDir dir_;
  std::string state_;
  std::unique_ptr<StandinProcess> process_;
  std::unique_ptr<httplib::Client> client_;
};

// Walks one job from queued through booked, executing and finished to archived, using the peer
// commands and the /standin control endpoints.
TEST_F(StandinProgram, JobGoesThroughItsWholeLife) {
  std::string content = "{SimulationName: 'life'}\n";
  ASSERT_EQ(AddJob("job.json5", content), 1);

  auto booked = PostJson(kBook, "/api/v1/command");  // any path ending in /command
  ASSERT_TRUE(booked);
  ASSERT_EQ(booked->status, 200);
  std::string type = booked->get_header_value("Content-Type");
  ASSERT_THAT(type, StartsWith("multipart/form-data; boundary="));
  // A Book reply has two parts: the JSON status with the SID, and the job file under its original
  // name.
  ParsedMultipart parts = ParseMultipart(booked->body, BoundaryOf(type));
  EXPECT_TRUE(parts.closed);
  ASSERT_EQ(parts.parts.size(), 2u);
  EXPECT_EQ(parts.parts[0].content,
            R"({"Status":"success","Message":"","SID":1,"SimulationFilename":"job.json5"})");
  EXPECT_THAT(parts.parts[1].headers, HasSubstr("name=\"file\"; filename=\"job.json5\""));
  EXPECT_EQ(parts.parts[1].content, content);

  Json mine = Command(Envelope("GetMachineQueue", R"({"MachineID":"m1"})"))["Data"];
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]["State"], kBooked);
  EXPECT_EQ(mine[0]["MachineID"], "m1");
  // Created carries the -07:00 offset that comes from the TZ forced in Start.
  EXPECT_THAT(mine[0]["Created"].get<std::string>(), ::testing::EndsWith("-07:00"));

  // The /standin endpoints report progress as the executing side would; DtEstimate is stored as a
  // time with a Valid flag.
  auto executing =
      client_->Post("/standin/executing", R"({"SID":1,"DtEstimate":"2024-10-21T16:21:39-07:00"})",
                    "application/json");
  ASSERT_TRUE(executing);
  EXPECT_EQ(executing->status, 200) << executing->body;
  EXPECT_EQ(Item(1)["State"], kExecuting);
  EXPECT_EQ(DumpJson(Item(1)["DtEstimate"]),
            R"({"Time":"2024-10-21T16:21:39-07:00","Valid":true})");
  ASSERT_EQ(client_->Post("/standin/finished", R"({"SID":1})", "application/json")->status, 200);
  EXPECT_EQ(Item(1)["State"], kFinished);

  std::string results = dir_.path() + "/results.tar.gz";
  // The explicit length keeps the embedded NUL, so all 11 bytes (4 header bytes and 7 of text)
  // reach the file.
  WriteFile(results, std::string("\x1f\x8b\x08\0results", 11));
  EXPECT_EQ(
      CurlUpload(
          R"({"Command":"EndSimulation","Username":"vexd","SID":1,"Filename":"results.tar.gz","Message":""})",
          results),
      200);
  // EndSimulation stores the upload under results/<SID>/ by its Filename and archives the job with
  // its completion and results times set.
  EXPECT_EQ(ReadFile(state_ + "/results/1/results.tar.gz"), ReadFile(results));
  Json done = Command(Envelope("GetCompletedQueue", "null", "ann"))["Data"];
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["State"], kArchived);
  EXPECT_EQ(done[0]["DtCompleted"]["Valid"], true);
  EXPECT_EQ(done[0]["DtResults"]["Valid"], true);
  // Once archived, the job appears in neither the active queue nor the machine's queue.
  EXPECT_EQ(Command(Envelope("GetActiveQueue", "null", "ann"))["Data"], Json::array());
  EXPECT_EQ(Command(Envelope("GetMachineQueue", R"({"MachineID":"m1"})"))["Data"], Json::array());
}

// SimulationError without a file and SimulationErrorWithFile with one both move the job to the
// error queue. The message sent is kept on the record, and an uploaded file is stored under
// results/<SID>.
TEST_F(StandinProgram, ErrorReportsLandInTheErrorQueue) {
  AddJob();
  AddJob();
  Json reply = Command(
      R"({"Command":"SimulationError","Username":"vexd","SID":1,"Filename":"","Message":"no simulator"})");
  EXPECT_EQ(reply["Status"], "success");
  std::string results = dir_.path() + "/r.tar.gz";
  WriteFile(results, "partial");
  EXPECT_EQ(
      CurlUpload(
          R"({"Command":"SimulationErrorWithFile","Username":"vexd","SID":2,"Filename":"results.tar.gz","Message":"fatal: x"})",
          results),
      200);
  Json failed = Command(Envelope("GetErrQueue", "null", "ann"))["Data"];
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]["State"], kError);
  EXPECT_EQ(failed[1]["State"], kError);
  // Indexes 0 and 1 assume /standin/queue lists jobs in SID order.
  auto queue = ParseJson(client_->Get("/standin/queue")->body);
  ASSERT_TRUE(queue.ok());
  EXPECT_EQ((*queue)["Jobs"][0]["Message"], "no simulator");
  EXPECT_EQ((*queue)["Jobs"][1]["Message"], "fatal: x");
  EXPECT_EQ(ReadFile(state_ + "/results/2/results.tar.gz"), "partial");

  // An unknown SID is refused, still with a JSON body the reporter can decode.
  auto unknown =
      PostJson(R"({"Command":"SimulationError","Username":"vexd","SID":77,"Message":""})");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_TRUE(ParseJson(unknown->body).ok()) << unknown->body;
}

// Each job command answers in the shape its caller decodes: GetSID and Priority put the error in
// the Status string, while Redo and DeleteItem reply with Status, Message and ID.
TEST_F(StandinProgram, JobCommandsAnswerInTheirRecords) {
  AddJob();
  Json unknown = Command(Envelope("GetSID", R"({"SID":9})", "ann"));
  EXPECT_EQ(unknown["Status"], "error: no such SID 9");
  EXPECT_EQ(unknown["Data"]["SID"], 0);
  // An unknown SID still yields a full record, zeroed, with Created at the zero time in UTC.
  EXPECT_EQ(unknown["Data"]["Created"], "0001-01-01T00:00:00Z");

  EXPECT_EQ(Command(Envelope("Priority", R"({"SID":1,"Priority":7})", "ann")),
            Json::parse(R"({"Status":"success"})"));
  EXPECT_EQ(Item(1)["Priority"], 7);
  EXPECT_EQ(Command(Envelope("Priority", R"({"SID":9,"Priority":7})", "ann"))["Status"],
            "error: no such SID 9");

  EXPECT_EQ(DumpJson(Command(Envelope("Redo", R"({"SID":9})", "ann"))),
            R"({"Status":"error","Message":"no such SID 9","ID":9})");
  // The job is booked first so that Redo has something to undo; Redo puts it back in the queue and
  // clears its machine.
  ASSERT_TRUE(PostJson(kBook));
  EXPECT_EQ(DumpJson(Command(Envelope("Redo", R"({"SID":1})", "ann"))),
            R"({"Status":"success","Message":"requeued","ID":1})");
  EXPECT_EQ(Item(1)["State"], kQueued);
  EXPECT_EQ(Item(1)["MachineID"], "");

  // GetConfig hands the file out like Book but changes nothing.
  auto config = PostJson(R"({"Command":"GetConfig","Username":"ann","SID":1})");
  ASSERT_TRUE(config);
  ParsedMultipart parts =
      ParseMultipart(config->body, BoundaryOf(config->get_header_value("Content-Type")));
  ASSERT_EQ(parts.parts.size(), 2u);
  EXPECT_EQ(parts.parts[1].content, "{a:1}");
  EXPECT_EQ(Item(1)["State"], kQueued);
  Json missing = Command(R"({"Command":"GetConfig","Username":"ann","SID":9})");
  EXPECT_EQ(missing["Status"], "error");

  // DeleteItem also removes the job's folder of stored files, so a later Book finds the queue
  // empty.
  EXPECT_EQ(DumpJson(Command(Envelope("DeleteItem", R"({"SID":1})"))),
            R"({"Status":"success","Message":"deleted","ID":1})");
  EXPECT_FALSE(fs::exists(state_ + "/files/1"));
  EXPECT_EQ(Command(Envelope("GetActiveQueue", "null", "ann"))["Data"], Json::array());
  EXPECT_EQ(Command(kBook), Json::parse(R"({"Status":"error","Message":"no items in queue"})"));
}

// Every case is refused with 400 and a message naming the fault. Afterwards the queue file is
// byte-identical, the job is still queued, and no result or partial upload is kept, yet each
// refusal is still logged.
TEST_F(StandinProgram, MalformedRequestsGet400AndChangeNothing) {
  AddJob();
  std::string queue_before = ReadFile(state_ + "/queue.json");
  // want must appear in the reply body. The multipart cases cover a missing file part, a body that
  // ends before its closing delimiter, and a Content-Type with no boundary.
  struct Case {
    const char* content_type;
    std::string body;
    const char* want;
  } cases[] = {
      {"application/json", "{\"Command\":\"Book\"", "body is not JSON"},
      {"application/json", "", "unexpected end of JSON input"},
      {"application/json", R"({"Command":"Bookk","Data":{}})", "unknown command \"Bookk\""},
      {"text/plain", kBook, "unsupported Content-Type"},
      {"application/json", Envelope("Priority", R"({"SID":1,"Priority":"high"})"),
       "member \"Priority\""},
      {"application/json", Envelope("DeleteItem", "[1]"), "member \"Data\""},
      {"multipart/form-data; boundary=XX",
       "--XX\r\nContent-Disposition: form-data; name=\"data\"\r\n\r\n"
       R"({"Command":"EndSimulation","SID":1})"
       "\r\n--XX--\r\n",
       "without a \"file\" part"},
      {"multipart/form-data; boundary=XX",
       "--XX\r\nContent-Disposition: form-data; name=\"data\"\r\n\r\n"
       R"({"Command":"EndSimulation","SID":1})"
       "\r\n--XX\r\nContent-Disposition: form-data; name=\"file\"; filename=\"r.tar.gz\"\r\n\r\n"
       "abc",
       "no closing delimiter"},
      {"multipart/form-data", "--XX\r\n\r\n--XX--\r\n",
       "multipart/form-data body could not be read"},
  };
  for (const Case& c : cases) {
    auto res = client_->Post("/command", c.body, c.content_type);
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, 400) << c.body;
    EXPECT_THAT(res->body, HasSubstr(c.want)) << c.body;
  }
  EXPECT_EQ(ReadFile(state_ + "/queue.json"), queue_before);
  EXPECT_EQ(Item(1)["State"], kQueued);
  EXPECT_FALSE(fs::exists(state_ + "/results/1"));
  EXPECT_TRUE(fs::is_empty(state_ + "/incoming"));  // partial uploads are not kept
  std::vector<Json> log = LogLines();
  int refused = 0;
  for (const Json& line : log) refused += line["status"] == 400;
  // Only these cases answer 400 here, so the count of logged 400s must equal the number of cases.
  EXPECT_EQ(refused, static_cast<int>(std::size(cases)));
}

// A behaviour set through /standin/behaviour shapes the next Book reply. 503 and textplain leave
// the job queued; damaged, truncated and normal book it even when the reply is broken.
TEST_F(StandinProgram, BehavioursShapeTheBookReply) {
  struct Case {
    const char* behaviour;
    int status;              // 0: the connection fails mid-body
    const char* type_start;  // reply Content-Type
    bool closed;             // the multipart body is complete
    int64_t state_after;
  } cases[] = {
      {"503", 503, "text/plain", false, kQueued},
      {"textplain", 200, "text/plain", false, kQueued},
      {"damaged", 200, "multipart/form-data; boundary=", false, kBooked},
      {"truncated", 0, "", false, kBooked},
      {"normal", 200, "multipart/form-data; boundary=", true, kBooked},
  };
  for (const Case& c : cases) {
    // Each case adds its own job, since the previous one is deleted at the end of the loop.
    int64_t sid = AddJob("job.json5", std::string(4000, 'j'));
    auto set = client_->Post("/standin/behaviour",
                             std::string(R"({"Book":")") + c.behaviour + "\"}", "application/json");
    ASSERT_TRUE(set);
    ASSERT_EQ(set->status, 200) << set->body;
    // A new client per case, so a connection broken by the truncated behaviour cannot carry over
    // to the next case.
    httplib::Client fresh("127.0.0.1", process_->port());
    fresh.set_read_timeout(30);
    auto res = fresh.Post("/command", kBook, "application/json");
    if (c.status == 0) {
      EXPECT_FALSE(res) << c.behaviour;
    } else {
      ASSERT_TRUE(res) << c.behaviour;
      EXPECT_EQ(res->status, c.status) << c.behaviour;
      std::string type = res->get_header_value("Content-Type");
      EXPECT_THAT(type, StartsWith(c.type_start)) << c.behaviour;
      // Only multipart replies are parsed; even a damaged body must carry this job's SID in its
      // status part.
      if (type.rfind("multipart/", 0) == 0) {
        ParsedMultipart parts = ParseMultipart(res->body, BoundaryOf(type));
        EXPECT_EQ(parts.closed, c.closed) << c.behaviour;
        ASSERT_EQ(parts.parts.size(), 2u) << c.behaviour;
        EXPECT_THAT(parts.parts[0].content, HasSubstr("\"SID\":" + std::to_string(sid)));
      }
    }
    EXPECT_EQ(Item(sid)["State"], c.state_after) << c.behaviour;
    Json logged;
    for (const Json& line : LogLines()) {
      if (line["command"] == "Book") logged = line;
    }
    EXPECT_EQ(logged["behaviour"], c.behaviour);
    // A truncated reply is logged as 200, the status it began to send before the connection broke.
    EXPECT_EQ(logged["status"], c.status == 0 ? 200 : c.status) << c.behaviour;
    // Jobs left queued would be booked by the next case.
    Command(Envelope("DeleteItem", R"({"SID":)" + std::to_string(sid) + "}"));
  }
}

// With hang set, a Book is held open. It is counted as Hanging by /standin/behaviour and logged
// with a null status until the behaviour changes, and then answered with 503 without booking.
TEST_F(StandinProgram, HangHoldsTheRequestUntilReleased) {
  AddJob();
  ASSERT_EQ(client_->Post("/standin/behaviour", R"({"Book":"hang"})", "application/json")->status,
            200);
  std::promise<httplib::Result> held;
  // The held request runs on its own thread with its own client and a 60 s timeout, so the main
  // thread can keep polling.
  std::thread booker([&] {
    httplib::Client other("127.0.0.1", process_->port());
    other.set_read_timeout(60);
    held.set_value(other.Post("/command", kBook, "application/json"));
  });
  auto answer = held.get_future();
  // Held: logged with no status yet, and counted.
  bool seen = false;
  // Polls up to 300 times, 100 ms apart, until the held request is counted.
  for (int i = 0; i < 300 && !seen; ++i) {
    auto table = ParseJson(client_->Get("/standin/behaviour")->body);
    seen = table.ok() && (*table)["Hanging"] == 1;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(seen);
  // A future still pending after 500 ms shows the reply really is being held.
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  Json logged;
  for (const Json& line : LogLines()) {
    if (line["command"] == "Book") logged = line;
  }
  EXPECT_EQ(logged["behaviour"], "hang");
  EXPECT_TRUE(logged["status"].is_null());

  ASSERT_EQ(client_->Post("/standin/behaviour", R"({"Book":"normal"})", "application/json")->status,
            200);
  // Setting a new behaviour is what releases the held request.
  httplib::Result released = answer.get();
  booker.join();
  ASSERT_TRUE(released);
  EXPECT_EQ(released->status, 503);
  EXPECT_EQ(Item(1)["State"], kQueued);  // a held Book books nothing
  auto booked = PostJson(kBook);
  ASSERT_TRUE(booked);
  EXPECT_THAT(booked->get_header_value("Content-Type"), StartsWith("multipart/"));
}

// Deleting stored job files makes the program name the missing path in its reply. Rebook leaves
// the job booked; Book moves the job to the error queue.
TEST_F(StandinProgram, LostFilesAreNamedInTheReply) {
  AddJob("a.json5");
  AddJob("b.json5");
  ASSERT_TRUE(PostJson(kBook));  // books SID 1
  std::string lost1 = state_ + "/files/1/a.json5", lost2 = state_ + "/files/2/b.json5";
  fs::remove(lost1);
  fs::remove(lost2);
  EXPECT_EQ(DumpJson(Command(Envelope("Rebook", R"({"MachineID":"m1","SID":1})"))),
            R"({"Status":"error","Message":"open )" + lost1 + R"(: no such file or directory"})");
  EXPECT_EQ(Item(1)["State"], kBooked);
  // A Book that meets a lost file says so, and the job leaves the queue.
  EXPECT_EQ(Command(kBook)["Message"], "open " + lost2 + ": no such file or directory");
  EXPECT_EQ(Item(2)["State"], kError);
  EXPECT_EQ(Command(kBook)["Message"], "no items in queue");
}

// Rebook sends the booked job's status and file again and reassigns the job to the new machine; an
// unknown SID gets only a Message.
TEST_F(StandinProgram, RebookHandsTheSameJobOutAgain) {
  AddJob("a.json5", "A");
  AddJob("b.json5", "B");
  ASSERT_TRUE(PostJson(kBook));
  auto again = PostJson(Envelope("Rebook", R"({"MachineID":"m2","SID":1})"));
  ASSERT_TRUE(again);
  ParsedMultipart parts =
      ParseMultipart(again->body, BoundaryOf(again->get_header_value("Content-Type")));
  ASSERT_EQ(parts.parts.size(), 2u);
  EXPECT_EQ(parts.parts[0].content,
            R"({"Status":"success","Message":"","SID":1,"SimulationFilename":"a.json5"})");
  EXPECT_EQ(parts.parts[1].content, "A");
  EXPECT_EQ(Item(1)["MachineID"], "m2");
  EXPECT_EQ(Command(Envelope("Rebook", R"({"MachineID":"m2","SID":8})"))["Message"],
            "no such SID 8");
}

// SIGTERM must end the program with exit status 0. A new process on the same state folder must
// still have the booked job, give out the next SID, and keep the stored file.
TEST_F(StandinProgram, StateSurvivesARestart) {
  AddJob();
  ASSERT_TRUE(PostJson(kBook));
  int status = process_->Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The new process listens on a new port, so the client is rebuilt too.
  process_ = std::make_unique<StandinProcess>(state_);
  client_ = std::make_unique<httplib::Client>("127.0.0.1", process_->port());
  EXPECT_EQ(Item(1)["State"], kBooked);
  EXPECT_EQ(Item(1)["MachineID"], "m1");
  EXPECT_EQ(AddJob("second.json5"), 2);
  auto config = PostJson(R"({"Command":"GetConfig","Username":"ann","SID":1})");
  ASSERT_TRUE(config);
  EXPECT_THAT(config->body, HasSubstr("{a:1}"));
}

// The request log keeps each body exactly as received next to its parsed form; for multipart it
// records each part's name, filename, type and size.
TEST_F(StandinProgram, RequestLogKeepsTheRawBodies) {
  AddJob();
  // Member order and spacing as sent, byte for byte.
  std::string odd = R"({"Username":"vexd", "Data":{"CPUs":10,"MachineID":"m1"},"Command":"Book"})";
  ASSERT_TRUE(PostJson(odd));
  std::string results = dir_.path() + "/results.tar.gz";
  WriteFile(results, "12345");
  std::string data =
      R"({"Command":"EndSimulation","Username":"vexd","SID":1,"Filename":"results.tar.gz","Message":""})";
  ASSERT_EQ(CurlUpload(data, results), 200);

  std::vector<Json> log = LogLines();
  ASSERT_GE(log.size(), 3u);
  // The EndSimulation upload is logged last, so the Book is the entry just before it.
  const Json& book = log[log.size() - 2];
  EXPECT_EQ(book["raw"], odd);
  EXPECT_EQ(book["command"], "Book");
  EXPECT_EQ(book["username"], "vexd");
  EXPECT_EQ(book["body"]["Data"]["MachineID"], "m1");
  EXPECT_EQ(book["reply"]["json"]["SID"], 1);
  const Json& end = log.back();
  EXPECT_EQ(end["raw"], data);
  EXPECT_EQ(end["command"], "EndSimulation");
  EXPECT_THAT(end["content_type"].get<std::string>(), StartsWith("multipart/form-data; boundary="));
  ASSERT_EQ(end["parts"].size(), 2u);
  EXPECT_EQ(end["parts"][0]["name"], "data");
  EXPECT_EQ(end["parts"][0]["raw"], data);
  EXPECT_EQ(end["parts"][1]["name"], "file");
  EXPECT_EQ(end["parts"][1]["filename"], "results.tar.gz");
  EXPECT_EQ(end["parts"][1]["content_type"], "application/octet-stream");
  EXPECT_EQ(end["parts"][1]["size"], 5);
  EXPECT_EQ(end["status"], 200);
}

// A second program on the busy port must exit with status 1 and leave the first one serving.
TEST_F(StandinProgram, ASecondStandinCannotTakeThePort) {
  TempDir other;
  StandinProcess second(StandinProcess::Argv{{DISPATCHER_STANDIN_BINARY, "-listen",
                                              "127.0.0.1:" + std::to_string(process_->port()),
                                              "-state", other.path()}});
  int status = second.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(Command(Envelope("GetActiveQueue", "null"))["Status"], "success");
}

// -behaviour presets a reply for a command and -log= names the request log file; -h prints usage
// and exits 0, and bad arguments exit 2.
TEST(StandinOptions, BehaviourOptionAndUsage) {
  TempDir dir;
  {
    StandinProcess p(dir.path() + "/state",
                     {"-behaviour", "Book=503", "-log=" + dir.path() + "/l"});
    httplib::Client client("127.0.0.1", p.port());
    auto res = client.Post("/command", kBook, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    // The log file is read only after the program has ended.
    p.Stop();
    EXPECT_THAT(ReadFile(dir.path() + "/l"), HasSubstr("\"behaviour\":\"503\""));
  }
  StandinProcess help(StandinProcess::Argv{{DISPATCHER_STANDIN_BINARY, "-h"}});
  EXPECT_THAT(help.ReadAll(), HasSubstr("usage: dispatcher_standin"));
  EXPECT_EQ(help.Wait(), 0);
  // Cases: an unknown flag, a flag with no value, an address with no port, an unknown behaviour,
  // and a stray positional argument.
  for (std::vector<std::string> bad : {std::vector<std::string>{"-bogus", "1"},
                                       {"-listen"},
                                       {"-listen", "nohost"},
                                       {"-behaviour", "Book=slow"},
                                       {"stray"}}) {
    bad.insert(bad.begin(), DISPATCHER_STANDIN_BINARY);
    StandinProcess p(StandinProcess::Argv{bad});
    int status = p.Wait();
    // bad[1] names the case, since the binary path was inserted in front.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << bad[1];
  }
}

}  // namespace
}  // namespace velk::standin
