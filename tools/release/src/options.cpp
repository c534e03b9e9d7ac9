/*
 * Turns a command's argument list into a ParsedArgs by matching each "--name" against the
 * command's OptionSpec list and keeping every occurrence's value, in order, under the option's
 * name. Words not taken as options become positionals. The two shared exit helpers are here too:
 * each prints one line and returns the process exit code.
 */
#include "options.h"

#include <cstdio>

#include "commands.h"

namespace varlo::release {

namespace {
// Kept at namespace scope because the parse loop binds a reference to it in place of "-h", so that
// reference must outlive each loop pass.
const std::string help_option = "--help";
}  // namespace

Result<ParsedArgs> ParsedArgs::parse(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs) {
  ParsedArgs out;
  bool options_done = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // "-h" is the one short option: every command's help.
    const std::string& arg = (!options_done && args[i] == "-h") ? help_option : args[i];
    // A lone "-" is a positional, and once "--" has been seen every later word is a positional
    // even when it starts with dashes.
    if (options_done || arg == "-" || !arg.starts_with("-")) {
      out.positionals_.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (!arg.starts_with("--")) return fail("unknown option " + arg + " (see --help)");
    std::string name = arg.substr(2);
    std::optional<std::string> inline_value;
    if (const auto eq = name.find('='); eq != std::string::npos) {
      inline_value = name.substr(eq + 1);
      name.resize(eq);
    }
    const OptionSpec* spec = nullptr;
    for (const OptionSpec& s : specs) {
      if (s.name == name) spec = &s;
    }
    if (!spec) return fail("unknown option --" + name + " (see --help)");
    // A repeat is seen as the name already having an entry, so a flag given twice is refused too
    // unless its spec is repeatable.
    if (!spec->repeatable && out.values_.contains(name)) return fail("--" + name + " is given more than once");
    if (!spec->takes_value) {
      if (inline_value) return fail("--" + name + " takes no value");
      // A flag stores an empty string so that flag() finds the key; value() of a given flag is
      // therefore "", not nullopt.
      out.values_[name].emplace_back();
      continue;
    }
    if (inline_value) {
      out.values_[name].push_back(*inline_value);
    } else {
      if (i + 1 >= args.size()) return fail("--" + name + " needs a value");
      // The next word is taken as the value even when it starts with "--", so "--key --url-base"
      // stores "--url-base" as the key.
      out.values_[name].push_back(args[++i]);
    }
  }
  return out;
}

std::optional<std::string> ParsedArgs::value(std::string_view name) const {
  const auto it = values_.find(std::string(name));
  if (it == values_.end() || it->second.empty()) return std::nullopt;
  // With a repeatable option given several times, the last occurrence wins here; values() returns
  // them all in order.
  return it->second.back();
}

std::vector<std::string> ParsedArgs::values(std::string_view name) const {
  const auto it = values_.find(std::string(name));
  return it == values_.end() ? std::vector<std::string>{} : it->second;
}

int report_failure(const std::string& message) {
  std::fprintf(stderr, "varlo-release: %s\n", message.c_str());
  return 1;
}

int print_tool_version() {
  std::printf("varlo-release %s\n", tool_version);
  return 0;
}

}  // namespace varlo::release
