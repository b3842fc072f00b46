// A base::Reader over bytes held in memory, for tests that upload or
// stream a fixed body.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "core/base/io.h"

namespace testsupport {

class BytesReader final : public base::Reader {
 public:
  explicit BytesReader(std::string s) : s_(std::move(s)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, s_.size() - pos_);
    std::memcpy(buf, s_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

}  // namespace testsupport
