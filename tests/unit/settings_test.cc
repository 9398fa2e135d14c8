/*
 * Tests decodeSettings, which applies a parsed JSON document onto an App that already holds
 * defaults. Members named DispatcherHost, DispatcherURL and VexdURL, matched exactly or without
 * regard to case, replace the matching fields, and a workers array replaces Workers. Other
 * members, null values and a null document change nothing. Wrong JSON types yield an EINVAL error
 * whose message names the member and the type found.
 */
#include "vkc/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::vkc {
namespace {

// Each case expects these defaults back for any field its document does not set. cwd is filled in
// so the test can show that a "cwd" member in the document does not overwrite it.
App defaults() {
  App app;
  app.DispatcherHost = "http://default:8250/";
  app.DispatcherURL = "http://default:8250/command";
  app.VexdURL = "http://localhost:8251/";
  app.cwd = "/work";
  return app;
}

// When both spellings of a field appear, the exact spelling is applied whatever its position, so
// the caseless one can never override it.
TEST(DecodeSettings, SetsTheThreeURLsByExactOrCaselessName) {
  struct Case {
    std::string doc;
    std::string host, url, vexd;
  } const cases[] = {
      {R"({})", "http://default:8250/", "http://default:8250/command", "http://localhost:8251/"},
      {R"({"DispatcherHost":"http://h:1/"})", "http://h:1/", "http://default:8250/command",
       "http://localhost:8251/"},
      {R"({"dispatcherhost":"http://h:2/","VEXDURL":"http://v:3/"})", "http://h:2/",
       "http://default:8250/command", "http://v:3/"},
      {R"({"DispatcherURL":"http://u/command"})", "http://default:8250/", "http://u/command",
       "http://localhost:8251/"},
      // Two spellings of one field: the exact one wins, wherever it stands.
      {R"({"dispatcherHOST":"caseless","DispatcherHost":"exact"})", "exact",
       "http://default:8250/command", "http://localhost:8251/"},
      // Unknown keys, the unexported fields and nulls change nothing.
      {R"({"action":"list","cwd":"/x","version":true,"Other":5,"VexdURL":null})",
       "http://default:8250/", "http://default:8250/command", "http://localhost:8251/"},
      {R"(null)", "http://default:8250/", "http://default:8250/command", "http://localhost:8251/"},
  };
  for (const Case& c : cases) {
    App app = defaults();
    Error err = decodeSettings(nlohmann::ordered_json::parse(c.doc), app);
    ASSERT_TRUE(err.ok()) << c.doc << ": " << err.message();
    EXPECT_EQ(app.DispatcherHost, c.host) << c.doc;
    EXPECT_EQ(app.DispatcherURL, c.url) << c.doc;
    EXPECT_EQ(app.VexdURL, c.vexd) << c.doc;
    EXPECT_EQ(app.cwd, "/work");
    // The document in one case names action, cwd and version. Their staying empty, unchanged and
    // false shows those members are not decoded.
    EXPECT_EQ(app.action, "");
    EXPECT_FALSE(app.version);
  }
}

// Workers must be an array of strings. A null keeps the earlier list, while a bare string fails
// with EINVAL, and so does an array holding a number. The same App is reused across the calls, so
// the null case can show the two addresses kept from the first call.
TEST(DecodeSettings, WorkersIsAListOfAddresses) {
  App app = defaults();
  ASSERT_TRUE(decodeSettings(nlohmann::ordered_json::parse(
                                 R"({"workers":["w1:9251","[::1]:9251"],"VexdURL":null})"),
                             app)
                  .ok());
  EXPECT_EQ(app.Workers, (std::vector<std::string>{"w1:9251", "[::1]:9251"}));
  // Absent or null: the list stays as it was.
  ASSERT_TRUE(decodeSettings(nlohmann::ordered_json::parse(R"({"Workers":null})"), app).ok());
  EXPECT_EQ(app.Workers.size(), 2u);
  Error err = decodeSettings(nlohmann::ordered_json::parse(R"({"Workers":"w1:9251"})"), app);
  EXPECT_FALSE(err.ok());
  EXPECT_TRUE(err.Is(EINVAL)) << err.message();
  EXPECT_FALSE(decodeSettings(nlohmann::ordered_json::parse(R"({"Workers":[9251]})"), app).ok());
}

// The message names the member in its exact spelling even when the document used another case, as
// "vexdurl" becomes "VexdURL". For a number, the message also quotes the value found.
TEST(DecodeSettings, RefusesWrongTypes) {
  struct Case {
    std::string doc, message;
  } const cases[] = {
      {R"([1,2])", "json: want an object, got array"},
      {R"("text")", "json: want an object, got string"},
      {R"({"DispatcherHost":8250})",
       "json: member \"DispatcherHost\": want a string, got number 8250"},
      {R"({"vexdurl":{"a":1}})", "json: member \"VexdURL\": want a string, got object"},
  };
  for (const Case& c : cases) {
    App app = defaults();
    Error err = decodeSettings(nlohmann::ordered_json::parse(c.doc), app);
    EXPECT_TRUE(err.Is(EINVAL)) << c.doc;
    EXPECT_EQ(err.message(), c.message);
  }
}

}  // namespace
}  // namespace velk::vkc
