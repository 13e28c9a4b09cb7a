/*
 * Parses JSON text into an nlohmann::json value through the SAX interface, recording the first
 * object key that repeats within one object. DocumentBuilder keeps a stack of open containers,
 * each with its set of keys seen so far, plus a parallel path of keys leading to the current
 * object. Each value callback attaches its value to the container on top of the stack.
 * read_json_document runs the parse and returns nothing on any parse error. invalid_type_message
 * builds type-mismatch texts from the kind of a value.
 */
#include "platform/updater/json_reader.h"

#include <set>
#include <utility>
#include <vector>

namespace platform::updater {
namespace {

using json = nlohmann::json;

// Builds the DOM without recursion (deep nesting must not exhaust the stack) and keeps one key
// set per open object.
class DocumentBuilder : public nlohmann::json_sax<json> {
 public:
  // Both referenced objects must outlive the builder, as they do inside read_json_document.
  DocumentBuilder(JsonDocument& out, const RepeatCounts& counts) : out_(out), counts_(counts) {}

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
  bool string(string_t& v) override { return put(json(std::move(v))); }
  bool binary(binary_t& v) override { return put(json::binary(std::move(v))); }

  bool start_object(std::size_t) override {
    // The container is attached before it is entered, so pending_key_ still holds its key when
    // enter records the path.
    enter(put_container(json::object()));
    return true;
  }
  bool key(string_t& k) override {
    Frame& frame = stack_.back();
    // Only the first recorded repeat is kept. An empty counts_ records every repeat; otherwise it
    // decides from the path and key. For {"a":[{"k":1,"k":2}]}, the path is {"a", none} and the
    // key is "k".
    if (!frame.keys.insert(k).second && !out_.repeated_key && (!counts_ || counts_(path_, k))) {
      out_.repeated_key = k;
    }
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    leave();
    return true;
  }
  bool start_array(std::size_t) override {
    enter(put_container(json::array()));
    return true;
  }
  bool end_array() override {
    leave();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    failed_ = true;
    return false;
  }

  bool failed() const { return failed_; }

 private:
  struct Frame {
    json* container;
    std::set<std::string> keys;
  };

  // A container inside another is reached by its key, or as an array element.
  void enter(json* slot) {
    if (!stack_.empty()) {
      // The root has no path entry, so path_ always holds one entry fewer than stack_.
      path_.push_back(stack_.back().container->is_object() ? std::optional(pending_key_) : std::nullopt);
    }
    stack_.push_back(Frame{slot, {}});
  }
  void leave() {
    stack_.pop_back();
    if (!stack_.empty()) path_.pop_back();
  }

  json* put_container(json value) { return slot_for(std::move(value)); }
  bool put(json value) {
    slot_for(std::move(value));
    return true;
  }
  json* slot_for(json value) {
    if (stack_.empty()) {
      out_.value = std::move(value);
      return &out_.value;
    }
    json& parent = *stack_.back().container;
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      // This pointer stays valid because a parent gets no new elements while its child container
      // is still open on the stack.
      return &parent.back();
    }
    // A repeated key keeps its last value, like the DOM parser; the repeat is already recorded.
    json& slot = parent[pending_key_];
    slot = std::move(value);
    return &slot;
  }

  JsonDocument& out_;
  const RepeatCounts& counts_;
  std::vector<Frame> stack_;
  std::vector<std::optional<std::string>> path_;
  std::string pending_key_;
  bool failed_ = false;
};

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean `" + v.dump() + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    // The replace handler keeps invalid UTF-8 from throwing while the string is shown quoted and
    // escaped.
    case json::value_t::string: return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "binary data";
  }
}

}  // namespace

std::string invalid_type_message(const json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

std::optional<JsonDocument> read_json_document(std::string_view text, const RepeatCounts& counts) {
  JsonDocument doc;
  DocumentBuilder builder(doc, counts);
  bool ok = false;
  try {
    // The strict flag makes trailing text after the value fail the parse. A thrown parse exception
    // also counts as failure.
    ok = json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  } catch (const json::exception&) {
    ok = false;
  }
  if (!ok || builder.failed()) return std::nullopt;
  return doc;
}

}  // namespace platform::updater
