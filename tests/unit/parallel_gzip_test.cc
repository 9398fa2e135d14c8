#include "common/parallel_gzip.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace velk {
namespace {

constexpr size_t kBlock = 64 * 1024;  // the smallest block, so tests cross many

// CSV-like text: compresses well and repeats over long distances, so a
// block that lost its predecessor's 32 KiB shows in the size.
std::string CsvText(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  const char* symbols[] = {"EURUSD", "GBPUSD", "USDJPY", "AUDUSD"};
  std::string s;
  long t = 1700000000000;
  while (s.size() < n) {
    t += gen() % 5000;
    s += std::to_string(t) + "," + symbols[gen() % 4] + ",1.0" + std::to_string(gen() % 9000) +
         "," + std::to_string(gen() % 1000000) + "\n";
  }
  s.resize(n);
  return s;
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Inflates `gz` as ONE gzip stream, the way a plain zlib reader does, and
// fails unless the stream ends exactly at the end of `gz`.
std::string InflateOneStream(const std::string& gz) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[65536];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END) << (z.msg ? z.msg : "");
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the first gzip member";
  inflateEnd(&z);
  return out;
}

// Compresses `input`, handing it over in pieces of `piece` bytes.
std::string Compress(const std::string& input, GzipOptions options, size_t piece = 10007) {
  std::string gz;
  auto writer = ParallelGzip::Create(
      [&gz](std::string_view bytes) {
        gz.append(bytes);
        return Error();
      },
      options);
  EXPECT_TRUE(writer.ok()) << writer.error().message();
  if (!writer.ok()) return gz;
  for (size_t at = 0; at < input.size(); at += piece) {
    Error err = (*writer)->Write(std::string_view(input).substr(at, piece));
    EXPECT_TRUE(err.ok()) << err.message();
  }
  Error err = (*writer)->Finish();
  EXPECT_TRUE(err.ok()) << err.message();
  return gz;
}

struct EngineCase {
  const char* name;
  GzipEngine engine;
};
const EngineCase kEngines[] = {{"igzip", GzipEngine::kIgzip},
                               {"zlib", GzipEngine::kZlib},
                               {"libdeflate", GzipEngine::kLibdeflate}};

TEST(ParallelGzip, OneStreamHoldsEveryByteAtBlockEdges) {
  std::string mixed = CsvText(3 * kBlock, 1) + RandomBytes(kBlock + 77, 2) + CsvText(5000, 3);
  struct Input {
    const char* what;
    std::string bytes;
  } inputs[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"exactly one block", CsvText(kBlock, 4)},
      {"exactly three blocks", CsvText(3 * kBlock, 5)},
      {"three blocks and a byte", CsvText(3 * kBlock + 1, 6)},
      {"text, random, text", mixed},
  };
  for (const auto& e : kEngines) {
    for (int threads : {1, 3}) {
      for (const auto& in : inputs) {
        SCOPED_TRACE(std::string(e.name) + ", " + std::to_string(threads) + " threads, " + in.what);
        std::string gz =
            Compress(in.bytes, {.engine = e.engine, .threads = threads, .block_size = kBlock});
        ASSERT_GE(gz.size(), 18u);
        // No name, no time, deflate, OS Unix.
        EXPECT_EQ(gz.substr(0, 8), std::string("\x1f\x8b\x08\0\0\0\0\0", 8));
        EXPECT_EQ(gz[9], 3);
        EXPECT_TRUE(InflateOneStream(gz) == in.bytes);
      }
    }
  }
}

TEST(ParallelGzip, SameBytesWhateverTheThreadsAndPieces) {
  std::string input = CsvText(5 * kBlock + 333, 7);
  for (const auto& e : kEngines) {
    SCOPED_TRACE(e.name);
    std::string one = Compress(input, {.engine = e.engine, .threads = 1, .block_size = kBlock});
    std::string three =
        Compress(input, {.engine = e.engine, .threads = 3, .block_size = kBlock}, 4096);
    EXPECT_TRUE(one == three);
  }
}

// Each block starts from its predecessor's last 32 KiB, so cutting the
// input into blocks costs almost nothing against one zlib stream.
TEST(ParallelGzip, BlocksKeepZlibsSize) {
  std::string input = CsvText(40 * kBlock, 8);
  uLongf whole_size = compressBound(input.size());
  std::string whole(whole_size, '\0');
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(whole.data()), &whole_size,
                      reinterpret_cast<const Bytef*>(input.data()), input.size(), 6),
            Z_OK);
  std::string gz = Compress(input, {.engine = GzipEngine::kZlib, .block_size = kBlock});
  EXPECT_LT(static_cast<double>(gz.size()), 1.005 * static_cast<double>(whole_size));
}

// libdeflate's blocks are whole deflate streams that end anywhere within a
// byte and are joined by clearing their final mark and adding an empty
// stored block at their last bit. Many blocks of varied text (and random
// bytes, which libdeflate stores) end at every bit position of a byte; at
// every level the joined stream still reads as one.
TEST(ParallelGzip, LibdeflateBlocksJoinWhereverTheyEnd) {
  std::string varied;
  for (unsigned seed = 0; seed < 64; ++seed) varied += CsvText(kBlock - 61 * seed, 100 + seed);
  varied += RandomBytes(2 * kBlock, 12);
  struct Case {
    int level;
    std::string input;
  } cases[] = {
      {6, varied},
      {0, CsvText(3 * kBlock + 5, 13)},
      {1, CsvText(3 * kBlock + 5, 14)},
      {12, CsvText(3 * kBlock + 5, 15)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.level));
    std::string gz = Compress(
        c.input, {.engine = GzipEngine::kLibdeflate, .level = c.level, .block_size = kBlock});
    EXPECT_TRUE(InflateOneStream(gz) == c.input);
  }
}

TEST(ParallelGzip, RefusesOptionsItCannotHonour) {
  struct Case {
    const char* what;
    GzipOptions options;
  } cases[] = {
      {"igzip level 4", {.engine = GzipEngine::kIgzip, .level = 4}},
      {"zlib level 10", {.engine = GzipEngine::kZlib, .level = 10}},
      {"libdeflate level 13", {.engine = GzipEngine::kLibdeflate, .level = 13}},
      {"negative threads", {.threads = -1}},
      {"tiny block", {.block_size = 1024}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto writer = ParallelGzip::Create([](std::string_view) { return Error(); }, c.options);
    ASSERT_FALSE(writer.ok());
    EXPECT_TRUE(writer.error().Is(EINVAL));
  }
}

// The sink's first error comes back from the call that met it, and from
// every later call; nothing hangs with blocks still in flight.
TEST(ParallelGzip, SinkErrorStopsTheStream) {
  std::string input = RandomBytes(20 * kBlock, 9);
  for (size_t room : {size_t{0}, size_t{10}, 3 * kBlock}) {
    SCOPED_TRACE(room);
    size_t written = 0;
    auto writer = ParallelGzip::Create(
        [&](std::string_view bytes) {
          if (written + bytes.size() > room) return Error(ENOSPC, "write out: no space left");
          written += bytes.size();
          return Error();
        },
        {.threads = 2, .block_size = kBlock});
    ASSERT_TRUE(writer.ok());
    Error first;
    for (size_t at = 0; at < input.size() && first.ok(); at += kBlock / 2) {
      first = (*writer)->Write(std::string_view(input).substr(at, kBlock / 2));
    }
    if (first.ok()) first = (*writer)->Finish();
    EXPECT_TRUE(first.Is(ENOSPC)) << first.message();
    EXPECT_TRUE((*writer)->Write("more").Is(ENOSPC));
    EXPECT_TRUE((*writer)->Finish().Is(ENOSPC));
  }
}

// A process that may start no more threads still gets its archive: the
// stream is compressed on the writing thread, byte for byte as workers
// would have done it, and nothing throws. Run in a child whose user is at
// its process limit (root is exempt from the limit, so the child drops to
// an unprivileged user first).
TEST(ParallelGzip, CompressesInlineWhenNoThreadCanStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the child as another user";
  std::string input = CsvText(5 * kBlock + 333, 11);
  std::vector<std::string> want;
  for (const auto& e : kEngines) {
    want.push_back(Compress(input, {.engine = e.engine, .threads = 1, .block_size = kBlock}));
  }
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit none{0, 0};
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0 ||
        ::setrlimit(RLIMIT_NPROC, &none) != 0) {
      ::_exit(77);
    }
    try {
      std::thread probe([] {});
      probe.join();
      ::_exit(78);  // the limit does not hold here; nothing to show
    } catch (const std::system_error&) {
    }
    for (size_t i = 0; i < std::size(kEngines); ++i) {
      std::string gz =
          Compress(input, {.engine = kEngines[i].engine, .threads = 3, .block_size = kBlock}, 4096);
      if (gz != want[i]) ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) >= 77) {
    GTEST_SKIP() << "cannot hold a child at its thread limit here";
  }
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "stream differs from the one-thread stream";
}

}  // namespace
}  // namespace velk
