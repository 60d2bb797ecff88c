/*
 * Starts a child process with its standard output and error sent to two temporary files, waits for
 * it to end, then moves what the files hold into the result.
 */
#include "support/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vantrel::testing {
namespace {

// Removes the file once its bytes are in memory; a file that cannot be opened reads as an empty
// string.
std::string TakeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  std::remove(path.c_str());
  return content.str();
}

}  // namespace

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env) {
  // mkstemp writes the chosen name over the X's, so these are writable arrays, and TakeFile later
  // opens the same names.
  char out_path[] = "/tmp/vantrel-out-XXXXXX";
  char err_path[] = "/tmp/vantrel-err-XXXXXX";
  int out_fd = mkstemp(out_path);
  int err_fd = mkstemp(err_path);
  if (out_fd < 0 || err_fd < 0) throw std::runtime_error("mkstemp failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Files take output without a reader, so a child that prints a lot cannot block while the parent
  // sits in waitpid, as it could on a full pipe.
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);

  std::vector<std::string> argv_storage = {program};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  // Pointers are taken once argv_storage is complete: growing it afterwards could move the strings
  // and leave them dangling. The environment below follows the same order.
  std::vector<char*> argv;
  for (std::string& arg : argv_storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage;
  for (const auto& [name, value] : env) env_storage.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : env_storage) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int spawn_error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out_fd);
  close(err_fd);
  ProcessResult result;
  // A failed spawn or a child ended by a signal leaves exit_code at -1.
  if (spawn_error == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  }
  result.out = TakeFile(out_path);
  result.err = TakeFile(err_path);
  return result;
}

}  // namespace vantrel::testing
