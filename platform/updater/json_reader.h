// JSON text to a value, with repeated object keys found on the way: the DOM keeps only one
// value per key, so a repeat must be caught while the text is read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace platform::updater {

struct JsonDocument {
  nlohmann::json value;
  // The first key, in text order, that appears twice in one object at any depth.
  std::optional<std::string> repeated_key;
};

// Fails (absent) when the text is not exactly one JSON value.
std::optional<JsonDocument> read_json_document(std::string_view text);

// "invalid type: <what the value is>, expected <expected>", the wording of every type error of
// the readers built on these documents.
std::string invalid_type_message(const nlohmann::json& value, std::string_view expected);

}  // namespace platform::updater
