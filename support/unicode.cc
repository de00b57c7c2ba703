// unicode.cc: lookups in the generated Unicode tables, NFC, UTF-8.
#include "support/unicode.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace mk {

namespace {

// Hangul syllable arithmetic (Unicode Standard, section 3.12).
constexpr char32_t kSBase = 0xAC00, kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
// The 28 trailing positions include "no trailing consonant", so there are 27 real ones.
constexpr char32_t kLCount = 19, kVCount = 21, kTCount = 28;
constexpr char32_t kNCount = kVCount * kTCount;  // 588
constexpr char32_t kSCount = kLCount * kNCount;  // 11172

// Rows below this are the code points themselves, so the common Latin,
// Greek and combining-mark lookups need no search.
constexpr char32_t kDirectRows = 888;

// Index of `key` in an ascending column. lower_bound stops at the first element not less than the
// key, so anything else found there means the key is absent.
template <class T>
std::optional<size_t> findExact(std::span<const T> sorted, T key) {
    auto it = std::lower_bound(sorted.begin(), sorted.end(), key);
    if (it == sorted.end() || *it != key) return std::nullopt;
    return static_cast<size_t>(it - sorted.begin());
}

// The index of the range (parallel sorted first/last columns) holding cp.
std::optional<size_t> findRange(std::span<const char32_t> first, std::span<const char32_t> last,
                                char32_t cp) {
    // The first range starting after cp is found, so the one before it is the sole candidate. This
    // relies on the ranges being sorted and not overlapping.
    auto it = std::upper_bound(first.begin(), first.end(), cp);
    if (it == first.begin()) return std::nullopt;
    size_t i = static_cast<size_t>(it - first.begin()) - 1;
    // cp can still lie in the gap after the candidate range.
    if (cp > last[i]) return std::nullopt;
    return i;
}

// Unlike propertyRowOf, this gives nullopt for a code point strictly inside a first/last range, so
// callers use their default there: U+4E01 has no lower case or decomposition of its own.
std::optional<size_t> exactRow(char32_t cp) {
    if (cp < kDirectRows) return cp;
    size_t row = findCodePointRow(cp);
    if (row < unicodeCaseTable.size() && unicodeCaseTable.codePointAt(row) == cp) return row;
    return std::nullopt;
}

}  // namespace

size_t findCodePointRow(char32_t cp) {
    if (cp < kDirectRows) return cp;
    const auto& col = unicodeCaseTable.codePoint;
    size_t lo = kDirectRows, hi = col.size();
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        // The mask removes the range flag in bit 21. Left in, it would make a range's first row
        // compare greater than any code point and break the sorted order the search needs.
        if ((col[mid] & UnicodeCaseTable::kCodePointMask) < cp) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

std::optional<size_t> propertyRowOf(char32_t cp) {
    if (cp < kDirectRows) return cp;
    size_t row = findCodePointRow(cp);
    const auto& t = unicodeCaseTable;
    if (row >= t.size()) return std::nullopt;
    if (t.codePointAt(row) == cp) return row;
    // Between a range's first and last rows: the last one describes it.
    if (row > 0 && (t.codePoint[row - 1] & UnicodeCaseTable::kRangeFirstFlag) != 0) return row;
    // cp falls between two rows that do not bound a range, as U+0378 does, so it is unassigned.
    return std::nullopt;
}

GeneralCategory generalCategoryOf(char32_t cp) {
    auto row = propertyRowOf(cp);
    if (!row) return GeneralCategory::Cn;
    return static_cast<GeneralCategory>(unicodeCaseTable.generalCategory[*row]);
}

BidiClass bidiClassOf(char32_t cp) {
    auto row = propertyRowOf(cp);
    if (!row) return BidiClass::L;
    return static_cast<BidiClass>(unicodeCaseTable.bidiClass[*row]);
}

uint8_t combiningClassOf(char32_t cp) {
    // Everything below U+0300 and every range (ideographs, syllables, private
    // use) is a starter, so an exact row is all that can carry a class.
    if (cp < 0x300) return 0;
    auto row = exactRow(cp);
    return row ? unicodeCaseTable.combiningClass[*row] : 0;
}

char32_t simpleLowerCaseOf(char32_t cp) {
    auto row = exactRow(cp);
    if (!row) return cp;
    char32_t lower = unicodeCaseTable.lowerCase[*row];
    return lower != 0 ? lower : cp;
}

// When `type` is given it is written on both paths, so a caller may read it without looking at the
// span first. The span points into the constant pool; nothing is copied.
std::span<const char32_t> decompositionOf(char32_t cp, DecompositionType* type) {
    auto row = exactRow(cp);
    const auto& t = unicodeCaseTable;
    if (!row || t.decompositionLength[*row] == 0) {
        if (type) *type = DecompositionType::None;
        return {};
    }
    if (type) *type = static_cast<DecompositionType>(t.decompositionType[*row]);
    return t.decompositionPool.subspan(t.decompositionStart[*row], t.decompositionLength[*row]);
}

IdnaMapping idnaLookup(char32_t cp) {
    const auto& t = idnaMappingTable;
    // An info byte of 10 (binary 01010) splits into status 2, Mapped, and flag 1, NV8.
    auto unpack = [&](uint8_t info, uint16_t start, uint8_t length) {
        return IdnaMapping{static_cast<IdnaStatus>(info & 7), static_cast<Idna2008Flag>(info >> 3),
                           t.mappingPool.subspan(start, length)};
    };
    // A code point is in one part or the other, not both, so the order of the two searches does
    // not affect the result.
    if (auto i = findExact(t.singleCodePoint, cp))
        return unpack(t.singleInfo[*i], t.singleMapStart[*i], t.singleMapLength[*i]);
    if (auto i = findRange(t.rangeFirst, t.rangeLast, cp))
        return unpack(t.rangeInfo[*i], t.rangeMapStart[*i], t.rangeMapLength[*i]);
    // Only values above U+10FFFF get here; the table covers every code point.
    return IdnaMapping{IdnaStatus::Disallowed, Idna2008Flag::None, {}};
}

std::optional<Script> scriptOf(char32_t cp) {
    const auto& t = unicodeAuxTables;
    auto i = findRange(t.scriptFirst, t.scriptLast, cp);
    if (!i) return std::nullopt;
    return static_cast<Script>(t.script[*i]);
}

JoiningType joiningTypeOf(char32_t cp) {
    const auto& t = unicodeAuxTables;
    // A listed type takes precedence; the category decides just for code points the joining table
    // lacks.
    if (auto i = findExact(t.joiningCodePoint, cp)) return static_cast<JoiningType>(t.joiningType[*i]);
    GeneralCategory gc = generalCategoryOf(cp);
    if (gc == GeneralCategory::Mn || gc == GeneralCategory::Me || gc == GeneralCategory::Cf)
        return JoiningType::T;
    return JoiningType::U;
}

bool isCompositionExclusion(char32_t cp) {
    return findExact(unicodeAuxTables.compositionExclusions, cp).has_value();
}

NfcQuickCheck nfcQuickCheckOf(char32_t cp) {
    // Nothing below U+0300 is No or Maybe.
    if (cp < 0x300) return NfcQuickCheck::Yes;
    const auto& t = unicodeAuxTables;
    if (findRange(t.nfcNoFirst, t.nfcNoLast, cp)) return NfcQuickCheck::No;
    if (findRange(t.nfcMaybeFirst, t.nfcMaybeLast, cp)) return NfcQuickCheck::Maybe;
    return NfcQuickCheck::Yes;
}

char32_t primaryComposite(char32_t first, char32_t second) {
    // The subtractions are unsigned, so a value below its base wraps to a huge number and one
    // comparison checks both ends. U+1100 with U+1161 gives offset 0, hence U+AC00.
    if (first - kLBase < kLCount && second - kVBase < kVCount)
        return kSBase + ((first - kLBase) * kVCount + (second - kVBase)) * kTCount;
    // An offset divisible by 28 means a syllable without a trailing consonant, the kind that can
    // still take one. The extra - 1 makes U+11A7 itself wrap and fail, since it stands for no
    // consonant. U+AC00 with U+11A8 gives U+AC01.
    if (first - kSBase < kSCount && (first - kSBase) % kTCount == 0 && second - kTBase - 1 < kTCount - 1)
        return first + (second - kTBase);
    // Each half of the key has 21 bits. A larger second value would spill into the first and might
    // match an unrelated pair.
    if (first > 0x1FFFFF || second > 0x1FFFFF) return 0;
    const auto& t = unicodeAuxTables;
    uint64_t key = (uint64_t{first} << 21) | second;
    auto i = findExact(t.compositionPair, key);
    return i ? t.composite[*i] : 0;
}

namespace {

// Appends the full canonical decomposition of cp, expanding the one-level mappings by recursion.
// Compatibility mappings are not followed, because NFC keeps such characters as they are.
void decomposeInto(char32_t cp, std::u32string& out) {
    if (cp - kSBase < kSCount) {
        // For U+AC01 s is 1: both quotients are 0 and the remainder is 1, giving U+1100, U+1161,
        // U+11A8.
        char32_t s = cp - kSBase;
        out.push_back(kLBase + s / kNCount);
        out.push_back(kVBase + (s % kNCount) / kTCount);
        if (s % kTCount != 0) out.push_back(kTBase + s % kTCount);
        return;
    }
    DecompositionType type;
    // Characters below U+00C0 have at most compatibility mappings, so the lookup is skipped.
    // `type` is then unset, which is why the next condition must test for an empty mapping first.
    auto mapping = cp < 0xC0 ? std::span<const char32_t>{} : decompositionOf(cp, &type);
    if (mapping.empty() || type != DecompositionType::Canonical) {
        out.push_back(cp);
        return;
    }
    // Canonical mappings nest at most a few levels deep.
    for (char32_t c : mapping) decomposeInto(c, out);
}

// Sorts every run of non-starters by combining class, keeping the order of
// equal classes. Short runs (the usual one or two marks) use insertion;
// long ones a stable merge sort, so hostile runs of thousands of marks stay
// O(n log n).
void canonicalOrder(std::u32string& text) {
    size_t n = text.size();
    std::u32string keyed;  // only for long runs: (class << 24 | index) pairs
    size_t i = 0;
    while (i < n) {
        if (combiningClassOf(text[i]) == 0) {
            ++i;
            continue;
        }
        // A run stops at the next starter, and marks are not moved across it.
        size_t start = i;
        while (i < n && combiningClassOf(text[i]) != 0) ++i;
        size_t len = i - start;
        if (len < 2) continue;
        if (len <= 16) {
            for (size_t a = start + 1; a < i; ++a) {
                char32_t c = text[a];
                uint8_t cc = combiningClassOf(c);
                size_t b = a;
                // The strict comparison leaves equal classes in their order. Classes 230, 220
                // become 220, 230, while 230, 230 stay put.
                while (b > start && combiningClassOf(text[b - 1]) > cc) {
                    text[b] = text[b - 1];
                    --b;
                }
                text[b] = c;
            }
            continue;
        }
        // The class is stored beside its code point so that the sort needs no table lookup per
        // comparison.
        std::vector<std::pair<uint8_t, char32_t>> run;
        run.reserve(len);
        for (size_t a = start; a < i; ++a) run.emplace_back(combiningClassOf(text[a]), text[a]);
        std::stable_sort(run.begin(), run.end(),
                         [](const auto& x, const auto& y) { return x.first < y.first; });
        for (size_t a = 0; a < len; ++a) text[start + a] = run[a].second;
    }
}

// One pass of canonical composition, in place.
void compose(std::u32string& text) {
    size_t n = text.size();
    if (n == 0) return;
    // An index into the part already written, where later marks are folded into this starter.
    size_t starterPos = 0;
    bool haveStarter = combiningClassOf(text[0]) == 0;
    // The class of the last code point kept after the starter; 0 while the
    // starter is the last one kept (then only a starter may follow it).
    int lastClass = haveStarter ? 0 : 256;
    // `out` does not get ahead of i, so writing kept code points cannot overwrite unread ones.
    size_t out = 1;
    for (size_t i = 1; i < n; ++i) {
        char32_t c = text[i];
        int cc = combiningClassOf(c);
        // A mark is blocked when the last one kept has the same or a higher class. In a, U+0305,
        // U+0301 both marks are 230, so U+0301 stays separate. A starter can join the previous one
        // just when nothing was kept between them.
        if (haveStarter && (lastClass == 0 || lastClass < cc)) {
            if (char32_t composite = primaryComposite(text[starterPos], c)) {
                // c is absorbed and not written, so lastClass stays as it was: the next mark is
                // still judged against the last one kept.
                text[starterPos] = composite;
                continue;
            }
        }
        // A starter that did not compose becomes the base for what follows.
        if (cc == 0) {
            starterPos = out;
            haveStarter = true;
            lastClass = 0;
        } else {
            lastClass = cc;
        }
        text[out++] = c;
    }
    text.resize(out);
}

}  // namespace

void normalizeToNfc(std::u32string& text) {
    // Most domains are already decomposed-free ASCII: nothing to do.
    bool simple = true;
    for (char32_t c : text) {
        if (c >= 0xC0) {
            simple = false;
            break;
        }
    }
    if (simple) return;
    std::u32string decomposed;
    decomposed.reserve(text.size() + text.size() / 2);
    // The three steps depend on this order: sorting has to see marks freed from composed
    // characters, and composing has to see them sorted by class.
    for (char32_t c : text) decomposeInto(c, decomposed);
    canonicalOrder(decomposed);
    compose(decomposed);
    text = std::move(decomposed);
}

bool isNfc(std::u32string_view text, std::u32string& scratch) {
    bool maybe = false;
    uint8_t lastClass = 0;
    for (char32_t c : text) {
        uint8_t cc = combiningClassOf(c);
        // Marks must not descend in class. A starter has class 0, which resets the comparison for
        // the next run.
        if (cc != 0 && lastClass > cc) return false;
        lastClass = cc;
        switch (nfcQuickCheckOf(c)) {
        case NfcQuickCheck::Yes: break;
        case NfcQuickCheck::No: return false;
        case NfcQuickCheck::Maybe: maybe = true; break;
        }
    }
    if (!maybe) return true;
    // Maybe means the code point could combine with something before it, which normalising
    // settles. `scratch` is overwritten on this path alone and then holds the normalised text.
    scratch.assign(text);
    normalizeToNfc(scratch);
    return scratch == text;
}

// On failure `out` keeps whatever was decoded before the bad sequence, so callers must not use it
// as a complete result.
bool decodeUtf8(std::string_view bytes, std::u32string& out) {
    size_t i = 0, n = bytes.size();
    while (i < n) {
        unsigned char b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        size_t len;
        char32_t cp, min;
        // C0 and C1 could start only overlong forms, and F5 upwards only values above U+10FFFF, so
        // they are refused as lead bytes, as are stray continuation bytes. `min` is the smallest
        // code point that needs the length.
        if (b >= 0xC2 && b <= 0xDF) len = 2, cp = b & 0x1F, min = 0x80;
        else if (b >= 0xE0 && b <= 0xEF) len = 3, cp = b & 0x0F, min = 0x800;
        else if (b >= 0xF0 && b <= 0xF4) len = 4, cp = b & 0x07, min = 0x10000;
        else return false;
        // The sequence is cut off by the end of the input; this check also keeps the loop below
        // within bounds.
        if (n - i < len) return false;
        for (size_t k = 1; k < len; ++k) {
            unsigned char c = static_cast<unsigned char>(bytes[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            // E2 82 AC starts as 2, becomes 0x82 and then 0x20AC.
            cp = (cp << 6) | (c & 0x3F);
        }
        // E0 80 AF yields 0x2F, below the minimum 0x800; ED A0 80 yields the surrogate U+D800; F4
        // 90 80 80 yields 0x110000.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        out.push_back(cp);
        i += len;
    }
    return true;
}

}  // namespace mk
