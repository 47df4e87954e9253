// Writes src/knowledge/unicode_tables.cpp: the character properties, simple case folding and full
// case mappings of every code point, read from this machine's ICU, in the layout that
// knowledge/unicode_tables.h declares.
//
// Usage: unicode_tables_gen <output file>
//
// The output depends only on ICU's data, so two runs against the same ICU give the same bytes;
// the build compares a fresh run with the checked-in file to catch tables that fell behind.
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/uversion.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/unicode_tables.h"
#include "runtime/text.h"

namespace {

namespace ut = corvana::knowledge::unicode_tables;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "unicode_tables_gen: %s\n", why.c_str());
  std::exit(1);
}

std::string name(char32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
  return buf;
}

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const corvana::rt::Utf8Char c = corvana::rt::decode_utf8(s, i);
    if (!c.valid) fail("ICU returned ill-formed UTF-8");
    out.push_back(c.cp);
    i += c.size;
  }
  return out;
}

using Utf8CaseFn = int32_t (*)(const char*, uint32_t, const char*, int32_t, char*, int32_t,
                              icu::Edits*, UErrorCode&);

// The root-locale full mapping of one code point on its own, so without any context. Surrogate
// code points have no UTF-8 form and map to themselves.
std::vector<char32_t> full_mapping(char32_t cp, Utf8CaseFn fn) {
  if (cp >= 0xD800 && cp <= 0xDFFF) return {cp};
  std::string one;
  corvana::rt::append_utf8(one, cp);
  char buf[64];
  UErrorCode err = U_ZERO_ERROR;
  const int32_t n = fn("", 0, one.data(), static_cast<int32_t>(one.size()), buf, sizeof buf, nullptr, err);
  if (U_FAILURE(err)) fail("case mapping of " + name(cp) + ": " + u_errorName(err));
  return code_points(std::string_view(buf, static_cast<std::size_t>(n)));
}

bool has(char32_t cp, UProperty p) { return u_hasBinaryProperty(static_cast<UChar32>(cp), p) != 0; }

uint8_t flags_of(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  const uint32_t gc = U_MASK(u_charType(c));
  uint8_t f = 0;
  if (has(cp, UCHAR_ALPHABETIC)) f |= ut::kAlphabetic;
  if (has(cp, UCHAR_UPPERCASE)) f |= ut::kUppercase;
  if (has(cp, UCHAR_WHITE_SPACE)) f |= ut::kWhiteSpace;
  if (gc & U_GC_ND_MASK) f |= ut::kDecimalDigit;
  if (gc & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) f |= ut::kNumeric;
  if (has(cp, UCHAR_ALPHABETIC) || (gc & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) ||
      has(cp, UCHAR_JOIN_CONTROL))
    f |= ut::kWordChar;
  if (has(cp, UCHAR_CASED)) f |= ut::kCased;
  if (has(cp, UCHAR_CASE_IGNORABLE)) f |= ut::kCaseIgnorable;
  return f;
}

struct Key {
  uint8_t flags, special;
  int32_t fold, lower, upper;
  auto operator<=>(const Key&) const = default;
};

struct Tables {
  std::vector<Key> records;
  std::vector<std::vector<char32_t>> specials;
  std::vector<uint8_t> block_number;
  std::vector<uint16_t> record_index;
  std::vector<std::pair<char32_t, char32_t>> fold_pairs;
};

Tables build() {
  Tables t;
  std::map<Key, uint16_t> record_of;
  const auto record_number = [&](const Key& k) -> uint16_t {
    const auto [it, added] = record_of.emplace(k, static_cast<uint16_t>(t.records.size()));
    if (added) {
      if (t.records.size() > UINT16_MAX) fail("too many distinct records");
      t.records.push_back(k);
    }
    return it->second;
  };
  // Record 0 stands for a code point with nothing to say; code points past the end read it.
  record_number(Key{0, 0, 0, 0, 0});

  std::map<std::vector<char32_t>, int32_t> special_of;
  const auto mapping = [&](char32_t cp, const std::vector<char32_t>& m, uint8_t special_bit,
                           uint8_t& special) -> int32_t {
    if (m.size() == 1) return static_cast<int32_t>(m[0]) - static_cast<int32_t>(cp);
    if (m.empty() || m.size() > ut::kMaxMappingSize)
      fail("mapping of " + name(cp) + " has " + std::to_string(m.size()) + " code points");
    special |= special_bit;
    const auto [it, added] = special_of.emplace(m, static_cast<int32_t>(t.specials.size()));
    if (added) t.specials.push_back(m);
    return it->second;
  };

  std::vector<uint16_t> per_cp(ut::kMaxCodePoint + 1);
  for (char32_t cp = 0; cp <= ut::kMaxCodePoint; ++cp) {
    Key k{flags_of(cp), 0, 0, 0, 0};
    const auto folded = static_cast<char32_t>(u_foldCase(static_cast<UChar32>(cp), U_FOLD_CASE_DEFAULT));
    k.fold = static_cast<int32_t>(folded) - static_cast<int32_t>(cp);
    if (folded != cp) t.fold_pairs.emplace_back(folded, cp);
    k.lower = mapping(cp, full_mapping(cp, icu::CaseMap::utf8ToLower), ut::kLowerIsSpecial, k.special);
    k.upper = mapping(cp, full_mapping(cp, icu::CaseMap::utf8ToUpper), ut::kUpperIsSpecial, k.special);
    per_cp[cp] = record_number(k);
  }

  constexpr std::size_t block_size = std::size_t{1} << ut::kBlockShift;
  std::map<std::vector<uint16_t>, uint8_t> block_of;
  for (std::size_t b = 0; b < ut::kBlockCount; ++b) {
    std::vector<uint16_t> block(per_cp.begin() + b * block_size, per_cp.begin() + (b + 1) * block_size);
    const std::size_t next = block_of.size();
    const auto [it, added] = block_of.emplace(block, static_cast<uint8_t>(next));
    if (added) {
      if (next > UINT8_MAX) fail("more than 256 distinct blocks: widen kBlockNumber");
      t.record_index.insert(t.record_index.end(), block.begin(), block.end());
    }
    t.block_number.push_back(it->second);
  }
  std::sort(t.fold_pairs.begin(), t.fold_pairs.end());
  return t;
}

template <class T, class Fn>
void write_array(std::ostream& out, std::string_view decl, const std::vector<T>& items, std::size_t per_line,
                 Fn item) {
  out << decl << " = {\n";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out << (i % per_line == 0 ? "    " : " ");
    item(out, items[i]);
    out << ',';
    if (i % per_line == per_line - 1 || i + 1 == items.size()) out << '\n';
  }
  out << "};\n";
}

std::string render(const Tables& t) {
  UVersionInfo uv;
  u_getUnicodeVersion(uv);
  char unicode[U_MAX_VERSION_STRING_LENGTH];
  u_versionToString(uv, unicode);
  std::ostringstream out;
  out << "// Generated by tools/unicode_tables from ICU " U_ICU_VERSION " (Unicode " << unicode
      << "). Do not edit:\n"
         "// regenerate with `cmake --build <build folder> --target unicode_tables`.\n"
         "// clang-format off\n"
         "#include \"knowledge/unicode_tables.h\"\n\n"
         "namespace corvana::knowledge::unicode_tables {\n\n"
         "const char kSourceVersion[] = \"ICU " U_ICU_VERSION ", Unicode "
      << unicode << "\";\n\n";
  const auto number = [](std::ostream& o, auto v) { o << +v; };
  write_array(out, "const std::uint8_t kBlockNumber[kBlockCount]", t.block_number, 16, number);
  out << '\n';
  write_array(out, "const std::uint16_t kRecordIndex[]", t.record_index, 16, number);
  out << '\n';
  write_array(out, "const Record kRecords[]", t.records, 4, [](std::ostream& o, const Key& k) {
    o << '{' << +k.flags << ", " << +k.special << ", " << k.fold << ", " << k.lower << ", " << k.upper << '}';
  });
  out << "const std::size_t kRecordCount = " << t.records.size() << ";\n\n";
  write_array(out, "const SpecialMapping kSpecialMappings[]", t.specials, 4,
              [](std::ostream& o, const std::vector<char32_t>& m) {
                o << '{' << m.size() << ", {";
                for (std::size_t i = 0; i < m.size(); ++i) o << (i ? ", " : "") << "0x" << std::hex << +m[i] << std::dec;
                o << "}}";
              });
  out << "const std::size_t kSpecialMappingCount = " << t.specials.size() << ";\n\n";
  write_array(out, "const FoldPair kFoldPairs[]", t.fold_pairs, 6,
              [](std::ostream& o, const std::pair<char32_t, char32_t>& p) {
                o << "{0x" << std::hex << +p.first << ", 0x" << +p.second << std::dec << '}';
              });
  out << "const std::size_t kFoldPairCount = " << t.fold_pairs.size() << ";\n\n"
         "}  // namespace corvana::knowledge::unicode_tables\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) fail("usage: unicode_tables_gen <output file>");
  const Tables t = build();
  const std::string text = render(t);
  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file << text;
  file.close();
  if (!file) fail(std::string("cannot write ") + argv[1]);
  std::fprintf(stderr,
               "unicode_tables_gen: %zu records, %zu distinct blocks of %zu, %zu special mappings, %zu fold "
               "pairs; %zu bytes of tables\n",
               t.records.size(), t.record_index.size() >> ut::kBlockShift, std::size_t{1} << ut::kBlockShift,
               t.specials.size(), t.fold_pairs.size(),
               t.block_number.size() + t.record_index.size() * 2 + t.records.size() * sizeof(ut::Record) +
                   t.specials.size() * sizeof(ut::SpecialMapping) + t.fold_pairs.size() * sizeof(ut::FoldPair));
  return 0;
}
