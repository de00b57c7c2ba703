// unicode.h: the Unicode 17.0 character data compiled into the executable,
// and NFC normalisation on top of it.
//
// The tables are generated at build time by tools/gen_unicode_tables.py from
// the data files in support/unicode-data/ and are constant: no start-up work,
// no allocation, no locking; any thread may read them at any time.
//
//   GeneralCategory gc = generalCategoryOf(U'\u00e9');   // Ll
//   char32_t lower = simpleLowerCaseOf(U'\u1e9e');        // U+00DF
//   std::u32string s = U"e\u0301";
//   normalizeToNfc(s);                                    // U"\u00e9"
//
// Code points are char32_t. Values above U+10FFFF are never produced by the
// decoders here; the lookups treat them like any unassigned code point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/utf8.h"

namespace mk {

// The enumerations below are read back by the table generator: their order is
// the numbering used in the generated arrays. Names are the data files' own.
enum class GeneralCategory : uint8_t {
    Lu, Ll, Lt, Lm, Lo, Mn, Mc, Me, Nd, Nl, No, Pc, Pd, Ps, Pe, Pi, Pf, Po,
    Sm, Sc, Sk, So, Zs, Zl, Zp, Cc, Cf, Cs, Co, Cn,
};

enum class BidiClass : uint8_t {
    L, R, AL, EN, ES, ET, AN, CS, NSM, BN, B, S, WS, ON,
    LRE, LRO, RLE, RLO, PDF, LRI, RLI, FSI, PDI,
};

// None, canonical, or one of the sixteen compatibility tags.
enum class DecompositionType : uint8_t {
    None, Canonical, Font, NoBreak, Initial, Medial, Final, Isolated, Circle,
    Super, Sub, Vertical, Wide, Narrow, Small, Square, Fraction, Compat,
};

enum class IdnaStatus : uint8_t { Valid, Ignored, Mapped, Deviation, Disallowed, };

// Carried from the mapping table; nothing here reads it.
enum class Idna2008Flag : uint8_t { None, NV8, XV8, };

enum class JoiningType : uint8_t { U, D, R, C, T, L, };

enum class Script : uint8_t {
    Adlam, Ahom, Anatolian_Hieroglyphs, Arabic, Armenian, Avestan, Balinese, Bamum,
    Bassa_Vah, Batak, Bengali, Beria_Erfe, Bhaiksuki, Bopomofo, Brahmi, Braille, Buginese,
    Buhid, Canadian_Aboriginal, Carian, Caucasian_Albanian, Chakma, Cham, Cherokee,
    Chorasmian, Common, Coptic, Cuneiform, Cypriot, Cypro_Minoan, Cyrillic, Deseret,
    Devanagari, Dives_Akuru, Dogra, Duployan, Egyptian_Hieroglyphs, Elbasan, Elymaic,
    Ethiopic, Garay, Georgian, Glagolitic, Gothic, Grantha, Greek, Gujarati, Gunjala_Gondi,
    Gurmukhi, Gurung_Khema, Han, Hangul, Hanifi_Rohingya, Hanunoo, Hatran, Hebrew,
    Hiragana, Imperial_Aramaic, Inherited, Inscriptional_Pahlavi, Inscriptional_Parthian,
    Javanese, Kaithi, Kannada, Katakana, Kawi, Kayah_Li, Kharoshthi, Khitan_Small_Script,
    Khmer, Khojki, Khudawadi, Kirat_Rai, Lao, Latin, Lepcha, Limbu, Linear_A, Linear_B,
    Lisu, Lycian, Lydian, Mahajani, Makasar, Malayalam, Mandaic, Manichaean, Marchen,
    Masaram_Gondi, Medefaidrin, Meetei_Mayek, Mende_Kikakui, Meroitic_Cursive,
    Meroitic_Hieroglyphs, Miao, Modi, Mongolian, Mro, Multani, Myanmar, Nabataean,
    Nag_Mundari, Nandinagari, New_Tai_Lue, Newa, Nko, Nushu, Nyiakeng_Puachue_Hmong, Ogham,
    Ol_Chiki, Ol_Onal, Old_Hungarian, Old_Italic, Old_North_Arabian, Old_Permic,
    Old_Persian, Old_Sogdian, Old_South_Arabian, Old_Turkic, Old_Uyghur, Oriya, Osage,
    Osmanya, Pahawh_Hmong, Palmyrene, Pau_Cin_Hau, Phags_Pa, Phoenician, Psalter_Pahlavi,
    Rejang, Runic, Samaritan, Saurashtra, Sharada, Shavian, Siddham, Sidetic, SignWriting,
    Sinhala, Sogdian, Sora_Sompeng, Soyombo, Sundanese, Sunuwar, Syloti_Nagri, Syriac,
    Tagalog, Tagbanwa, Tai_Le, Tai_Tham, Tai_Viet, Tai_Yo, Takri, Tamil, Tangsa, Tangut,
    Telugu, Thaana, Thai, Tibetan, Tifinagh, Tirhuta, Todhri, Tolong_Siki, Toto,
    Tulu_Tigalari, Ugaritic, Vai, Vithkuqi, Wancho, Warang_Citi, Yezidi, Yi,
    Zanabazar_Square,
};

// The character table: one row per line of UnicodeData.txt (40575 rows), in
// ascending code point order, as parallel columns. A range that the file
// gives by its first and last code point (CJK ideographs, Hangul syllables,
// private use, surrogates) has just those two rows; the first carries
// `kRangeFirstFlag` in its code point column. Rows 0 to 887 are the code
// points U+0000 to U+0377 themselves.
struct UnicodeCaseTable {
    static constexpr uint32_t kCodePointMask = 0x1FFFFF;
    static constexpr uint32_t kRangeFirstFlag = 1u << 21;

    std::span<const uint32_t> codePoint;         // low 21 bits, plus the flag
    std::span<const uint8_t> generalCategory;    // GeneralCategory
    std::span<const uint8_t> bidiClass;          // BidiClass
    std::span<const uint8_t> combiningClass;     // 0 to 254
    std::span<const uint8_t> decompositionType;  // DecompositionType
    // The one-level decomposition mapping of a row: decompositionLength code
    // points of decompositionPool from decompositionStart.
    std::span<const uint16_t> decompositionStart;
    std::span<const uint8_t> decompositionLength;
    std::span<const char32_t> decompositionPool;
    // The simple lower-case mapping; 0 means the row has none (U+0000 never
    // is the lower case of anything).
    std::span<const char32_t> lowerCase;

    size_t size() const { return codePoint.size(); }
    char32_t codePointAt(size_t row) const { return codePoint[row] & kCodePointMask; }
};

extern const UnicodeCaseTable unicodeCaseTable;

// The UTS #46 mapping table, in two sorted parts that together cover U+0000
// to U+10FFFF without gap: 7309 single code points and 1953 ranges. `info`
// holds the status in bits 0-2 and the IDNA2008 flag in bits 3-4.
struct IdnaMappingTable {
    std::span<const char32_t> singleCodePoint;
    std::span<const uint8_t> singleInfo;
    std::span<const uint16_t> singleMapStart;
    std::span<const uint8_t> singleMapLength;
    std::span<const char32_t> rangeFirst;
    std::span<const char32_t> rangeLast;
    std::span<const uint8_t> rangeInfo;
    std::span<const uint16_t> rangeMapStart;
    std::span<const uint8_t> rangeMapLength;
    std::span<const char32_t> mappingPool;
};

extern const IdnaMappingTable idnaMappingTable;

// The smaller tables: scripts (2287 rows of Scripts.txt, sorted by code
// point), joining types (the 834 rows of ArabicShaping.txt, sorted), the 81
// composition exclusions, the NFC_Quick_Check No and Maybe ranges, and the
// primary composites keyed by their pair (first << 21 | second), sorted.
struct UnicodeAuxTables {
    std::span<const char32_t> scriptFirst;
    std::span<const char32_t> scriptLast;
    std::span<const uint8_t> script;
    std::span<const char32_t> joiningCodePoint;
    std::span<const uint8_t> joiningType;
    std::span<const char32_t> compositionExclusions;
    std::span<const char32_t> nfcNoFirst;
    std::span<const char32_t> nfcNoLast;
    std::span<const char32_t> nfcMaybeFirst;
    std::span<const char32_t> nfcMaybeLast;
    std::span<const uint64_t> compositionPair;
    std::span<const char32_t> composite;
};

extern const UnicodeAuxTables unicodeAuxTables;

// --- Lookups. None fails: a code point without a row is unassigned
// (category Cn, Bidi class L, combining class 0, no decomposition).

// The row whose code point equals `cp`, else the first row with a greater
// code point (inside a first/last range that is the range's last row, which
// carries the range's properties); unicodeCaseTable.size() above U+10FFFD.
size_t findCodePointRow(char32_t cp);

// The row that describes `cp`: its own row or the last row of the range it
// lies in; nullopt for a code point the character table does not list.
std::optional<size_t> propertyRowOf(char32_t cp);

GeneralCategory generalCategoryOf(char32_t cp);
BidiClass bidiClassOf(char32_t cp);
uint8_t combiningClassOf(char32_t cp);
// The simple lower-case mapping, or `cp` itself when it has none.
char32_t simpleLowerCaseOf(char32_t cp);
// The one-level decomposition mapping (canonical or compatibility) and its
// type; an empty span and None when there is none. Hangul syllables are
// decomposed by arithmetic in the normaliser, not here.
std::span<const char32_t> decompositionOf(char32_t cp, DecompositionType* type = nullptr);

struct IdnaMapping {
    IdnaStatus status;
    Idna2008Flag idna2008;
    std::span<const char32_t> mapping;  // replacement (mapped) or transitional one (deviation)
};
IdnaMapping idnaLookup(char32_t cp);

// nullopt for code points Scripts.txt does not list (unassigned ones).
std::optional<Script> scriptOf(char32_t cp);
// ArabicShaping's joining type, or the file's default: T for categories Mn,
// Me and Cf, else U.
JoiningType joiningTypeOf(char32_t cp);
bool isCompositionExclusion(char32_t cp);

enum class NfcQuickCheck : uint8_t { Yes, No, Maybe };
NfcQuickCheck nfcQuickCheckOf(char32_t cp);

// The primary composite of the pair, or 0 when there is none; Hangul LV and
// LVT syllables included.
char32_t primaryComposite(char32_t first, char32_t second);

// --- Normalisation.

// Rewrites `text` into Normalization Form C: full canonical decomposition,
// canonical ordering (stable, O(n log n) per run of marks) and one pass of
// canonical composition.
void normalizeToNfc(std::u32string& text);

// Whether `text` is in NFC. Decides from the quick-check data when it can and
// normalises a copy into `scratch` only for the remaining texts.
bool isNfc(std::u32string_view text, std::u32string& scratch);

// --- UTF-8.

// Decodes well-formed UTF-8 (no surrogates, no overlong forms, nothing above
// U+10FFFF), appending to `out`; false on any ill-formed byte sequence.
bool decodeUtf8(std::string_view bytes, std::u32string& out);
// Encoding: appendUtf8 in support/utf8.h.

}  // namespace mk
