// Whole lines on standard output under one process-wide lock, flushed, so threads never mix lines.
#pragma once

#include <sstream>
#include <string>
#include <string_view>

void printText(std::string_view line);  // writes line + '\n' and flushes

// printLine("a", 1, "b"): every piece streamed in order, then a newline.
template <class... Pieces>
void printLine(const Pieces&... pieces) {
  std::ostringstream out;
  (out << ... << pieces);
  printText(out.str());
}
