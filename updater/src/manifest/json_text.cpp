// Reading response text into a JSON value with a fixed rule for repeated member names.
#include <string>
#include <utility>
#include <vector>

#include "varlo/updater/manifest.h"

namespace varlo::updater {
namespace {

using json = nlohmann::json;

// Builds the value itself rather than relying on the library's DOM builder, so that a member
// name repeated in one object keeps its last value whatever the library version does.
class LastMemberWins final : public nlohmann::json_sax<json> {
 public:
  bool null() override { return add(json(nullptr)); }
  bool boolean(bool value) override { return add(json(value)); }
  bool number_integer(number_integer_t value) override { return add(json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return add(json(value)); }
  bool number_float(number_float_t value, const string_t& /*text*/) override { return add(json(value)); }
  bool string(string_t& value) override { return add(json(std::move(value))); }
  bool binary(binary_t& value) override { return add(json::binary(std::move(value))); }

  bool start_object(std::size_t /*elements*/) override {
    stack_.push_back(Frame{json::object(), {}});
    return true;
  }
  bool key(string_t& name) override {
    stack_.back().pending_key = std::move(name);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t /*elements*/) override {
    stack_.push_back(Frame{json::array(), {}});
    return true;
  }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& error) override {
    error_ = error.what();
    return false;
  }

  [[nodiscard]] const std::string& error() const { return error_; }
  json take() { return std::move(root_); }

 private:
  struct Frame {
    json value;
    std::string pending_key;
  };

  bool add(json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
    } else if (Frame& top = stack_.back(); top.value.is_object()) {
      top.value[top.pending_key] = std::move(value);  // assignment: a repeated name is overwritten
    } else {
      top.value.push_back(std::move(value));
    }
    return true;
  }

  bool close() {
    json done = std::move(stack_.back().value);
    stack_.pop_back();
    return add(std::move(done));
  }

  std::vector<Frame> stack_;
  json root_;
  std::string error_;
};

}  // namespace

varlo::Result<nlohmann::json> parse_json_text(std::string_view text) {
  LastMemberWins handler;
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &handler, json::input_format_t::json, true);
  } catch (const std::exception& error) {
    return varlo::fail(error.what());
  }
  if (!ok)
    return varlo::fail(handler.error().empty() ? std::string("the response is not valid JSON") : handler.error());
  return handler.take();
}

}  // namespace varlo::updater
