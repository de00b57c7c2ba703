#include "repo/pkt_line.h"

#include <algorithm>
#include <optional>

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

namespace {

// The next pkt-line's data from `bytes`, which it leaves past the line; a
// flush or delimiter gives an empty line. None at the end of the bytes or
// at bytes that are no pkt-line.
std::optional<std::string_view> nextLine(std::string_view& bytes) {
    if (bytes.size() < 4) return std::nullopt;
    size_t length = 0;
    for (size_t i = 0; i < 4; ++i) {
        const int digit = hexDigitValue(bytes[i]);
        if (digit < 0) return std::nullopt;
        length = length * 16 + static_cast<size_t>(digit);
    }
    if (length < 4) {
        if (length == 3) return std::nullopt;
        bytes.remove_prefix(4);
        return std::string_view();
    }
    if (length > bytes.size()) return std::nullopt;
    std::string_view data = bytes.substr(4, length - 4);
    bytes.remove_prefix(length);
    return data;
}

// Reads the report's own lines from `bytes` into `unpack` and `refused`.
void readReportLines(std::string_view bytes, std::string& unpack, std::string& refused) {
    // Bounded by the bytes: each line takes at least four.
    while (std::optional<std::string_view> line = nextLine(bytes)) {
        std::string_view text = *line;
        if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
        if (text.starts_with("unpack ") && text != "unpack ok") {
            unpack.assign(text);
        } else if (text.starts_with("ng ")) {
            if (!refused.empty()) refused.append("; ");
            refused.append(text);
        }
    }
}

}  // namespace

std::string pushReportRefusal(std::string_view answer) {
    std::string unpack, refused, band;
    std::string_view bytes = answer;
    bool sideBand = false;
    while (std::optional<std::string_view> line = nextLine(bytes)) {
        // Channel 1 carries the report, itself pkt-lines cut anywhere;
        // channels 2 and 3 are progress and git's own error text.
        if (!line->empty() && line->front() == '\1') {
            sideBand = true;
            band.append(line->substr(1));
        }
    }
    readReportLines(sideBand ? std::string_view(band) : answer, unpack, refused);
    return unpack.empty() ? refused : unpack;
}

std::string pushReportWords(std::string_view answer) {
    std::string words;
    std::string_view bytes = answer;
    while (std::optional<std::string_view> line = nextLine(bytes)) {
        if (!line->empty() && (line->front() == '\2' || line->front() == '\3')) words.append(line->substr(1));
    }
    return words;
}

std::optional<Error> pushRefusalErrno(std::string_view gitWords) {
    static constexpr struct {
        std::string_view text;
        Error error;
    } kMessages[] = {
        {"No space left on device", Error::E_ENOSPC},  {"Disk quota exceeded", Error::E_EDQUOT},
        {"Read-only file system", Error::E_EROFS},     {"Permission denied", Error::E_EACCES},
        {"Operation not permitted", Error::E_EPERM},   {"Input/output error", Error::E_EIO},
    };
    for (const auto& m : kMessages)
        if (gitWords.find(m.text) != std::string_view::npos) return m.error;
    return std::nullopt;
}

std::vector<std::string> refsLostToARace(std::string_view refusal, std::string_view gitWords) {
    std::vector<std::string> refs;
    if (refusal.empty() || refusal.starts_with("unpack ") || pushRefusalErrno(gitWords) ||
        gitWords.find("cannot lock ref") == std::string_view::npos)
        return refs;
    // Each "ng REF REASON", joined by "; " (pushReportRefusal); a ref name
    // holds neither a space nor a ';'.
    while (!refusal.empty()) {
        const size_t end = std::min(refusal.find("; "), refusal.size());
        std::string_view ng = refusal.substr(0, end);
        refusal.remove_prefix(std::min(end + 2, refusal.size()));
        if (!ng.starts_with("ng ")) return {};
        ng.remove_prefix(3);
        const size_t space = ng.find(' ');
        if (space == std::string_view::npos) return {};
        const std::string_view reason = ng.substr(space + 1);
        if (reason != "failed to update ref" && reason != "failed to lock") return {};
        refs.emplace_back(ng.substr(0, space));
    }
    return refs;
}

}  // namespace mk
