// The rows of vkc's command table, built in this one place: each row names
// its aliases, argument count and help, and calls the function of the
// module that owns the command.
#pragma once

#include <vector>

#include "vkc/app.h"
#include "vkc/command_table.h"

namespace velk::vkc {

// The 21 rows in matching (and help) order. `app` must outlive the rows;
// the dispatcher commands change it. With the json option, add, list, done,
// err, sid and status print their JSON form, and one that fails to print its
// document sets app.json_failed.
std::vector<DCommand> clientCommands(App& app);

}  // namespace velk::vkc
