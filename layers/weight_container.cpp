#include "layers/weight_container.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/object_id.h"

namespace {

struct FdOwner {
  int fd = -1;
  explicit FdOwner(int f) : fd(f) {}
  FdOwner(FdOwner&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  FdOwner(const FdOwner&) = delete;
  FdOwner& operator=(const FdOwner&) = delete;
  ~FdOwner() {
    if (fd >= 0) ::close(fd);
  }
};

[[noreturn]] void raiseOs(const std::string& what, const std::string& path) {
  raiseError(ErrorKind::os_error, what + " " + path + ": " + std::strerror(errno));
}

// Reads up to n bytes; fewer only at the end of the file. io_error on a read error.
size_t readFully(int fd, void* data, size_t n, const std::string& path) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::read(fd, static_cast<char*>(data) + done, n - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      raiseError(ErrorKind::io_error, "cannot read " + path + ": " + std::strerror(errno));
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

size_t writeFully(int fd, const void* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t put = ::write(fd, static_cast<const char*>(data) + done, n - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<size_t>(put);
  }
  return done;
}

int64_t bigEndian64(const uint8_t* b) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return static_cast<int64_t>(v);
}

// Removes exactly the given files (never following links: unlink removes the link itself), then the directory.
// Returns false when something could not be removed.
bool removeWrittenFiles(const std::vector<std::string>& files, const std::string& directory) {
  bool ok = true;
  for (const std::string& path : files)
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) ok = false;
  if (!directory.empty() && ::rmdir(directory.c_str()) != 0 && errno != ENOENT) ok = false;
  return ok;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirOwner = std::unique_ptr<DIR, DirCloser>;

// The names in an open directory but "." and "..", or nullopt when it cannot be listed.
std::optional<std::vector<std::string>> namesIn(int dirFd) {
  const int fd = ::dup(dirFd);
  if (fd < 0) return std::nullopt;
  DirOwner dir(::fdopendir(fd));
  if (!dir) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return std::nullopt;
  return names;
}

bool isLowerHex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The 24 hex digits of a "tmp_<24 lowercase hex>" name, or "" for any other name.
std::string_view weightDirHex(std::string_view name) {
  if (name.size() != 28 || !name.starts_with("tmp_") || !isLowerHex(name.substr(4))) return {};
  return name.substr(4);
}

// "weights<hex>_<number>.npy", the number decimal without leading zeros.
bool isWeightFileName(std::string_view name, std::string_view hex) {
  const std::string head = "weights" + std::string(hex) + "_";
  if (!name.starts_with(head) || !name.ends_with(".npy")) return false;
  const std::string_view number = name.substr(head.size(), name.size() - head.size() - 4);
  return !number.empty() && number.size() <= 19 && number.find_first_not_of("0123456789") == std::string_view::npos &&
         (number.size() == 1 || number[0] != '0');
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Modified at least a minute before `now`. A live unpacking writes all its files well within a second, so a
// directory older than that is not being written by a run whose lock does not reach us (another machine).
bool unchangedForAMinute(const struct stat& st, const timespec& now) {
  const timespec& m = st.st_mtim;
  return m.tv_sec < now.tv_sec - 60 || (m.tv_sec == now.tv_sec - 60 && m.tv_nsec <= now.tv_nsec);
}

// Removes the weight directory `name` of `parent` when it is provably the leftover of an unpacking whose process is
// gone: a directory of this user (not a link) whose lock nobody holds, holding nothing but regular files named as
// its own weight files, none of them nor the directory modified within the last minute. Anything else stays as it
// is.
void removeLeftover(int parent, const std::string& name, std::string_view hex) {
  FdOwner dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0) return;
  if (::flock(dir.fd, LOCK_EX | LOCK_NB) != 0) return;  // its process is still there
  timespec now {};
  struct stat opened {}, named {};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || ::fstat(dir.fd, &opened) != 0 ||
      ::fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(opened, named) ||
      opened.st_uid != ::geteuid() || !unchangedForAMinute(opened, now))
    return;
  const std::optional<std::vector<std::string>> files = namesIn(dir.fd);
  if (!files) return;
  for (const std::string& file : *files) {
    struct stat st {};
    if (!isWeightFileName(file, hex) || ::fstatat(dir.fd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || !unchangedForAMinute(st, now))
      return;
  }
  for (const std::string& file : *files) ::unlinkat(dir.fd, file.c_str(), 0);
  // Fails, and the directory stays, when something new came in meanwhile.
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// Removes the weight directories that unpackings killed on the way left in `directory`.
void removeLeftovers(const std::string& directory) {
  FdOwner parent(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.fd < 0) return;
  const std::optional<std::vector<std::string>> names = namesIn(parent.fd);
  if (!names) return;
  for (const std::string& name : *names) {
    const std::string_view hex = weightDirHex(name);
    if (!hex.empty()) removeLeftover(parent.fd, name, hex);
  }
}

// Makes <cwd>/tmp_<new hex> and holds its lock while the returned descriptor is open, so that no later start takes
// it for a leftover. mkdir fails on any existing name (a link included), and then a new id is drawn; so does a
// directory that another start removed as an empty leftover between the mkdir and the lock.
FdOwner makeLockedWeightDir(const std::string& cwd, std::string& hex, std::string& directory) {
  for (int attempt = 0;; ++attempt) {
    const bool last = attempt >= 16;
    hex = objectIdToHex(newObjectId());
    directory = joinPath(cwd, "tmp_" + hex);
    if (::mkdir(directory.c_str(), 0700) != 0) {
      if (errno != EEXIST || last) raiseOs("cannot create the directory", directory);
      continue;
    }
    FdOwner dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0) {
      if (errno != ENOENT || last) raiseOs("cannot open the directory", directory);
      continue;
    }
    // Where the file system has no locks, no other start can take one either, and it leaves the directory alone.
    while (::flock(dir.fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat opened {}, named {};
    if (::fstat(dir.fd, &opened) == 0 && ::lstat(directory.c_str(), &named) == 0 && sameFile(opened, named))
      return dir;
    if (last) raiseError(ErrorKind::os_error, "the directory " + directory + " went away while it was made");
  }
}

std::string damagedModel(const std::string& containerPath) {
  return "the model file " + containerPath + " is damaged: ";
}

// The message of a loader's error. A weight file that is missing (the container holds fewer blobs than the network
// reads) or malformed (a length that split the blobs in the wrong places) means a damaged model file; anything else
// keeps its own message.
std::string explainLoadError(const Error& e, const std::string& containerPath, const std::string& base,
                             int64_t blobCount) {
  const std::string message = e.what();
  const std::string missing = "cannot open: " + base + "_";
  if (e.kind == ErrorKind::io_error && message.starts_with(missing) && message.ends_with(".npy")) {
    const std::string number = message.substr(missing.size(), message.size() - missing.size() - 4);
    if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos) {
      return damagedModel(containerPath) + "it holds " + std::to_string(blobCount) +
             " weight blobs, the network reads blob " + number;
    }
  }
  if (e.kind == ErrorKind::value_error && message.find(base + "_") != std::string::npos)
    return damagedModel(containerPath) + message;
  return message;
}

}  // namespace

void unpackWeightContainer(const std::string& containerPath, const std::string& prefix, const std::string& directory,
                           int64_t first, std::vector<std::string>* written) {
  FdOwner in(::open(containerPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) raiseError(ErrorKind::io_error, "cannot open: " + containerPath + lookedIn(containerPath));
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) raiseOs("cannot stat", containerPath);
  const int64_t fileSize = static_cast<int64_t>(st.st_size);
  int64_t position = 0;

  uint8_t field[8];
  if (readFully(in.fd, field, 8, containerPath) != 8)
    checkAssertion(false, "dnnl_utils", 788, 14, "f.readBuffer(tempBuffer, Natural(sizeof(int64))) == sizeof(int64)");
  position += 8;
  const int64_t count = bigEndian64(field);
  if (count <= 0) return;
  if (first > INT64_MAX - count)
    raiseError(ErrorKind::value_error, "weight container " + containerPath + ": blob count " + std::to_string(count) +
                                           " overflows the numbering from " + std::to_string(first));

  constexpr size_t CHUNK = 1 << 20;
  std::vector<uint8_t> buffer;
  for (int64_t i = 0; i < count; ++i) {
    const int64_t k = first + i;
    if (readFully(in.fd, field, 8, containerPath) != 8)
      checkAssertion(false, "dnnl_utils", 798, 18, "f.readBuffer(tempBuffer, Natural(sizeof(int64))) == sizeof(int64)");
    position += 8;
    const int64_t length = bigEndian64(field);
    if (length < 0)
      raiseError(ErrorKind::value_error, "weight container " + containerPath + ": blob " + std::to_string(i) +
                                             " has a negative length " + std::to_string(length));
    // A blob that runs past the end of the container is a short container; nothing is allocated or written.
    if (length > fileSize - position)
      checkAssertion(false, "dnnl_utils", 804, 18,
                     "f.readBuffer(buffer, Natural(current_weight_size)) == current_weight_size");

    const std::string path = joinPath(directory, prefix + "_" + std::to_string(k) + ".npy");
    FdOwner out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd < 0) raiseOs("cannot create", path);
    if (written != nullptr) written->push_back(path);

    if (buffer.empty() && length > 0) buffer.resize(CHUNK);
    int64_t left = length;
    while (left > 0) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(CHUNK)));
      if (readFully(in.fd, buffer.data(), n, containerPath) != n)
        checkAssertion(false, "dnnl_utils", 804, 18,
                       "f.readBuffer(buffer, Natural(current_weight_size)) == current_weight_size");
      if (writeFully(out.fd, buffer.data(), n) != n)
        checkAssertion(false, "dnnl_utils", 809, 18,
                       "f0.writeBuffer(buffer, Natural(current_weight_size)) == current_weight_size");
      left -= static_cast<int64_t>(n);
    }
    position += length;
    const int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) raiseOs("cannot write", path);
  }
}

std::string weightFilePath(const std::string& base, int64_t index) {
  return base + "_" + std::to_string(index) + ".npy";
}

Tensor readWeightFile(const std::string& path) { return contiguous(readNpy(path)); }

void copyWeightValues(const Tensor& values, float* dst, int64_t n, const std::string& path) {
  if (values.dtype != DType::f32) raiseError(ErrorKind::value_error, "weight values of " + path + " are not float32");
  const int64_t have = isEmpty(values) ? 0 : numel(values);
  if (have < n)
    raiseError(ErrorKind::value_error, "weight file " + path + " holds " + std::to_string(have) +
                                           " values, the layer needs " + std::to_string(n));
  if (n <= 0) return;
  const Tensor plain = contiguous(values);
  std::memcpy(dst, dataPtr<float>(plain), static_cast<size_t>(n) * sizeof(float));
}

int64_t loadWeightsFromContainer(const std::string& containerPath, int64_t firstIndex, const NetworkLoader& loader) {
  const std::string cwd = currentDirectory();
  removeLeftovers(cwd);
  std::string hex;
  std::string directory;
  // Locked until the files and the directory are removed again.
  const FdOwner lock = makeLockedWeightDir(cwd, hex, directory);
  const std::string prefix = "weights" + hex;
  const std::string base = joinPath(directory, prefix);
  std::vector<std::string> written;
  try {
    unpackWeightContainer(containerPath, prefix, directory, 0, &written);
  } catch (const Error& e) {
    removeWrittenFiles(written, directory);
    // A count or a length that does not fit the bytes present: the short-container assertions, a negative length.
    if (e.kind == ErrorKind::assertion_failure || e.kind == ErrorKind::value_error)
      raiseError(e.kind, damagedModel(containerPath) + e.what());
    throw;
  } catch (...) {
    removeWrittenFiles(written, directory);
    throw;
  }
  int64_t next = 0;
  try {
    next = loader(base, firstIndex);
  } catch (const Error& e) {
    removeWrittenFiles(written, directory);
    raiseError(e.kind, explainLoadError(e, containerPath, base, static_cast<int64_t>(written.size())));
  } catch (...) {
    removeWrittenFiles(written, directory);
    throw;
  }
  if (!removeWrittenFiles(written, directory)) raiseOs("cannot remove the weight files in", directory);
  return next;
}
