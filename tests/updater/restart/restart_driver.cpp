// The program the relaunch tests copy into a bundle and start as the running application.
//
// Started with --varlo-record (as the relaunched program), it writes its argv, NUL-separated, to
// $VARLO_RECORD_FILE and ends. Otherwise it is the application: it calls restart() with the
// argument list in $VARLO_RESTART_ARGS_FILE; restart() returns only when nothing could be
// started, and the reason goes to $VARLO_RESTART_LOG for the tests.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nul_list.h"
#include "test_files.h"
#include "varlo/log.h"
#include "varlo/updater/restart.h"

namespace {

namespace fs = std::filesystem;

using varlo::test::read_file;

int record(int argc, char** argv) {
  const char* file = std::getenv("VARLO_RECORD_FILE");
  if (file == nullptr) return 2;
  std::string all;
  for (int i = 0; i < argc; ++i) all += std::string(argv[i]) + '\0';
  std::ofstream(std::string(file) + ".tmp", std::ios::binary) << all;
  fs::rename(std::string(file) + ".tmp", file);
  return 0;
}

int relaunch() {
  const char* args_file = std::getenv("VARLO_RESTART_ARGS_FILE");
  const char* log_variable = std::getenv("VARLO_RESTART_LOG");
  if (args_file == nullptr || log_variable == nullptr) return 2;
  const std::string log_file = log_variable;
  varlo::log::set_sink([log_file](varlo::log::Level, std::string_view,
                                  std::string_view text) { std::ofstream(log_file, std::ios::app) << text << '\n'; },
                       varlo::log::Level::Error);
  const std::string why = varlo::updater::restart(split_nul(read_file(args_file)));
  std::ofstream(log_file, std::ios::app) << "returned: " << why << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--varlo-record") ::_exit(record(argc, argv));
  ::_exit(relaunch());
}
