#pragma once

#include <string>
#include <string_view>

namespace varlo::shell {

// The closed set of the shell's failures to start an application.
enum class ShellErrorKind {
  DisplayUnavailable,  // no display could be opened
  WindowCreation,      // a configured window could not be made
  PluginSetup,         // a plug-in's initialisation failed
  SetupHook,           // the application's set-up hook failed
  WrongThread,         // the application was run off the thread that must run its loop
};

// A shell failure: its kind, to act on, and its message, to show as it is.
struct ShellError {
  ShellErrorKind kind;
  std::string message;

  // `display` is the DISPLAY in use, or null when none is set.
  static ShellError display_unavailable(const char* display) {
    return {ShellErrorKind::DisplayUnavailable,
            std::string("cannot open display ") + (display != nullptr ? display : "(DISPLAY is not set)")};
  }
  static ShellError window_creation(std::string reason) { return {ShellErrorKind::WindowCreation, std::move(reason)}; }
  static ShellError plugin_setup(std::string_view plugin, std::string_view reason) {
    return {ShellErrorKind::PluginSetup,
            "failed to initialize plugin `" + std::string(plugin) + "`: " + std::string(reason)};
  }
  static ShellError setup_hook(std::string reason) { return {ShellErrorKind::SetupHook, std::move(reason)}; }
  static ShellError wrong_thread(std::string reason) { return {ShellErrorKind::WrongThread, std::move(reason)}; }
};

}  // namespace varlo::shell
