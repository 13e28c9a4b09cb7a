// Loading of the web platform's URL test data (tests/data/values).
#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace url_test {

// The data holds lone UTF-16 surrogates, which a string cannot carry; like the conversion of
// a script string to a URL string, they become U+FFFD.
inline std::string replace_lone_surrogates(const std::string& text) {
  auto hex4 = [&](std::size_t at, unsigned& value) {
    if (at + 4 > text.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      char c = text[i];
      unsigned d = (c >= '0' && c <= '9') ? unsigned(c - '0')
                   : (c >= 'a' && c <= 'f') ? unsigned(c - 'a' + 10)
                   : (c >= 'A' && c <= 'F') ? unsigned(c - 'A' + 10)
                                            : 16u;
      if (d == 16) return false;
      value = value * 16 + d;
    }
    return true;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out.push_back(text[i++]);
      continue;
    }
    unsigned unit = 0;
    if (text[i + 1] != 'u' || !hex4(i + 2, unit) || unit < 0xD800 || unit > 0xDFFF) {
      out.append(text, i, 2);
      i += 2;
      continue;
    }
    unsigned low = 0;
    if (unit <= 0xDBFF && i + 12 <= text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' &&
        hex4(i + 8, low) && low >= 0xDC00 && low <= 0xDFFF) {
      out.append(text, i, 12);
      i += 12;
      continue;
    }
    out += "\\uFFFD";
    i += 6;
  }
  return out;
}

inline nlohmann::json load(const std::string& name) {
  std::ifstream in(std::string(CASEWARDEN_TEST_DATA_DIR) + "/values/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open test data " + name);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return nlohmann::json::parse(replace_lone_surrogates(buffer.str()));
}

}  // namespace url_test
