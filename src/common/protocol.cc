/*
 * Builds the payload-free command envelope, leaving Data null.
 */
#include "common/protocol.h"

namespace velk {

Command MakeCommand(std::string_view command, std::string_view username) {
  return Command{std::string(command), std::string(username), nullptr};
}

}  // namespace velk
