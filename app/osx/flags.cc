/*
 * Turns the arguments into a ParseResult in one pass from left to right: each dash argument is
 * split into a name and an optional value, and the name picks the field to set. An exit_code left
 * at -1 tells the caller to go on; a help request or a bad argument returns at once with a message
 * holding the usage text. Errors come in a fresh result, so settings read before them are lost.
 */
#include "osx/flags.h"

#include <charconv>

namespace osx {

std::string Usage() {
  return "Usage of tessiv:\n"
         "  -data string\n"
         "    \tdata directory\n"
         "  -no-open\n"
         "    \tdo not open the browser\n"
         "  -port int\n"
         "    \tlocal fixed port (default 5217)\n"
         "  -restore string\n"
         "    \trestore a backup (a folder in <data>/backups) into an empty data directory, then exit\n"
         "  -serve\n"
         "    \trun headless without the menu bar shell\n";
}

namespace {

// Writes *out only on success. The spellings are exact: "yes" or "tRUE" fails.
bool ParseBool(const std::string& v, bool* out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    *out = true;
  } else if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    *out = false;
  } else {
    return false;
  }
  return true;
}

ParseResult Bad(std::string msg) {
  ParseResult r;
  r.exit_code = 2;
  r.message = std::move(msg) + "\n" + Usage();
  return r;
}

}  // namespace

ParseResult ParseFlags(const std::vector<std::string>& args) {
  ParseResult res;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    // A lone "-" or an empty string ends them too; what follows is ignored, not an error.
    if (a.size() < 2 || a[0] != '-') break;  // first non-flag ends the flags
    if (a == "--") break;
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Bad("bad flag syntax: " + a);
    std::string value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      res.exit_code = 0;
      res.message = Usage();
      return res;
    }
    // A switch never takes the next argument: "-serve false" sets serve, then the loop stops at
    // "false".
    if (name == "serve" || name == "no-open") {
      bool b = true;
      if (has_value && !ParseBool(value, &b)) {
        return Bad("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
      }
      (name == "serve" ? res.flags.serve : res.flags.no_open) = b;
      continue;
    }
    if (name != "port" && name != "data" && name != "restore") {
      return Bad("flag provided but not defined: -" + name);
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return Bad("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (name == "data") {
      res.flags.data = value;
    } else if (name == "restore") {
      // main reads an empty restore as not asked for, so it has to fail here.
      if (value.empty()) return Bad("flag needs an argument: -restore");
      res.flags.restore = value;
    } else {
      int p = 0;
      // The number must use up the whole text: "80x" stops at the x and fails. 0 passes.
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), p);
      if (ec != std::errc() || ptr != value.data() + value.size() || p < 0 || p > 65535) {
        return Bad("invalid value \"" + value + "\" for flag -port: parse error");
      }
      res.flags.port = p;
    }
  }
  return res;
}

}  // namespace osx
