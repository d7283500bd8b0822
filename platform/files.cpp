/*
 * Small POSIX path helpers that join two path parts, read the working directory through getcwd,
 * word where a relative path was looked for, and test for a regular file through stat.
 */
#include "platform/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/errors.h"

std::string joinPath(std::string_view a, std::string_view b) {
  std::string path(a);
  // A slash is added only when the first part is non-empty and does not already end in one: "tmp"
  // and "x" give "tmp/x", while "" and "x" give "x".
  if (!path.empty() && path.back() != '/') path += '/';
  path.append(b);
  return path;
}

std::string currentDirectory() {
  std::vector<char> buffer(4096);
  if (getcwd(buffer.data(), buffer.size()) == nullptr)
    raiseError(ErrorKind::os_error, std::string("cannot get the current directory: ") + std::strerror(errno));
  return buffer.data();
}

std::string lookedIn(const std::string& path) {
  if (path.starts_with('/')) return "";
  std::vector<char> buffer(4096);
  if (getcwd(buffer.data(), buffer.size()) == nullptr)
    return std::string(" (looked in the current directory, whose path cannot be read: ") + std::strerror(errno) + ")";
  return std::string(" (looked in ") + buffer.data() + ")";
}

bool fileExists(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file counts; directories and missing paths
  // give false.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
