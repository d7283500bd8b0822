/*
 * Serialises writes to standard output: a function-local static mutex guards each line's write,
 * newline and flush.
 */
#include "platform/print.h"

#include <cstdio>
#include <mutex>

namespace {
std::mutex& stdoutLock() {
  static std::mutex lock;
  return lock;
}
}  // namespace

void printText(std::string_view line) {
  std::lock_guard<std::mutex> guard(stdoutLock());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}
