/*
 * Works out which files of a simulation directory go into its results archive, taking the suffixes
 * in a fixed order and sorting the names within each suffix group.
 */
#include "vexd/results_archive.h"

#include <algorithm>
#include <string_view>

#include "common/file_helpers.h"

namespace velk::vexd {

Result<std::vector<std::string>> ResultsArchiveMembers(const std::string& dir) {
  auto files = ListRegularFiles(dir);
  if (!files) return files.error();
  static constexpr std::string_view kPatterns[] = {".json5", ".csv", ".log", ".tar.gz"};
  std::vector<std::string> members;
  for (std::string_view suffix : kPatterns) {
    size_t group_start = members.size();
    for (const std::string& name : *files) {
      if (name.ends_with(suffix) && name != kResultsArchiveName) members.push_back(name);
    }
    // Sorting only from group_start leaves earlier groups in place, so "a.csv" and "b.json5" come
    // out as "b.json5", "a.csv".
    std::sort(members.begin() + group_start, members.end());
  }
  return members;
}

}  // namespace velk::vexd
