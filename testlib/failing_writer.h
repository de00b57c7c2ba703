// failing_writer.h: a body that takes a budget of bytes in all and then
// fails every write, as a response body does when its file cannot grow or
// its client has gone.
#pragma once

#include <string>
#include <string_view>

#include "support/error.h"
#include "support/writer.h"

namespace mk::test {

class FailingWriter final : public Writer {
  public:
    // Takes `budget` bytes (the last write cut to fit), then answers `error`.
    explicit FailingWriter(size_t budget, Error error = Error::E_ENOSPC) : budget_(budget), error_(error) {}
    Status write(std::string_view bytes) override {
        if (failed_) {
            ++writesAfterFailure;
            return error_;
        }
        if (bytes.size() <= budget_) {
            out.append(bytes);
            budget_ -= bytes.size();
            return {};
        }
        out.append(bytes.substr(0, budget_));
        budget_ = 0;
        failed_ = true;
        return error_;
    }
    std::string out;
    int writesAfterFailure = 0;

  private:
    size_t budget_;
    Error error_;
    bool failed_ = false;
};

}  // namespace mk::test
