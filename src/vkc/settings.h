// The client's settings file, ~/.vkcrc: a JSON5 object decoded onto the
// process state `App`.
//
// Only DispatcherHost, VexdURL, DispatcherURL (replaced at start by the URL
// derived from DispatcherHost anyway) and Workers (a list of "host:port"
// texts, the workers' metrics ports) can be set. Keys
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
// text): a document that is not an object, a settable member that is not a
// string, or Workers that is not a list of strings.
Error decodeSettings(const nlohmann::ordered_json& doc, App& app);

}  // namespace velk::vkc
