/*
 * Wraps POSIX process, socket and file-system calls for the tests. Children start through
 * posix_spawnp with standard input on /dev/null and output sent to files. All but
 * runShowingErrors' child lead a process group of their own, so stopProcess and killProcess can
 * signal the negated pid and reach that child's descendants too, then reap the child. Loopback
 * helpers bind port 0 so the kernel picks the port, and waitForListener reads /proc/net/tcp
 * instead of connecting. The RAII types make a directory, change the working directory or record a
 * variable, and undo that in destructors that swallow errors.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

// Starts a PATH program with standard input on /dev/null, its standard output to the file `outPath` and its error
// output to `errPath` ("": left as they are), in a process group of its own with ownGroup; -1 on failure.
pid_t spawnChild(const std::vector<std::string>& args, const std::string& outPath, const std::string& errPath,
                 bool ownGroup) {
  if (args.empty()) return -1;
  std::vector<char*> argv;
  // posix_spawnp takes non-const char pointers; `args` outlives the call, so these pointers stay
  // valid, and the list must end with nullptr.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // O_TRUNC makes a reused log path start empty.
  const int writing = O_WRONLY | O_CREAT | O_TRUNC;
  if (!outPath.empty()) posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), writing, 0644);
  if (!errPath.empty()) posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), writing, 0644);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (ownGroup) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child's group id equal its pid, which kill(-pid) in stopProcess and
    // killProcess relies on.
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  pid_t pid = -1;
  // Searches PATH for argv[0] and returns an error number instead of setting errno; the actions
  // and attributes are destroyed either way.
  const int status = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return status == 0 ? pid : -1;
}

// Waits for the child; true when it exits with 0.
bool exitsWithZero(pid_t pid) {
  if (pid < 0) return false;
  int status = 0;
  pid_t waited = -1;
  // Retries only when a signal interrupts the wait; any other error leaves `waited` at -1, counted
  // as failure.
  while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  // A child ended by a signal is not WIFEXITED, so it counts as failure.
  return waited == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

pid_t spawnQuiet(const std::vector<std::string>& args) { return spawnChild(args, "/dev/null", "/dev/null", true); }

pid_t spawnLogged(const std::vector<std::string>& args, const std::string& outPath, const std::string& errPath) {
  return spawnChild(args, outPath, errPath, true);
}

bool runQuiet(const std::vector<std::string>& args) { return exitsWithZero(spawnQuiet(args)); }

bool runShowingErrors(const std::vector<std::string>& args) {
  return exitsWithZero(spawnChild(args, "/dev/null", "", false));
}

void stopProcess(pid_t pid) {
  if (pid <= 0) return;
  // The negative pid signals the whole group.
  kill(-pid, SIGTERM);
  // 100 polls of 20 ms give the group about two seconds before SIGKILL.
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    // With WNOHANG waitpid returns 0 while the child runs and its pid once it has exited, reaping
    // it.
    if (waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  killProcess(pid);
}

void killProcess(pid_t pid) {
  if (pid <= 0) return;
  kill(-pid, SIGKILL);
  int status = 0;
  // The blocking wait reaps the child so no zombie is left.
  waitpid(pid, &status, 0);
}

int freeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname reads the choice back. The socket is closed before
  // returning, so the port is only likely to stay free.
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

SilentListener::SilentListener() {
  fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // Backlog 8: clients finish connecting into the queue although nothing accepts them.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && listen(fd, 8) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    // On any failure port stays -1 while the socket stays open until the destructor.
    port = ntohs(address.sin_port);
  }
}

SilentListener::~SilentListener() {
  if (fd >= 0) close(fd);
}

int SilentListener::acceptUnless(std::mutex& lock, std::condition_variable& wake, const bool& stopped) const {
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(lock);
      // The predicate form returns true once `stopped` holds and false after 20 ms; the lock is
      // released before accepting.
      if (wake.wait_for(guard, std::chrono::milliseconds(20), [&stopped] { return stopped; })) return -1;
    }
    const int client = acceptPending();
    if (client >= 0) return client;
  }
}

int SilentListener::acceptPending() const {
  if (fd < 0) return -1;
  const int flags = fcntl(fd, F_GETFL);
  // Nonblocking only for this call, so accept fails at once when nobody waits; the old flags come
  // back after.
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const int client = accept(fd, nullptr, nullptr);
  fcntl(fd, F_SETFL, flags);
  return client;
}

bool SilentListener::takeConnection() const {
  const int client = acceptPending();
  if (client < 0) return false;
  close(client);
  return true;
}

bool waitForListener(int port, double seconds) {
  // Lines of /proc/net/tcp: "sl local_address rem_address st ...", addresses as hex "ADDRESS:PORT", 0A = LISTEN.
  char wanted[16];
  // Port 8080 gives ":1F90", uppercase as /proc writes it; any local address with that port
  // matches.
  std::snprintf(wanted, sizeof(wanted), ":%04X", static_cast<unsigned>(port));
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const size_t colon = local.find(':');
      if (colon != std::string::npos && local.compare(colon, std::string::npos, wanted) == 0 && state == "0A") {
        return true;
      }
    }
    // The deadline is checked after a scan, so even 0 seconds reads the table once.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void releaseFifoOpen(const std::string& fifo) {
  // A nonblocking write-open fails when no reader has the FIFO open; otherwise it lets a reader
  // blocked in open() return.
  const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (writer >= 0) close(writer);
}

ScratchDirectory::ScratchDirectory(const std::string& prefix, const std::filesystem::path& parent) {
  // mkdtemp replaces the XXXXXX in place, so `pattern` ends holding the made name.
  std::string pattern = (parent / (prefix + "XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a directory like " + pattern);
  path = pattern;
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

PrivateWorkingDirectory::PrivateWorkingDirectory(const std::string& prefix) : previous(std::filesystem::current_path()) {
  // Pid plus counter keep names apart between objects here and between test programs.
  static std::atomic<int> counter{0};
  dir = std::filesystem::temp_directory_path() /
        (prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
}

PrivateWorkingDirectory::~PrivateWorkingDirectory() {
  std::error_code ignored;
  // The old directory is restored before `dir` is removed.
  std::filesystem::current_path(previous, ignored);
  std::filesystem::remove_all(dir, ignored);
}

void setVariable(const std::string& name, const char* value) {
  if (value) {
    setenv(name.c_str(), value, 1);
  } else {
    unsetenv(name.c_str());
  }
}

SavedVariable::SavedVariable(std::string variable) : name(std::move(variable)) {
  // An unset variable leaves `value` empty, so the destructor removes the variable rather than
  // setting it to "".
  if (const char* text = std::getenv(name.c_str())) value = text;
}

SavedVariable::~SavedVariable() { setVariable(name, value ? value->c_str() : nullptr); }
