// The command line: -port, -data, -no-open, -serve, -restore, in the usual single-dash
// flag syntax ("-port 5217", "-port=5217", "--serve", "-serve=false").
#pragma once

#include <string>
#include <vector>

namespace osx {

struct Flags {
  int port = 5217;
  std::string data;
  bool no_open = false;
  bool serve = false;
  std::string restore;  // a backup to restore into the data directory, then exit
};

struct ParseResult {
  Flags flags;
  int exit_code = -1;   // -1: go on; 0: help was asked; 2: bad command line
  std::string message;  // what to print on standard error when exiting
};

// Parses the arguments after the program name.
ParseResult ParseFlags(const std::vector<std::string>& args);

// The usage text printed for -h and for a bad flag.
std::string Usage();

}  // namespace osx
