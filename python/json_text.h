// Parsing JSON text into a value, each failure described with where in the text it lies. It
// knows no Python object: the binding puts its own words around a failure and raises it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tyx::py {

// Parses `text` as one JSON value into `out`, which holds no array or object and which the
// caller keeps in an OwnedJson, so that a parse that runs out of memory leaves every part it
// made there. Nothing when the text parsed, else why not: "recursion limit exceeded at line {}
// column {}" for the first array or object that opens deeper than `max_depth`, or the parser's
// own description, a number too large for a double with its position added.
std::optional<std::string> parse_json_text(std::string_view text, int max_depth,
                                           nlohmann::json& out);

}  // namespace tyx::py
