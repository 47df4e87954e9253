// Layout of the Unicode character tables that unicode.cpp looks code points up in. The data
// itself, unicode_tables.cpp, is written by the generator in tools/unicode_tables from ICU: the
// program carries its own copy so that every build, whatever its platform, gives the same answers
// and none needs ICU at run time. The generator includes this header, so the two cannot disagree
// on the layout.
//
// A code point's record is found in two steps: kBlockNumber holds, for each block of
// 2^kBlockShift code points, which run of kRecordIndex holds that block's record numbers (blocks
// with the same content share one run), and kRecordIndex holds the record number of each code
// point. Record 0 is the record of a code point with no property and no mapping.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvana::knowledge::unicode_tables {

// Bits of Record::flags.
inline constexpr std::uint8_t kAlphabetic = 1 << 0;     // Alphabetic
inline constexpr std::uint8_t kUppercase = 1 << 1;      // Uppercase
inline constexpr std::uint8_t kWhiteSpace = 1 << 2;     // White_Space
inline constexpr std::uint8_t kDecimalDigit = 1 << 3;   // general category Nd
inline constexpr std::uint8_t kNumeric = 1 << 4;        // general category Nd, Nl or No
// Alphabetic, a mark (Mn, Mc, Me), Nd, connector punctuation (Pc) or Join_Control.
inline constexpr std::uint8_t kWordChar = 1 << 5;
// The two properties the final-sigma rule looks at, as ICU's case mapping reads them.
inline constexpr std::uint8_t kCased = 1 << 6;
inline constexpr std::uint8_t kCaseIgnorable = 1 << 7;

// Bits of Record::special: the mapping is several code points, and the field holds an index
// into kSpecialMappings instead of a difference.
inline constexpr std::uint8_t kLowerIsSpecial = 1 << 0;
inline constexpr std::uint8_t kUpperIsSpecial = 1 << 1;

struct Record {
  std::uint8_t flags;
  std::uint8_t special;
  std::int32_t fold;   // simple case folding: the folded code point minus this one
  std::int32_t lower;  // full lower-case mapping without context: a difference, or an index
  std::int32_t upper;  // full upper-case mapping: a difference, or an index
};

// A full case mapping of more than one code point (ß to SS, U+0130 to i and U+0307, ...).
inline constexpr std::size_t kMaxMappingSize = 3;
struct SpecialMapping {
  std::uint8_t size;
  char32_t cps[kMaxMappingSize];
};

// A code point whose simple case folding is another one.
struct FoldPair {
  char32_t folded;
  char32_t cp;
};

inline constexpr char32_t kMaxCodePoint = 0x10FFFF;
inline constexpr unsigned kBlockShift = 8;
inline constexpr char32_t kBlockMask = (char32_t{1} << kBlockShift) - 1;
inline constexpr std::size_t kBlockCount = (std::size_t{kMaxCodePoint} + 1) >> kBlockShift;

extern const std::uint8_t kBlockNumber[kBlockCount];
extern const std::uint16_t kRecordIndex[];
extern const Record kRecords[];
extern const std::size_t kRecordCount;
extern const SpecialMapping kSpecialMappings[];
extern const std::size_t kSpecialMappingCount;
// Sorted by folded code point, then by code point.
extern const FoldPair kFoldPairs[];
extern const std::size_t kFoldPairCount;
// The ICU and Unicode versions the tables were generated from, such as "ICU 72.1, Unicode 15.0".
extern const char kSourceVersion[];

}  // namespace corvana::knowledge::unicode_tables
