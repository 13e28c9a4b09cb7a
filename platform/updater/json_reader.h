// JSON text to a value, with repeated object keys found on the way: the DOM keeps only one
// value per key, so a repeat must be caught while the text is read.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace platform::updater {

struct JsonDocument {
  nlohmann::json value;
  // The first key, in text order, that appears twice in one object and counts (below).
  std::optional<std::string> repeated_key;
};

// Whether a key given twice in one object counts. `path` holds the keys that lead from the
// top-level value to that object, an array element standing as nothing; empty for the top level.
using RepeatCounts = std::function<bool(std::span<const std::optional<std::string>> path, const std::string& key)>;

// Fails (absent) when the text is not exactly one JSON value. Without `counts`, every repeat counts.
std::optional<JsonDocument> read_json_document(std::string_view text, const RepeatCounts& counts = {});

// "invalid type: <what the value is>, expected <expected>", the wording of every type error of
// the readers built on these documents.
std::string invalid_type_message(const nlohmann::json& value, std::string_view expected);

}  // namespace platform::updater
