// Decimal integers as users type them: simulation IDs, priorities and the
// bare-number command of the shell.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace velk::vkc {

// `text` as a signed 64-bit integer: an optional "+" or "-", then one or more
// ASCII digits, nothing else. Errors: EINVAL `parsing "<text>": invalid
// syntax`; ERANGE `parsing "<text>": value out of range`.
Result<int64_t> parseInt64(std::string_view text);

}  // namespace velk::vkc
