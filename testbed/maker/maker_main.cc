// maker_standin: stand-in for the simulator maker's server. Serves
//   GET /downloads/                 the downloads page
//   GET /downloads/<package name>   an installer package
//   GET /csv/USDJPYdata.tar.gz      the market-data archive
//   GET /standin/stats              downloads served and the most that ran at once
// Packages and archive are built with GNU tar at start-up in a private
// folder under $TMPDIR (default /tmp), removed again on SIGINT or SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "common/fd.h"
#include "common/logger.h"
#include "testbed/maker/maker_site.h"
#include "testbed/orvix/port_range.h"
#include "testbed/orvix/standin_files.h"
#include "testbed/orvix/standin_flags.h"

namespace {

namespace sa = velk::standin;
namespace fs = std::filesystem;

constexpr char kUsage[] =
    "usage: maker_standin [-listen ADDR:PORT] [-versions V1,V2,...] [-fail MODES] [-bin DIR]\n"
    "                     [-delay MS]\n"
    "  -listen    address to serve on (default 127.0.0.1:8280)\n"
    "  -versions  package versions listed, in page order, each like 1.3-20241021T1621\n"
    "             (default 1.3-20241021T1621)\n"
    "  -fail      failures, separated by | or ,: installer (its linuxinstall.sh exits 1),\n"
    "             404-page, 404-package, 404-csv (those paths answer 404 with a page),\n"
    "             cut-package (a package reply breaks off after half of its bytes)\n"
    "  -bin       folder with simulator, orvshell, orvlink and install-standins.sh\n"
    "             (default: ../orvix beside this program, the build layout)\n"
    "  -delay     milliseconds each page, package and archive reply waits before it\n"
    "             starts, so that overlapping requests overlap in time (default 0)\n";
constexpr char kNotFound[] = "<html><body><h1>404 Not Found</h1></body></html>\n";

[[noreturn]] void Usage(const std::string& why) { sa::UsageExit("maker_standin", why, kUsage); }

std::vector<std::string> Split(const std::string& text, const std::string& separators) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : text + separators[0]) {
    if (separators.find(c) == std::string::npos) {
      part += c;
    } else if (!part.empty()) {
      parts.push_back(part);
      part.clear();
    }
  }
  return parts;
}

// Downloads served, and how many ran at the same time: a reply counts from
// the moment its handler starts until its last byte is sent (or the
// transfer breaks off).
struct Stats {
  std::atomic<int> served{0};
  std::atomic<int> inFlight{0};
  std::atomic<int> maxInFlight{0};

  void Begin() {
    ++served;
    int now = ++inFlight;
    int seen = maxInFlight.load();
    while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
    }
  }
  void End() { --inFlight; }
};

// Marks one download in flight for its lifetime; shared with the reply's
// content provider so it ends when the last byte is out.
class InFlight {
 public:
  explicit InFlight(Stats& stats) : stats_(stats) { stats_.Begin(); }
  ~InFlight() { stats_.End(); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  Stats& stats_;
};

// Streams `path` as the reply body, so that no package sits in memory whole.
// With `cut`, the reply announces the whole length but breaks off after half.
void ServeFile(const std::string& path, const char* type, httplib::Response& res,
               std::shared_ptr<InFlight> mark, bool cut = false) {
  auto fd = velk::OpenFile(path, O_RDONLY);
  struct stat st;
  if (!fd || ::fstat(fd->get(), &st) != 0) {
    res.status = 500;
    return;
  }
  auto owner = std::make_shared<velk::Fd>(std::move(*fd));
  size_t stop_at = cut ? static_cast<size_t>(st.st_size) / 2 : static_cast<size_t>(st.st_size);
  res.set_content_provider(
      static_cast<size_t>(st.st_size), type,
      [owner, mark, stop_at](size_t offset, size_t length, httplib::DataSink& sink) {
        if (offset >= stop_at) return false;  // breaks the connection off
        char buf[65536];
        size_t want = std::min({length, sizeof buf, stop_at - offset});
        ssize_t n = ::pread(owner->get(), buf, want, static_cast<off_t>(offset));
        return n > 0 && sink.write(buf, static_cast<size_t>(n));
      });
}

void NotFound(httplib::Response& res) {
  res.status = 404;
  res.set_content(kNotFound, "text/html");
}

// The command line, checked.
struct Options {
  std::string listen;  // ADDR:PORT, as given
  std::string host;
  int port = 0;
  std::vector<std::string> versions;
  std::set<std::string> fail;
  std::string exe_dir;
  std::string bin_dir;
  std::chrono::milliseconds delay{0};
};

Options ParseOptions(int argc, char** argv) {
  auto v = sa::ParseFlagsOrExit(argc, argv, {"listen", "versions", "fail", "bin", "delay"},
                                "maker_standin", kUsage);
  Options o;
  o.listen = v.count("listen") ? v["listen"] : "127.0.0.1:8280";
  size_t colon = o.listen.rfind(':');
  if (colon == std::string::npos) Usage("-listen needs ADDR:PORT: " + o.listen);
  o.host = o.listen.substr(0, colon);
  o.port = std::atoi(o.listen.c_str() + colon + 1);
  o.versions = Split(v.count("versions") ? v["versions"] : "1.3-20241021T1621", ",");
  for (const auto& version : o.versions) {
    if (!sa::IsPackageVersion(version)) {
      Usage("-versions: " + version + " is not of the form <digits>.<digits>-<digits>T<digits>");
    }
  }
  for (const auto& mode : Split(v["fail"], "|,")) {
    if (mode != "installer" && mode != "404-page" && mode != "404-package" && mode != "404-csv" &&
        mode != "cut-package") {
      Usage("-fail: unknown mode " + mode);
    }
    o.fail.insert(mode);
  }
  auto exe_dir_found = sa::ExecutableDir();
  if (!exe_dir_found) velk::Fatalf("maker_standin: {}", exe_dir_found.error().message());
  o.exe_dir = *exe_dir_found;
  o.bin_dir = v.count("bin") ? v["bin"] : o.exe_dir + "/../orvix";
  o.delay = std::chrono::milliseconds(v.count("delay") ? std::atoi(v["delay"].c_str()) : 0);
  return o;
}

// A fresh private folder under $TMPDIR (default /tmp) for the packages.
std::string MakeWorkDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string work_template = std::string(tmp && *tmp ? tmp : "/tmp") + "/maker-standin.XXXXXX";
  if (::mkdtemp(work_template.data()) == nullptr) {
    velk::Fatalf("maker_standin: mkdtemp {}: {}", work_template, velk::ErrnoText(errno));
  }
  return work_template;
}

// What the site serves, built at start-up.
struct Site {
  std::string page;
  std::map<std::string, std::string> packages;  // name -> file
  std::string market_data;                      // the archive's file
};

void AddRoutes(httplib::Server& server, const Site& site, const Options& o, Stats& stats) {
  auto begin = [&stats, delay = o.delay] {
    auto mark = std::make_shared<InFlight>(stats);
    std::this_thread::sleep_for(delay);
    return mark;
  };
  server.Get("/downloads/", [&, begin](const httplib::Request&, httplib::Response& res) {
    auto mark = begin();
    if (o.fail.count("404-page")) return NotFound(res);
    res.set_content(site.page, "text/html");
  });
  server.Get(
      R"(/downloads/([^/]+))", [&, begin](const httplib::Request& req, httplib::Response& res) {
        auto mark = begin();
        auto it = site.packages.find(req.matches[1].str());
        if (it == site.packages.end() || o.fail.count("404-package")) return NotFound(res);
        ServeFile(it->second, "application/gzip", res, mark, o.fail.count("cut-package") > 0);
      });
  server.Get("/csv/USDJPYdata.tar.gz", [&, begin](const httplib::Request&, httplib::Response& res) {
    auto mark = begin();
    if (o.fail.count("404-csv")) return NotFound(res);
    ServeFile(site.market_data, "application/gzip", res, mark);
  });
  server.Get("/standin/stats", [&stats](const httplib::Request&, httplib::Response& res) {
    res.set_content(fmt::format("{{\"Served\":{},\"MaxInFlight\":{}}}\n", stats.served.load(),
                                stats.maxInFlight.load()),
                    "application/json");
  });
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    velk::Logf("maker_standin: {} {} {}", req.method, req.path, res.status);
  });
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseOptions(argc, argv);

  // Signals are taken by sigwait below; blocked before any thread starts so
  // that every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const std::string work = MakeWorkDir();
  auto cleanup_and_fail = [&work](const velk::Error& err) {
    std::error_code ec;
    fs::remove_all(work, ec);
    velk::Fatalf("maker_standin: {}", err.message());
  };
  Site site;
  site.page = sa::DownloadsPage(o.versions);
  auto packages =
      sa::BuildPackages(work, o.bin_dir, o.exe_dir, o.versions, o.fail.count("installer"));
  if (!packages) cleanup_and_fail(packages.error());
  site.packages = std::move(*packages);
  auto market_data = sa::BuildMarketData(work);
  if (!market_data) cleanup_and_fail(market_data.error());
  site.market_data = std::move(*market_data);

  Stats stats;
  httplib::Server server;
  AddRoutes(server, site, o, stats);
  sa::UseReuseAddrOnly(server);
  if (!server.bind_to_port(o.host, o.port)) {
    cleanup_and_fail(velk::Error(EADDRINUSE, "cannot listen on " + o.listen));
  }
  std::thread listener([&server] { server.listen_after_bind(); });
  velk::Logf("maker_standin: serving http://{}/downloads/ ({} packages) and /csv/USDJPYdata.tar.gz",
             o.listen, site.packages.size());

  int sig = 0;
  sigwait(&stop_signals, &sig);
  velk::Logf("maker_standin: signal {}, stopping", sig);
  server.stop();
  listener.join();
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
