#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "archive_fixture.h"
#include "common/archive.h"

namespace velk {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::velk::testing::ReadFile;
using ::velk::testing::RunShell;
using ::velk::testing::ShellQuote;
using ::velk::testing::TarList;
using ::velk::testing::WriteFile;

// One 512-byte tar header as stored.
struct Header {
  char type;
  std::string name, magic, uname, gname;
  uint64_t size, mtime, mode, uid, gid;
};

uint64_t Octal(const std::string& block, size_t at, size_t len) {
  return std::stoull("0" + std::string(block.c_str() + at, strnlen(block.c_str() + at, len)),
                     nullptr, 8);
}

std::string Field(const std::string& block, size_t at, size_t len) {
  return std::string(block.c_str() + at, strnlen(block.c_str() + at, len));
}

// Walks the uncompressed tar stream; ends at the first zero block, which
// must be followed by a second one.
std::vector<Header> ReadHeaders(const std::string& tar) {
  std::vector<Header> headers;
  size_t at = 0;
  while (at + 512 <= tar.size()) {
    std::string block = tar.substr(at, 512);
    if (block == std::string(512, '\0')) {
      EXPECT_EQ(tar.substr(at + 512, 512), std::string(512, '\0')) << "second end block";
      return headers;
    }
    Header h{block[156],
             Field(block, 0, 100),
             Field(block, 257, 6),
             Field(block, 265, 32),
             Field(block, 297, 32),
             Octal(block, 124, 12),
             Octal(block, 136, 12),
             Octal(block, 100, 8),
             Octal(block, 108, 8),
             Octal(block, 116, 8)};
    headers.push_back(h);
    at += 512 + (h.size + 511) / 512 * 512;
  }
  ADD_FAILURE() << "no end-of-archive blocks";
  return headers;
}

std::string Gunzip(const std::string& path) {
  int status = -1;
  std::string out = RunShell("gzip -dc " + ShellQuote(path), &status);
  EXPECT_EQ(status, 0);
  return out;
}

// Writer tests share the archive fixture under their own name.
class TarGzWriterTest : public ::velk::testing::ArchiveTest {};

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

TEST_F(TarGzWriterTest, GnuTarReadsBackWhatWasWritten) {
  const std::string long_name = std::string(120, 'n') + ".csv";  // needs a pax record
  struct Member {
    std::string name;
    std::string content;
  } members[] = {
      {"empty.log", ""},
      {"one.csv", "1"},
      {"block-less.csv", std::string(511, 'a')},
      {"block.csv", std::string(512, 'b')},
      {"block-more.csv", std::string(513, 'c')},
      {"chunked.csv", RandomBytes((1 << 20) + 7, 1)},
      {"multi-chunk.tar.gz", RandomBytes(3 * (1 << 20) + 4093, 2)},
      {long_name, "long"},
      {"café.json5", "{}"},
  };
  std::vector<ArchiveMember> list;
  std::vector<std::string> names;
  for (const auto& m : members) {
    // Sources live in a sub-folder; members get bare names.
    Put("sim/" + m.name, m.content);
    list.push_back({src_ + "/sim/" + m.name, m.name});
    names.push_back(m.name);
  }
  std::string out = tmp_ / "results.tar.gz";
  Error err = WriteTarGz(out, list);
  ASSERT_TRUE(err.ok()) << err.message();

  EXPECT_EQ(TarList(out), names);
  EXPECT_EQ(RunStatus("gzip -t " + ShellQuote(out)), 0);
  EXPECT_EQ(RunStatus("tar -C " + ShellQuote(dest_) + " -xzf " + ShellQuote(out)), 0);
  for (const auto& m : members) EXPECT_TRUE(ReadFile(dest_ + "/" + m.name) == m.content) << m.name;
}

// `gz` inflated as ONE gzip stream by a plain zlib loop that reads it in
// 4 KiB pieces; fails unless the stream ends exactly at the end of `gz`.
std::string InflateInPieces(const std::string& gz) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  for (size_t at = 0; at < gz.size() && rc == Z_OK; at += 4096) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()) + at);
    z.avail_in = static_cast<uInt>(std::min<size_t>(4096, gz.size() - at));
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = inflate(&z, Z_NO_FLUSH);
      out.append(buf, sizeof buf - z.avail_out);
    } while (rc == Z_OK && z.avail_out == 0);
    // A call that filled the buffer just as the piece ran out leaves the
    // next one nothing to do: Z_BUF_ERROR then asks for the next piece.
    if (rc == Z_BUF_ERROR && z.avail_in == 0) rc = Z_OK;
    if (rc == Z_STREAM_END) {
      // The member must end exactly where the file does.
      EXPECT_EQ(z.avail_in, 0u) << "bytes after the gzip member";
      EXPECT_GE(at + 4096, gz.size()) << "the gzip member ends before the file";
    }
  }
  EXPECT_EQ(rc, Z_STREAM_END) << (z.msg ? z.msg : "the stream is cut short");
  inflateEnd(&z);
  return out;
}

std::string InflateWholeFile(const std::string& path) { return InflateInPieces(ReadFile(path)); }

// Python's tarfile reads the archive (as one gzip stream, "r:gz") and
// prints each member's name, size and CRC-32.
std::string PythonTarfileListing(const std::string& path) {
  int status = -1;
  std::string out = RunShell(
      "python3 -c 'import sys, tarfile, zlib\n"
      "with tarfile.open(sys.argv[1], \"r:gz\") as t:\n"
      "    for m in t:\n"
      "        print(m.name, m.size, zlib.crc32(t.extractfile(m).read()))' " +
          ShellQuote(path) + " 2>&1",
      &status);
  EXPECT_EQ(status, 0) << out;
  return out;
}

// A 64 KiB run of one byte inflates in one call; a gzip header name of
// every length from 1 to 4096 bytes moves the run's end in the compressed
// bytes across a whole 4 KiB piece, so in one of them that call fills the
// reader's buffer just as its piece runs out.
TEST(InflateInPiecesTest, ReadsAStreamWhoseBufferFillsAtAPieceEnd) {
  const std::string input = std::string(65536, 'a') + RandomBytes(3000, 7);
  std::string deflated(compressBound(static_cast<uLong>(input.size())), '\0');
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = reinterpret_cast<Bytef*>(deflated.data());
  z.avail_out = static_cast<uInt>(deflated.size());
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  deflated.resize(deflated.size() - z.avail_out);
  deflateEnd(&z);
  std::string trailer;
  const uLong crc =
      crc32(0, reinterpret_cast<const Bytef*>(input.data()), static_cast<uInt>(input.size()));
  for (int i = 0; i < 4; ++i) trailer += static_cast<char>(crc >> (8 * i));
  for (int i = 0; i < 4; ++i) trailer += static_cast<char>(input.size() >> (8 * i));
  for (size_t name = 1; name <= 4096; ++name) {
    // Header flag 8: a zero-ended file name follows the ten fixed bytes.
    std::string gz = std::string("\x1f\x8b\x08\x08\0\0\0\0\0\x03", 10) + std::string(name, 'n') +
                     '\0' + deflated + trailer;
    ASSERT_TRUE(InflateInPieces(gz) == input) << "a name of " << name << " bytes";
  }
}

TEST_F(TarGzWriterTest, EveryReaderReadsTheWholeArchive) {
  constexpr size_t kMiB = 1 << 20;  // the compressor's block
  std::string text;
  for (int i = 0; text.size() < 3 * kMiB; ++i) text += std::to_string(i * 7919) + ",EURUSD,1.08\n";
  struct Member {
    std::string name, content;
  };
  std::vector<Member> many;
  for (int i = 0; i < 2000; ++i)
    many.push_back({"m" + std::to_string(i) + ".csv", std::to_string(i)});
  struct Case {
    const char* what;
    std::vector<Member> members;
  } cases[] = {
      {"an empty file alone", {{"empty.csv", ""}}},
      // 512 header + content + 1024 end blocks: the tar stream is exactly
      // two blocks, so the final block of the compressor is empty.
      {"stream ends at a block edge", {{"edge.csv", std::string(2 * kMiB - 1536, 'e')}}},
      {"a member ends at a block edge",
       {{"a.csv", std::string(kMiB - 512, 'a')}, {"b.csv", text.substr(0, 1000)}}},
      {"many small files", many},
      {"text and random over several blocks",
       {{"finrep.csv", text}, {"job.tar.gz", RandomBytes(kMiB + 4093, 3)}, {"sim.log", ""}}},
  };
  const struct {
    const char* name;
    GzipOptions options;
  } engines[] = {{"libdeflate", {.engine = GzipEngine::kLibdeflate}},
                 {"igzip", {.engine = GzipEngine::kIgzip}},
                 {"zlib", {.engine = GzipEngine::kZlib}}};
  int case_no = 0;
  for (const auto& c : cases) {
    std::string dir = src_ + "/case" + std::to_string(++case_no);
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    std::vector<ArchiveMember> list;
    std::string expected_listing;
    for (const auto& m : c.members) {
      ASSERT_TRUE(WriteFile(dir + "/" + m.name, m.content));
      list.push_back({dir + "/" + m.name, m.name});
      expected_listing += m.name + " " + std::to_string(m.content.size()) + " " +
                          std::to_string(crc32(0, reinterpret_cast<const Bytef*>(m.content.data()),
                                               static_cast<uInt>(m.content.size()))) +
                          "\n";
    }
    for (const auto& [engine, options] : engines) {
      SCOPED_TRACE(std::string(c.what) + ", " + engine);
      std::string out = tmp_ / "all-readers.tar.gz";
      Error err = WriteTarGz(out, list, options);
      ASSERT_TRUE(err.ok()) << err.message();

      // zlib, one stream: the tar stream inside holds every member whole.
      std::string tar = InflateWholeFile(out);
      std::vector<Header> headers = ReadHeaders(tar);
      // Not fatal: what the other readers make of the same file tells a
      // fault of the archive from one of this reader.
      EXPECT_EQ(headers.size(), c.members.size());
      size_t at = 0;
      for (size_t i = 0; i < std::min(headers.size(), c.members.size()); ++i) {
        EXPECT_EQ(headers[i].name, c.members[i].name);
        EXPECT_TRUE(tar.compare(at + 512, c.members[i].content.size(), c.members[i].content) == 0)
            << c.members[i].name;
        at += 512 + (headers[i].size + 511) / 512 * 512;
      }
      // Python's tarfile.
      EXPECT_EQ(PythonTarfileListing(out), expected_listing);
      // GNU tar: lists and extracts every member.
      EXPECT_EQ(TarList(out).size(), c.members.size());
      std::string into = dest_ + "/" + std::to_string(case_no) + "-" + engine;
      ASSERT_EQ(::mkdir(into.c_str(), 0755), 0);
      ASSERT_EQ(RunStatus("tar -C " + ShellQuote(into) + " -xzf " + ShellQuote(out)), 0);
      for (const auto& m : c.members) {
        EXPECT_TRUE(ReadFile(into + "/" + m.name) == m.content) << m.name;
      }
    }
  }
}

// A full disk shows as ENOSPC, whether the archive is small enough to be
// written only when it is closed or large enough to be written while
// members are still added.
TEST_F(TarGzWriterTest, FullDiskIsAnError) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  Put("small.csv", "1");
  Put("large.tar.gz", RandomBytes(5 * (1 << 20), 4));
  for (const char* name : {"small.csv", "large.tar.gz"}) {
    SCOPED_TRACE(name);
    Error err = WriteTarGz("/dev/full", {{src_ + "/" + name, name}});
    EXPECT_TRUE(err.Is(ENOSPC)) << err.message();
    EXPECT_NE(err.message().find("write /dev/full: no space left on device"), std::string::npos)
        << err.message();
  }
}

TEST_F(TarGzWriterTest, NamesThatAreNotUtf8KeepTheirBytes) {
  const std::string name = "raw\xff\xfe.csv";
  Put(name, "bytes");
  ASSERT_TRUE(WriteTarGz(tmp_ / "raw.tar.gz", {{src_ + "/" + name, name}}).ok());
  // GNU tar notes the pax charset record on standard error; the name and
  // content come back unchanged.
  EXPECT_EQ(RunStatus("tar -C " + ShellQuote(dest_) + " -xzf " + ShellQuote(tmp_ / "raw.tar.gz")),
            0);
  EXPECT_EQ(ReadFile(dest_ + "/" + name), "bytes");
}

TEST_F(TarGzWriterTest, UstarHeadersWithPaxOnlyWhereNeeded) {
  Put("job.json5", "{}");
  Put(std::string(150, 'l'), "long name");
  Put("sim.log", "log");
  ASSERT_TRUE(
      WriteTarGz(tmp_ / "out.tar.gz", {{src_ + "/job.json5", "job.json5"},
                                       {src_ + "/" + std::string(150, 'l'), std::string(150, 'l')},
                                       {src_ + "/sim.log", "sim.log"}})
          .ok());
  std::vector<Header> headers = ReadHeaders(Gunzip(tmp_ / "out.tar.gz"));
  std::vector<char> types;
  for (const Header& h : headers) {
    types.push_back(h.type);
    EXPECT_EQ(h.magic, "ustar");
  }
  EXPECT_THAT(types, ElementsAre('0', 'x', '0', '0'));

  // The gzip header carries neither a file name nor a time.
  std::string gz = ReadFile(tmp_ / "out.tar.gz");
  ASSERT_GE(gz.size(), 10u);
  EXPECT_EQ(gz.substr(0, 3), "\x1f\x8b\x08");
  EXPECT_EQ(gz[3] & 0x08, 0) << "FNAME flag";
  EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0')) << "MTIME";
  // Equal input, equal bytes.
  ASSERT_TRUE(WriteTarGz(tmp_ / "again.tar.gz", {{src_ + "/job.json5", "job.json5"}}).ok());
  ASSERT_TRUE(WriteTarGz(tmp_ / "again2.tar.gz", {{src_ + "/job.json5", "job.json5"}}).ok());
  EXPECT_EQ(ReadFile(tmp_ / "again.tar.gz"), ReadFile(tmp_ / "again2.tar.gz"));
}

TEST_F(TarGzWriterTest, MembersCarryTheFilesMetadata) {
  struct Case {
    long nsec;
    uint64_t stored;  // seconds, rounded to nearest
  } cases[] = {
      {0, 1700000000}, {499999999, 1700000000}, {500000000, 1700000001}, {600000000, 1700000001}};
  std::vector<ArchiveMember> list;
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string name = "f" + std::to_string(i) + ".csv";
    Put(name, "data");
    struct timespec times[2] = {{1700000000, cases[i].nsec}, {1700000000, cases[i].nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, (src_ + "/" + name).c_str(), times, 0), 0);
    list.push_back({src_ + "/" + name, name});
  }
  ASSERT_EQ(chmod((src_ + "/f0.csv").c_str(), 0640), 0);
  ASSERT_TRUE(WriteTarGz(tmp_ / "meta.tar.gz", list).ok());

  std::vector<Header> headers = ReadHeaders(Gunzip(tmp_ / "meta.tar.gz"));
  ASSERT_EQ(headers.size(), std::size(cases));
  struct passwd* pw = getpwuid(getuid());
  for (size_t i = 0; i < headers.size(); ++i) {
    SCOPED_TRACE(headers[i].name);
    EXPECT_EQ(headers[i].type, '0');
    EXPECT_EQ(headers[i].mtime, cases[i].stored);
    EXPECT_EQ(headers[i].size, 4u);
    EXPECT_EQ(headers[i].uid, getuid());
    EXPECT_EQ(headers[i].gid, getgid());
    if (pw != nullptr) {
      EXPECT_EQ(headers[i].uname, pw->pw_name);
    }
  }
  EXPECT_EQ(headers[0].mode, 0640u);
  EXPECT_EQ(headers[1].mode, 0644u);
}

TEST_F(TarGzWriterTest, WriteTarGzFailures) {
  Put("real.csv", "1");
  PutDir("folder.csv");
  ASSERT_EQ(symlink("real.csv", (src_ + "/link.csv").c_str()), 0);
  struct Case {
    std::string out;
    std::string source;
    int kind;
    std::string message;
  } cases[] = {
      {tmp_ / "a.tar.gz", src_ + "/missing.csv", ENOENT,
       "add file m.csv to archive: open " + src_ + "/missing.csv: no such file or directory"},
      {tmp_ / "a.tar.gz", src_ + "/link.csv", ELOOP,
       "add file m.csv to archive: open " + src_ + "/link.csv: too many levels of symbolic links"},
      {tmp_ / "a.tar.gz", src_ + "/folder.csv", EINVAL,
       "add file m.csv to archive: add " + src_ + "/folder.csv: not a regular file"},
      {tmp_ / "no/dir/a.tar.gz", src_ + "/real.csv", ENOENT,
       "open " + (tmp_ / "no/dir/a.tar.gz") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    Error err = WriteTarGz(c.out, {{src_ + "/real.csv", "first.csv"}, {c.source, "m.csv"}});
    EXPECT_TRUE(err.Is(c.kind)) << err.kind();
    EXPECT_EQ(err.message(), c.message);
  }
}

TEST_F(TarGzWriterTest, WriterRefusesUseAfterAFailure) {
  auto writer = TarGzWriter::Create(tmp_ / "w.tar.gz");
  ASSERT_TRUE(writer.ok()) << writer.error().message();
  EXPECT_TRUE(writer->Add(src_ + "/missing", "missing").Is(ENOENT));
  Put("ok.csv", "1");
  EXPECT_FALSE(writer->Add(src_ + "/ok.csv", "ok.csv").ok());
  EXPECT_FALSE(writer->Close().ok());
}

TEST_F(TarGzWriterTest, EmptyMemberListIsAnEmptyArchive) {
  ASSERT_TRUE(WriteTarGz(tmp_ / "empty.tar.gz", {}).ok());
  EXPECT_THAT(TarList(tmp_ / "empty.tar.gz"), IsEmpty());
}

}  // namespace
}  // namespace velk
