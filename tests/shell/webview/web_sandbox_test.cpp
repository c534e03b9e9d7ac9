// The page's web process runs inside WebKit's sandbox, while the page, the marker and the command
// gate work as they do without it.

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "shell_harness.h"
#include "varlo/shell/command_gate.h"

namespace varlo::test {
namespace {

struct ProcessEntry {
  pid_t parent = 0;
  std::string name;  // the kernel's short name (at most 15 characters)
};

// Every process the kernel lists, by pid.
std::map<pid_t, ProcessEntry> process_table() {
  std::map<pid_t, ProcessEntry> table;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return table;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::string(entry->d_name) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "pid (name) state ppid ...": the name may hold spaces and parentheses, so the last ')' ends it.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    table[pid] = ProcessEntry{parent, stat.substr(open + 1, close - open - 1)};
  }
  closedir(proc);
  return table;
}

// The chain of names from pid up to (not including) ancestor, or nothing when ancestor is not one.
std::optional<std::vector<std::string>> names_up_to(const std::map<pid_t, ProcessEntry>& table, pid_t pid,
                                                    pid_t ancestor) {
  std::vector<std::string> names;
  for (int depth = 0; depth < 64 && pid > 1; ++depth) {
    if (pid == ancestor) return names;
    auto it = table.find(pid);
    if (it == table.end()) return std::nullopt;
    names.push_back(it->second.name);
    pid = it->second.parent;
  }
  return std::nullopt;
}

std::string link_of(const std::string& path) {
  char buffer[256];
  const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::string status_field(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) {
      const auto value = line.find_first_not_of(" \t", field.size() + 1);
      return value == std::string::npos ? std::string() : line.substr(value);
    }
  }
  return {};
}

TEST_F(ShellTest, WebContentRunsInTheSandboxAndThePageWorksAsBefore) {
  server_.page("index.html", std::string("<!doctype html><html><head>") + report_js + R"JS(<script>
    window.addEventListener('load', function () {
      setTimeout(function () {
        report('marker', window.__VARLO_DESKTOP__ === true);
        window.__VARLO_INVOKE__('plugin:dialog|message', { message: 'x' }).then(
          function () { report('message', 'granted'); }, function (e) { report('message', e.message); });
      }, 200);
    });
    </script></head><body>listings</body></html>)JS");
  std::vector<std::string> chain;
  pid_t web_process = 0;
  std::map<std::string, std::string> namespaces;
  std::string seccomp;
  int status = run(context_for(server_.url("index.html")), [&](shell::App&) {
    ASSERT_TRUE(wait_until([&] { return server_.reports().size() >= 2; }));
    // The page is live, so its web process is too: find it among this process's descendants.
    const auto table = process_table();
    for (const auto& [pid, entry] : table) {
      if (entry.name.rfind("WebKitWebProces", 0) != 0) continue;
      if (auto names = names_up_to(table, pid, getpid())) {
        web_process = pid;
        chain = *names;
      }
    }
    ASSERT_NE(web_process, 0) << "no web process under this one";
    for (const char* ns : {"mnt", "pid", "net"}) {
      namespaces[ns] = link_of("/proc/" + std::to_string(web_process) + "/ns/" + ns);
    }
    seccomp = status_field(web_process, "Seccomp");
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(server_.has_report("marker=true"));
  EXPECT_TRUE(server_.has_report("message=Command plugin:dialog|message not allowed by ACL"));

  std::string described;
  for (const auto& name : chain) described += name + " < ";
  SCOPED_TRACE("process chain: " + described + "this test");
  EXPECT_NE(std::find(chain.begin(), chain.end(), "bwrap"), chain.end());
  for (const auto& [ns, link] : namespaces) {
    SCOPED_TRACE(ns);
    EXPECT_FALSE(link.empty());
    EXPECT_NE(link, link_of(std::string("/proc/self/ns/") + ns));
  }
  EXPECT_EQ(seccomp, "2");  // a seccomp filter is in force
}

}  // namespace
}  // namespace varlo::test
