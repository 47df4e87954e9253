// Language and script tests on UTF-8 text, decided from the characters alone.
//
// All four functions keep no state, take no lock and never fail; any thread may call them at any
// time, with any text (the empty text included). Only comparison_key allocates (its result).
// Language codes and settings are compared byte for byte and case-sensitively ("JA" is not "ja").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvana::knowledge {

// True when the text holds a Vietnamese marker letter: any code point of Latin Extended Additional
// (U+1E00-U+1EFF) or one of Â Ê Ô â ê ô Ă ă Đ đ Ơ ơ Ư ư. The Latin-1 letters with grave, acute or
// tilde (à, á, é, ã, ...) and ĩ, ũ are no markers.
[[nodiscard]] bool is_vietnamese(std::string_view text) noexcept;

// True when every letter (Alphabetic code point) of the text lies in a script that `lang` allows;
// other code points are never tested, so a text without letters fits every language.
//   every value:  Latin U+0041-U+024F, Latin Extended Additional, Greek U+0370-U+03FF
//   "ja":         + kana U+3040-U+30FF, CJK U+4E00-U+9FFF and U+3400-U+4DBF
//   "zh":         + CJK
//   "ko":         + Hangul U+1100-U+11FF, U+3130-U+318F, U+AC00-U+D7AF
//   "auto-all":   + kana, CJK and Hangul
// Any other value ("auto", "vi", "en", "it", "es", "vi-en", "en-vi", "", ...) allows only the
// first row. Letters of other scripts (Cyrillic, Thai, U+3005, ...) fit no value.
[[nodiscard]] bool script_fits_language(std::string_view text, std::string_view lang) noexcept;

// The language that the script of the text points to, or nullopt: "ja" when some code point is
// kana, else "ko" when some code point is Hangul, else "zh" when some code point is CJK, else "vi"
// when is_vietnamese. Never "en". The returned view refers to a constant string (static storage).
[[nodiscard]] std::optional<std::string_view> guess_lang_by_script(std::string_view text) noexcept;

// The text reduced to its alphanumeric code points (Alphabetic, or general category Nd, Nl, No),
// each replaced by its own full lower-case mapping without context (Σ always gives σ). Two texts
// say the same thing, apart from case, spacing and punctuation, when their keys are equal.
[[nodiscard]] std::string comparison_key(std::string_view text);

}  // namespace corvana::knowledge
