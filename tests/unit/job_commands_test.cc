/*
 * Tests the vkc job commands: file classification by ending, decoding of a simulation config
 * object, and the getSID, getSIDJson, setPriority, deleteJob, handleRedo and addJob commands. The
 * JobCommandsTest fixture runs a TestPeer whose single POST handler records each request's JSON,
 * taking it from the "data" part when the request is multipart and keeping the uploaded file's
 * name and bytes apart. It answers with whatever status_ and reply_ the test has set. The commands
 * print results and errors, so run captures stdout for exact comparison, and requests_ then shows
 * what, if anything, reached the dispatcher.
 */
#include "vkc/job_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/fd.h"
#include "stdout_capture.h"
#include "temp_dir.h"
#include "test_peer.h"
#include "vkc/status_view.h"

namespace velk::vkc {
namespace {

// Classification uses exact, case-sensitive endings: ".json5" is a simulation file, ".gz" a
// package, and anything else is invalid. A bare ".json5" counts, but "json5" without the dot does
// not.
TEST(ClassifyJobFile, ByEndingWithCaseCounting) {
  struct Case {
    std::string path;
    JobFileKind kind;
  } const cases[] = {
      {"job.json5", JobFileKind::kSimulationFile},
      {"dir/job.json5", JobFileKind::kSimulationFile},
      {"pkg.tar.gz", JobFileKind::kPackage},
      {"x.gz", JobFileKind::kPackage},
      {"job.JSON5", JobFileKind::kInvalid},
      {"pkg.tgz", JobFileKind::kInvalid},
      {"pkg.GZ", JobFileKind::kInvalid},
      {"job.json", JobFileKind::kInvalid},
      {"json5", JobFileKind::kInvalid},
      {".json5", JobFileKind::kSimulationFile},
  };
  for (const Case& c : cases) EXPECT_EQ(classifyJobFile(c.path), c.kind) << c.path;
}

// Member names match regardless of case, and null or absent members give empty strings. Data is
// base64 decoded with embedded newlines skipped, so "aGVs\nbG8h" gives "hello!".
TEST(DecodeSimulationConfig, ReadsNameUserAndBase64Data) {
  struct Case {
    std::string doc, name, user, data;
  } const cases[] = {
      {R"({})", "", "", ""},
      {R"({"SimulationName":"Alpha","Other":[1,2]})", "Alpha", "", ""},
      {R"({"simulationname":"beta","USERNAME":"bob","data":"aGVsbG8="})", "beta", "bob", "hello"},
      {R"({"Data":"aGk="})", "", "", "hi"},
      {R"({"Data":"aGVs\nbG8h"})", "", "", "hello!"},
      {R"({"Data":""})", "", "", ""},
      {R"({"Data":null,"Username":null})", "", "", ""},
  };
  for (const Case& c : cases) {
    Result<Config> config = decodeSimulationConfig(nlohmann::ordered_json::parse(c.doc));
    ASSERT_TRUE(config.ok()) << c.doc << ": " << config.error().message();
    EXPECT_EQ(config->SimulationName, c.name) << c.doc;
    EXPECT_EQ(config->Username, c.user) << c.doc;
    EXPECT_EQ(config->Data, c.data) << c.doc;
  }
}

// Every refusal carries EINVAL and names the offending member. Base64 errors report the byte
// offset where decoding failed, e.g. byte 2 for the "$" in "ab$d". A non-object document is
// refused as a whole.
TEST(DecodeSimulationConfig, RefusesMembersOfTheWrongType) {
  struct Case {
    std::string doc, message;
  } const cases[] = {
      {R"({"Data":{"a":1}})", "json: member \"Data\": want a string, got object"},
      {R"({"Username":42})", "json: member \"Username\": want a string, got number 42"},
      {R"({"SimulationName":true})", "json: member \"SimulationName\": want a string, got boolean"},
      {R"({"Data":"abc"})", "json: member \"Data\": illegal base64 data at input byte 0"},
      {R"({"Data":"ab$d"})", "json: member \"Data\": illegal base64 data at input byte 2"},
      {R"({"Data":"a=bc"})", "json: member \"Data\": illegal base64 data at input byte 1"},
      {R"({"Data":"ab=c"})", "json: member \"Data\": illegal base64 data at input byte 3"},
      {R"([])", "json: want an object, got array"},
  };
  for (const Case& c : cases) {
    Result<Config> config = decodeSimulationConfig(nlohmann::ordered_json::parse(c.doc));
    ASSERT_FALSE(config.ok()) << c.doc;
    EXPECT_EQ(config.error().message(), c.message);
    EXPECT_TRUE(config.error().Is(EINVAL));
  }
}

class JobCommandsTest : public ::testing::Test {
 protected:
  // Registers the handler before Start, then points app_ at the running peer; every command here
  // posts as user alice.
  void SetUp() override {
    peer_.server().Post("/command", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.is_multipart_form_data()) {
        // For uploads only the "data" part goes into requests_, so plain and multipart requests
        // compare the same way.
        requests_.push_back(req.get_file_value("data").content);
        upload_name_ = req.get_file_value("file").filename;
        upload_ = req.get_file_value("file").content;
      } else {
        requests_.push_back(req.body);
      }
      // status_ and reply_ are read when each request arrives, so a test can change them between
      // calls.
      res.status = status_;
      res.set_content(reply_, "application/json");
    });
    peer_.Start();
    app_.DispatcherURL = peer_.URL("/command");
    cmd_.Username = "alice";
  }

  template <class F>
  std::string run(F f) {
    velk::testing::StdoutCapture capture;
    f();
    return capture.Finish();
  }
  // Creates or truncates name in the temp directory with mode 0644. A failed open is recorded as a
  // failure and the path is still returned.
  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir_.path() + "/" + name;
    Result<Fd> fd = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_TRUE(fd.ok());
    if (fd.ok()) {
      EXPECT_TRUE(WriteAll(fd->get(), text).ok());
    }
    return path;
  }

  velk::testing::TestPeer peer_;
  velk::testing::TempDir dir_;
  App app_;
  CmdData cmd_;
  int status_ = 200;
  std::string reply_;
  std::vector<std::string> requests_;
  std::string upload_name_, upload_;
};

// On success the output must equal renderSimulationStatus for the same item. The cases then cover
// an error Status, an empty body, a 404 that is reported and then fails to unmarshal, and a
// non-numeric ID.
TEST_F(JobCommandsTest, GetSIDShowsTheJobOrWhyNot) {
  reply_ = R"({"Status":"success","Data":{"SID":42,"Name":"N","State":1}})";
  std::string out = run([&] { getSID(app_, cmd_, "42"); });
  EXPECT_EQ(requests_, std::vector<std::string>{
                           R"({"Command":"GetSID","Username":"alice","Data":{"SID":42}})"});
  QueueItem item;
  item.SID = 42;
  item.Name = "N";
  item.State = 1;
  EXPECT_EQ(out, renderSimulationStatus(item));

  struct Case {
    int status;
    std::string id, reply, out;
  } const cases[] = {
      {200, "7", R"({"Status":"error: no such SID 7"})",
       "Error: Response status: error: no such SID 7\n"},
      {200, "7", "", "Error unmarshaling response: unexpected end of JSON input\n"},
      {404, "7", "x",
       "Received non-OK HTTP status: 404 Not Found\n"
       "Error unmarshaling response: unexpected end of JSON input\n"},
      {200, "x7", "", "Error: invalid simulation ID: x7\n."},
  };
  for (const Case& c : cases) {
    status_ = c.status;
    reply_ = c.reply;
    EXPECT_EQ(run([&] { getSID(app_, cmd_, c.id); }), c.out) << c.reply;
  }
}

// getSIDJson puts the job JSON on stdout and every failure on stderr, and returns whether it
// succeeded. Fields the reply omitted come out as zero values, empty strings or null.
TEST_F(JobCommandsTest, GetSIDJsonPrintsTheJobOrFailsOnStandardError) {
  struct Case {
    int status;
    std::string id, reply, out, err;
    bool ok;
  } const cases[] = {
      {200, "42", R"({"Status":"success","Data":{"SID":42,"Name":"N","State":1}})",
       R"({"sid":42,"priority":0,"state":1,"state_name":"Booked","state_code":"Bk",)"
       R"("username":"","name":"N","file":"","description":"","machine_id":"",)"
       R"("created":null,"modified":null,"estimate":null,"completed":null})"
       "\n",
       "", true},
      {200, "7", R"({"Status":"error: no such SID 7"})", "",
       "Error: Response status: error: no such SID 7\n", false},
      {404, "7", "x", "",
       "Received non-OK HTTP status: 404 Not Found\n"
       "Error unmarshaling response: unexpected end of JSON input\n",
       false},
      {200, "x7", "", "", "Error: invalid simulation ID: x7\n.", false},
  };
  for (const Case& c : cases) {
    status_ = c.status;
    reply_ = c.reply;
    velk::testing::StdoutCapture out;
    // Capturing both streams at once shows each message lands on the expected one and nothing
    // leaks to the other.
    velk::testing::StdoutCapture err(STDERR_FILENO);
    bool ok = getSIDJson(app_, cmd_, c.id);
    EXPECT_EQ(err.Finish(), c.err) << c.reply;
    EXPECT_EQ(out.Finish(), c.out) << c.reply;
    EXPECT_EQ(ok, c.ok) << c.reply;
  }
}

// Only a "success" Status prints nothing. Non-numeric ID or priority text is refused locally, so
// only the first three of the five cases send a request.
TEST_F(JobCommandsTest, SetPriorityIsSilentOnSuccess) {
  struct Case {
    std::string id, priority, reply, out;
  } const cases[] = {
      {"1", "-3", R"({"Status":"success"})", ""},
      {"1", "9", R"({"Status":"failed"})", "Error: Response status: failed\n"},
      {"1", "9", "", "Error unmarshaling response: unexpected end of JSON input\n"},
      {"one", "9", "", "Error: invalid simulation ID: one\n."},
      {"1", "high", "", "Error: invalid priority: high\n."},
  };
  for (const Case& c : cases) {
    reply_ = c.reply;
    EXPECT_EQ(run([&] { setPriority(app_, cmd_, c.id, c.priority); }), c.out) << c.reply;
  }
  // The priority is sent as a JSON number with its sign kept.
  EXPECT_EQ(requests_[0],
            R"({"Command":"Priority","Username":"alice","Data":{"SID":1,"Priority":-3}})");
  EXPECT_EQ(requests_.size(), 3u);  // nothing sent for the invalid numbers
}

// Any 200 reply prints as "SID n: message". An empty or non-JSON body gives SID 0 and an empty
// message, and so does an ID of the wrong type. A negative ID such as -4 is accepted and sent.
TEST_F(JobCommandsTest, DeleteAndRedoReportAnyStatus200Reply) {
  struct Case {
    bool redo;
    int status;
    std::string id, reply, out;
    int64_t sid_after;
  } const cases[] = {
      {false, 200, "7", R"({"Status":"success","Message":"deleted","ID":7})", "SID 7: deleted\n",
       7},
      {true, 200, "8", R"({"Status":"success","Message":"requeued","ID":8})", "SID 8: requeued\n",
       8},
      {false, 200, "9", "", "SID 0: \n", 9},
      {false, 200, "9", "not json", "SID 0: \n", 9},
      {false, 200, "9", R"({"Message":"gone","ID":"x"})", "SID 0: gone\n", 9},
      {false, 500, "-4", "", "Received non-OK HTTP status: 500 Internal Server Error\n", -4},
      {false, 200, "abc", "", "Error: 'delete' command requires a valid simulation ID.\n", 55},
      {true, 200, "", "", "Error: 'redo' command requires a valid simulation ID.\n", 55},
  };
  for (const Case& c : cases) {
    status_ = c.status;
    reply_ = c.reply;
    // Resetting to 55 each time makes an unchanged value mark a case where no ID was parsed and
    // nothing was sent.
    cmd_.SID = 55;
    requests_.clear();
    EXPECT_EQ(run([&] { c.redo ? handleRedo(app_, cmd_, c.id) : deleteJob(app_, cmd_, c.id); }),
              c.out)
        << c.reply;
    EXPECT_EQ(cmd_.SID, c.sid_after);
    // Only cases that parsed an ID check the request, which names Redo or DeleteItem and carries
    // that ID.
    if (c.sid_after != 55) {
      EXPECT_EQ(requests_, std::vector<std::string>{std::string(R"({"Command":")") +
                                                    (c.redo ? "Redo" : "DeleteItem") +
                                                    R"(","Username":"alice","Data":{"SID":)" +
                                                    std::to_string(c.sid_after) + "}}"});
    }
  }
}

// A .json5 job is uploaded as multipart under its base name, and the config's SimulationName
// becomes Name. FileContent stays empty while the bytes travel in the file part, and a 201 counts
// as success.
TEST_F(JobCommandsTest, AddUploadsTheFileWithItsName) {
  std::string job = write("job.json5", "// job\n{ SimulationName: 'Alpha', Data: 'aGk=' }");
  status_ = 201;
  reply_ = "queued as 3";
  EXPECT_EQ(run([&] { addJob(app_, cmd_, job); }), "Add Job Response: queued as 3\n");
  EXPECT_EQ(requests_, std::vector<std::string>{
                           R"({"Command":"NewSimulation","Username":"alice","Data":)"
                           R"({"FileContent":"","OriginalFilename":"job.json5","Name":"Alpha",)"
                           R"("Priority":0,"Description":"","URL":""}})"});
  EXPECT_EQ(upload_name_, "job.json5");
  EXPECT_EQ(upload_, "// job\n{ SimulationName: 'Alpha', Data: 'aGk=' }");

  // Without a SimulationName, Name is sent empty, and an empty reply still prints the response
  // line.
  std::string unnamed = write("unnamed.json5", "{}");
  status_ = 200;
  reply_ = "";
  EXPECT_EQ(run([&] { addJob(app_, cmd_, unnamed); }), "Add Job Response: \n");
  EXPECT_NE(requests_.back().find(R"("OriginalFilename":"unnamed.json5","Name":"")"),
            std::string::npos);
}

// The system tar builds one package with a root data directory and one without; two configs are
// written, one with a wrong-typed member and one cut short.
TEST_F(JobCommandsTest, AddChecksPackagesAndFilesFirst) {
  std::string pkg_dir = dir_.path() + "/pkg";
  ASSERT_EQ(::mkdir(pkg_dir.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((pkg_dir + "/data").c_str(), 0755), 0);
  write("pkg/config.json5", "{}");
  std::string tar = "tar czf " + dir_.path() + "/pkg.tar.gz -C " + pkg_dir + " config.json5 data";
  ASSERT_EQ(std::system(tar.c_str()), 0);
  std::string nodata = "tar czf " + dir_.path() + "/nodata.tar.gz -C " + pkg_dir + " config.json5";
  ASSERT_EQ(std::system(nodata.c_str()), 0);
  std::string bad = write("bad.json5", "{ Username: 42 }");
  std::string broken = write("broken.json5", "{ SimulationName: ");

  reply_ = "ok";
  // For a package, Name falls back to the file name.
  EXPECT_EQ(run([&] { addJob(app_, cmd_, dir_.path() + "/pkg.tar.gz"); }),
            "Add Job Response: ok\n");
  EXPECT_NE(requests_.back().find(R"("OriginalFilename":"pkg.tar.gz","Name":"pkg.tar.gz")"),
            std::string::npos);
  requests_.clear();

  const std::string p = dir_.path() + "/";
  // Each case fails before sending. Packages fail during analysis and add the "Nothing was added"
  // line, .json5 files fail while reading the config, and other endings are refused by name. A
  // missing ".gz" fails on its suffix rather than on opening, so the suffix check comes first.
  struct Case {
    std::string path, out;
  } const cases[] = {
      {p + "nodata.tar.gz", "Error: analyzing " + p +
                                "nodata.tar.gz: no data directory found at root level\n"
                                "Nothing was added to the queue\n"},
      {p + "missing.gz", "Error: analyzing " + p +
                             "missing.gz: file does not have .tar.gz suffix\n"
                             "Nothing was added to the queue\n"},
      {p + "missing.tar.gz", "Error: analyzing " + p + "missing.tar.gz: open " + p +
                                 "missing.tar.gz: no such file or directory\n"
                                 "Nothing was added to the queue\n"},
      {p + "missing.json5",
       "Error reading config file: open " + p + "missing.json5: no such file or directory\n"},
      {bad, "Error reading config file: json: member \"Username\": want a string, got number 42\n"},
      {broken, "Error reading config file: unexpected end of JSON input\n"},
      {p + "job.JSON5",
       "Error: invalid file: " + p + "job.JSON5\n       Must be a .gz or .json5 file\n"},
      {"pkg.tgz", "Error: invalid file: pkg.tgz\n       Must be a .gz or .json5 file\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(run([&] { addJob(app_, cmd_, c.path); }), c.out);
  EXPECT_TRUE(requests_.empty());

  // A server error on upload is worded as a sending error, unlike the plain commands above, which
  // print only the status line.
  status_ = 500;
  std::string job = write("job.json5", "{}");
  EXPECT_EQ(run([&] { addJob(app_, cmd_, job); }),
            "Error sending request: received non-OK HTTP status: 500 Internal Server Error\n");
}

// What is not a regular file, or is a simulation file beyond its cap, is
// refused before anything is read or sent.
TEST_F(JobCommandsTest, AddRefusesWhatItCannotRead) {
  // The link to /dev/zero is refused as not a regular file, so the type check follows symlinks.
  const std::string p = dir_.path() + "/";
  ASSERT_EQ(::mkfifo((p + "fifo.json5").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", (p + "zero.json5").c_str()), 0);
  ASSERT_EQ(::mkdir((p + "dir.tar.gz").c_str(), 0755), 0);
  std::string huge = write("huge.json5", "{");
  // truncate extends huge.json5 to one byte past kMaxSimulationFile and big.json5 to exactly the
  // cap, without writing data.
  ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(kMaxSimulationFile + 1)), 0);
  std::string big_ok = write("big.json5", "{ SimulationName: 'B' }");
  ASSERT_EQ(::truncate(big_ok.c_str(), static_cast<off_t>(kMaxSimulationFile)), 0);
  struct Case {
    std::string path, out;
  } const cases[] = {
      {p + "fifo.json5", "Error: " + p + "fifo.json5 is not a regular file\n"},
      {p + "zero.json5", "Error: " + p + "zero.json5 is not a regular file\n"},
      {p + "dir.tar.gz", "Error: " + p + "dir.tar.gz is not a regular file\n"},
      {huge, "Error: " + huge + " is larger than 16 MiB\n"},
  };
  for (const Case& c : cases) {
    // Every refusal here ends with the shared "Nothing was added to the queue" line.
    EXPECT_EQ(run([&] { addJob(app_, cmd_, c.path); }), c.out + "Nothing was added to the queue\n");
  }
  EXPECT_TRUE(requests_.empty());
  // At the cap itself the file is read (and here refused for the NULs that
  // pad it), not turned away for its size.
  EXPECT_EQ(run([&] { addJob(app_, cmd_, big_ok); }).rfind("Error reading config file: ", 0), 0u);
}

// The uploaded bytes must equal the package file on disk, under its base name, so the package that
// was analyzed is the one sent.
TEST_F(JobCommandsTest, AddUploadsThePackageItChecked) {
  std::string pkg_dir = dir_.path() + "/pkg";
  ASSERT_EQ(::mkdir(pkg_dir.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((pkg_dir + "/data").c_str(), 0755), 0);
  write("pkg/config.json5", "{}");
  std::string pkg = dir_.path() + "/pkg.tar.gz";
  ASSERT_EQ(std::system(("tar czf " + pkg + " -C " + pkg_dir + " config.json5 data").c_str()), 0);
  reply_ = "ok";
  EXPECT_EQ(run([&] { addJob(app_, cmd_, pkg); }), "Add Job Response: ok\n");
  Result<std::string> bytes = ReadWholeFile(pkg);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(upload_, *bytes);
  EXPECT_EQ(upload_name_, "pkg.tar.gz");
}

}  // namespace
}  // namespace velk::vkc
