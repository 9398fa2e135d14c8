// Pieces shared by the reading and the writing half of the archive module.
// Not part of the module's interface.
#pragma once

#include "common/error.h"

struct archive;

namespace velk {

// libarchive's last error on `a` as an Error: its text, and its errno as
// kind when it gave one (EBADMSG otherwise, for damaged archives).
Error ArchiveError(struct archive* a);

}  // namespace velk
