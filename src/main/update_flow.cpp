#include "update_flow.h"

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <stop_token>
#include <chrono>
#include <string>
#include <utility>

#include "varlo/shell/dialog.h"
#include "varlo/shell/progress.h"
#include "varlo/updater/plugin.h"
#include "varlo/updater/restart.h"
#include "varlo/updater/updater.h"

namespace varlo::app {
namespace {

// One line, written with one call so that lines of concurrent writers never interleave.
void report_line(const std::string& text) {
  const std::string line = text + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Shows a parentless message dialog and waits for the answer: true only for OK.
bool ask(const shell::App& app, std::string title, std::string message, shell::MessageButtons buttons) {
  const auto answer =
      shell::MessageDialog(app).title(std::move(title)).message(std::move(message)).buttons(buttons).show();
  return answer.value_or(false);
}

void report_install_failure(const shell::App& app, const updater::UpdaterError& error) {
  report_line("update install failed: " + error.message());
  ask(app, "Update failed", "Update failed to install: " + error.message(), shell::MessageButtons::Ok);
}

// A server that does not answer, or answers a byte at a time, must not hold the flow forever: the
// check then fails with its line and a download with the failure dialog.
constexpr std::chrono::seconds connect_limit{30};
constexpr long slowest_bytes_per_second = 1024;
constexpr std::chrono::seconds slow_period{60};

updater::Result<updater::Updater> make_updater(const shell::App& app) {
  auto builder = updater::updater_builder(updater::make_app_handle(app));
  if (!builder) return updater::fail(builder.error());
  builder->connect_timeout(connect_limit).low_speed_limit(slowest_bytes_per_second, slow_period);
  if (const auto limit = app.context().max_release_bytes) builder->max_release_bytes(*limit);
  return builder->build();
}

}  // namespace

void offer_update(const shell::App& app, const updater::Update& update) {
  const std::string version = update.version;
  const std::string question =
      "A new version of Varlo (" + version + ") is available. Install it now? The app will restart.";
  if (!ask(app, "Update available", question, shell::MessageButtons::OkCancel)) return;

  // Cancel in the progress window stops the transfer; the flow then ends as if the user had
  // declined: nothing changed, nothing said, the release is offered again at the next start.
  std::stop_source cancel;
  shell::ProgressWindow::Options options;
  options.title = "Updating Varlo";
  options.on_cancel = [cancel]() mutable { cancel.request_stop(); };
  const auto window = shell::ProgressWindow::open(app, std::move(options));
  window->step("Downloading Varlo " + version + "\u2026", true);

  {
    // The archive bytes live only until installation returns.
    std::uint64_t received = 0;
    auto archive = update.download(
        [&](std::size_t length, std::optional<std::uint64_t> total) {
          received += length;
          window->progress(received, total);
        },
        [&] {
          window->progress(received, received);
          window->step("Verifying\u2026", false);
        },
        cancel.get_token());
    if (cancel.stop_requested()) return window->close();  // also when the cancel beat the last byte
    if (!archive) {
      window->close();
      return report_install_failure(app, archive.error());
    }
    window->step("Installing\u2026", false);
    auto installed = update.install_inner(archive->bytes());
    archive->clear();
    if (!installed) {
      window->close();
      return report_install_failure(app, installed.error());
    }
  }

  // Returns only when the new version could not be started; the old one keeps running.
  const std::string why = updater::restart(app.args());
  window->close();
  report_line("update installed, but the new version could not be started: " + why);
  ask(app, "Update failed", "Update installed, but the new version could not be started: " + why,
      shell::MessageButtons::Ok);
}

void check_for_update(shell::App app) {
  auto updater = make_updater(app);
  if (!updater) {
    report_line("updater unavailable: " + updater.error().message());
    return;
  }

  auto checked = updater->check();
  if (!checked) {
    report_line("update check failed: " + checked.error().message());
    return;
  }
  if (!checked->has_value()) return;
  const updater::Update update = std::move(**checked);
  offer_update(app, update);
}

}  // namespace varlo::app
