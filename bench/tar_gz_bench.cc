// Benchmark driver for the results-archive writer.
//
//   tar_gz_bench generate <dir> <MiB> <files>   writes CSV-like text files
//   tar_gz_bench write <out.tar.gz> <dir> [igzip|zlib [level [threads]]]
//                                               archives the regular files of
//                                               <dir> in name order with
//                                               WriteTarGz (default options
//                                               unless given)
//
// bench/archive_bench.sh runs both and compares against GNU tar.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/archive.h"
#include "common/fd.h"
#include "common/file_helpers.h"

namespace {

// Rows shaped like simulator output: a time stamp, an instrument, prices
// and volumes. Compresses about as well as real result files (3-4x).
int Generate(const std::string& dir, long mib, int files) {
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    std::perror(("mkdir " + dir).c_str());
    return 1;
  }
  const char* symbols[] = {"EURUSD", "GBPUSD", "USDJPY", "AUDUSD", "USDCHF", "NZDUSD", "XAUUSD"};
  std::mt19937_64 gen(42);
  const long bytes_per_file = mib * (1L << 20) / files;
  for (int f = 0; f < files; ++f) {
    char name[64];
    std::snprintf(name, sizeof name, "/sim%02d.csv", f);
    auto fd = velk::OpenFile(dir + name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!fd) {
      std::fprintf(stderr, "%s\n", fd.error().message().c_str());
      return 1;
    }
    std::string buf = "time,symbol,bid,ask,volume,pnl\n";
    long written = 0;
    long t = 1700000000000;
    double price = 1.08;
    while (written < bytes_per_file) {
      t += static_cast<long>(gen() % 5000);
      price += (static_cast<double>(gen() % 2001) - 1000.0) * 1e-6;
      char row[160];
      int n =
          std::snprintf(row, sizeof row, "%ld,%s,%.5f,%.5f,%llu,%.2f\n", t, symbols[gen() % 7],
                        price, price + 0.00012, static_cast<unsigned long long>(gen() % 1000000),
                        (static_cast<double>(gen() % 200001) - 100000.0) / 100.0);
      buf.append(row, static_cast<size_t>(n));
      if (buf.size() >= (1 << 20)) {
        if (auto err = velk::WriteAll(fd->get(), buf); !err.ok()) {
          std::fprintf(stderr, "%s\n", err.message().c_str());
          return 1;
        }
        written += static_cast<long>(buf.size());
        buf.clear();
      }
    }
    if (auto err = fd->Close(); !err.ok()) {
      std::fprintf(stderr, "%s\n", err.message().c_str());
      return 1;
    }
  }
  return 0;
}

int Write(const std::string& out, const std::string& dir, const velk::GzipOptions& options) {
  auto names = velk::ListRegularFiles(dir);
  if (!names) {
    std::fprintf(stderr, "%s\n", names.error().message().c_str());
    return 1;
  }
  std::sort(names->begin(), names->end());
  std::vector<velk::ArchiveMember> members;
  for (const std::string& name : *names) members.push_back({dir + "/" + name, name});
  if (velk::Error err = velk::WriteTarGz(out, members, options); !err.ok()) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && argc == 5)
    return Generate(argv[2], std::atol(argv[3]), std::atoi(argv[4]));
  if (mode == "write" && argc >= 4 && argc <= 7) {
    velk::GzipOptions options;
    std::string engine = argc > 4 ? argv[4] : "igzip";
    if (engine != "igzip" && engine != "zlib") {
      std::fprintf(stderr, "unknown engine %s\n", engine.c_str());
      return 2;
    }
    if (engine == "zlib") options.engine = velk::GzipEngine::kZlib;
    if (argc > 5) options.level = std::atoi(argv[5]);
    if (argc > 6) options.threads = std::atoi(argv[6]);
    return Write(argv[2], argv[3], options);
  }
  std::fprintf(stderr,
               "usage: tar_gz_bench generate <dir> <MiB> <files>\n"
               "       tar_gz_bench write <out.tar.gz> <dir> [igzip|zlib [level [threads]]]\n");
  return 2;
}
