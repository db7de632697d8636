/*
 * Runs one external command to completion. The arguments become a null-terminated argv, the child
 * is found through PATH with stdout and stderr sent to /dev/null, and the caller blocks until it
 * exits.
 */
#include "platform/tls/testing/certtool.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <stdexcept>

extern char** environ;

namespace kelvo::platform::tls::testing {

void run_certtool(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "certtool");
  std::vector<char*> argv;
  // The pointers alias the strings, so `arguments` must not change again before the spawn.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "certtool", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // The order matters: waitpid runs only after a successful spawn. Death by a signal counts as a
  // failure too.
  if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("certtool failed: " + arguments[1] + " " + arguments.back());
  }
}

}  // namespace kelvo::platform::tls::testing
