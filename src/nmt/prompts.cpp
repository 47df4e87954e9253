/*
 * Builds the texts sent to the model and takes two measures of the source text. Language codes
 * become English names and a domain becomes a fixed glossary, to which build_glossary appends the
 * user's own lines; translate_text puts these into the system and user prompts. The retry builders
 * supply a different system prompt when a reply has to be asked for again. reply_max_tokens limits
 * the reply length, and content_word_count tells whether a source is long enough for the echo
 * check. Both split words through for_each_word, and no state is kept between calls.
 */
#include "nmt/prompts.h"

#include <algorithm>

#include "knowledge/unicode.h"

namespace corvana::nmt {

namespace kn = corvana::knowledge;

namespace {

constexpr std::size_t kCustomGlossaryMaxLines = 15;
constexpr std::size_t kCustomGlossaryMaxBytes = 900;
constexpr std::uint32_t kMinReplyTokens = 48;
constexpr std::uint32_t kMaxReplyTokens = 160;

struct DomainGlossary {
  std::string_view domain;
  std::string_view glossary;
};

// Each glossary is a run of "source=target" pairs joined with "; ", the separator build_glossary
// also uses, so user lines can follow directly. Adjacent literals form one string, so the space
// before a line break in the table is part of the text.
constexpr DomainGlossary kDomainGlossaries[] = {
    {"design",
     "chủ đầu tư=Client; mặt bằng tầng điển hình=typical floor plan; chiều cao thông thủy=clear height; cao độ sàn "
     "hoàn thiện (FFL)=finished floor level (FFL); cao độ sàn kết cấu (SSL)=structural slab level (SSL); tổng diện "
     "tích sàn (GFA)=gross floor area (GFA); khối đế=podium; phối hợp BIM=BIM coordination"},
    {"finance",
     "dòng tiền thuần=net cash flow; giá trị hiện tại ròng (NPV)=net present value (NPV); tỷ suất hoàn vốn nội bộ "
     "(IRR)=internal rate of return (IRR); chi phí đầu tư (CAPEX)=capital expenditure (CAPEX); chi phí vận hành "
     "(OPEX)=operating expenditure (OPEX); tổng mức đầu tư=total investment cost"},
    {"contracts",
     "chủ đầu tư=Client; hồ sơ mời thầu=tender documents; phạm vi công việc=scope of work; phụ lục hợp đồng=contract "
     "addendum; phát sinh=variation order; khối lượng (BOQ)=bill of quantities (BOQ); yêu cầu thông tin (RFI)=request "
     "for information (RFI); bàn giao=handover"},
    {"construction",
     "nhà thầu=Contractor; nhà thầu cơ điện (MEP)=MEP contractor; lỗ mở sàn=slab opening; điều hòa thông gió "
     "(HVAC)=HVAC; điện nhẹ (ELV)=ELV; nghiệm thu=acceptance inspection; biện pháp thi công=construction method "
     "statement; bản vẽ thi công=shop drawings"},
};

constexpr std::string_view kGeneralGlossary =
    "chủ đầu tư=Client; nhà thầu=Contractor; cuộc họp=meeting; nghiệm thu=acceptance; bàn giao=handover";

struct LanguageName {
  std::string_view code;
  std::string_view name;
};

constexpr LanguageName kLanguageNames[] = {
    {"vi", "Vietnamese"}, {"en", "English"}, {"ja", "Japanese"}, {"ko", "Korean"},
    {"zh", "Chinese (Simplified)"}, {"it", "Italian"}, {"es", "Spanish"},
};

// Calls f(word) for every non-empty run of the text between White_Space characters.
template <class F>
void for_each_word(std::string_view text, F&& f) {
  std::size_t at = 0;
  // npos means "outside a word". A word is passed on when white space follows it, or after the
  // loop when the text ends inside one.
  std::size_t start = std::string_view::npos;
  while (at < text.size()) {
    auto d = kn::decode_at(text, at);
    if (kn::is_white_space(d.cp)) {
      if (start != std::string_view::npos) f(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
    at += d.size;
  }
  if (start != std::string_view::npos) f(text.substr(start));
}

}  // namespace

// The returned view refers to a string literal, so it stays valid however long the caller keeps
// it.
std::string_view language_name(std::string_view code) {
  for (const auto& l : kLanguageNames)
    if (l.code == code) return l.name;
  return "English";
}

std::string_view domain_glossary(std::string_view domain) {
  for (const auto& g : kDomainGlossaries)
    if (g.domain == domain) return g.glossary;
  return kGeneralGlossary;
}

std::string build_glossary(std::string_view domain, std::string_view custom_glossary) {
  std::string glossary(domain_glossary(domain));
  std::string_view custom = kn::trim_white_space(custom_glossary);
  if (custom.empty()) return glossary;

  std::string collected;
  std::size_t lines = 0;
  std::size_t pos = 0;
  // The first line that would pass the byte budget ends the loop, and shorter lines after it are
  // not tried: with 880 bytes collected, a line of 21 makes 901 and stops there.
  while (pos < custom.size() && lines < kCustomGlossaryMaxLines) {
    std::size_t nl = custom.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? custom.size() : nl;
    std::string_view line = custom.substr(pos, end - pos);
    // The '\r' of a CRLF ending goes before the budget check, so both kinds of line ending cost
    // the same.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    pos = nl == std::string_view::npos ? custom.size() : nl + 1;
    // Counted before trimming, so a blank line also uses up one of the 15.
    ++lines;
    // The budget counts the untrimmed line against what was collected so far, separators included.
    if (collected.size() + line.size() > kCustomGlossaryMaxBytes) break;
    if (!collected.empty()) collected += "; ";
    collected += kn::trim_white_space(line);
  }
  if (!collected.empty()) {
    glossary += "; ";
    glossary += collected;
  }
  return glossary;
}

std::string interpreter_system_prompt(std::string_view source_name, std::string_view target_name,
                                      std::string_view glossary) {
  std::string s;
  s += "You are a professional simultaneous interpreter. Translate ";
  s += source_name;
  s += " into natural ";
  s += target_name;
  s += ". Do NOT repeat ";
  s += source_name;
  s += ". Keep all numbers, units, and acronyms (FFL, SSL, GFA, NFA, BIM, MEP, HVAC, AHU, FCU, RFI, BOQ, IFC, IRR, NPV, "
       "CAPEX, OPEX) exact. Glossary: ";
  s += glossary;
  s += ". Reply with ONLY the ";
  s += target_name;
  s += " translation.";
  return s;
}

std::string interpreter_user_prompt(std::string_view source_name, std::string_view text) {
  std::string s(source_name);
  s += ": \"";
  s += text;
  s += '"';
  return s;
}

// The target name comes first here, unlike in the other builders. Both parameters have the same
// type, so swapped arguments would still compile.
std::string echo_retry_prompt(std::string_view target_name, std::string_view source_name) {
  std::string s = "Translate to ";
  s += target_name;
  s += " ONLY (never output ";
  s += source_name;
  s += ").";
  return s;
}

std::string fact_retry_prompt(std::string_view source_name, std::string_view target_name,
                              std::string_view missing_tokens) {
  std::string s = "Translate ";
  s += source_name;
  s += " to ";
  s += target_name;
  s += ". You MUST include these exact tokens unchanged: ";
  s += missing_tokens;
  s += ". Output ONLY ";
  s += target_name;
  s += ".";
  return s;
}

std::uint32_t reply_max_tokens(std::string_view text) {
  std::size_t words = 0;
  for_each_word(text, [&](std::string_view) { ++words; });
  // Word counts above 160 skip the formula, which keeps 4 * words from overflowing and changes no
  // result, since the cap is reached at 33 words (4 * 33 + 28 = 160). Five words or fewer give the
  // minimum of 48; ten give 68.
  std::size_t tokens = words > kMaxReplyTokens ? kMaxReplyTokens : 4 * words + 28;
  return static_cast<std::uint32_t>(std::clamp<std::size_t>(tokens, kMinReplyTokens, kMaxReplyTokens));
}

std::size_t content_word_count(std::string_view text) {
  std::size_t count = 0;
  for_each_word(text, [&](std::string_view word) {
    std::size_t at = 0;
    while (at < word.size()) {
      auto d = kn::decode_at(word, at);
      at += d.size;
      bool ascii_capital_or_digit = (d.cp >= U'A' && d.cp <= U'Z') || (d.cp >= U'0' && d.cp <= U'9');
      if (kn::is_alphanumeric(d.cp) && !ascii_capital_or_digit) {
        ++count;
        // Leaves only the lambda, so a word counts once however many letters qualify. "Review FFL
        // 3200" gives 1: "Review" has lower-case letters, while the other two words hold just
        // ASCII capitals or digits.
        return;
      }
    }
  });
  return count;
}

}  // namespace corvana::nmt
