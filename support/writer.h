// writer.h: the byte sink that page writers, encoders and handlers write
// into. The request frame's body writer implements it; tests use StringWriter.
#pragma once

#include <string>
#include <string_view>

#include "support/error.h"

namespace mk {

class Writer {
  public:
    virtual ~Writer() = default;
    // Writes all of `bytes`, or fails with the sink's error; after a failure
    // the sink holds some prefix of what was given.
    virtual Status write(std::string_view bytes) = 0;
};

// Collects everything in memory.
class StringWriter final : public Writer {
  public:
    Status write(std::string_view bytes) override {
        out.append(bytes);
        return {};
    }
    std::string out;
};

}  // namespace mk
