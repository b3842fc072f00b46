// Running external programs without a shell: the argument vector is handed
// to the program as it is, so no text in it is ever parsed as shell syntax.
// The program is looked up through the executable search path (PATH).
#pragma once

#include <string>
#include <vector>

#include "core/base/error.h"

namespace desktop {

// What a finished program did.
struct CommandResult {
  int status = -1;     // exit status; 128 + signal number when killed
  std::string output;  // standard output, at most the requested number of bytes
};

// Starts argv, waits for it to end and returns its exit status and its
// standard output (kept up to output_limit bytes; the rest is read and
// dropped). Standard input and standard error are /dev/null when
// quiet_stderr is set, else standard error is inherited. Fails only when
// the program cannot be started.
base::Result<CommandResult> RunCommand(const std::vector<std::string>& argv,
                                       size_t output_limit = 64 * 1024, bool quiet_stderr = true);

}  // namespace desktop
