// Turning the model's free-form reply into one clean line of translation.
// Pure functions on UTF-8 text; thread-safe. Letter case and white space follow Unicode (full
// case mappings, White_Space); nothing is normalised, so decomposed text stays decomposed.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace corvana::nmt {

// One acronym and the phrases that spell it out, tried in order (Vietnamese first, then English).
struct TermGroup {
  std::string_view acronym;
  std::array<std::string_view, 5> phrases;  // unused slots are empty
};

// The 14 groups, in the order they are applied.
extern const std::array<TermGroup, 14> kTermGroups;

// The text without a leading answer label ("translation (english):", "english:", "bản dịch:", ...,
// matched on the lower-cased text), trimmed; the text itself trimmed when it has none.
[[nodiscard]] std::string strip_answer_prefix(std::string_view text);

// The usable part of one reply line, or nothing for a blank line, a preamble ("here is the
// translation...", "sure, here..."), a bare label, or a line whose comparison key equals
// `reference_key` (it repeats the source).
[[nodiscard]] std::optional<std::string> pick_reply_line(std::string_view line, std::string_view reference_key);

// Writes "phrase (ACRONYM)" after the first spelled-out form of each acronym that the reference
// uses and the reply lacks (case-insensitive literal match, no word edges).
[[nodiscard]] std::string expand_term_groups(std::string text, std::string_view reference);

// The whole clean-up: lines picked and joined with one space (or, when none survives, the whole
// reply without its label), wrapping quotes " ' ` “ ” stripped from both ends, trimmed, then the
// term-group expansion.
[[nodiscard]] std::string clean_reply(std::string_view reply, std::string_view reference);

}  // namespace corvana::nmt
