// Typed errors raised by every module and the assertion text format.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

enum class ErrorKind {
  assertion_failure,
  io_error,
  value_error,
  os_error,
  index_error,
  range_error,
  resource_exhausted,
};

// Name of the kind as shown in the unhandled-error message, e.g. "AssertionDefect".
const char* errorKindName(ErrorKind kind);

struct Error : std::runtime_error {
  ErrorKind kind;
  Error(ErrorKind k, const std::string& message) : std::runtime_error(message), kind(k) {}
};

[[noreturn]] void raiseError(ErrorKind kind, const std::string& message);

// "module(line, column) `expression` explanation"; with no explanation the text ends in one blank.
std::string assertionText(std::string_view module, int line, int column, std::string_view expression,
                          std::string_view explanation = "");

// Raises an assertion failure with assertionText(...) when `condition` is false.
void checkAssertion(bool condition, std::string_view module, int line, int column, std::string_view expression,
                    std::string_view explanation = "");
