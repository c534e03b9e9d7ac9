#include "support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace varlo::release::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/varlo-release-test-XXXXXX";
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, std::string_view data, mode_t mode) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  fs::permissions(path, static_cast<fs::perms>(mode));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

RunResult run(const std::vector<std::string>& argv, std::string_view input,
              const std::map<std::string, std::string>& env, const fs::path& cwd) {
  TempDir io;
  write_file(io / "in", input);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open((io / "in").c_str(), O_RDONLY);
    const int out = ::open((io / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open((io / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  RunResult result;
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = read_file(io / "out");
  result.err = read_file(io / "err");
  return result;
}

RunResult release(const std::vector<std::string>& args, std::string_view input,
                  const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv{VARLO_RELEASE_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, input, env);
}

std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    struct stat st {};
    ::lstat(p.c_str(), &st);
    std::ostringstream desc;
    desc << std::oct << (st.st_mode & 07777) << ' ';
    if (S_ISLNK(st.st_mode)) {
      desc << "link " << fs::read_symlink(p).string();
    } else if (S_ISDIR(st.st_mode)) {
      desc << "dir";
    } else {
      desc << "file " << read_file(p);
    }
    out[fs::relative(p, root).string()] = desc.str();
  }
  return out;
}

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void make_bundle(const fs::path& bundle) {
  write_file(bundle / "Contents/Info.plist",
             "<plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>Varlo</string></dict></plist>\n");
  write_file(bundle / "Contents/MacOS/Varlo", "#!/bin/sh\necho new\n", 0755);
  write_file(bundle / "Contents/Resources/en.lproj/strings.txt", "hello\n", 0640);
  write_file(bundle / "Contents/Resources/b-first.txt", "b\n");
  write_file(bundle / "Contents/Resources/A-upper.txt", "A\n");
  write_file(bundle / "Contents/Frameworks/Core.framework/Versions/A/Core", std::string(200000, 'c'), 0755);
  fs::create_directories(bundle / "Contents/Empty");
  fs::create_symlink("A", bundle / "Contents/Frameworks/Core.framework/Versions/Current");
  fs::create_symlink("Versions/Current/Core", bundle / "Contents/Frameworks/Core.framework/Core");
  fs::create_symlink("../MacOS/Varlo", bundle / "Contents/Resources/launcher");
}

void make_plain_key(const fs::path& dir, const std::string& name) {
  const RunResult r = release({"keygen", "--out-dir", dir.string(), "--name", name, "--no-password"});
  ASSERT_EQ(r.status, 0) << r.err;
}

namespace {
void openssl(const fs::path& dir, const std::string& command) {
  const RunResult r = run({"sh", "-c", "openssl " + command}, {}, {}, dir);
  ASSERT_EQ(r.status, 0) << command << "\n" << r.err;
}
}  // namespace

HttpsServer::HttpsServer(const fs::path& root, const fs::path& work) {
  openssl(work, "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
                "-subj /CN=varlo-test-ca -days 2");
  openssl(work, "req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
                "-subj /CN=127.0.0.1");
  write_file(work / "san.ext", "subjectAltName=IP:127.0.0.1\n");
  openssl(work, "x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
                "-extfile san.ext");
  ca_ = work / "ca.pem";
  write_file(work / "serve.py",
             "import functools, http.server, ssl, sys\n"
             "handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])\n"
             "class Quiet(handler.func):\n"
             "    def log_message(self, *a): pass\n"
             "server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), functools.partial(Quiet, directory=sys.argv[1]))\n"
             "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
             "ctx.load_cert_chain(sys.argv[2], sys.argv[3])\n"
             "server.socket = ctx.wrap_socket(server.socket, server_side=True)\n"
             "print(server.server_address[1], flush=True)\n"
             "server.serve_forever()\n");
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::execlp("python3", "python3", (work / "serve.py").c_str(), root.c_str(), (work / "server.pem").c_str(),
             (work / "server.key").c_str(), nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string line;
  char c = 0;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(fds[0]);
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) throw std::runtime_error("the test server did not start");
}

HttpsServer::~HttpsServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

}  // namespace varlo::release::test
