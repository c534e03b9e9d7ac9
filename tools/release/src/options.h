#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varlo/result.h"

namespace varlo::release {

struct OptionSpec {
  std::string name;  // without the leading "--"
  bool takes_value = false;
  bool repeatable = false;
};

// A command's parsed arguments: "--name value" or "--name=value", flags, positionals; "--" ends
// the options. Unknown options, missing values and repeats of single options are errors.
class ParsedArgs {
 public:
  [[nodiscard]] static Result<ParsedArgs> parse(const std::vector<std::string>& args,
                                                const std::vector<OptionSpec>& specs);

  [[nodiscard]] bool flag(std::string_view name) const { return values_.contains(std::string(name)); }
  [[nodiscard]] std::optional<std::string> value(std::string_view name) const;
  [[nodiscard]] std::vector<std::string> values(std::string_view name) const;
  [[nodiscard]] const std::vector<std::string>& positionals() const { return positionals_; }

 private:
  std::map<std::string, std::vector<std::string>> values_;
  std::vector<std::string> positionals_;
};

}  // namespace varlo::release
