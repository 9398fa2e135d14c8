/*
 * Checks three archive functions: UntarGz unpacking a gzip-compressed tar into a destination,
 * CheckTarGz accepting only whole archives, and AnalyzeTarFile judging a package's top-level
 * shape. Each test runs in ArchiveTest's private directory under umask 022. It builds its input
 * either with GNU tar from files placed in src through Tar, or with WriteRawTarGz for names and
 * entry types GNU tar will not produce. Results are judged by the files left in the destination,
 * their permission bits, the Error's errno kind and message, and, for skipped entries, what
 * UntarGz prints to standard output.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "archive_fixture.h"
#include "common/archive.h"
#include "common/file_helpers.h"
#include "stdout_capture.h"

namespace velk {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::velk::testing::ArchiveTest;
using ::velk::testing::Dir;
using ::velk::testing::Exists;
using ::velk::testing::File;
using ::velk::testing::Hardlink;
using ::velk::testing::RawEntry;
using ::velk::testing::ReadFile;
using ::velk::testing::ShellQuote;
using ::velk::testing::Special;
using ::velk::testing::StdoutCapture;
using ::velk::testing::Symlink;
using ::velk::testing::WriteFile;
using ::velk::testing::WriteRawTarGz;

// lstat reports the link itself rather than its target; a path that cannot be stat'ed yields 0,
// which matches none of the modes expected below.
mode_t PermOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Uses lstat, so a symbolic link to a directory counts as not a directory.
bool IsDir(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- UntarGz ----

TEST_F(ArchiveTest, UnpacksEveryTarFormat) {
  // With its file the member name is 95 + 1 + 44 = 140 bytes, past ustar's 100-byte name field, so
  // ustar must split it into prefix and name, gnu must use a long-name entry and pax a path
  // record.
  const std::string long_dir = "data/" + std::string(90, 'd');  // beyond 100 bytes with its file
  Put("config.json5", "{name: 'job'}");
  Put("data/orvixdb.csv", "t,price\n1,2\n");
  Put(long_dir + "/" + std::string(40, 'f') + ".csv", "long");
  Put("data/secret.csv", "mode is not applied");
  // The directory's 0750 must survive unpacking, while the file's 0600 must not: files come out as
  // 0666 masked by the fixture's umask.
  ASSERT_EQ(chmod((src_ + "/data/secret.csv").c_str(), 0600), 0);
  ASSERT_EQ(chmod((src_ + "/data").c_str(), 0750), 0);
  // Five runs: each of the three formats with bare names, then gnu and pax with a leading "./",
  // which UntarGz must accept as the same paths.
  struct Case {
    const char* format;
    const char* prefix;
  } cases[] = {{"ustar", ""}, {"gnu", ""}, {"pax", ""}, {"gnu", "./"}, {"pax", "./"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " '" + c.prefix + "'");
    std::string names = std::string(c.prefix) + "config.json5 " + c.prefix + "data";
    std::string archive = Tar("pkg.tar.gz", std::string("--format=") + c.format + " " + names);
    // Each run unpacks into its own folder, for example "out-gnu-dot" for gnu with "./", so files
    // left by an earlier run cannot satisfy the checks.
    std::string dest = tmp_ / (std::string("out-") + c.format + (c.prefix[0] ? "-dot" : ""));
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    // An existing file is truncated, not appended to.
    ASSERT_TRUE(WriteFile(dest + "/config.json5", std::string(100, 'z')));

    Error err = UntarGz(archive, dest);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(ReadFile(dest + "/config.json5"), "{name: 'job'}");
    EXPECT_EQ(ReadFile(dest + "/data/orvixdb.csv"), "t,price\n1,2\n");
    EXPECT_EQ(ReadFile(dest + "/" + long_dir + "/" + std::string(40, 'f') + ".csv"), "long");
    EXPECT_EQ(PermOf(dest + "/data"), 0750u);             // the entry's bits
    EXPECT_EQ(PermOf(dest + "/data/secret.csv"), 0644u);  // 0666 less the umask
  }
}

TEST_F(ArchiveTest, NonAsciiNamesKeepTheirBytes) {
  // GNU tar in a UTF-8 locale stores these names in pax "path" records;
  // the unpacking runs in whatever locale the process has.
  Put("data/café.csv", "utf8");
  // This name is not valid UTF-8; the test needs it back byte for byte, with no conversion on
  // either side.
  Put("data/raw\xff.csv", "raw");
  std::string archive = tmp_ / "names.tar.gz";
  // The locale is fixed for tar only, so how it encodes the names does not depend on the
  // environment the tests run in.
  ASSERT_EQ(RunStatus("LC_ALL=C.UTF-8 tar -C " + ShellQuote(src_) + " --format=pax -czf " +
                      ShellQuote(archive) + " data"),
            0);
  Error err = UntarGz(archive, dest_);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(ReadFile(dest_ + "/data/café.csv"), "utf8");
  EXPECT_EQ(ReadFile(dest_ + "/data/raw\xff.csv"), "raw");
}

TEST_F(ArchiveTest, FileBeforeItsDirectoryOrWithoutOneUnpacks) {
  Put("cfg.json5", "{}");
  Put("data/x.csv", "1");
  Put("data/deep/y.csv", "2");
  // tar adds no entries for the parents of a named file; with
  // --no-recursion the order is the one given, the file before its folder.
  for (const char* names :
       {"data/x.csv data/deep/y.csv", "--no-recursion cfg.json5 data/x.csv data data/deep/y.csv"}) {
    SCOPED_TRACE(names);
    // dest_ is emptied each round; otherwise the files from the first round would pass the second
    // round's checks.
    ASSERT_TRUE(RemoveAll(dest_).ok());
    ASSERT_EQ(mkdir(dest_.c_str(), 0755), 0);
    Error err = UntarGz(Tar("files.tar.gz", names), dest_);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(ReadFile(dest_ + "/data/x.csv"), "1");
    EXPECT_EQ(ReadFile(dest_ + "/data/deep/y.csv"), "2");
  }
}

TEST_F(ArchiveTest, LinksAndSpecialFilesAreIgnoredAndTheRestUnpacked) {
  Put("config.json5", "{}");
  Put("data/a.csv", "a");
  ASSERT_EQ(symlink("../config.json5", (src_ + "/data/link").c_str()), 0);
  ASSERT_EQ(link((src_ + "/data/a.csv").c_str(), (src_ + "/data/hard.csv").c_str()), 0);
  ASSERT_EQ(mkfifo((src_ + "/data/fifo").c_str(), 0644), 0);
  // --no-recursion with an explicit list fixes the entry order, which is the order of the printed
  // lines below.
  std::string archive =
      Tar("links.tar.gz",
          "--no-recursion config.json5 data data/a.csv data/link data/hard.csv data/fifo");
  // The capture spans only the UntarGz call, so nothing else printed can end up in the comparison.
  StdoutCapture out;
  Error err = UntarGz(archive, dest_);
  std::string printed = out.Finish();
  ASSERT_TRUE(err.ok()) << err.message();
  // The number is the tar type flag of each skipped entry: 2 for the symbolic link, 6 for the
  // fifo, and 1 for hard.csv, because GNU tar stores the second name of an already archived file
  // as a hard link entry.
  EXPECT_EQ(printed,
            "Ignoring file type: 2 in data/link\n"
            "Ignoring file type: 1 in data/hard.csv\n"
            "Ignoring file type: 6 in data/fifo\n");
  EXPECT_EQ(ReadFile(dest_ + "/config.json5"), "{}");
  EXPECT_EQ(ReadFile(dest_ + "/data/a.csv"), "a");
  for (const char* name : {"data/link", "data/hard.csv", "data/fifo"}) {
    EXPECT_FALSE(Exists(dest_ + "/" + name)) << name;
  }
}

TEST_F(ArchiveTest, TypeFlagsOfIgnoredEntries) {
  struct Case {
    RawEntry entry;
    char flag;
  } cases[] = {
      {Symlink("sym", "target"), '2'},  {Hardlink("hard", "a.txt"), '1'},
      {Special("chr", AE_IFCHR), '3'},  {Special("blk", AE_IFBLK), '4'},
      {Special("fifo", AE_IFIFO), '6'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.name);
    std::string archive = tmp_ / "types.tar.gz";
    // WriteRawTarGz builds entries directly, so no link or device node has to exist on disk; a.txt
    // comes first so the hard link entry names a member that is present.
    ASSERT_TRUE(WriteRawTarGz(archive, {File("a.txt", "a"), c.entry}));
    StdoutCapture out;
    Error err = UntarGz(archive, dest_);
    EXPECT_EQ(out.Finish(),
              std::string("Ignoring file type: ") + c.flag + " in " + c.entry.name + "\n");
    // Skipping an entry is not a failure: the call still succeeds and only the printed line
    // records it.
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_FALSE(Exists(dest_ + "/" + c.entry.name));
  }
}

TEST_F(ArchiveTest, EntriesOutsideTheDestinationAreRefused) {
  // The last path component of dest_, used to build a name that climbs out of dest, re-enters it
  // and climbs out again.
  const std::string dest_name = dest_.substr(dest_.rfind('/') + 1);
  // Each name resolves to tmp/outside.txt; for example "../dest/../outside.txt" goes up to tmp,
  // back into dest, then up to tmp again. "/../outside.txt" shows a leading slash does not stop
  // ".." from climbing.
  for (std::string name :
       std::vector<std::string>{"../outside.txt", "./../outside.txt", "data/../../outside.txt",
                                "/../outside.txt", "../" + dest_name + "/../outside.txt"}) {
    SCOPED_TRACE(name);
    std::string archive = tmp_ / "escape.tar.gz";
    ASSERT_TRUE(WriteRawTarGz(
        archive, {File("first.txt", "1"), File(name, "escaped"), File("last.txt", "3")}));
    Error err = UntarGz(archive, dest_);
    EXPECT_TRUE(err.Is(EPERM));
    EXPECT_EQ(err.message(), "refusing archive entry " + name + ": it would land outside " + dest_);
    EXPECT_FALSE(Exists(tmp_ / "outside.txt"));
    EXPECT_EQ(ReadFile(dest_ + "/first.txt"), "1");  // earlier entries stay
    EXPECT_FALSE(Exists(dest_ + "/last.txt"));       // unpacking stopped
  }
  // Names that climb but stay inside, and absolute names, land below dest.
  std::string archive = tmp_ / "inside.tar.gz";
  // Each name resolves inside dest: the leading slash is taken relative to dest, "a/../b.txt"
  // cleans to b.txt, and "../dest/c.txt" climbs out and straight back in. The check therefore
  // works on the cleaned path and does not refuse every "..".
  ASSERT_TRUE(WriteRawTarGz(archive, {File("/abs.txt", "abs"), File("a/../b.txt", "b"),
                                      File("../" + dest_name + "/c.txt", "c")}));
  Error err = UntarGz(archive, dest_);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(ReadFile(dest_ + "/abs.txt"), "abs");
  EXPECT_EQ(ReadFile(dest_ + "/b.txt"), "b");
  EXPECT_EQ(ReadFile(dest_ + "/c.txt"), "c");
}

TEST_F(ArchiveTest, GnuTarDotDotEntryIsRefused) {
  // tar needs the file to exist to archive it; removing it afterwards lets the final check show
  // that UntarGz did not recreate it.
  ASSERT_TRUE(WriteFile(tmp_ / "outside.txt", "original"));
  Put("config.json5", "{}");
  // -P keeps the ".." that GNU tar would strip otherwise.
  std::string archive = Tar("dotdot.tar.gz", "-P config.json5 ../outside.txt");
  ASSERT_EQ(unlink((tmp_ / "outside.txt").c_str()), 0);
  Error err = UntarGz(archive, dest_);
  EXPECT_TRUE(err.Is(EPERM));
  EXPECT_THAT(err.message(), HasSubstr("../outside.txt"));
  EXPECT_FALSE(Exists(tmp_ / "outside.txt"));
}

TEST_F(ArchiveTest, SymbolicLinksInTheTreeAreNeverFollowed) {
  ASSERT_TRUE(WriteFile(tmp_ / "victim.txt", "untouched"));
  ASSERT_EQ(mkdir((tmp_ / "elsewhere").c_str(), 0755), 0);
  struct Case {
    const char* what;
    std::vector<RawEntry> entries;
    const char* error;
  } cases[] = {
      {"link at the file", {File("config.json5", "evil")}, "could not create file: open "},
      {"link as parent", {File("data/x.csv", "evil")}, "could not create file: open "},
      {"link as directory", {Dir("data/")}, "could not create directory: open "},
      {"link below a new dir", {Dir("data/sub/")}, "could not create directory: open "},
  };
  // Each round rebuilds dest with two links: config.json5 pointing at a file outside and data
  // pointing at a directory outside. Each case then writes over a link, through it as a parent,
  // onto it as a directory, or below it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(RemoveAll(dest_).ok());
    ASSERT_EQ(mkdir(dest_.c_str(), 0755), 0);
    ASSERT_EQ(symlink((tmp_ / "victim.txt").c_str(), (dest_ + "/config.json5").c_str()), 0);
    ASSERT_EQ(symlink((tmp_ / "elsewhere").c_str(), (dest_ + "/data").c_str()), 0);
    std::string archive = tmp_ / "over-links.tar.gz";
    ASSERT_TRUE(WriteRawTarGz(archive, c.entries));
    Error err = UntarGz(archive, dest_);
    // Either errno shows the path was opened without following the link.
    EXPECT_TRUE(err.Is(ELOOP) || err.Is(ENOTDIR)) << err.message();
    EXPECT_THAT(err.message(), StartsWith(c.error));
    EXPECT_EQ(ReadFile(tmp_ / "victim.txt"), "untouched");
    // The outside directory must stay empty, so nothing was created through the data link.
    EXPECT_EQ(velk::testing::RunShell("ls -A " + ShellQuote(tmp_ / "elsewhere")), "");
  }
}

TEST_F(ArchiveTest, DirectoryEntriesCreateMissingParentsAndDest) {
  std::string archive = tmp_ / "dirs.tar.gz";
  // The "./" entry names the destination itself; fresh does not exist yet, so both it and its
  // parent "new" must be created.
  ASSERT_TRUE(WriteRawTarGz(archive, {Dir("./"), Dir("a/b/c/"), File("a/b/c/f", "f")}));
  std::string fresh = tmp_ / "new/dest";
  Error err = UntarGz(archive, fresh);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(ReadFile(fresh + "/a/b/c/f"), "f");
  EXPECT_TRUE(IsDir(fresh + "/a/b"));

  // A file where a directory should go.
  ASSERT_TRUE(WriteFile(dest_ + "/a", "file"));
  err = UntarGz(archive, dest_);
  EXPECT_TRUE(err.Is(ENOTDIR)) << err.message();
  EXPECT_THAT(err.message(), StartsWith("could not create directory: "));
}

TEST_F(ArchiveTest, UntarGzFailuresNameTheirStage) {
  ASSERT_TRUE(WriteFile(tmp_ / "plain.txt", "just text, long enough to be read"));
  ASSERT_TRUE(WriteFile(tmp_ / "empty", ""));
  Put("f.txt", "content");
  std::string plain_tar = tmp_ / "plain.tar";
  ASSERT_EQ(RunStatus("tar -C " + ShellQuote(src_) + " -cf " + ShellQuote(plain_tar) + " f.txt"),
            0);
  ASSERT_EQ(
      RunStatus("gzip -c " + ShellQuote(tmp_ / "plain.txt") + " > " + ShellQuote(tmp_ / "text.gz")),
      0);
  struct Case {
    std::string archive;
    int kind;
    std::string message;  // the start of it
  } cases[] = {
      {tmp_ / "missing.tar.gz", ENOENT,
       "could not open source file: open " + (tmp_ / "missing.tar.gz") +
           ": no such file or directory"},
      {tmp_ / "plain.txt", EBADMSG, "could not create gzip reader: gzip: invalid header"},
      {plain_tar, EBADMSG, "could not create gzip reader: gzip: invalid header"},
      {tmp_ / "empty", EBADMSG, "could not create gzip reader: gzip: unexpected end of file"},
      {tmp_ / "text.gz", 0, "could not read tar archive: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    Error err = UntarGz(c.archive, dest_);
    ASSERT_FALSE(err.ok());
    // A kind of 0 means any errno is accepted; only the message's stage prefix is checked.
    if (c.kind != 0) {
      EXPECT_TRUE(err.Is(c.kind)) << err.kind();
    }
    EXPECT_THAT(err.message(), StartsWith(c.message));
  }
}

TEST_F(ArchiveTest, TruncatedArchiveFailsWhileCopying) {
  std::string big;
  for (int i = 0; i < 200000; ++i) big += std::to_string(i * 7919 % 100003) + ",";
  Put("big.csv", big);
  std::string archive = Tar("big.tar.gz", "big.csv");
  // The cut must fall inside big.csv's data, after its header was read, since the expected message
  // names the copy stage.
  ASSERT_EQ(truncate(archive.c_str(), 40000), 0);
  Error err = UntarGz(archive, dest_);
  EXPECT_THAT(err.message(), StartsWith("could not copy file contents: "));
}

TEST_F(ArchiveTest, EmptyArchivesUnpackNothing) {
  // nothing.gz is a valid gzip stream holding no bytes at all, while no-entries.tar.gz holds only
  // the end-of-archive blocks; both must succeed.
  ASSERT_EQ(RunStatus("gzip -c /dev/null > " + ShellQuote(tmp_ / "nothing.gz")), 0);
  ASSERT_TRUE(WriteRawTarGz(tmp_ / "no-entries.tar.gz", {}));
  for (const char* name : {"nothing.gz", "no-entries.tar.gz"}) {
    Error err = UntarGz(tmp_ / name, dest_);
    EXPECT_TRUE(err.ok()) << name << ": " << err.message();
  }
}

// ---- CheckTarGz ----

TEST_F(ArchiveTest, CheckTarGzAcceptsOnlyWholeArchives) {
  std::string rows;
  for (int i = 0; i < 20000; ++i) rows += std::to_string(i * 7919 % 100003) + ",";
  Put("finrep.csv", rows);
  Put("job.json5", "{}");
  std::string archive = Tar("results.tar.gz", "finrep.csv job.json5");
  // The second call is there only to put the message in the failure output.
  EXPECT_TRUE(CheckTarGz(archive).ok()) << CheckTarGz(archive).message();
  std::string whole = ReadFile(archive);
  ASSERT_GT(whole.size(), 64u);

  // A crash leaves a prefix: every cut fails, the last ones only in the
  // gzip trailer, after the last tar block.
  std::vector<size_t> cuts = {
      0, 2, 10, whole.size() / 2, whole.size() - 9, whole.size() - 4, whole.size() - 1};
  // gzip ends with an 8-byte trailer of CRC-32 and length, so size - 9 stops one byte short of it,
  // while size - 4 and size - 1 cut inside it. Each cut, from an empty file upward, must give
  // EBADMSG.
  for (size_t cut : cuts) {
    WriteFile(tmp_ / "cut.tar.gz", whole.substr(0, cut));
    Error err = CheckTarGz(tmp_ / "cut.tar.gz");
    EXPECT_FALSE(err.ok()) << "cut at " << cut;
    EXPECT_TRUE(err.Is(EBADMSG)) << "cut at " << cut << ": " << err.message();
  }

  std::string flipped = whole;
  flipped[flipped.size() - 6] ^= 0x55;  // inside the CRC of the trailer
  WriteFile(tmp_ / "crc.tar.gz", flipped);
  EXPECT_FALSE(CheckTarGz(tmp_ / "crc.tar.gz").ok());

  WriteFile(tmp_ / "html.tar.gz", "<html>502 Bad Gateway</html>");
  EXPECT_FALSE(CheckTarGz(tmp_ / "html.tar.gz").ok());
  // A missing file keeps its open errno instead of being reported as damage.
  EXPECT_TRUE(CheckTarGz(tmp_ / "missing.tar.gz").Is(ENOENT));
}

TEST_F(ArchiveTest, CheckTarGzRefusesAGzipThatHoldsNoTar) {
  // 3000 bytes fill more than one 512-byte block, so it is the content that must be refused, not a
  // short read.
  WriteFile(tmp_ / "text", std::string(3000, 'x'));
  ASSERT_EQ(
      RunStatus("gzip -c " + ShellQuote(tmp_ / "text") + " > " + ShellQuote(tmp_ / "text.tar.gz")),
      0);
  EXPECT_FALSE(CheckTarGz(tmp_ / "text.tar.gz").ok());
}

// ---- AnalyzeTarFile ----

TEST_F(ArchiveTest, AnalyzeTarFilePackageShapes) {
  Put("config.json5", "{}");
  Put("._config.json5", "fork");
  Put("Config.JSON5", "{}");
  Put("data/orvixdb.csv", "1");
  Put("data/cfg.json5", "{}");
  PutDir("cfg.json5");
  ASSERT_EQ(symlink("config.json5", (src_ + "/link.json5").c_str()), 0);
  // The cases show the rules: a "./" prefix is accepted on the configuration but not on the data
  // directory, and a configuration inside data or a directory named cfg.json5 does not count. The
  // suffix is case-sensitive, and "._config.json5" or a symbolic link counts as another
  // configuration.
  struct Case {
    const char* tar_args;
    const char* error;  // "" for a valid package
  } cases[] = {
      {"config.json5 data", ""},
      {"--format=ustar data config.json5", ""},
      {"--format=pax config.json5 data", ""},
      {"link.json5 data", ""},  // the configuration entry's type is not examined
      {"./config.json5 ./data", "no data directory found at root level"},
      {"--no-recursion data data/cfg.json5", "no .json5 file found at root level"},
      {"--no-recursion cfg.json5 data", "no .json5 file found at root level"},
      {"Config.JSON5 data", "no .json5 file found at root level"},
      {"config.json5 ._config.json5 data", "multiple .json5 files found at root level"},
      {"./config.json5 link.json5", "multiple .json5 files found at root level"},
      {"--no-recursion config.json5 data data", "multiple data directories found at root level"},
      {"config.json5", "no data directory found at root level"},
      {"--no-recursion data", "no .json5 file found at root level"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tar_args);
    Error err = AnalyzeTarFile(Tar("job.tar.gz", c.tar_args));
    // An empty expected error marks a valid package.
    if (*c.error == '\0') {
      EXPECT_TRUE(err.ok()) << err.message();
    } else {
      EXPECT_EQ(err.message(), c.error);
      EXPECT_TRUE(err.Is(EINVAL));
    }
  }
}

TEST_F(ArchiveTest, AnalyzeTarFileRootIsTheCleanedDirectoryPart) {
  // The configuration counts as at root when its cleaned directory part is empty: ".json5" passes
  // on suffix alone. A leading "/", a subfolder, a longer suffix or a trailing slash make it fail.
  struct Case {
    const char* config_name;
    bool at_root;
  } cases[] = {
      {"config.json5", true},
      {"./config.json5", true},
      {".//config.json5", true},
      {"a/../config.json5", true},
      {".json5", true},
      {"/config.json5", false},
      {"data/config.json5", false},
      {"config.json5.bak", false},
      {"config.json5/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config_name);
    std::string archive = tmp_ / "raw.tar.gz";
    ASSERT_TRUE(WriteRawTarGz(archive, {File(c.config_name, "{}"), Dir("data/")}));
    Error err = AnalyzeTarFile(archive);
    EXPECT_EQ(err.ok(), c.at_root) << err.message();
    if (!c.at_root) {
      EXPECT_EQ(err.message(), "no .json5 file found at root level");
    }
  }
}

TEST_F(ArchiveTest, AnalyzeTarFileChecksTheSuffixWithoutOpening) {
  for (const char* name : {"job.gz", "job.tgz", "job.TAR.GZ", "job.tar.gz.bak", "job.tar"}) {
    SCOPED_TRACE(name);
    // The suffix error comes even though no file exists, so no open is attempted. The match is
    // case-sensitive, and "tgz" is refused.
    Error err = AnalyzeTarFile(tmp_ / name);  // none of them exists
    EXPECT_EQ(err.message(), "file does not have .tar.gz suffix");
  }
}

TEST_F(ArchiveTest, AnalyzeTarFileStopsAtTheSecondConfiguration) {
  // A damaged tail after the second .json5 is never reached.
  std::string big;
  for (int i = 0; i < 200000; ++i) big += std::to_string(i * 7919 % 100003) + ",";
  Put("a.json5", "{}");
  Put("b.json5", "{}");
  Put("z.csv", big);
  std::string archive = Tar("two.tar.gz", "a.json5 b.json5 z.csv");
  // Both configurations precede the cut data, so the verdict arrives before the damaged part is
  // read.
  ASSERT_EQ(truncate(archive.c_str(), 30000), 0);
  Error err = AnalyzeTarFile(archive);
  EXPECT_EQ(err.message(), "multiple .json5 files found at root level");

  // Without the second one, the damage is reported as it comes.
  archive = Tar("one.tar.gz", "a.json5 z.csv");
  ASSERT_EQ(truncate(archive.c_str(), 30000), 0);
  err = AnalyzeTarFile(archive);
  EXPECT_FALSE(err.ok());
  // With a single configuration the reader reaches the damage, whose error must surface instead of
  // a shape verdict.
  EXPECT_NE(err.message(), "no data directory found at root level");
}

TEST_F(ArchiveTest, AnalyzeTarFileReturnsOpenAndGzipFailuresUnchanged) {
  ASSERT_TRUE(WriteFile(tmp_ / "text.tar.gz", "not compressed at all"));
  Error missing = AnalyzeTarFile(tmp_ / "missing.tar.gz");
  EXPECT_TRUE(missing.Is(ENOENT));
  // Unlike UntarGz, the open and gzip errors carry no stage prefix.
  EXPECT_EQ(missing.message(), "open " + (tmp_ / "missing.tar.gz") + ": no such file or directory");
  Error text = AnalyzeTarFile(tmp_ / "text.tar.gz");
  EXPECT_EQ(text.message(), "gzip: invalid header");
}

}  // namespace
// Hostile shapes a package may take: names longer than the system allows
// fail the entry cleanly, and a tree deeper than the descriptors a process
// may hold unpacks without running out of them.
TEST_F(ArchiveTest, HugeNamesAndDeepTreesFailOrUnpackCleanly) {
  std::string archive = tmp_ / "huge.tar.gz";
  // A single 300-byte component is longer than a Linux file name may be, so this entry must fail
  // with ENAMETOOLONG.
  ASSERT_TRUE(WriteRawTarGz(archive, {File(std::string(300, 'n'), "x")}));
  Error err = UntarGz(archive, dest_);
  EXPECT_TRUE(err.Is(ENAMETOOLONG)) << err.message();
  // 70000 bytes exceed any path limit; only failure is required here, not a particular errno.
  ASSERT_TRUE(WriteRawTarGz(archive, {File(std::string(70000, 'n'), "x")}));
  err = UntarGz(archive, dest_);
  EXPECT_FALSE(err.ok());

  std::vector<RawEntry> deep;
  std::string path;
  // 200 nested "d/" directories, a 400-byte path, with a file at the bottom.
  for (int i = 0; i < 200; ++i) {
    path += "d/";
    deep.push_back(Dir(path));
  }
  deep.push_back(File(path + "leaf.csv", "deep"));
  archive = tmp_ / "deep.tar.gz";
  ASSERT_TRUE(WriteRawTarGz(archive, deep));
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  low.rlim_cur = 64;  // far fewer than the depth
  // With the soft limit at 64, holding one descriptor per directory level would run out long
  // before depth 200.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  err = UntarGz(archive, dest_);
  // RemoveAll runs under the same low limit, so removing the deep tree must not run out of
  // descriptors either.
  Error removed = RemoveAll(dest_);
  // The saved limit is restored before the checks, so later tests run with the normal descriptor
  // limit.
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(removed.ok()) << removed.message();
}

}  // namespace velk
