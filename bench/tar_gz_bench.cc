// Benchmark driver for the results-archive writer.
//
//   tar_gz_bench generate <dir> <MiB> <files> [regular|market]
//                                               writes CSV-like text files
//   tar_gz_bench write <out.tar.gz> <dir> [igzip|zlib|libdeflate [level [threads]]]
//                                               archives the regular files of
//                                               <dir> in name order with
//                                               WriteTarGz (default options
//                                               unless given)
//
// bench/archive_bench.sh runs both and compares against GNU tar.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/archive.h"
#include "common/fd.h"
#include "common/file_helpers.h"

namespace {

// Writes `mib` MiB of CSV rows into `files` files named sim00.csv ...,
// each row made by `row(gen, buf)`.
template <typename MakeRow>
int WriteFiles(const std::string& dir, long mib, int files, const std::string& header,
               MakeRow make_row) {
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    std::perror(("mkdir " + dir).c_str());
    return 1;
  }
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
    std::string buf = header;
    long written = 0;
    while (written < bytes_per_file) {
      make_row(gen, buf);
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

void AppendRow(std::string& buf, const char* format, auto... args) {
  char row[256];
  int n = std::snprintf(row, sizeof row, format, args...);
  buf.append(row, static_cast<size_t>(std::min(n, static_cast<int>(sizeof row) - 1)));
}

// "regular": rows shaped like simulator output with one slowly moving price
// at five decimals and a fixed spread; compresses to about 36 % at gzip
// level 6.
int GenerateRegular(const std::string& dir, long mib, int files) {
  const char* symbols[] = {"EURUSD", "GBPUSD", "USDJPY", "AUDUSD", "USDCHF", "NZDUSD", "XAUUSD"};
  long t = 1700000000000;
  double price = 1.08;
  return WriteFiles(dir, mib, files, "time,symbol,bid,ask,volume,pnl\n",
                    [&](std::mt19937_64& gen, std::string& buf) {
                      t += static_cast<long>(gen() % 5000);
                      price += (static_cast<double>(gen() % 2001) - 1000.0) * 1e-6;
                      AppendRow(buf, "%ld,%s,%.5f,%.5f,%llu,%.2f\n", t, symbols[gen() % 7], price,
                                price + 0.00012, static_cast<unsigned long long>(gen() % 1000000),
                                (static_cast<double>(gen() % 200001) - 100000.0) / 100.0);
                    });
}

// "market": tick data as it really comes. Twelve instruments at their own
// price levels and tick sizes, each a random walk of its own; time stamps
// in microseconds with irregular (exponential) gaps; spreads that widen
// and narrow; quote sizes; and the mid price, position value and running
// profit printed at full double precision, as a simulator computes them.
// Almost every price differs from the row before, so the text repeats far
// less than "regular".
int GenerateMarket(const std::string& dir, long mib, int files) {
  struct Instrument {
    const char* symbol;
    double price;
    double tick;
    int decimals;
    double spread_ticks;
  };
  std::vector<Instrument> instruments = {
      {"EURUSD", 1.08213, 0.00001, 5, 8},  {"GBPUSD", 1.26871, 0.00001, 5, 12},
      {"USDJPY", 149.512, 0.001, 3, 10},   {"AUDUSD", 0.65432, 0.00001, 5, 10},
      {"USDCHF", 0.88213, 0.00001, 5, 14}, {"NZDUSD", 0.60154, 0.00001, 5, 16},
      {"XAUUSD", 1983.27, 0.01, 2, 25},    {"BTCUSD", 37412.5, 0.5, 1, 20},
      {"US500", 4512.25, 0.25, 2, 2},      {"DE40", 16021.7, 0.1, 1, 12},
      {"BRENT", 81.347, 0.001, 3, 30},     {"EURJPY", 161.784, 0.001, 3, 18},
  };
  std::normal_distribution<double> step(0.0, 1.0);
  std::exponential_distribution<double> gap(1.0 / 1800.0);  // mean 1.8 ms
  std::lognormal_distribution<double> widen(0.0, 0.35);
  std::geometric_distribution<int> lots(0.3);
  long long t_us = 1700000000000000;
  double equity = 100000.0;
  std::vector<double> position(instruments.size(), 0.0);
  return WriteFiles(
      dir, mib, files, "time,symbol,bid,ask,bid_size,ask_size,mid,position,value,pnl,equity\n",
      [&](std::mt19937_64& gen, std::string& buf) {
        t_us += 1 + static_cast<long long>(gap(gen));
        const size_t i = gen() % instruments.size();
        Instrument& in = instruments[i];
        const double before = in.price;
        in.price = std::max(in.tick, in.price * (1.0 + 2e-5 * step(gen)));
        const double bid = std::round(in.price / in.tick) * in.tick;
        const double spread = std::max(1.0, std::round(in.spread_ticks * widen(gen))) * in.tick;
        const double ask = bid + spread;
        const double mid = (bid + ask) / 2.0;
        if (gen() % 8 == 0)
          position[i] += static_cast<double>(lots(gen) + 1) * (gen() % 2 ? 1 : -1);
        const double pnl = position[i] * (in.price - before) * 1000.0;
        equity += pnl;
        AppendRow(buf, "%lld.%06lld,%s,%.*f,%.*f,%d,%d,%.17g,%.0f,%.17g,%.17g,%.17g\n",
                  t_us / 1000000, t_us % 1000000, in.symbol, in.decimals, bid, in.decimals, ask,
                  (lots(gen) + 1) * 100000, (lots(gen) + 1) * 100000, mid, position[i],
                  position[i] * mid * 1000.0 + 0.0, pnl + 0.0, equity);
      });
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
  if (mode == "generate" && (argc == 5 || argc == 6)) {
    std::string kind = argc == 6 ? argv[5] : "regular";
    if (kind == "regular") return GenerateRegular(argv[2], std::atol(argv[3]), std::atoi(argv[4]));
    if (kind == "market") return GenerateMarket(argv[2], std::atol(argv[3]), std::atoi(argv[4]));
    std::fprintf(stderr, "unknown data set %s\n", kind.c_str());
    return 2;
  }
  if (mode == "write" && argc >= 4 && argc <= 7) {
    velk::GzipOptions options;
    // Without an engine, the options are WriteTarGz's defaults.
    std::string engine = argc > 4 ? argv[4] : "";
    if (!engine.empty() && engine != "igzip" && engine != "zlib" && engine != "libdeflate") {
      std::fprintf(stderr, "unknown engine %s\n", engine.c_str());
      return 2;
    }
    if (engine == "igzip") options.engine = velk::GzipEngine::kIgzip;
    if (engine == "zlib") options.engine = velk::GzipEngine::kZlib;
    if (engine == "libdeflate") options.engine = velk::GzipEngine::kLibdeflate;
    if (argc > 5) options.level = std::atoi(argv[5]);
    if (argc > 6) options.threads = std::atoi(argv[6]);
    return Write(argv[2], argv[3], options);
  }
  std::fprintf(
      stderr,
      "usage: tar_gz_bench generate <dir> <MiB> <files> [regular|market]\n"
      "       tar_gz_bench write <out.tar.gz> <dir> [igzip|zlib|libdeflate [level [threads]]]\n");
  return 2;
}
