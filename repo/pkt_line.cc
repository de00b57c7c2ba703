#include "repo/pkt_line.h"

#include <algorithm>

#include "support/parse.h"

namespace mk {

bool PktLineCheck::feed(std::string_view bytes) {
    while (!broken_ && !past_ && !bytes.empty()) {
        if (dataLeft_ > 0) {
            const size_t n = std::min(dataLeft_, bytes.size());
            dataLeft_ -= n;
            bytes.remove_prefix(n);
            continue;
        }
        // Each digit is judged as it comes: a body is refused at its
        // first byte that no length can hold.
        const int digit = hexDigitValue(bytes.front());
        bytes.remove_prefix(1);
        if (digit < 0) {
            broken_ = true;
            return false;
        }
        length_ = length_ * 16 + static_cast<size_t>(digit);
        if (++headLen_ < 4) continue;
        const size_t length = length_;
        headLen_ = 0;
        length_ = 0;
        lastFlush_ = length == 0;
        if (length == 3 || length > kLargestLine) {
            broken_ = true;
            return false;
        }
        if (length < 4) {
            if (length == 0 && extent_ == Extent::UntilFlush) past_ = true;
            continue;
        }
        dataLeft_ = length - 4;
    }
    return !broken_;
}

}  // namespace mk
