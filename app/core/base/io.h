// Reader: a source of bytes read in pieces (request bodies, files, download
// streams).
#pragma once

#include <cstddef>

#include "core/base/error.h"

namespace base {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes into buf; 0 means the end.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

}  // namespace base
