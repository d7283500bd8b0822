// Weight container, temporary weight files, layer loaders by running index, and the real model file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "layer_test_utils.h"
#include "layers/conv_layer.h"
#include "layers/convbn_layer.h"
#include "layers/dnnl_utils.h"
#include "layers/input_layer.h"
#include "layers/linear_layer.h"
#include "layers/prelu_layer.h"
#include "platform/errors.h"
#include "platform/files.h"

using namespace layer_test;

namespace {

using Bytes = std::vector<uint8_t>;

// Appends the eight bytes of value with the most significant byte first. A negative value goes out
// as its two's-complement pattern: -5 becomes seven 0xFF bytes followed by 0xFB.
void putBigEndian(Bytes& out, int64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> shift));
}

// Lays out a container: an 8-byte big-endian count, then an 8-byte big-endian length and the bytes
// of each blob. The count is passed apart from blobs.size() so that tests can write counts that do
// not match the blobs present; containerOf(two, 3), for example, claims three blobs but holds two.
Bytes containerOf(const std::vector<Bytes>& blobs, int64_t count) {
  Bytes out;
  putBigEndian(out, count);
  for (const Bytes& b : blobs) {
    putBigEndian(out, static_cast<int64_t>(b.size()));
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

void writeBytes(const std::string& path, const Bytes& bytes) {
  // The default open mode truncates, so a shorter container written over a longer one leaves no
  // old bytes behind.
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes readBytes(const std::string& path) {
  // A missing or unreadable file yields an empty vector, because the iterator starts at end of
  // stream.
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Collects names, not paths, that begin with "tmp_" (rfind at position 0 is a prefix test). The
// tests use it after every load to prove that no temporary weight directory is left in dir.
std::vector<std::string> tmpDirsIn(const std::string& dir) {
  std::vector<std::string> found;
  for (const std::string& name : listDir(dir))
    if (name.rfind("tmp_", 0) == 0) found.push_back(name);
  return found;
}

// Blob k: the values k, k + 0.5, ... (k + 1 values), so every file is told apart.
std::vector<Bytes> numberedBlobs(int count) {
  std::vector<Bytes> blobs;
  for (int k = 0; k < count; ++k) {
    std::vector<float> values;
    // For k = 2 this gives 2.0, 2.5 and 3.0. The first value equals the blob's index and the
    // length is index + 1, so blob 7 holds 8 values starting at 7.0; the tests check both to tell
    // which file was read.
    for (int i = 0; i <= k; ++i) values.push_back(static_cast<float>(k) + 0.5f * static_cast<float>(i));
    // Each blob is a complete .npy encoding of a 1-D float tensor, which readWeightFile can parse.
    blobs.push_back(encodeNpy(fromVector(values, {static_cast<int64_t>(values.size())})));
  }
  return blobs;
}

// A child process that runs the weight loading of `model` in the current directory and waits in its loader (the
// files unpacked, the directory locked) until it is killed; it dies with the test process as well.
struct UnpackingChild {
  // Stays -1 when the pipe cannot be made, is negative when fork fails, and goes back to -1 after
  // killNow.
  pid_t pid = -1;
  bool loading = false;  // the child reached its loader within 60 s

  explicit UnpackingChild(const std::string& model) {
    int ready[2];
    // Without the pipe no child is started and loading stays false, which the test asserts on.
    if (pipe(ready) != 0) return;
    // The parent's pid is taken before fork so the child can tell whether its parent died before
    // PR_SET_PDEATHSIG took effect.
    const pid_t parent = getpid();
    pid = fork();
    if (pid == 0) {
      close(ready[0]);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the parent exited between fork and prctl, the child was already reparented and no death
      // signal will come, so it leaves at once.
      if (getppid() != parent) _exit(1);
      try {
        // The callback runs only once the container is unpacked and the directory is held. It
        // reports this with one byte and then sleeps forever, so the child ends only through a
        // signal and its files stay on disk.
        loadWeightsFromContainer(model, 0, [&](const std::string&, int64_t) -> int64_t {
          const char c = 'r';
          if (write(ready[1], &c, 1) != 1) _exit(1);
          for (;;) pause();
        });
      } catch (...) {
      }
      // Reached only when the load threw. _exit skips the atexit handlers and the stream flushes
      // copied from the test process.
      _exit(1);
    }
    // Closing the parent's copy of the write end means a child that dies without writing gives
    // end-of-file instead of a read that blocks.
    close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    char c = 0;
    // True only when fork succeeded and a byte arrived within 60000 ms. A child that exits early
    // produces a hang-up, and read then returns 0, so loading stays false.
    loading = pid > 0 && poll(&p, 1, 60000) == 1 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
  }
  // Killing in the destructor means a failed ASSERT, which returns from the test body, still
  // leaves no child running.
  ~UnpackingChild() { killNow(); }
  UnpackingChild(const UnpackingChild&) = delete;
  UnpackingChild& operator=(const UnpackingChild&) = delete;

  void killNow() {
    if (pid <= 0) return;
    // SIGKILL cannot be caught, and waitpid then reaps the child so no zombie remains. Setting pid
    // to -1 turns the destructor's later call into a no-op.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// Every path under dir (links not followed), relative, sorted.
std::vector<std::string> treeOf(const std::string& dir) {
  std::vector<std::string> paths;
  // Without options, recursive_directory_iterator does not descend into symlinked directories, so
  // a link shows up as one entry.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    paths.push_back(e.path().lexically_relative(dir).string());
  // Sorting makes the before and after snapshots comparable element by element.
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Sets the access and modification times of path (a link itself, not its target) to `seconds` from now.
void setTimes(const std::string& path, int seconds) {
  timespec now{};
  // An ASSERT inside a void helper returns only from the helper. The failure is still recorded for
  // the test.
  ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &now), 0);
  // Negative seconds date the path in the past: -120 is two minutes ago.
  now.tv_sec += seconds;
  const timespec times[2] = {now, now};
  // Both access and modification time get the same value. AT_SYMLINK_NOFOLLOW re-dates a link
  // itself and leaves its target alone.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// setTimes of path and, when it is a directory, of every entry in it.
void setTreeTimes(const std::string& path, int seconds) {
  // symlink_status keeps a link to a directory from counting as a directory. Only entries one
  // level deep are re-dated, which covers the flat weight folders built here.
  if (std::filesystem::is_directory(std::filesystem::symlink_status(path)))
    for (const std::string& name : listDir(path)) setTimes(path + "/" + name, seconds);
  setTimes(path, seconds);
}

// The paths of a tree at or under name.
std::vector<std::string> under(const std::vector<std::string>& tree, const std::string& name) {
  std::vector<std::string> found;
  for (const std::string& p : tree)
    if (p == name || p.rfind(name + "/", 0) == 0) found.push_back(p);
  return found;
}

}  // namespace

TEST(WeightContainer, UnpacksEveryBlobUnchangedWithPlainNumbers) {
  TempDir dir;
  std::vector<Bytes> blobs = numberedBlobs(13);
  // An empty blob still gets its own file, so the indices of later blobs do not shift.
  blobs[4].clear();  // a blob of length 0 gives an empty file
  Bytes container = containerOf(blobs, 13);
  container.insert(container.end(), {1, 2, 3});  // bytes after the last blob are ignored
  const std::string path = dir.path + "/model.bin";
  writeBytes(path, container);
  const std::string out = dir.path + "/out";
  // The unpacker writes into a directory that already exists, so out is made first.
  ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
  std::vector<std::string> written;
  // Numbering starts at the fourth argument, here 0, so blob k lands in weightsX_k.npy.
  unpackWeightContainer(path, "weightsX", out, 0, &written);
  ASSERT_EQ(written.size(), 13u);
  for (int k = 0; k < 13; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(written[k], out + "/weightsX_" + std::to_string(k) + ".npy");
    EXPECT_EQ(readBytes(written[k]), blobs[k]);
  }
  // Exactly 13 entries means nothing was written beyond the counted blobs.
  EXPECT_EQ(listDir(out).size(), 13u);
  // Indices are plain decimal without padding: 12 gives "_12", not "_012".
  EXPECT_EQ(weightFilePath("base", 7), "base_7.npy");
  EXPECT_EQ(weightFilePath("base", 12), "base_12.npy");

  // Count 0 writes nothing.
  const std::string emptyOut = dir.path + "/empty";
  ASSERT_EQ(mkdir(emptyOut.c_str(), 0700), 0);
  writeBytes(path, containerOf({}, 0));
  unpackWeightContainer(path, "w", emptyOut, 0);
  EXPECT_TRUE(listDir(emptyOut).empty());
}

TEST(WeightContainer, ExistingNamesAndLinksAreNeverWrittenThrough) {
  TempDir dir;
  const std::string path = dir.path + "/model.bin";
  writeBytes(path, containerOf(numberedBlobs(2), 2));
  const std::string out = dir.path + "/out";
  ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
  const std::string victim = dir.path + "/victim";
  writeBytes(victim, {42});
  // A link already sits at the name of the second blob and points at victim. The unpacker must
  // refuse it with an OS error rather than write through it.
  ASSERT_EQ(symlink(victim.c_str(), (out + "/w_1.npy").c_str()), 0);
  std::vector<std::string> written;
  try {
    unpackWeightContainer(path, "w", out, 0, &written);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind, ErrorKind::os_error) << e.what();
  }
  EXPECT_EQ(readBytes(victim), Bytes{42});
  // written lists only the files made before the failure, so w_0.npy was created before w_1.npy
  // hit the link.
  EXPECT_EQ(written, std::vector<std::string>{out + "/w_0.npy"});
}

// A count or lengths that do not fit the bytes present: an error that says the model file is damaged (with the
// assertion text where one applies), whichever step notices it, and nothing left behind.
TEST(WeightContainer, BadContainersFailClearlyAndLeaveNothingBehind) {
  const std::vector<Bytes> two = numberedBlobs(2);
  // Builds a container that counts 2 blobs and holds the first blob intact. The second blob's
  // length field is replaced by length, while its real bytes follow; with length two[1].size() +
  // 1, one byte more is asked for than remains.
  auto withLength = [&](int64_t length) {
    Bytes c = containerOf({two[0]}, 2);
    putBigEndian(c, length);
    c.insert(c.end(), two[1].begin(), two[1].end());
    return c;
  };
  // These are the exact assertion texts expected when the count, a blob's length or a blob's body
  // cannot be read in full.
  const std::string a788 = "dnnl_utils(788, 14) `f.readBuffer(tempBuffer, Natural(sizeof(int64))) == sizeof(int64)` ";
  const std::string a798 = "dnnl_utils(798, 18) `f.readBuffer(tempBuffer, Natural(sizeof(int64))) == sizeof(int64)` ";
  const std::string a804 =
      "dnnl_utils(804, 18) `f.readBuffer(buffer, Natural(current_weight_size)) == current_weight_size` ";
  Bytes cutInBlob = containerOf(two, 2);
  // Dropping the last 5 bytes leaves the second blob's length field whole but its body short.
  cutInBlob.resize(cutInBlob.size() - 5);
  // This blob unpacks like any other. It fails only when the loader parses it as .npy.
  const Bytes notNpy = {'n', 'o', 't', ' ', 'n', 'p', 'y'};
  struct Row {
    const char* name;
    Bytes container;
    int reads;  // weight files the loader reads, from 0
    ErrorKind kind;
    std::string rest;  // the message after the damaged-model prefix: exact, or empty to check only the prefix
  };
  // Rows with reads 0 fail while unpacking, before the loader runs. Negative lengths give a value
  // error, not an assertion failure. The last two rows unpack cleanly and fail only when the
  // loader reads past the count or parses the bad blob.
  const Row rows[] = {
      {"empty file", {}, 0, ErrorKind::assertion_failure, a788},
      {"count cut short", {0, 0, 0}, 0, ErrorKind::assertion_failure, a788},
      {"more blobs counted than present", containerOf(two, 3), 0, ErrorKind::assertion_failure, a798},
      {"file ends inside a blob", cutInBlob, 0, ErrorKind::assertion_failure, a804},
      {"length one past the end", withLength(static_cast<int64_t>(two[1].size()) + 1), 0,
       ErrorKind::assertion_failure, a804},
      {"huge length", withLength(INT64_MAX), 0, ErrorKind::assertion_failure, a804},
      {"negative length", withLength(-5), 0, ErrorKind::value_error, ""},
      {"negative huge length", withLength(INT64_MIN), 0, ErrorKind::value_error, ""},
      {"fewer blobs counted than the network reads", containerOf(two, 1), 2, ErrorKind::io_error,
       "it holds 1 weight blobs, the network reads blob 1"},
      {"a blob that is no weight file", containerOf({two[0], notNpy}, 2), 2, ErrorKind::value_error, ""},
  };
  TempDir dir;
  // The loader makes its temporary directory in the current directory, so cwd is moved to dir so
  // that leftovers can be checked there.
  ScopedCwd cwd(dir.path);
  const std::string model = dir.path + "/model.bin";
  const std::string damaged = "the model file " + model + " is damaged: ";
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    writeBytes(model, r.container);
    bool loaderRan = false;
    try {
      // The callback reads r.reads files from index 0 and returns i + r.reads as the next running
      // index.
      loadWeightsFromContainer(model, 0, [&](const std::string& base, int64_t i) {
        loaderRan = true;
        for (int k = 0; k < r.reads; ++k) readWeightFile(weightFilePath(base, k));
        return i + r.reads;
      });
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind, r.kind) << e.what();
      const std::string message = e.what();
      // A starting offset of 0 from rfind means the message begins with the damaged-model prefix.
      if (r.rest.empty()) EXPECT_EQ(message.rfind(damaged, 0), 0u) << message;
      else EXPECT_EQ(message, damaged + r.rest);
    }
    // The callback must run exactly for the rows that get past unpacking.
    EXPECT_EQ(loaderRan, r.reads > 0);
    // No temporary directory survives any row, whether it failed while unpacking or inside the
    // loader.
    EXPECT_TRUE(tmpDirsIn(dir.path).empty());
  }
  // A missing container is an I/O error naming it.
  try {
    loadWeightsFromContainer(dir.path + "/missing.bin", 0, [](const std::string&, int64_t i) { return i; });
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind, ErrorKind::io_error);
    EXPECT_EQ(std::string(e.what()), "cannot open: " + dir.path + "/missing.bin");
  }
  EXPECT_TRUE(tmpDirsIn(dir.path).empty());
  // The numbering cannot overflow.
  writeBytes(dir.path + "/model.bin", containerOf(two, 2));
  // Numbering two blobs from INT64_MAX - 1 uses INT64_MAX, and the index after them does not fit
  // in int64_t. The call must throw Error instead of wrapping around.
  EXPECT_THROW(unpackWeightContainer(dir.path + "/model.bin", "w", dir.path, INT64_MAX - 1), Error);
}

TEST(WeightContainer, TemporaryDirectoryProcedure) {
  TempDir dir;
  ScopedCwd cwd(dir.path);
  writeBytes(dir.path + "/model.bin", containerOf(numberedBlobs(12), 12));
  std::vector<std::string> bases;
  for (int run = 0; run < 2; ++run) {
    // The first index is 7. The return value of loadWeightsFromContainer is whatever the callback
    // returns.
    const int64_t next = loadWeightsFromContainer(dir.path + "/model.bin", 7, [&](const std::string& base, int64_t i) {
      bases.push_back(base);
      // The whole container is unpacked from number 0 whatever the first index.
      EXPECT_TRUE(fileExists(weightFilePath(base, 0)));
      // Blob 7 holds 8 values starting at 7.0, so this proves the file named by the running index
      // was read.
      const Tensor t = readWeightFile(weightFilePath(base, i));
      EXPECT_EQ(numel(t), 8);
      EXPECT_EQ(at<float>(t, {0}), 7.0f);
      return i + 3;
    });
    // 7 + 3 = 10, which is the callback's result passed through.
    EXPECT_EQ(next, 10);
  }
  ASSERT_EQ(bases.size(), 2u);
  // Each run gets a new directory name even though the container is the same.
  EXPECT_NE(bases[0], bases[1]);
  // Names: <cwd>/tmp_<24 hex>/weights<same 24 hex>.
  const std::string name = bases[0].substr(dir.path.size() + 1);
  // 4 + 24 + 1 + 7 + 24 = 60 characters. The offsets below follow: 29 = 4 + 24 + 1, and 36 = 29 +
  // 7.
  ASSERT_EQ(name.size(), 4 + 24 + 1 + 7 + 24);
  EXPECT_EQ(name.substr(0, 4), "tmp_");
  EXPECT_EQ(name.substr(29, 7), "weights");
  EXPECT_EQ(name.substr(4, 24), name.substr(36, 24));
  // Each successful run removes its own directory.
  EXPECT_TRUE(tmpDirsIn(dir.path).empty());

  // A failing loader: the error propagates and the files and directory are removed.
  try {
    loadWeightsFromContainer(dir.path + "/model.bin", 0, [&](const std::string& base, int64_t) -> int64_t {
      // A 12-blob container has no blob 40, so reading it raises an I/O error inside the callback.
      return static_cast<int64_t>(numel(readWeightFile(weightFilePath(base, 40))));
    });
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind, ErrorKind::io_error);
  }
  EXPECT_TRUE(tmpDirsIn(dir.path).empty());
  // Only the container remains in cwd: every unpacked file and the directory are gone.
  EXPECT_EQ(listDir(dir.path), std::vector<std::string>{"model.bin"});
}

// A start removes the weight directories that killed runs left in the current directory once nothing in them changed
// for a minute, and nothing else.
TEST(WeightContainer, LeftoversOfKilledRunsAreRemovedAndNothingElse) {
  TempDir dir;
  ScopedCwd cwd(dir.path);
  const std::string model = dir.path + "/model.bin";
  writeBytes(model, containerOf(numberedBlobs(20), 20));
  // The loader reads nothing and hands the index back. The load is used here only for the cleanup
  // it does at start.
  auto load = [&] { loadWeightsFromContainer(model, 0, [](const std::string&, int64_t i) { return i; }); };

  // A real run, killed while its weight files are on disk; while it lives, its directory stays.
  UnpackingChild child(model);
  ASSERT_TRUE(child.loading);
  const std::vector<std::string> running = tmpDirsIn(dir.path);
  ASSERT_EQ(running.size(), 1u);
  const std::string killedRun = running[0];
  // Dating the live run's tree two minutes back makes it look abandoned by age, so only its lock
  // can keep it.
  setTreeTimes(dir.path + "/" + killedRun, -120);  // only its lock keeps it
  load();
  // 20 files means every blob is still there.
  EXPECT_EQ(listDir(dir.path + "/" + killedRun).size(), 20u) << "the directory of a live run was touched";
  // Once the child is killed, its lock is free and its directory becomes a real leftover that the
  // next load must remove.
  child.killNow();

  const std::string hexA(24, 'a');
  // hex('1') is 23 zeros followed by '1': 24 lower-case hex digits.
  auto hex = [](char last) { return std::string(23, '0') + last; };
  auto put = [&](const std::string& relative) { writeBytes(dir.path + "/" + relative, {1, 2, 3}); };
  auto folder = [&](const std::string& relative) { ASSERT_EQ(mkdir((dir.path + "/" + relative).c_str(), 0700), 0); };
  auto link = [&](const std::string& target, const std::string& relative) {
    ASSERT_EQ(symlink(target.c_str(), (dir.path + "/" + relative).c_str()), 0);
  };
  // A leftover of this program: its own name, its own weight files only, its lock free.
  auto leftover = [&](const std::string& h, std::vector<std::string> numbers) {
    folder("tmp_" + h);
    for (const std::string& n : numbers) put("tmp_" + h + "/weights" + h + "_" + n + ".npy");
  };
  // The link row points at this file, and the test checks at the end that it is unchanged.
  put("victim");
  // Every row's folder and files are set back two minutes after they are made, then `change` runs.
  struct Row {
    const char* what;
    std::string name;
    std::function<void()> make;
    // True when the load must leave the entry and everything under it untouched.
    bool stays;
    std::function<void()> change = {};
  };
  // Only rows with stays false may go: weight files of a killed run, an empty leftover, and one
  // idle for 61 s. Any deviation keeps a folder. That covers the name, the content, a link, a
  // plain file, or a change within the last minute or dated in the future.
  const Row rows[] = {
      {"a killed run's weight files", "tmp_" + hex('1'), [&] { leftover(hex('1'), {"0", "7", "12"}); }, false},
      {"an empty leftover", "tmp_" + hex('2'), [&] { leftover(hex('2'), {}); }, false},
      {"a foreign file beside the weight files", "tmp_" + hex('3'),
       [&] {
         leftover(hex('3'), {"0"});
         put("tmp_" + hex('3') + "/notes.txt");
       },
       true},
      {"weight files of another id", "tmp_" + hex('4'),
       [&] {
         folder("tmp_" + hex('4'));
         put("tmp_" + hex('4') + "/weights" + hexA + "_0.npy");
       },
       true},
      {"a number with a leading zero", "tmp_" + hex('5'), [&] { leftover(hex('5'), {"01"}); }, true},
      {"a folder named like a weight file", "tmp_" + hex('6'),
       [&] {
         folder("tmp_" + hex('6'));
         folder("tmp_" + hex('6') + "/weights" + hex('6') + "_0.npy");
       },
       true},
      {"a link named like a weight file", "tmp_" + hex('7'),
       [&] {
         folder("tmp_" + hex('7'));
         link("../victim", "tmp_" + hex('7') + "/weights" + hex('7') + "_0.npy");
       },
       true},
      {"upper-case hex", "tmp_" + std::string(24, 'A'), [&] { leftover(std::string(24, 'A'), {"0"}); }, true},
      {"23 hex digits", "tmp_" + hexA.substr(1), [&] { leftover(hexA.substr(1), {"0"}); }, true},
      {"25 hex digits", "tmp_" + hexA + "a", [&] { leftover(hexA + "a", {"0"}); }, true},
      {"another prefix", "temp_" + hexA,
       [&] {
         folder("temp_" + hexA);
         put("temp_" + hexA + "/weights" + hexA + "_0.npy");
       },
       true},
      {"a link to a leftover", "tmp_" + hex('8'),
       [&] {
         folder("target");
         put("target/weights" + hex('8') + "_0.npy");
         link("target", "tmp_" + hex('8'));
       },
       true},
      {"a file named like a leftover", "tmp_" + hex('9'), [&] { put("tmp_" + hex('9')); }, true},
      // A folder shared with another machine whose lock does not reach here: its live run wrote it just now.
      {"a free leftover written just now", "tmp_" + hex('a'), [&] { leftover(hex('a'), {"0", "1"}); }, true,
       [&] { setTreeTimes(dir.path + "/tmp_" + hex('a'), 0); }},
      {"a free leftover with one file written just now", "tmp_" + hex('b'), [&] { leftover(hex('b'), {"0", "1"}); },
       true, [&] { setTimes(dir.path + "/tmp_" + hex('b') + "/weights" + hex('b') + "_1.npy", 0); }},
      {"a free leftover whose folder changed just now", "tmp_" + hex('c'), [&] { leftover(hex('c'), {"0"}); }, true,
       [&] { setTimes(dir.path + "/tmp_" + hex('c'), 0); }},
      {"a free leftover written 50 s ago", "tmp_" + hex('d'), [&] { leftover(hex('d'), {"0"}); }, true,
       [&] { setTreeTimes(dir.path + "/tmp_" + hex('d'), -50); }},
      {"a free leftover written 61 s ago", "tmp_" + hex('e'), [&] { leftover(hex('e'), {"0"}); }, false,
       [&] { setTreeTimes(dir.path + "/tmp_" + hex('e'), -61); }},
      {"a free leftover dated an hour ahead", "tmp_" + hex('f'), [&] { leftover(hex('f'), {"0"}); }, true,
       [&] { setTreeTimes(dir.path + "/tmp_" + hex('f'), 3600); }},
  };
  for (const Row& row : rows) row.make();
  // Every row is dated after all rows are made, so making one row cannot refresh another. The
  // changes run afterwards so they override the two-minute age.
  for (const Row& row : rows) setTreeTimes(dir.path + "/" + row.name, -120);
  for (const Row& row : rows)
    if (row.change) row.change();
  const std::vector<std::string> before = treeOf(dir.path);
  load();
  const std::vector<std::string> after = treeOf(dir.path);

  EXPECT_TRUE(under(after, killedRun).empty()) << "the killed run's directory stayed";
  std::vector<std::string> expected;
  for (const std::string& p : before) {
    // The expected tree is the before snapshot minus the killed run and minus every path at or
    // under a row with stays false.
    bool removed = p == killedRun || p.rfind(killedRun + "/", 0) == 0;
    for (const Row& row : rows)
      if (!row.stays && !under({p}, row.name).empty()) removed = true;
    if (!removed) expected.push_back(p);
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Checking row by row names the failing case before the whole-tree comparison below.
    EXPECT_EQ(under(after, row.name), row.stays ? under(before, row.name) : std::vector<std::string>{});
  }
  EXPECT_EQ(after, expected);  // nothing else changed either
  // The link to victim was neither followed nor deleted.
  EXPECT_EQ(readBytes(dir.path + "/victim"), (Bytes{1, 2, 3}));
}

TEST(LayerLoaders, RunningIndexArithmeticAndShortFiles) {
  TempDir dir;
  const std::string base = dir.path + "/w";
  // Writes t as the running index's file, base_<index>.npy.
  auto put = [&](int64_t index, const Tensor& t) { writeNpy(weightFilePath(base, index), t); };

  // Convolution: weights at i, bias at i + 1.
  LayerContext context;
  InputLayer input = addInputLayer(context, filled({1, 2, 3, 3}, 1.0), false);
  ConvLayer noBias = addConvLayer(context, 3, {1, 1}, {1, 1}, {0, 0}, 1, false, false,
                                  ActivationKind::activation_relu, 0.0, false);
  context.push_back(context[0]);
  // This layer differs from noBias only in the sixth argument, and the loads below show that
  // argument decides whether a bias file is read.
  ConvLayer withBias = addConvLayer(context, 3, {1, 1}, {1, 1}, {0, 0}, 1, true, false,
                                    ActivationKind::activation_relu, 0.0, false);
  put(10, filled({3, 2, 1, 1}, 1.0));
  put(11, fromVector(std::vector<float>{1, 2, 3, 99}, {4}));  // more values than needed: the first ones
  // Without a bias only the weights at 10 are read, so the next index is 11 and the bias stays all
  // zeros.
  EXPECT_EQ(loadConvParams(noBias, base, 10), 11);
  EXPECT_EQ(toVector<float>(noBias.bias), (std::vector<float>{0, 0, 0}));
  EXPECT_EQ(loadConvParams(withBias, base, 10), 12);
  EXPECT_EQ(toVector<float>(withBias.bias), (std::vector<float>{1, 2, 3}));
  // Each output sums 2 input channels of 1 × 1 = 2 and adds its channel's bias. ReLU leaves these
  // positive values unchanged, giving 2 + {1, 2, 3} per channel.
  EXPECT_TRUE(allClose(forwardConv(withBias, true, false),
                       add(filled({1, 3, 3, 3}, 2.0), reshape(fromVector(std::vector<float>{1, 2, 3}, {3}), {1, 3, 1, 1}))));

  // Convolution with batch norm: 5 files, or 6 with the convolution bias; gamma then comes from i + 2.
  context.push_back(context[0]);
  ConvBnLayer bn = addConvBnLayer(context, 1, {1, 1}, {1, 1}, {0, 0}, 1, true, false, ActivationKind::activation_relu,
                                  0.0f, 1e-5, false);
  put(20, filled({1, 2, 1, 1}, 2.0));
  put(21, filled({1}, 1.0));   // convolution bias
  put(22, filled({1}, 2.0));   // gamma
  put(23, filled({1}, 1.0));   // beta
  put(24, filled({1}, 0.5));   // mean
  put(25, filled({1}, 3.0));   // variance
  // Six files, 20 to 25, are read, so the next index is 26.
  EXPECT_EQ(loadConvBnParams(bn, base, 20), 26);
  // The scale gamma / sqrt(variance + eps) is 2 / sqrt(3.00001) ≈ 1.1547. The folded weight 2 ×
  // 1.1547 ≈ 2.3094 matches this expectation.
  EXPECT_FLOAT_EQ(at<float>(bn.conv.weights, {0, 0, 0, 0}), 2.30939722f);
  // The folded bias (1 − 0.5) × 1.1547 + 1 ≈ 1.5774 matches this sum.
  EXPECT_NEAR(at<float>(bn.conv.bias, {0}), 1.15469861 + 0.422650695, 1e-6);

  // PReLU: one file; linear: one, or two with a bias.
  context.push_back(context[0]);
  PreluLayer prelu = addPreluLayer(context, false);
  put(259, fromVector(std::vector<float>{0.25f, 0.5f}, {2}));
  EXPECT_EQ(loadPreluParams(prelu, base, 259), 260);
  EXPECT_EQ(toVector<float>(prelu.weights), (std::vector<float>{0.25f, 0.5f}));
  LayerContext flat;
  InputLayer flatInput = addInputLayer(flat, filled({1, 2}, 1.0), false);
  LinearLayer linear = addLinearLayer(flat, 3, false, false);
  flat.push_back(flat[0]);
  LinearLayer linearBias = addLinearLayer(flat, 3, true, false);
  put(531, fromVector(std::vector<float>{1, 2, 3, 4, 5, 6}, {3, 2}));
  put(532, fromVector(std::vector<float>{1, 1, 1}, {3}));
  // The next index is 532 without a bias file and 533 with one.
  EXPECT_EQ(loadLinearParams(linear, base, 531, true), 532);
  EXPECT_EQ(loadLinearParams(linearBias, base, 531, true), 533);
  // The input is {1, 1}, so each output is its weight row's sum: 1 + 2, 3 + 4, 5 + 6. The bias of
  // ones adds 1 to each.
  EXPECT_EQ(toVector<float>(forwardLinear(linear, true, false)), (std::vector<float>{3, 7, 11}));
  EXPECT_EQ(toVector<float>(forwardLinear(linearBias, true, false)), (std::vector<float>{4, 8, 12}));

  // Short and missing files fail the load with an error that names the file.
  put(40, filled({5}, 1.0));
  put(30, filled({1, 2, 1, 1}, 1.0));
  struct Row {
    const char* name;
    std::function<void()> load;
    ErrorKind kind;
  };
  // PReLU at 21 reads a one-value file for 2 channels. Batch norm at 22 reads a one-value file as
  // 1 × 2 × 1 × 1 weights.
  const Row rows[] = {
      {"conv weights short", [&] { loadConvParams(noBias, base, 40); }, ErrorKind::value_error},
      {"conv missing file", [&] { loadConvParams(noBias, base, 41); }, ErrorKind::io_error},
      {"prelu short", [&] { loadPreluParams(prelu, base, 21); }, ErrorKind::value_error},
      {"linear short", [&] { loadLinearParams(linear, base, 40, false); }, ErrorKind::value_error},
      {"linear transpose of a flat blob", [&] { loadLinearParams(linearBias, base, 532, true); },
       ErrorKind::value_error},
      {"batch norm weights short", [&] { loadConvBnParams(bn, base, 22); }, ErrorKind::value_error},
      {"batch norm parameter missing", [&] { loadConvBnParams(bn, base, 30); }, ErrorKind::io_error},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    try {
      r.load();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind, r.kind) << e.what();
      // Every message contains base, so the file at fault can be found.
      EXPECT_NE(std::string(e.what()).find(base), std::string::npos) << e.what();
    }
  }
  // The failed PReLU load left the earlier weights in place.
  EXPECT_EQ(toVector<float>(prelu.weights), (std::vector<float>{0.25f, 0.5f}));
}

TEST(RealModelFile, UnpacksInto536BlobsOfTheListedShapes) {
  const std::string model = std::string(ORLO_SHARED_DIR) + "/models/faceEmbeddingsPipeline.bin";
  // The test is skipped rather than failed on machines without the model file.
  if (!fileExists(model)) GTEST_SKIP() << "no model file at " << model;
  // Expected shapes in blob order: the detector, then the embedding network.
  std::vector<Shape> expected;
  // Each convolution with batch norm stores one 4-D weight followed by four per-channel vectors of
  // length out.
  auto convBn = [&](int64_t out, int64_t in, int64_t k) {
    expected.push_back({out, in, k, k});
    for (int i = 0; i < 4; ++i) expected.push_back({out});
  };
  convBn(8, 3, 3);
  const int64_t blocks[13][2] = {{8, 16},    {16, 32},   {32, 32},   {32, 64},   {64, 64},   {64, 128}, {128, 128},
                                 {128, 128}, {128, 128}, {128, 128}, {128, 128}, {128, 256}, {256, 256}};
  for (const auto& b : blocks) {
    convBn(b[0], 1, 3);
    convBn(b[1], b[0], 1);
  }
  convBn(64, 64, 1);
  convBn(64, 128, 1);
  convBn(64, 256, 1);
  convBn(64, 64, 3);
  convBn(64, 64, 3);
  for (int level = 0; level < 3; ++level) {
    convBn(32, 64, 3);
    convBn(16, 64, 3);
    convBn(16, 16, 3);
    convBn(16, 16, 3);
    convBn(16, 16, 3);
  }
  for (int64_t out : {4, 8, 20})
    for (int level = 0; level < 3; ++level) {
      expected.push_back({out, 64, 1, 1});
      expected.push_back({out});
    }
  // 5 + 13 × 2 × 5 + 5 × 5 + 3 × 5 × 5 + 3 × 3 × 2 = 253 detector blobs.
  ASSERT_EQ(expected.size(), 253u);
  auto prelu = [&](int64_t c) { expected.push_back({c}); };
  // Each block is 3 × 5 + 2 = 17 blobs.
  auto block = [&](int64_t in, int64_t out, int64_t inner) {
    convBn(inner, in, 1);
    prelu(inner);
    convBn(inner, 1, 3);
    prelu(inner);
    convBn(out, inner, 1);
  };
  convBn(64, 3, 3);
  prelu(64);
  convBn(64, 1, 3);
  prelu(64);
  block(64, 64, 128);
  for (int i = 0; i < 4; ++i) block(64, 64, 128);
  block(64, 128, 256);
  for (int i = 0; i < 6; ++i) block(128, 128, 256);
  block(128, 128, 512);
  for (int i = 0; i < 2; ++i) block(128, 128, 256);
  convBn(512, 128, 1);
  prelu(512);
  convBn(512, 1, 7);
  expected.push_back({512, 512});
  for (int i = 0; i < 4; ++i) expected.push_back({512});
  // 253 + 12 + 15 blocks × 17 + 6 + 5 + 1 + 4 = 536 blobs in all.
  ASSERT_EQ(expected.size(), 536u);

  TempDir dir;
  ScopedCwd cwd(dir.path);
  // The detector occupies indices 0 to 252, so this network starts at 253. The callback returns
  // 253 + 283 = 536.
  const int64_t next = loadWeightsFromContainer(model, 253, [&](const std::string& base, int64_t index) {
    // Every blob from 0 is read, because the whole container is unpacked whatever the first index.
    for (size_t k = 0; k < expected.size(); ++k) {
      SCOPED_TRACE("blob " + std::to_string(k));
      EXPECT_EQ(shapeOf(readNpy(weightFilePath(base, static_cast<int64_t>(k)))), expected[k]);
    }
    // The unpacker writes no file past the counted blobs.
    EXPECT_FALSE(fileExists(weightFilePath(base, 536)));
    return index + 283;
  });
  EXPECT_EQ(next, 536);
  EXPECT_TRUE(tmpDirsIn(dir.path).empty());
}
