// idna.cc: UTS #46 processing (mapping, NFC, Punycode labels, validity,
// joiner, context and Bidi rules).
#include "support/idna.h"

#include <vector>

#include "support/punycode.h"
#include "support/unicode.h"

namespace mk {

namespace {

struct Label {
    size_t start;
    size_t length;
    bool decoded;  // came from Punycode, so may not be in NFC
};

bool isAsciiOnly(std::u32string_view s) {
    for (char32_t c : s) {
        if (c >= 0x80) return false;
    }
    return true;
}

bool startsWithAce(std::u32string_view s) {
    return s.size() >= 4 && s[0] == U'x' && s[1] == U'n' && s[2] == U'-' && s[3] == U'-';
}

bool isRtlClass(BidiClass b) {
    return b == BidiClass::R || b == BidiClass::AL;
}

// CheckJoiners (IDNA2008 Appendix A.1, A.2) for the joiner at `i`.
bool joinerAllowed(std::u32string_view label, size_t i) {
    if (i == 0) return false;
    if (combiningClassOf(label[i - 1]) == 9) return true;  // after a virama
    if (label[i] == 0x200D) return false;
    // ZERO WIDTH NON-JOINER between a left- or dual-joining letter and a
    // right- or dual-joining one, transparent code points skipped.
    size_t b = i;
    JoiningType before = JoiningType::U;
    while (b > 0) {
        before = joiningTypeOf(label[--b]);
        if (before != JoiningType::T) break;
    }
    if (before != JoiningType::L && before != JoiningType::D) return false;
    JoiningType after = JoiningType::U;
    for (size_t a = i + 1; a < label.size(); ++a) {
        after = joiningTypeOf(label[a]);
        if (after != JoiningType::T) break;
    }
    return after == JoiningType::R || after == JoiningType::D;
}

// The IDNA2008 context rules this system applies besides the joiners.
bool contextAllowed(std::u32string_view label, size_t i) {
    char32_t c = label[i];
    switch (c) {
    case 0x00B7:  // MIDDLE DOT: only in "l·l" (Catalan)
        return i > 0 && i + 1 < label.size() && label[i - 1] == U'l' && label[i + 1] == U'l';
    case 0x0375:  // GREEK LOWER NUMERAL SIGN: before a Greek letter
        return i + 1 < label.size() && scriptOf(label[i + 1]) == Script::Greek;
    case 0x05F3:
    case 0x05F4:  // HEBREW PUNCTUATION GERESH, GERSHAYIM: after Hebrew
        return i > 0 && scriptOf(label[i - 1]) == Script::Hebrew;
    default:
        return true;
    }
}

// RFC 5893 rules 2 to 6 for a label of a Bidi domain (rule 1 is checked by
// the caller on the first code point).
bool bidiRulesHold(std::u32string_view label) {
    using B = BidiClass;
    bool rtl = isRtlClass(bidiClassOf(label[0]));
    bool hasEN = false, hasAN = false;
    B lastNonNsm = B::NSM;
    for (char32_t c : label) {
        B b = bidiClassOf(c);
        if (rtl) {
            switch (b) {
            case B::R: case B::AL: case B::AN: case B::EN: case B::ES: case B::CS:
            case B::ET: case B::ON: case B::BN: case B::NSM:
                break;
            default:
                return false;
            }
        } else {
            switch (b) {
            case B::L: case B::EN: case B::ES: case B::CS: case B::ET: case B::ON:
            case B::BN: case B::NSM:
                break;
            default:
                return false;
            }
        }
        if (b == B::EN) hasEN = true;
        if (b == B::AN) hasAN = true;
        if (b != B::NSM) lastNonNsm = b;
    }
    if (rtl) {
        if (hasEN && hasAN) return false;
        return lastNonNsm == B::R || lastNonNsm == B::AL || lastNonNsm == B::EN || lastNonNsm == B::AN;
    }
    return lastNonNsm == B::L || lastNonNsm == B::EN;
}

Status checkLabelImpl(std::u32string_view label, bool bidiDomain, bool mayBeDenormalized,
                      std::u32string& scratch) {
    if (label.empty()) return {};
    if (startsWithAce(label)) return Error::IDNAFailure;
    GeneralCategory gc = generalCategoryOf(label[0]);
    if (gc == GeneralCategory::Mn || gc == GeneralCategory::Mc || gc == GeneralCategory::Me)
        return Error::IDNAFailure;
    if (bidiDomain) {
        BidiClass first = bidiClassOf(label[0]);
        if (first != BidiClass::L && !isRtlClass(first)) return Error::IDNAFailure;
    }
    for (size_t i = 0; i < label.size(); ++i) {
        char32_t c = label[i];
        if (c == U'.') return Error::IDNAFailure;
        if (c < 0x80) {
            // Every ASCII code point is valid but the upper-case letters
            // (mapped) and "." (handled above).
            if (c >= U'A' && c <= U'Z') return Error::IDNAFailure;
            continue;
        }
        IdnaStatus status = idnaLookup(c).status;
        if (status != IdnaStatus::Valid && status != IdnaStatus::Deviation) return Error::IDNAFailure;
        if (c == 0x200C || c == 0x200D) {
            if (!joinerAllowed(label, i)) return Error::IDNAFailure;
        } else if (!contextAllowed(label, i)) {
            return Error::IDNAFailure;
        }
    }
    if (mayBeDenormalized && !isNfc(label, scratch)) return Error::IDNAFailure;
    if (bidiDomain && !bidiRulesHold(label)) return Error::IDNAFailure;
    return {};
}

// Lower-cases `domain` when UTS #46 processing would give exactly that: all
// bytes ASCII (every ASCII code point is valid or maps to its lower case) and
// no label starting with "xn--" in either case. Such a domain holds no Bidi
// class R, AL or AN and every label passes the checks. False otherwise.
bool processPlainAscii(std::string_view domain, std::string& out) {
    size_t labelStart = 0;
    for (size_t i = 0; i <= domain.size(); ++i) {
        if (i < domain.size()) {
            unsigned char c = static_cast<unsigned char>(domain[i]);
            if (c >= 0x80) return false;
            if (c != '.') continue;
        }
        if (i - labelStart >= 4) {
            auto lower = [&](size_t k) { return static_cast<char>(domain[labelStart + k] | 0x20); };
            if (lower(0) == 'x' && lower(1) == 'n' && domain[labelStart + 2] == '-' &&
                domain[labelStart + 3] == '-')
                return false;
        }
        labelStart = i + 1;
    }
    out.resize(domain.size());
    for (size_t i = 0; i < domain.size(); ++i) {
        char c = domain[i];
        out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    }
    return true;
}

// The processing proper, on code points: fills `text` with the processed
// domain and `labels` with where each label lies in it.
Status processDomain(std::string_view domain, std::u32string& text, std::vector<Label>& labels) {
    std::u32string input;
    input.reserve(domain.size());
    if (!decodeUtf8(domain, input)) return Error::IDNAFailure;

    // Map. Disallowed code points stay for the label check to reject;
    // deviations stay as they are (nontransitional).
    std::u32string mapped;
    mapped.reserve(input.size());
    for (char32_t c : input) {
        if (c < 0x80) {
            mapped.push_back(c >= U'A' && c <= U'Z' ? c + 0x20 : c);
            continue;
        }
        IdnaMapping m = idnaLookup(c);
        switch (m.status) {
        case IdnaStatus::Ignored: break;
        case IdnaStatus::Mapped: mapped.append(m.mapping.begin(), m.mapping.end()); break;
        default: mapped.push_back(c); break;
        }
    }

    // The whole domain at once: "." is a starter that composes with nothing,
    // so this equals normalising each label.
    normalizeToNfc(mapped);

    // Split and decode the "xn--" labels.
    text.clear();
    text.reserve(mapped.size());
    labels.clear();
    std::u32string decoded;
    std::string ace;
    size_t start = 0;
    for (size_t i = 0; i <= mapped.size(); ++i) {
        if (i < mapped.size() && mapped[i] != U'.') continue;
        std::u32string_view label(mapped.data() + start, i - start);
        Label l{text.size(), 0, false};
        if (startsWithAce(label)) {
            ace.clear();
            for (char32_t c : label.substr(4)) {
                if (c >= 0x80) return Error::IDNAFailure;
                ace.push_back(static_cast<char>(c));
            }
            if (!punycodeDecode(ace, decoded)) return Error::IDNAFailure;
            if (decoded.empty() || isAsciiOnly(decoded)) return Error::IDNAFailure;
            text.append(decoded);
            l.decoded = true;
        } else {
            text.append(label);
        }
        l.length = text.size() - l.start;
        labels.push_back(l);
        if (i < mapped.size()) text.push_back(U'.');
        start = i + 1;
    }

    bool bidiDomain = false;
    for (char32_t c : text) {
        if (c < 0x590) continue;  // no R, AL or AN below the Hebrew block
        BidiClass b = bidiClassOf(c);
        if (b == BidiClass::R || b == BidiClass::AL || b == BidiClass::AN) {
            bidiDomain = true;
            break;
        }
    }

    std::u32string scratch;
    for (const Label& l : labels) {
        std::u32string_view label(text.data() + l.start, l.length);
        if (!checkLabelImpl(label, bidiDomain, l.decoded, scratch)) return Error::IDNAFailure;
    }
    return {};
}

}  // namespace

Status checkLabel(std::u32string_view label, bool bidiDomain) {
    std::u32string scratch;
    return checkLabelImpl(label, bidiDomain, true, scratch);
}

Result<std::string> idnaProcess(std::string_view domain) {
    std::string out;
    if (processPlainAscii(domain, out)) return out;
    std::u32string text;
    std::vector<Label> labels;
    TRY(processDomain(domain, text, labels));
    out.reserve(text.size());
    for (char32_t c : text) appendUtf8(out, c);
    return out;
}

Result<std::string> idnaToAscii(std::string_view domain) {
    std::string out;
    if (processPlainAscii(domain, out)) return out;
    std::u32string text;
    std::vector<Label> labels;
    TRY(processDomain(domain, text, labels));
    out.reserve(text.size() + 8);
    for (size_t k = 0; k < labels.size(); ++k) {
        if (k > 0) out.push_back('.');
        std::u32string_view label(text.data() + labels[k].start, labels[k].length);
        if (isAsciiOnly(label)) {
            for (char32_t c : label) out.push_back(static_cast<char>(c));
            continue;
        }
        out.append("xn--");
        if (!punycodeEncode(label, out)) return Error::IDNAFailure;
    }
    return out;
}

}  // namespace mk
