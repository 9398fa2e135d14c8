/*
 * Tests how ResultsArchiveMembers picks files from one directory: regular files ending in .json5,
 * .csv, .log or .tar.gz, without results.tar.gz, grouped in that suffix order and sorted by byte
 * order within each group. The suffix match is case-sensitive, so Finrep.CSV and x.csv.bak are
 * left out. The first test also writes the chosen members with WriteTarGz and reads the archive
 * back.
 */
#include "vexd/results_archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "archive_fixture.h"
#include "common/archive.h"

namespace velk::vexd {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::velk::testing::TarList;

class ResultsArchiveTest : public ::velk::testing::ArchiveTest {};

TEST_F(ResultsArchiveTest, MembersInOrderAndSelection) {
  for (const char* name :
       {"sim.log", "simstats.csv", "job-42.tar.gz", "finrep.csv", "job-42.json5", "Zeta.csv",
        "._job.json5", "notes.txt", "x.csv.bak", "Finrep.CSV", "results.tar.gz", "orvix.log"}) {
    // Each file holds its own name as content.
    Put("sim/" + std::string(name), name);
  }
  Put("sim/data/orvixdb.csv", "in a sub-folder");
  // A directory whose name matches a suffix must still be skipped, as must the symlink made next.
  PutDir("sim/folder.csv");
  ASSERT_EQ(symlink("/etc/hostname", (src_ + "/sim/link.log").c_str()), 0);

  auto members = ResultsArchiveMembers(src_ + "/sim");
  ASSERT_TRUE(members.ok()) << members.error().message();
  const std::vector<std::string> expected = {
      "._job.json5",   "job-42.json5",                  // *.json5, byte order
      "Zeta.csv",      "finrep.csv",   "simstats.csv",  // *.csv: upper case sorts first
      "orvix.log",     "sim.log",                       // *.log
      "job-42.tar.gz",                                  // *.tar.gz, without results.tar.gz
  };
  EXPECT_THAT(*members, ElementsAreArray(expected));

  // Written under a temporary name, the archive holds exactly these.
  std::vector<ArchiveMember> list;
  for (const std::string& m : *members) list.push_back({src_ + "/sim/" + m, m});
  // The archive is written inside the scanned directory, but only the names already chosen are
  // listed.
  std::string tmp_name = src_ + "/sim/results.tar.gz.partial";
  ASSERT_TRUE(WriteTarGz(tmp_name, list).ok());
  EXPECT_EQ(TarList(tmp_name), expected);

  // A missing directory is an ENOENT error, not an empty list.
  auto missing = ResultsArchiveMembers(tmp_ / "gone");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ENOENT));
}

TEST_F(ResultsArchiveTest, MembersOfTheTypicalDirectory) {
  for (const char* name : {"config.json5", "finrep.csv", "simstats.csv", "sim.log", "job.tar.gz"}) {
    Put("sim/" + std::string(name), name);
  }
  PutDir("sim/data");
  auto members = ResultsArchiveMembers(src_ + "/sim");
  ASSERT_TRUE(members.ok());
  EXPECT_THAT(*members,
              ElementsAre("config.json5", "finrep.csv", "simstats.csv", "sim.log", "job.tar.gz"));
  PutDir("bare");
  Put("bare/readme.txt");
  auto none = ResultsArchiveMembers(src_ + "/bare");
  ASSERT_TRUE(none.ok());
  // A directory with no matching files gives an empty list rather than an error.
  EXPECT_THAT(*none, IsEmpty());
}

}  // namespace
}  // namespace velk::vexd
