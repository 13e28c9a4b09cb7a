// Reading a page command's JSON arguments: the facilities' shared error form.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/core/result.h"

namespace platform::plugins {

inline Error invalid(std::string_view argument, std::string_view why) {
  return Error{"invalid args `" + std::string(argument) + "`: " + std::string(why)};
}

// The member, or nullptr when it is absent or null (or the value is no object).
inline const nlohmann::json* find(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace platform::plugins
