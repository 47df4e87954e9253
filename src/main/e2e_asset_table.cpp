/*
 * Loads an asset table from JSON through nested field readers. read_asset_table_file reads the
 * whole file into a string and gives it to json::parse, which drives read_table. That reader sends
 * eleven members through spec_field to read_spec, each filling one AssetSpec, and reads the two
 * marker strings directly. A failed step surfaces as an error text that carries the path, so the
 * caller gets a parsed table or an error.
 */
#include "main/e2e_asset_table.h"

#include <array>

#include "platform/whole_file.h"
#include "runtime/json_reader.h"
#include "runtime/text.h"

namespace corvana {
namespace {
using assets::AssetSpec;
using assets::AssetTable;

bool read_spec(json::Reader& r, AssetSpec& spec) {
  static constexpr std::array<json::Field<AssetSpec>, 4> kFields = {{
      {"file_name", [](json::Reader& rd, AssetSpec& s) { return rd.read_string(s.file_name); }, true},
      {"url", [](json::Reader& rd, AssetSpec& s) { return rd.read_string(s.url); }, true},
      {"sha256", [](json::Reader& rd, AssetSpec& s) { return rd.read_string(s.sha256); }, true},
      {"max_bytes", [](json::Reader& rd, AssetSpec& s) { return rd.read_u64(s.max_bytes); }, true},
  }};
  return json::read_record(r, spec, "struct AssetSpec", kFields);
}

// The member pointer is a template argument, so every instantiation has the plain reader signature
// the field table takes, with no capture. spec_field<&AssetTable::gemma_model> fills
// t.gemma_model.
template <AssetSpec AssetTable::*M>
bool spec_field(json::Reader& r, AssetTable& t) {
  return read_spec(r, t.*M);
}

bool read_table(json::Reader& r, AssetTable& t) {
  // Eleven specs plus two markers make 13. Another row needs this size raised too, since surplus
  // initializers do not compile.
  static constexpr std::array<json::Field<AssetTable>, 13> kFields = {{
      {"sherpa_runtime", spec_field<&AssetTable::sherpa_runtime>, true},
      {"zipformer_model", spec_field<&AssetTable::zipformer_model>, true},
      {"whisper_cuda_runtime", spec_field<&AssetTable::whisper_cuda_runtime>, true},
      {"whisper_turbo_model", spec_field<&AssetTable::whisper_turbo_model>, true},
      {"phowhisper_model", spec_field<&AssetTable::phowhisper_model>, true},
      {"whisper_blas_runtime", spec_field<&AssetTable::whisper_blas_runtime>, true},
      {"whisper_cpu_runtime", spec_field<&AssetTable::whisper_cpu_runtime>, true},
      {"whisper_base_model", spec_field<&AssetTable::whisper_base_model>, true},
      {"gemma_model", spec_field<&AssetTable::gemma_model>, true},
      {"llama_vulkan_runtime", spec_field<&AssetTable::llama_vulkan_runtime>, true},
      {"llama_cpu_runtime", spec_field<&AssetTable::llama_cpu_runtime>, true},
      {"sherpa_marker", [](json::Reader& rd, AssetTable& x) { return rd.read_string(x.sherpa_marker); }, true},
      {"zipformer_marker", [](json::Reader& rd, AssetTable& x) { return rd.read_string(x.zipformer_marker); }, true},
  }};
  return json::read_record(r, t, "struct AssetTable", kFields);
}

}  // namespace

Result<AssetTable> read_asset_table_file(const std::filesystem::path& path) {
  const std::optional<std::string> text = platform::read_whole_file(path);
  if (!text) return make_error("open asset table " + rt::path_text(path));
  // Only whitespace may follow the object; other trailing text fails the parse.
  auto parsed = json::parse<AssetTable>(*text, read_table, json::After::whitespace_only);
  if (!parsed) return make_error("asset table " + rt::path_text(path) + ": " + parsed.error().text);
  // *parsed is an lvalue, so without the move the table's strings would be copied.
  return std::move(*parsed);
}

}  // namespace corvana
