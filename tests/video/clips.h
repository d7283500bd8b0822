// Test helpers: tiny clips made once per test program with the ffmpeg command, child processes, loopback ports.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/process.h"

// A folder of this test program, removed when the program ends.
const std::string& testTempDir();

// Path of the clip `name` in the temp folder, made on first use by `ffmpeg -y <args> <path>`.
std::string makeClip(const std::string& name, const std::vector<std::string>& ffmpegArgs);

// Path of the named clip of the standard set (see clips.cpp); made on first use.
std::string clipPath(const std::string& name);

// What `work` printed on standard output.
std::string captureStdout(const std::function<void()>& work);

// Writes `bytes` to a file in the temp folder and returns its path.
std::string writeTempFile(const std::string& name, const std::string& bytes);
std::string readWholeFile(const std::string& path);

// A child process started on a PATH program with output discarded; killed and reaped by stop() or the destructor.
struct ChildProcess {
  pid_t pid = -1;
  explicit ChildProcess(const std::vector<std::string>& args);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();
  void stop();
};
