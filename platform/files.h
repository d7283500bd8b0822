// Paths and directories.
#pragma once

#include <string>
#include <string_view>

std::string joinPath(std::string_view a, std::string_view b);  // a + '/' + b
std::string currentDirectory();                                // raises os_error when unknown
bool fileExists(const std::string& path);                      // a regular file that can be stat'ed
// For a message about `path`: " (looked in <current directory>)" when the path is relative, "" when it is absolute.
std::string lookedIn(const std::string& path);
