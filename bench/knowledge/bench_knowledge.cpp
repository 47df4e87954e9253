// Per-row cost of the terminology rules: every recognised row goes through normalize_acronyms,
// every translated row through check_facts.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "knowledge/acronyms.h"
#include "knowledge/fact_check.h"
#include "knowledge/script.h"

namespace {

using namespace corvana::knowledge;

// About 200 characters each.
constexpr std::string_view kSourceVi =
    "Tổng mức đầu tư CAPEX của dự án là 1.250 tỷ đồng, IRR đạt 12,5% và NPV 320 tỷ; hệ thống "
    "HVAC cho tầng 5 cần 24 AHU, 180 FCU, theo BOQ ngày 15/3/2024 với cao độ FFL +3,600 và MEP.";
// Carries the figures of kSourceVi with the separators swapped, 1.250 as 1,250 and 12,5% as 12.5%,
// so check_facts has to match values across two notations. It also writes AHU as "ahus" and leaves
// out FFL, +3,600 and MEP, so the pair holds both matches and gaps.
constexpr std::string_view kTranslationEn =
    "The total investment CAPEX of the project is 1,250 billion dong, IRR reaches 12.5% and NPV "
    "320 billion; the HVAC system for floor 5 needs 24 ahus, 180 FCU, per the BOQ of 15/3/2024.";
// Acronyms are spelled out here by Vietnamese letter names, as in "a hát u" for AHU, so
// normalize_acronyms has real spoken forms to work on.
constexpr std::string_view kSpokenVi =
    "tổng mức đầu tư capex của dự án là một nghìn tỷ đồng, hệ thống hát vê a xê cho tầng năm cần "
    "hai mươi a hát u và ép xê u, theo bê ô quy mới, cao độ ép ép eo và ét ét lờ, gửi rờ ép i ngay.";
// Word for word kSpokenVi in capitals. Comparing the two benchmarks therefore shows what upper
// case adds, accented multi-byte letters included.
constexpr std::string_view kShoutedVi =
    "TỔNG MỨC ĐẦU TƯ CAPEX CỦA DỰ ÁN LÀ MỘT NGHÌN TỶ ĐỒNG, HỆ THỐNG HÁT VÊ A XÊ CHO TẦNG NĂM CẦN "
    "HAI MƯƠI A HÁT U VÀ ÉP XÊ U, THEO BÊ Ô QUY MỚI, CAO ĐỘ ÉP ÉP EO VÀ ÉT ÉT LỜ, GỬI RỜ ÉP I NGAY.";
// Holds no acronym, written or spelled out, so it gives the cost of a row with nothing to replace.
constexpr std::string_view kPlainVi =
    "Chúng tôi đã rà soát bản vẽ cơ điện với nhà thầu sáng nay và thống nhất rằng bố trí thông gió "
    "ở tầng điển hình cần thêm một vòng phối hợp trước thứ Sáu, đồng thời cập nhật tiến độ.";
constexpr std::string_view kPlainEn =
    "We reviewed the mechanical drawings with the contractor this morning and agreed that the "
    "ventilation layout on the typical floor needs another round of coordination before Friday.";

// DoNotOptimize keeps each result alive; without it the compiler could drop work whose result is
// unused.
void BM_CheckFacts(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(check_facts(kSourceVi, kTranslationEn));
}
BENCHMARK(BM_CheckFacts);

void BM_NormalizeAcronymsSpoken(benchmark::State& state) {
  (void)spoken_acronym_regexes();  // the one-time build is not part of a row's cost
  for (auto _ : state) benchmark::DoNotOptimize(normalize_acronyms(kSpokenVi));
}
BENCHMARK(BM_NormalizeAcronymsSpoken);

// The build call is repeated in each normalize_acronyms benchmark because a filter may select just
// one of them, and then no earlier benchmark has done it.
void BM_NormalizeAcronymsShouted(benchmark::State& state) {
  (void)spoken_acronym_regexes();
  for (auto _ : state) benchmark::DoNotOptimize(normalize_acronyms(kShoutedVi));
}
BENCHMARK(BM_NormalizeAcronymsShouted);

void BM_NormalizeAcronymsVietnamese(benchmark::State& state) {
  (void)spoken_acronym_regexes();
  for (auto _ : state) benchmark::DoNotOptimize(normalize_acronyms(kPlainVi));
}
BENCHMARK(BM_NormalizeAcronymsVietnamese);

void BM_NormalizeAcronymsEnglish(benchmark::State& state) {
  (void)spoken_acronym_regexes();
  for (auto _ : state) benchmark::DoNotOptimize(normalize_acronyms(kPlainEn));
}
BENCHMARK(BM_NormalizeAcronymsEnglish);

void BM_ComparisonKey(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(comparison_key(kSourceVi));
}
BENCHMARK(BM_ComparisonKey);

// Vietnamese text is tested against "en", so this times a mismatch; a matching pair may cost a
// different amount.
void BM_ScriptFitsLanguage(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(script_fits_language(kSourceVi, "en"));
}
BENCHMARK(BM_ScriptFitsLanguage);

}  // namespace

BENCHMARK_MAIN();
