/*
 * Reduces a model reply to a single line of translation. clean_reply splits the reply into lines,
 * lets pick_reply_line drop blanks, preambles and repeats of the source, joins the rest, strips
 * outer quotes and finally adds missing acronyms through expand_term_groups. The reference text is
 * used twice: its comparison key exposes repeated lines, and its acronyms select the term groups
 * to apply. Matching is done on lower-cased or upper-cased copies, while the returned text keeps
 * the reply's own letter case.
 */
#include "nmt/reply_cleanup.h"

#include <set>
#include <vector>

#include "knowledge/fact_check.h"
#include "knowledge/pattern.h"
#include "knowledge/script.h"
#include "knowledge/unicode.h"

namespace corvana::nmt {

namespace kn = corvana::knowledge;

// A group with fewer than five phrases leaves its last slots empty, and expand_term_groups stops
// at the first empty one, so phrases must fill the slots from the front without a gap.
const std::array<TermGroup, 14> kTermGroups = {{
    {"CAPEX", {"tổng mức đầu tư", "chi phí đầu tư", "vốn đầu tư", "capital expenditure", "capital outlay"}},
    {"OPEX", {"chi phí vận hành", "chi phí hoạt động", "operating expenditure", "operating expense", "operational expenses"}},
    {"IRR", {"tỷ suất hoàn vốn nội bộ", "tỷ suất lợi nhuận nội bộ", "hoàn vốn nội bộ", "internal rate of return"}},
    {"NPV", {"giá trị hiện tại ròng", "net present value"}},
    {"FFL", {"cao độ sàn hoàn thiện", "mặt sàn hoàn thiện", "finished floor level"}},
    {"SSL", {"cao độ sàn kết cấu", "sàn kết cấu", "structural slab level"}},
    {"GFA", {"tổng diện tích sàn", "gross floor area"}},
    {"NFA", {"diện tích sàn thông thủy", "net floor area"}},
    {"BIM", {"mô hình thông tin công trình", "building information modeling"}},
    {"MEP", {"nhà thầu cơ điện", "hệ thống cơ điện", "bộ môn cơ điện", "mechanical electrical and plumbing"}},
    {"HVAC", {"điều hòa thông gió", "hệ thống điều hòa", "heating ventilation and air conditioning"}},
    {"BOQ", {"bảng khối lượng", "tiên lượng mời thầu", "bill of quantities"}},
    {"RFI", {"yêu cầu thông tin", "request for information"}},
    {"PCCC", {"phòng cháy chữa cháy", "fire protection"}},
}};

namespace {

// No label is a prefix of another, so at most one applies.
constexpr std::string_view kAnswerLabels[] = {
    "translation (english):", "translation (vietnamese):", "translation (japanese):", "translation (korean):",
    "translation (chinese):", "translation (italian):",    "translation (spanish):",  "translation:",
    "english:",               "vietnamese:",               "bản dịch:",
};

// The characters that wrap a whole reply: " ' ` “ ”. The single curly quotes are apostrophes in
// running text and stay.
bool is_wrapping(char32_t cp) { return cp == U'"' || cp == U'\'' || cp == U'`' || cp == U'\u201C' || cp == U'\u201D'; }

// Peels whole code points, since a curly quote takes several bytes in UTF-8. Nested quotes go
// layer by layer, and text made only of quotes becomes empty. The result is a view into the
// argument, which must outlive it.
std::string_view strip_wrapping(std::string_view s) {
  while (!s.empty()) {
    auto d = kn::decode_at(s, 0);
    if (!is_wrapping(d.cp)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    auto d = kn::decode_before(s, s.size());
    if (!is_wrapping(d.cp)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

// Where the label ends in the original text: the first code-point boundary at which the lower-case
// forms of the code points before it cover the label's bytes. Equal to the label's length unless
// lower-casing changed some character's length (the Kelvin sign, dotted capital I, ...).
std::size_t label_end(std::string_view text, std::size_t label_bytes) {
  // For example, "Translation (Korean):" written with the Kelvin sign (3 bytes, lower-case "k" is
  // 1) takes 23 bytes where the label has 21; the cut then falls at 23, after the colon.
  std::size_t at = 0;
  std::string lowered;
  while (at < text.size() && lowered.size() < label_bytes) {
    auto d = kn::decode_at(text, at);
    kn::append_lower(lowered, d.cp);
    at += d.size;
  }
  return at;
}

// Upper-casing first makes "capex" count as CAPEX. The matches are views into a local string, so
// the set stores copies.
std::set<std::string, std::less<>> acronyms_of(std::string_view text) {
  std::set<std::string, std::less<>> out;
  std::string upper = kn::to_upper(text);
  kn::for_each_match(kn::ACRONYM_RE, upper, [&](std::string_view m) { out.emplace(m); });
  return out;
}

}  // namespace

// The label must start at the first byte, so callers trim leading white space beforehand. At most
// one label is removed.
std::string strip_answer_prefix(std::string_view text) {
  std::string lower = kn::to_lower(text);
  for (auto label : kAnswerLabels) {
    if (std::string_view(lower).starts_with(label))
      return std::string(kn::trim_white_space(text.substr(label_end(text, label.size()))));
  }
  return std::string(kn::trim_white_space(text));
}

std::optional<std::string> pick_reply_line(std::string_view line, std::string_view reference_key) {
  std::string_view trimmed = kn::trim_white_space(line);
  if (trimmed.empty()) return std::nullopt;
  std::string lower = kn::to_lower(trimmed);
  // A line with a preamble is dropped whole, including whatever follows the preamble on it.
  if (lower.starts_with("here is the translation") || lower.starts_with("sure, here") || lower == "bản dịch:" ||
      lower == "translation:")
    return std::nullopt;
  std::string kept = strip_answer_prefix(trimmed);
  // A label with nothing after it, such as "English:", ends up empty here. The key comparison runs
  // after the label is removed, so a labelled repeat of the source is caught too.
  if (kept.empty() || kn::comparison_key(kept) == reference_key) return std::nullopt;
  return kept;
}

std::string expand_term_groups(std::string text, std::string_view reference) {
  // Both sets are taken before any replacement and stay as they are while the table is walked.
  const auto source = acronyms_of(reference);
  const auto present = acronyms_of(text);
  for (const auto& group : kTermGroups) {
    if (!source.contains(group.acronym) || present.contains(group.acronym)) continue;
    for (auto phrase : group.phrases) {
      if (phrase.empty()) break;
      auto pattern = kn::LiteralPattern::compile(phrase, kn::LiteralPattern::Bounds::none);
      if (!pattern) continue;
      auto m = pattern->find(text);
      if (!m) continue;
      // Copied from the reply rather than taken from the table, to keep its letter case: with
      // CAPEX in the reference, "Capital expenditure rose" becomes "Capital expenditure (CAPEX)
      // rose".
      std::string matched = text.substr(m->begin, m->end - m->begin);
      text.replace(m->begin, m->end - m->begin, matched + " (" + std::string(group.acronym) + ")");
      // One phrase per group is enough; going on would write the acronym again after another
      // spelling.
      break;
    }
  }
  return text;
}

std::string clean_reply(std::string_view reply, std::string_view reference) {
  const std::string reference_key = kn::comparison_key(reference);
  std::string joined;
  bool kept_any = false;
  std::size_t pos = 0;
  while (pos < reply.size()) {
    std::size_t nl = reply.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? reply.size() : nl;
    std::string_view line = reply.substr(pos, end - pos);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    pos = nl == std::string_view::npos ? reply.size() : nl + 1;
    if (auto kept = pick_reply_line(line, reference_key)) {
      if (kept_any) joined += ' ';
      joined += *kept;
      kept_any = true;
    }
  }
  // If every line was dropped, the whole reply is used instead, so a reply that merely repeats the
  // source comes out as text, not as an empty string.
  if (!kept_any) joined = strip_answer_prefix(kn::trim_white_space(reply));
  // Trimmed again because removing the quotes can expose spaces that were inside them.
  std::string cleaned(kn::trim_white_space(strip_wrapping(joined)));
  return expand_term_groups(std::move(cleaned), reference);
}

}  // namespace corvana::nmt
