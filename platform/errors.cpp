/*
 * Maps each ErrorKind to its display name and raises Error exceptions carrying a kind and a
 * message. Assertion checks build their message through assertionText and throw through
 * raiseError, so every assertion failure shares one text format.
 */
#include "platform/errors.h"

const char* errorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::assertion_failure: return "AssertionDefect";
    case ErrorKind::io_error: return "IOError";
    case ErrorKind::value_error: return "ValueError";
    case ErrorKind::os_error: return "OSError";
    case ErrorKind::index_error: return "IndexDefect";
    case ErrorKind::range_error: return "RangeDefect";
    case ErrorKind::resource_exhausted: return "ResourceExhaustedError";
  }
  // Reached only for a value outside the listed enumerators, such as an integer cast to ErrorKind.
  return "Error";
}

void raiseError(ErrorKind kind, const std::string& message) { throw Error(kind, message); }

std::string assertionText(std::string_view module, int line, int column, std::string_view expression,
                          std::string_view explanation) {
  std::string text;
  text.append(module);
  text += '(';
  text += std::to_string(line);
  text += ", ";
  text += std::to_string(column);
  text += ") `";
  text.append(expression);
  text += "` ";
  text.append(explanation);
  return text;
}

void checkAssertion(bool condition, std::string_view module, int line, int column, std::string_view expression,
                    std::string_view explanation) {
  // The text is built only when the condition fails, so passing checks cost no string work.
  if (!condition) raiseError(ErrorKind::assertion_failure, assertionText(module, line, column, expression, explanation));
}
