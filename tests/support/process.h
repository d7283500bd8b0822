// Test helpers shared by the test programs and benchmarks: child processes, loopback ports and listeners, private
// working directories.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Starts a PATH program in a process group of its own with standard input and output on /dev/null; -1 on failure.
pid_t spawnQuiet(const std::vector<std::string>& args);
// Starts a PATH program in a process group of its own with standard input on /dev/null and its standard output and
// error output written to the files `outPath` and `errPath`; -1 on failure.
pid_t spawnLogged(const std::vector<std::string>& args, const std::string& outPath, const std::string& errPath);
// Runs a PATH program quietly and waits for it; true when it exits with 0.
bool runQuiet(const std::vector<std::string>& args);
// Runs a PATH program in this process group with standard input and output on /dev/null, its error output kept,
// and waits for it; true when it exits with 0.
bool runShowingErrors(const std::vector<std::string>& args);
// Asks the process group to end (SIGTERM), waits up to two seconds, then kills it; reaps the process.
void stopProcess(pid_t pid);
// Kills the process group at once (SIGKILL) and reaps the process.
void killProcess(pid_t pid);

// A loopback TCP port nobody listened on a moment ago; -1 when none could be had.
int freeLoopbackPort();

// A loopback TCP socket listening on a free port: connections wait in its backlog and nothing is ever answered.
// port is -1 when no listener could be had.
struct SilentListener {
  int fd = -1;
  int port = -1;
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  // Accepts one waiting connection without blocking: its socket (the caller closes it), or -1 when none waits.
  int acceptPending() const;
  // Accepts and closes one waiting connection without blocking; true when someone had connected.
  bool takeConnection() const;
  // Waits for a client, looking every 20 ms, until `stopped` (read under `lock`, signalled through `wake`) is true:
  // the client's socket (the caller closes it), or -1 when stopped first.
  int acceptUnless(std::mutex& lock, std::condition_variable& wake, const bool& stopped) const;
};

// Waits up to `seconds` until a TCP socket listens on the loopback `port` (read from /proc/net/tcp, so no connection
// is made); true when one does.
bool waitForListener(int port, double seconds);

// A writer that comes and goes on a FIFO, without waiting: an open() held by the FIFO for a writer returns.
void releaseFifoOpen(const std::string& fifo);

// A new empty directory `parent`/`prefix`XXXXXX, removed with everything in it at the end; throws when it cannot be
// made.
struct ScratchDirectory {
  std::string path;
  explicit ScratchDirectory(const std::string& prefix,
                            const std::filesystem::path& parent = std::filesystem::temp_directory_path());
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
};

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

// Sets the environment variable `name` to `value`, or removes it when `value` is null.
void setVariable(const std::string& name, const char* value);

// An environment variable as it was when the record was made, put back (set, or removed) when it goes.
struct SavedVariable {
  std::string name;
  std::optional<std::string> value;
  explicit SavedVariable(std::string variable);
  ~SavedVariable();
  SavedVariable(const SavedVariable&) = delete;
  SavedVariable& operator=(const SavedVariable&) = delete;
};
