#pragma once

// Test helpers for loopback TLS: a test CA made by `make-test-ca`, the
// scriptable HTTPS server (`https_server.py`) and the CONNECT proxy (`connect_proxy.py`), each run as
// a child process of the test and stopped by its own PID.
//
// Link `varlo_test_support` and include "test_servers.h". Typical use:
//
//   const auto& ca = varlo::test::TestCa::shared();        // made once per test program
//   varlo::test::HttpsServer server(ca.server_cert(), ca.server_key());
//   server.set_routes({{"routes", {{"/latest.json", {{"status", 200}, {"body", "{}"}}}}}});
//   std::string url = server.url("/latest.json");          // https://127.0.0.1:PORT/latest.json
//   ... trust ca.ca_cert() in the client under test ...
//   auto requests = server.requests();                     // one JSON object per request received
//   auto accept = varlo::test::header_of(requests[0], "Accept");
//
// Construction failures throw std::runtime_error (gtest reports them as a failed test).

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_files.h"
#include "test_process.h"
#include "test_temp_dir.h"

namespace varlo::test {

inline std::filesystem::path support_dir() { return std::filesystem::path(VARLO_SOURCE_DIR) / "tests" / "support"; }

// Waits for a child to write its port number to `port_file`.
inline std::uint16_t wait_for_port(const ChildProcess& child, const std::filesystem::path& port_file) {
  for (int i = 0; i < 600; ++i) {  // up to 60 s on a loaded machine
    std::error_code ec;
    if (std::filesystem::exists(port_file, ec)) {
      std::string text = read_file(port_file);
      if (!text.empty()) return static_cast<std::uint16_t>(std::stoi(text));
    }
    if (!child.running()) throw std::runtime_error("test server exited before listening");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error("test server did not start listening");
}

// The certificates of `make-test-ca`, made once per test program in its own directory.
class TestCa {
 public:
  static const TestCa& shared() {
    static const TestCa ca;
    return ca;
  }
  [[nodiscard]] std::filesystem::path ca_cert() const { return dir_.path() / "ca.pem"; }
  [[nodiscard]] std::filesystem::path server_cert() const { return dir_.path() / "server.pem"; }
  [[nodiscard]] std::filesystem::path server_key() const { return dir_.path() / "server.key"; }
  [[nodiscard]] std::filesystem::path selfsigned_cert() const { return dir_.path() / "selfsigned.pem"; }
  [[nodiscard]] std::filesystem::path selfsigned_key() const { return dir_.path() / "selfsigned.key"; }
  [[nodiscard]] std::filesystem::path otherhost_cert() const { return dir_.path() / "otherhost.pem"; }
  [[nodiscard]] std::filesystem::path otherhost_key() const { return dir_.path() / "otherhost.key"; }

 private:
  TestCa() {
    if (run_command({(support_dir() / "make-test-ca").string(), dir_.path().string()}) != 0) {
      throw std::runtime_error("make-test-ca failed");
    }
  }
  TempDir dir_;
};

// https_server.py as a child process. An empty cert path serves plain HTTP.
class HttpsServer {
 public:
  HttpsServer(const std::filesystem::path& cert, const std::filesystem::path& key,
              const nlohmann::json& routes = nlohmann::json::object()) {
    set_routes(routes);
    std::vector<std::string> argv = {"python3",     (support_dir() / "https_server.py").string(),
                                     "--routes",    (dir_ / "routes.json").string(),
                                     "--port-file", (dir_ / "port").string(),
                                     "--log",       (dir_ / "requests.jsonl").string()};
    if (!cert.empty()) {
      argv.insert(argv.end(), {"--cert", cert.string(), "--key", key.string()});
    }
    scheme_ = cert.empty() ? "http" : "https";
    child_.emplace(argv);
    port_ = wait_for_port(*child_, dir_ / "port");
  }

  // Replaces the routes; the server reads them afresh for every request.
  void set_routes(const nlohmann::json& routes) {
    write_file(dir_ / "routes.json.tmp", routes.dump());
    std::filesystem::rename(dir_ / "routes.json.tmp", dir_ / "routes.json");
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:PORT" + path
  [[nodiscard]] std::string url(const std::string& path = "/") const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The requests received so far, oldest first: {"method", "path", "headers": [[name, value]...]}.
  [[nodiscard]] std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ / "requests.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }
  void clear_requests() { write_file(dir_ / "requests.jsonl", ""); }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }
  void stop() { child_.reset(); }

 private:
  TempDir dir_;
  std::string scheme_;
  std::optional<ChildProcess> child_;
  std::uint16_t port_ = 0;
};

// The first value of a header of a recorded request, by case-insensitive name.
inline std::optional<std::string> header_of(const nlohmann::json& request, const std::string& name) {
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  for (const auto& pair : request.at("headers")) {
    if (lower(pair.at(0).get<std::string>()) == lower(name)) return pair.at(1).get<std::string>();
  }
  return std::nullopt;
}

// connect_proxy.py as a child process; connects() lists the "CONNECT host:port" lines it served.
class ConnectProxy {
 public:
  ConnectProxy() {
    child_.emplace(std::vector<std::string>{"python3", (support_dir() / "connect_proxy.py").string(), "--port-file",
                                            (dir_ / "port").string(), "--log", (dir_ / "connects.log").string()});
    port_ = wait_for_port(*child_, dir_ / "port");
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] std::vector<std::string> connects() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "connects.log");
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) out.push_back(line);
    }
    return out;
  }

 private:
  TempDir dir_;
  std::optional<ChildProcess> child_;
  std::uint16_t port_ = 0;
};

// Sets an environment variable for the life of this object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace varlo::test
