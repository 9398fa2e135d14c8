// maker_standin: stand-in for the simulator maker's server. Serves
//   GET /downloads/                 the downloads page
//   GET /downloads/<package name>   an installer package
//   GET /csv/USDJPYdata.tar.gz      the market-data archive
// Packages and archive are built with GNU tar at start-up in a private
// folder under $TMPDIR (default /tmp), removed again on SIGINT or SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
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
    "  -listen    address to serve on (default 127.0.0.1:8280)\n"
    "  -versions  package versions listed, in page order, each like 1.3-20241021T1621\n"
    "             (default 1.3-20241021T1621)\n"
    "  -fail      failures, separated by | or ,: installer (its linuxinstall.sh exits 1),\n"
    "             404-page, 404-package, 404-csv (those paths answer 404 with a page)\n"
    "  -bin       folder with simulator, orvshell, orvlink and install-standins.sh\n"
    "             (default: ../orvix beside this program, the build layout)\n";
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

// Streams `path` as the reply body, so that no package sits in memory whole.
void ServeFile(const std::string& path, const char* type, httplib::Response& res) {
  auto fd = velk::OpenFile(path, O_RDONLY);
  struct stat st;
  if (!fd || ::fstat(fd->get(), &st) != 0) {
    res.status = 500;
    return;
  }
  auto owner = std::make_shared<velk::Fd>(std::move(*fd));
  res.set_content_provider(static_cast<size_t>(st.st_size), type,
                           [owner](size_t offset, size_t length, httplib::DataSink& sink) {
                             char buf[65536];
                             ssize_t n = ::pread(owner->get(), buf, std::min(length, sizeof buf),
                                                 static_cast<off_t>(offset));
                             return n > 0 && sink.write(buf, static_cast<size_t>(n));
                           });
}

void NotFound(httplib::Response& res) {
  res.status = 404;
  res.set_content(kNotFound, "text/html");
}

}  // namespace

int main(int argc, char** argv) {
  auto v = sa::ParseFlagsOrExit(argc, argv, {"listen", "versions", "fail", "bin"}, "maker_standin",
                                kUsage);
  std::string listen = v.count("listen") ? v["listen"] : "127.0.0.1:8280";
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos) Usage("-listen needs ADDR:PORT: " + listen);
  std::string host = listen.substr(0, colon);
  int port = std::atoi(listen.c_str() + colon + 1);
  std::vector<std::string> versions =
      Split(v.count("versions") ? v["versions"] : "1.3-20241021T1621", ",");
  for (const auto& version : versions) {
    if (!sa::IsPackageVersion(version)) {
      Usage("-versions: " + version + " is not of the form <digits>.<digits>-<digits>T<digits>");
    }
  }
  std::set<std::string> fail;
  for (const auto& mode : Split(v["fail"], "|,")) {
    if (mode != "installer" && mode != "404-page" && mode != "404-package" && mode != "404-csv") {
      Usage("-fail: unknown mode " + mode);
    }
    fail.insert(mode);
  }
  auto exe_dir_found = sa::ExecutableDir();
  if (!exe_dir_found) velk::Fatalf("maker_standin: {}", exe_dir_found.error().message());
  const std::string exe_dir = *exe_dir_found;
  std::string bin_dir = v.count("bin") ? v["bin"] : exe_dir + "/../orvix";

  // Signals are taken by sigwait below; blocked before any thread starts so
  // that every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const char* tmp = std::getenv("TMPDIR");
  std::string work_template = std::string(tmp && *tmp ? tmp : "/tmp") + "/maker-standin.XXXXXX";
  if (::mkdtemp(work_template.data()) == nullptr) {
    velk::Fatalf("maker_standin: mkdtemp {}: {}", work_template, velk::ErrnoText(errno));
  }
  const std::string work = work_template;
  auto cleanup_and_fail = [&work](const velk::Error& err) {
    std::error_code ec;
    fs::remove_all(work, ec);
    velk::Fatalf("maker_standin: {}", err.message());
  };
  auto packages = sa::BuildPackages(work, bin_dir, exe_dir, versions, fail.count("installer"));
  if (!packages) cleanup_and_fail(packages.error());
  auto market_data = sa::BuildMarketData(work);
  if (!market_data) cleanup_and_fail(market_data.error());

  const std::string page = sa::DownloadsPage(versions);
  httplib::Server server;
  server.Get("/downloads/", [&](const httplib::Request&, httplib::Response& res) {
    if (fail.count("404-page")) return NotFound(res);
    res.set_content(page, "text/html");
  });
  server.Get(R"(/downloads/([^/]+))", [&](const httplib::Request& req, httplib::Response& res) {
    auto it = packages->find(req.matches[1].str());
    if (it == packages->end() || fail.count("404-package")) return NotFound(res);
    ServeFile(it->second, "application/gzip", res);
  });
  server.Get("/csv/USDJPYdata.tar.gz", [&](const httplib::Request&, httplib::Response& res) {
    if (fail.count("404-csv")) return NotFound(res);
    ServeFile(*market_data, "application/gzip", res);
  });
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    velk::Logf("maker_standin: {} {} {}", req.method, req.path, res.status);
  });
  sa::UseReuseAddrOnly(server);
  if (!server.bind_to_port(host, port)) {
    cleanup_and_fail(velk::Error(EADDRINUSE, "cannot listen on " + listen));
  }
  std::thread listener([&server] { server.listen_after_bind(); });
  velk::Logf("maker_standin: serving http://{}/downloads/ ({} packages) and /csv/USDJPYdata.tar.gz",
             listen, packages->size());

  int sig = 0;
  sigwait(&stop_signals, &sig);
  velk::Logf("maker_standin: signal {}, stopping", sig);
  server.stop();
  listener.join();
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
