// Clean-up of recognised text: acronyms and white space, known hallucination phrases, and
// stuttering repetitions. Pure functions; any thread may call them at any time.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace corvana::asr {

struct AsrResult;

// Lower-case phrases that speech models produce from silence or music (subtitle credits, channel
// plugs). A text whose lower-cased form contains one of them (compared as UTF-8 bytes) is emptied.
inline constexpr std::array<std::string_view, 9> HALLUCINATION_PHRASES = {
    "hãy subscribe cho kênh ghiền mì gõ",
    "subscribe cho kênh",
    "để không bỏ lỡ những video hấp dẫn",
    "cảm ơn các bạn đã theo dõi",
    "thank you for watching",
    "please subscribe",
    "mbc 뉴스",
    "ご視聴ありがとうございました",
    "字幕提供",
};

// The next word of `rest` for the repetition test, advancing `rest` past it: pieces between
// Unicode white space, less their leading and trailing characters that are neither alphabetic nor
// numeric; pieces left empty are skipped. nullopt when no word remains.
[[nodiscard]] std::optional<std::string> next_clean_word(std::string_view& rest);

// True when some white-space separated token (trimmed of characters that are neither '/' nor
// alphanumeric) is made of slashes and ASCII letters with at least one slash, or is 2 to 8 ASCII
// capitals, or is at least 4 ASCII letters one of which is F, J, W or Z in either case.
[[nodiscard]] bool has_technical_term(std::string_view text);

// The last step of every recognition: normalises acronyms (languages written in Latin letters and
// "auto") or only trims (ja, ko, zh), then empties the text when it is blank, holds a
// hallucination phrase, or says a run of one to four words three times back to back. Only
// result.text changes.
void clean_asr_text(AsrResult& result);

}  // namespace corvana::asr
