#pragma once

// The updater against the loopback HTTPS server: the server with the test CA, and updaters made
// from a configuration section that trust that CA only through the client customisation hook.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_app.h"
#include "test_servers.h"
#include "varlo/updater/updater.h"

namespace varlo::test {

// The platform key the updater looks for on this machine, such as "linux-x86_64".
inline const std::string kPlatform = std::string(updater::os_name) + "-" + std::string(updater::arch_name);

// A client customisation that trusts the certificates of `ca`.
inline updater::ClientCustomizer trust(const std::filesystem::path& ca) {
  return [ca](updater::ClientBuilder& builder) -> updater::ClientBuilder& { return builder.ca_file(ca); };
}

// A route that answers 200 with the contents of `file`; `extra` adds or replaces fields.
inline nlohmann::json file_route(const std::filesystem::path& file, nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json route = {{"status", 200}, {"body_file", file.string()}};
  route.update(extra);
  return route;
}

// One T for the whole test program, made at its first use (keys and signatures take time).
template <class T>
const T& made_once() {
  static const T value;
  return value;
}

class LoopbackUpdaterTest : public ::testing::Test {
 protected:
  const TestCa& ca = TestCa::shared();
  HttpsServer server{ca.server_cert(), ca.server_key()};

  void serve(const nlohmann::json& routes) { server.set_routes({{"routes", routes}}); }

  // An updater with this configuration section, in an application of version `running`, that
  // trusts the test CA; `tweak` sets further options.
  updater::Updater updater_for(const nlohmann::json& section, const std::string& running = "1.2.1",
                               const std::function<void(updater::UpdaterBuilder&)>& tweak = {}) const {
    auto builder = updater::updater_builder(make_app(section, running)).value();
    builder.configure_client(trust(ca.ca_cert()));
    if (tweak) tweak(builder);
    return builder.build().value();
  }

  // The paths requested so far, oldest first.
  [[nodiscard]] std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& request : server.requests()) out.push_back(request.at("path").get<std::string>());
    return out;
  }
  [[nodiscard]] int requests_for(const std::string& path) const {
    int n = 0;
    for (const auto& p : paths()) n += p == path ? 1 : 0;
    return n;
  }
};

}  // namespace varlo::test
