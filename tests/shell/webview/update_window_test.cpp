// The update flow's windows on a real display: the progress window after OK, its byte count
// and bar on a throttled loopback server, Cancel, and the failure dialog that replaces it.

#include <nlohmann/json.hpp>

#include "shell_harness.h"
#include "varlo/base64.h"
#include "varlo/minisign.h"
#include "update_flow.h"

namespace varlo::test {
namespace {

// A throttled download server (slow_server.py) and the log of the responses it ended.
class SlowServer {
 public:
  SlowServer(std::size_t size, int rate, bool with_length, std::optional<std::size_t> stall_after = std::nullopt) {
    std::string data(size, '\0');
    // The archive holds exactly size bytes with deterministic contents.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 131 % 251);
    std::ofstream(dir_.path() / "archive.tar.gz", std::ios::binary) << data;
    std::vector<std::string> argv = {"python3",
                                     VARLO_SOURCE_DIR "/tests/shell/webview/slow_server.py",
                                     (dir_.path() / "archive.tar.gz").string(),
                                     (dir_.path() / "log").string(),
                                     "--rate",
                                     std::to_string(rate)};
    if (!with_length) argv.emplace_back("--no-length");
    if (stall_after) {
      argv.emplace_back("--stall-after");
      argv.push_back(std::to_string(*stall_after));
    }
    child_ = std::make_unique<Child>(argv);
    // The server's first complete line of output is its port, and atoi reads it. If no line
    // arrives within 10 s, the port stays 0.
    wait_until([&] { return !child_->out().empty() && child_->out().back() == '\n'; }, 10s);
    port_ = std::atoi(child_->out().c_str());
  }
  // The path names version 9.9.9, the same version offered_release offers.
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/Varlo-9.9.9.tar.gz"; }
  // The responses that ended, and the number of requests that arrived.
  [[nodiscard]] std::vector<nlohmann::json> responses() const {
    std::vector<nlohmann::json> out;
    for (auto& entry : log()) {
      // Log entries with "sent" are responses that ended. Entries with "started" mark requests
      // that arrived.
      if (entry.contains("sent")) out.push_back(entry);
    }
    return out;
  }
  [[nodiscard]] std::size_t requests() const {
    const auto entries = log();
    return static_cast<std::size_t>(
        std::count_if(entries.begin(), entries.end(), [](const auto& e) { return e.contains("started"); }));
  }

 private:
  // The log is read again on every call, so each call reflects what the server has written so far.
  // Each line is parsed as its own JSON object.
  [[nodiscard]] std::vector<nlohmann::json> log() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_.path() / "log");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  TempDir dir_{"varlo-slow"};
  // dir_ is declared before child_, and members are destroyed in reverse order. The server process
  // therefore ends before its directory is removed.
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

GtkWindow* toplevel_titled(const std::string& title) {
  GtkWindow* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it != nullptr; it = it->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(it->data));
    // Only visible windows with exactly this title are found. The last match wins.
    if (t != nullptr && title == t && gtk_widget_get_visible(GTK_WIDGET(it->data))) found = GTK_WINDOW(it->data);
  }
  g_list_free(toplevels);
  return found;
}

void collect(GtkWidget* widget, GType type, std::vector<GtkWidget*>& out) {
  // The walk is a preorder walk, so widgets come in widget-tree order. attach relies on this when
  // it takes labels[0] and labels[1].
  if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type)) out.push_back(widget);
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* it = children; it != nullptr; it = it->next) collect(GTK_WIDGET(it->data), type, out);
    g_list_free(children);
  }
}

std::vector<GtkWidget*> widgets_of(GtkWindow* window, GType type) {
  std::vector<GtkWidget*> out;
  collect(GTK_WIDGET(window), type, out);
  return out;
}

// What the progress window showed, recorded on the main thread from the moment it was found.
struct Recorder {
  GtkWindow* window = nullptr;
  std::vector<std::string> texts, details;
  std::vector<double> fractions;
  std::chrono::steady_clock::time_point first_detail, last_detail;
  bool destroyed = false;

  // Empty text and immediate repeats are dropped, so texts becomes the list of distinct steps
  // shown.
  static void on_text(GObject* label, GParamSpec*, gpointer data) {
    auto* self = static_cast<Recorder*>(data);
    std::string text = gtk_label_get_text(GTK_LABEL(label));
    if (!text.empty() && (self->texts.empty() || self->texts.back() != text)) self->texts.push_back(text);
  }
  // Every change is kept, repeats included. The times of the first and last change bound the
  // update rate checked later.
  static void on_detail(GObject* label, GParamSpec*, gpointer data) {
    auto* self = static_cast<Recorder*>(data);
    auto now = std::chrono::steady_clock::now();
    if (self->details.empty()) self->first_detail = now;
    self->last_detail = now;
    self->details.emplace_back(gtk_label_get_text(GTK_LABEL(label)));
  }
  static void on_fraction(GObject* bar, GParamSpec*, gpointer data) {
    static_cast<Recorder*>(data)->fractions.push_back(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(bar)));
  }
  static void on_destroy(GtkWidget*, gpointer data) { static_cast<Recorder*>(data)->destroyed = true; }

  // Main thread: attaches to the window once it is there.
  bool attach() {
    // attach can be called again safely; once a window is held, it returns true at once.
    if (window != nullptr) return true;
    window = toplevel_titled("Updating Varlo");
    if (window == nullptr) return false;
    auto labels = widgets_of(window, GTK_TYPE_LABEL);  // the step, the byte count, the button's
    auto bars = widgets_of(window, GTK_TYPE_PROGRESS_BAR);
    // Until the window has at least two labels and exactly one bar, attach returns false and the
    // caller polls again.
    if (labels.size() < 2 || bars.size() != 1) return false;
    // The current step text is recorded by hand, because notify fires only on later changes.
    on_text(G_OBJECT(labels[0]), nullptr, this);
    g_signal_connect(labels[0], "notify::label", G_CALLBACK(on_text), this);
    g_signal_connect(labels[1], "notify::label", G_CALLBACK(on_detail), this);
    g_signal_connect(bars[0], "notify::fraction", G_CALLBACK(on_fraction), this);
    // The handlers keep a raw pointer to this Recorder, so the Recorder must stay alive as long as
    // the window can emit these signals.
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
    return true;
  }

  GtkWidget* cancel_button() const {
    for (GtkWidget* button : widgets_of(window, GTK_TYPE_BUTTON)) {
      const char* label = gtk_button_get_label(GTK_BUTTON(button));
      // The button is found by its label "Cancel". The function returns nullptr when no button
      // carries it.
      if (label != nullptr && std::string(label) == "Cancel") return button;
    }
    return nullptr;
  }
};

// A signature whose signed comment is sound but which covers other bytes than the served archive:
// the download runs to the end and the final verification fails.
struct SignatureForOtherBytes {
  std::string signature;
  std::string public_key;
};
SignatureForOtherBytes signature_for_other_bytes() {
  // A fresh key pair signs other bytes. The trusted comment names 9.9.9, the same version the
  // update offers, so only the final comparison with the downloaded bytes fails.
  auto keys = minisign::generate_key_pair();
  const std::string other = "not the served archive";
  minisign::SignOptions options;
  options.trusted_comment = "version:9.9.9";
  auto signature = minisign::sign({reinterpret_cast<const std::uint8_t*>(other.data()), other.size()},
                                  keys->secret_key, options);
  // The signature file is stored base64-encoded. The matching public key goes into config.pubkey.
  return {base64::encode(minisign::write_signature_file(*signature)),
          minisign::public_key_file_base64(keys->public_key)};
}

updater::Update offered_release(const std::string& url, const fs::path& bundle) {
  const auto signed_other = signature_for_other_bytes();
  // The update goes from 1.2.1 to 9.9.9 and extracts into the given bundle directory. Every field
  // not set here stays empty.
  auto update = updater::Update{.current_version = "1.2.1",
                         .version = "9.9.9",
                         .date = {},
                         .body = {},
                         .raw_json = {},
                         .target = {},
                         .download_url = *Url::parse(url),
                         .signature = signed_other.signature,
                         .request = {},
                         .config = {},
                         .extract_path = bundle,
                         .main_thread_runner = {},
                         .on_before_exit = {},
                         .current_exe_args = {},
                         .installer_arguments = {},
                         .product_name = "Varlo"};
  update.config.pubkey = signed_other.public_key;
  return update;
}

// Answers the question dialog with OK (typed again while it stays open).
void accept_offer(const std::atomic<bool>& progressed) {
  // Return is pressed at most four times, with up to 5 s after each press for the progress window
  // to be attached. The loop stops as soon as the question dialog can no longer be found.
  for (int attempt = 0; attempt < 4 && !progressed; ++attempt) {
    std::string xid = find_window(getpid(), "^Update available$");
    if (xid.empty()) return;
    press_keys(xid, "Return");
    wait_until([&] { return progressed.load(); }, 5s);
  }
}

struct DownloadCase {
  const char* name;
  bool with_length;
};

TEST_F(ShellTest, ProgressWindowFollowsTheDownloadToTheEndAndTheFailureDialogReplacesIt) {
  server_.page("index.html", "<!doctype html>listings");
  // The flow runs twice: once with the response's length announced and once without it.
  for (const DownloadCase row : {DownloadCase{"length known", true}, DownloadCase{"length unknown", false}}) {
    SCOPED_TRACE(row.name);
    // 1,000,000 bytes at 250,000 a second takes about 4 s.
    SlowServer archive(1'000'000, 250'000, row.with_length);
    TempDir bundle("varlo-bundle");
    Recorder seen;
    bool shown_before_ok = true, progress_gone_at_failure = false;
    int status = run(context_for(server_.url("index.html")), [&](shell::App& app) {
      std::atomic<bool> flow_done{false}, attached{false};
      // offer_update blocks until its dialogs are done, so it runs on its own thread. The driver
      // stays free to answer those dialogs.
      std::thread flow([&] {
        app::offer_update(app, offered_release(archive.url(), bundle.path()));
        flow_done = true;
      });
      ASSERT_FALSE(find_window(getpid(), "^Update available$").empty());
      // The progress window must not exist before OK is pressed.
      shown_before_ok = on_main(app, [] { return toplevel_titled("Updating Varlo") != nullptr; });
      std::thread user([&] { accept_offer(attached); });
      // The result of the attach wait is stored, and accept_offer stops pressing Return once it is
      // set.
      attached = wait_until([&] { return on_main(app, [&] { return seen.attach(); }); }, 20s);
      user.join();
      // The signature covers other bytes, so verification fails after the download and a failure
      // dialog follows.
      std::string failed = find_window(getpid(), "^Update failed$");
      EXPECT_FALSE(failed.empty());
      progress_gone_at_failure =
          on_main(app, [&] { return seen.destroyed && toplevel_titled("Updating Varlo") == nullptr; });
      // Return is pressed to dismiss the failure dialog until the flow has ended.
      for (int attempt = 0; attempt < 4 && !flow_done && !failed.empty(); ++attempt) {
        press_keys(failed, "Return");
        wait_until([&] { return flow_done.load(); }, 5s);
      }
      if (!flow_done) app.exit(0);  // ends the dialog's wait
      flow.join();
    });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(shown_before_ok);
    EXPECT_TRUE(progress_gone_at_failure);
    ASSERT_NE(seen.window, nullptr);
    std::vector<std::string> expected_steps = {"Downloading Varlo 9.9.9\u2026", "Verifying\u2026"};
    EXPECT_EQ(seen.texts, expected_steps);
    ASSERT_FALSE(seen.details.empty());
    // The 1,000,000 bytes are shown as "1.0 MB".
    EXPECT_EQ(seen.details.back(), "1.0 MB of 1.0 MB");
    if (row.with_length) {
      EXPECT_NE(seen.details.front().find(" of 1.0 MB"), std::string::npos) << seen.details.front();
      ASSERT_GE(seen.fractions.size(), 2u);  // the bar moved on the way, not only at the end
      EXPECT_LT(seen.fractions.front(), 1.0);
    } else {
      // A pulsing bar with the bytes so far; the total is known only at the end.
      EXPECT_EQ(seen.details.front().find(" of "), std::string::npos) << seen.details.front();
      for (double fraction : seen.fractions) EXPECT_DOUBLE_EQ(fraction, 1.0);
    }
    ASSERT_FALSE(seen.fractions.empty());
    EXPECT_DOUBLE_EQ(seen.fractions.back(), 1.0);
    // About 4 s of download: at most 10 hand-overs a second, plus the final one of the step. A
    // loaded machine may show fewer (hand-overs that wait for the main thread merge).
    double seconds = std::chrono::duration<double>(seen.last_detail - seen.first_detail).count();
    // For example, 4 s between the first and last detail allows at most 4 × 10 + 3 = 43 updates.
    EXPECT_LE(static_cast<double>(seen.details.size()), seconds * 10 + 3) << seconds << " s";
    EXPECT_GE(seen.details.size(), 2u);
  }
}

struct CancelCase {
  const char* name;
  bool close_window;  // else the Cancel button
  bool stalled;       // the server has stopped sending before the user cancels
};

TEST_F(ShellTest, CancelStopsTheTransferAtOnceAndReturnsToThePageWithoutAMessage) {
  server_.page("index.html", "<!doctype html>listings");
  for (const CancelCase row : {CancelCase{"Cancel button", false, false}, CancelCase{"window closed", true, false},
                               CancelCase{"Cancel button, no data arriving", false, true}}) {
    SCOPED_TRACE(row.name);
    // 8,000,000 bytes at 200,000 a second take 40 s. In the stalled row the server stops sending
    // after 300,000 bytes.
    SlowServer archive(8'000'000, 200'000, true, row.stalled ? std::optional<std::size_t>(300'000) : std::nullopt);
    TempDir bundle("varlo-bundle");
    // This file stands for an existing bundle. It must keep its content and be the only entry left
    // afterwards.
    std::ofstream(bundle.path() / "Info.plist") << "old";
    Recorder seen;
    std::atomic<bool> flow_done{false};
    std::chrono::steady_clock::duration cancel_to_end{};
    bool failure_shown = true, progress_closed = false;
    std::vector<nlohmann::json> responses;
    std::size_t requests = 0;
    int status = run(context_for(server_.url("index.html")), [&](shell::App& app) {
      std::atomic<bool> attached{false};
      std::thread flow([&] {
        app::offer_update(app, offered_release(archive.url(), bundle.path()));
        flow_done = true;
      });
      std::thread user([&] { accept_offer(attached); });
      attached = wait_until([&] { return on_main(app, [&] { return seen.attach(); }); }, 20s);
      user.join();
      ASSERT_TRUE(attached);
      // At least three byte-count updates mean the transfer is under way before the cancel.
      ASSERT_TRUE(wait_until([&] { return on_main(app, [&] { return seen.details.size() >= 3; }); }, 20s));
      if (row.stalled) std::this_thread::sleep_for(2s);  // well past the last byte
      auto cancelled_at = std::chrono::steady_clock::now();
      on_main(app, [&] {
        if (row.close_window) {
          gtk_window_close(seen.window);
        } else if (GtkWidget* button = seen.cancel_button()) {
          gtk_button_clicked(GTK_BUTTON(button));
        }
      });
      // The flow has up to 10 s to end, and the time it took must be under 3 s.
      bool ended = wait_until([&] { return flow_done.load(); }, 10s);
      cancel_to_end = std::chrono::steady_clock::now() - cancelled_at;
      EXPECT_TRUE(ended);
      progress_closed = on_main(app, [] { return toplevel_titled("Updating Varlo") == nullptr; });
      std::this_thread::sleep_for(1500ms);  // room for a request that should not come
      failure_shown = on_main(app, [] { return toplevel_titled("Update failed") != nullptr; });
      responses = archive.responses();
      requests = archive.requests();
      if (!flow_done) app.exit(0);
      flow.join();
    });
    EXPECT_EQ(status, 0);
    EXPECT_LT(cancel_to_end, 3s);
    EXPECT_TRUE(progress_closed);
    EXPECT_FALSE(failure_shown);
    // One request, ended by the client long before the 40 s the whole archive would take (a
    // stalled response is still waiting on the server's side).
    EXPECT_EQ(requests, 1u);
    if (!row.stalled) {
      ASSERT_EQ(responses.size(), 1u);
      // The one response must have ended incomplete, with fewer than half of the 8,000,000 bytes
      // sent.
      EXPECT_FALSE(responses[0]["complete"].get<bool>());
      EXPECT_LT(responses[0]["sent"].get<int>(), 4'000'000);
    }
    std::ifstream plist(bundle.path() / "Info.plist");
    std::string kept((std::istreambuf_iterator<char>(plist)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "old");
    // The bundle directory must hold only Info.plist.
    EXPECT_EQ(std::distance(fs::directory_iterator(bundle.path()), fs::directory_iterator()), 1);
  }
}

}  // namespace
}  // namespace varlo::test
