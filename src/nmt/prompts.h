// The interpreter's prompts and glossaries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvana::nmt {

// English name of a language code for the prompts ("vi" -> "Vietnamese", ...); "English" for any
// code outside the table, "auto" and the empty text included.
[[nodiscard]] std::string_view language_name(std::string_view code);

// The fixed glossary of a domain ("design", "finance", "contracts", "construction"; compared byte
// for byte), the general glossary for anything else.
[[nodiscard]] std::string_view domain_glossary(std::string_view domain);

// The domain glossary followed by the user's glossary lines: at most the first 15 lines and 900
// bytes of them, each trimmed, joined with "; ".
[[nodiscard]] std::string build_glossary(std::string_view domain, std::string_view custom_glossary);

[[nodiscard]] std::string interpreter_system_prompt(std::string_view source_name, std::string_view target_name,
                                                    std::string_view glossary);
[[nodiscard]] std::string interpreter_user_prompt(std::string_view source_name, std::string_view text);
[[nodiscard]] std::string echo_retry_prompt(std::string_view target_name, std::string_view source_name);
[[nodiscard]] std::string fact_retry_prompt(std::string_view source_name, std::string_view target_name,
                                            std::string_view missing_tokens);

// Reply length for a source text: 4 per white-space-separated word plus 28, within 48..160.
[[nodiscard]] std::uint32_t reply_max_tokens(std::string_view text);

// Words of the text that hold a letter or number other than an ASCII capital or digit (acronyms and
// plain numbers do not count).
[[nodiscard]] std::size_t content_word_count(std::string_view text);

}  // namespace corvana::nmt
