// Paths and directories.
#pragma once

#include <string>
#include <string_view>

std::string joinPath(std::string_view a, std::string_view b);  // a + '/' + b
std::string currentDirectory();                                // raises os_error when unknown
bool fileExists(const std::string& path);                      // a regular file that can be stat'ed
