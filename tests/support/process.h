// Test helpers shared by the test programs: child processes, loopback ports, private working directories.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

// Starts a PATH program in a process group of its own with standard input and output on /dev/null; -1 on failure.
pid_t spawnQuiet(const std::vector<std::string>& args);
// Runs a PATH program quietly and waits for it; true when it exits with 0.
bool runQuiet(const std::vector<std::string>& args);
// Asks the process group to end (SIGTERM), waits up to two seconds, then kills it; reaps the process.
void stopProcess(pid_t pid);
// Kills the process group at once (SIGKILL) and reaps the process.
void killProcess(pid_t pid);

// A loopback TCP port nobody listened on a moment ago; -1 when none could be had.
int freeLoopbackPort();

// Runs the enclosing scope in a new empty working directory of its own (test programs run side by side and
// the code under test writes temporary directories into the current one).
struct PrivateWorkingDirectory {
  std::filesystem::path previous;
  std::filesystem::path dir;
  explicit PrivateWorkingDirectory(const std::string& prefix);
  ~PrivateWorkingDirectory();
  PrivateWorkingDirectory(const PrivateWorkingDirectory&) = delete;
  PrivateWorkingDirectory& operator=(const PrivateWorkingDirectory&) = delete;
  bool empty() const { return std::filesystem::is_empty(dir); }
};
