// The client's settings file, ~/.vkcrc: a JSON5 object decoded onto the
// process state `App`.
//
// Only DispatcherHost, VexdURL and DispatcherURL can be set (the last is
// replaced at start by the URL derived from DispatcherHost anyway). Keys
// match a field's name exactly first and otherwise without regard to case;
// other keys, including the names of the fields action, cwd and version,
// have no effect.
#pragma once

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "vkc/app.h"

namespace velk::vkc {

// Decodes `doc` onto `app` with the wire codec's reading rules. A JSON null
// (the document or a member) changes nothing. Errors (EINVAL, the codec's
// text): a document that is not an object, or a settable member that is not
// a string.
Error decodeSettings(const nlohmann::ordered_json& doc, App& app);

}  // namespace velk::vkc
