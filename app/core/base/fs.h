// Small file-system helpers with errno-carrying errors.
#pragma once

#include <string>
#include <sys/types.h>

#include "core/base/error.h"

namespace base::fs {

// Creates dir and every missing parent with the given permission.
Result<void> MkdirAll(const std::string& dir, mode_t mode);
// Writes data to path (created or truncated) and sets its permission to mode.
Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode);
// The whole content of a file.
Result<std::string> ReadFile(const std::string& path);

}  // namespace base::fs
