#include "viewer/qr_svg.h"

#include <array>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <vector>

#include <qrcodegen.hpp>

namespace corvana::viewer {
namespace {

using qrcodegen::QrCode;
using qrcodegen::QrSegment;

constexpr int kQuietZone = 4;
constexpr int kMinSide = 220;

enum Mode : int { kNumeric = 0, kAlphanumeric = 1, kByte = 2 };
constexpr int kModes = 3;

bool is_numeric(unsigned char c) { return c >= '0' && c <= '9'; }

bool is_alphanumeric(unsigned char c) {
  static constexpr std::string_view kSet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";
  return c != 0 && kSet.find(static_cast<char>(c)) != std::string_view::npos;
}

// The mode of every byte for the shortest bit stream at the character-count widths of `version`'s
// group. Costs are in sixths of a bit (a digit costs 10/3 bits, an alphanumeric character 11/2, a byte
// 8); a segment ends on a whole bit, and starting one costs its mode and count fields.
std::vector<Mode> cheapest_modes(std::string_view text, int version) {
  const std::array<const QrSegment::Mode*, kModes> modes{&QrSegment::Mode::NUMERIC, &QrSegment::Mode::ALPHANUMERIC,
                                                         &QrSegment::Mode::BYTE};
  constexpr std::array<std::uint64_t, kModes> kCharCost{20, 33, 48};
  std::array<std::uint64_t, kModes> head{};
  for (int m = 0; m < kModes; ++m) head[m] = static_cast<std::uint64_t>(4 + modes[m]->numCharCountBits(version)) * 6;

  constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max() / 4;
  // via[i][m]: the mode of byte i on the cheapest way that ends byte i in mode m.
  std::vector<std::array<std::optional<Mode>, kModes>> via(text.size());
  std::array<std::uint64_t, kModes> prev = head;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::array<std::uint64_t, kModes> cur{kNever, kNever, kNever};
    const std::array<bool, kModes> fits{is_numeric(c), is_alphanumeric(c), true};
    for (int m = 0; m < kModes; ++m) {
      if (!fits[m]) continue;
      cur[m] = prev[m] + kCharCost[m];
      via[i][m] = static_cast<Mode>(m);
    }
    // Switching after this byte: close the segment on a whole bit, open one in the new mode.
    const auto stay = cur;
    for (int to = 0; to < kModes; ++to) {
      for (int from = 0; from < kModes; ++from) {
        if (stay[from] >= kNever || to == from) continue;
        const std::uint64_t cost = (stay[from] + 5) / 6 * 6 + head[to];
        if (cost < cur[to]) {
          cur[to] = cost;
          via[i][to] = static_cast<Mode>(from);
        }
      }
    }
    prev = cur;
  }

  std::vector<Mode> out(text.size());
  int mode = 0;
  for (int m = 1; m < kModes; ++m) {
    if (prev[m] < prev[mode]) mode = m;
  }
  for (size_t i = text.size(); i-- > 0;) {
    mode = *via[i][mode];
    out[i] = static_cast<Mode>(mode);
  }
  return out;
}

std::vector<QrSegment> segments_for(std::string_view text, int version) {
  const auto modes = cheapest_modes(text, version);
  std::vector<QrSegment> segs;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = start + 1;
    while (end < text.size() && modes[end] == modes[start]) ++end;
    const std::string run(text.substr(start, end - start));
    switch (modes[start]) {
      case kNumeric: segs.push_back(QrSegment::makeNumeric(run.c_str())); break;
      case kAlphanumeric: segs.push_back(QrSegment::makeAlphanumeric(run.c_str())); break;
      case kByte: segs.push_back(QrSegment::makeBytes(std::vector<std::uint8_t>(run.begin(), run.end()))); break;
    }
    start = end;
  }
  return segs;
}

// The character-count field widths change at versions 10 and 27, so the best split is worked out once
// per range, smallest range first.
std::optional<QrCode> encode(std::string_view text) {
  constexpr std::array<std::array<int, 2>, 3> kRanges{{{1, 9}, {10, 26}, {27, 40}}};
  for (const auto& [lo, hi] : kRanges) {
    try {
      return QrCode::encodeSegments(segments_for(text, lo), QrCode::Ecc::MEDIUM, lo, hi, -1, false);
    } catch (const qrcodegen::data_too_long&) {
      continue;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string render_viewer_qr_svg(std::string_view text) {
  auto code = encode(text);
  if (!code) return {};
  const int n = code->getSize();
  const int w = n + 2 * kQuietZone;
  const int u = (w + kMinSide - 1) / w;
  const std::string side = std::to_string(u * w);
  const std::string unit = std::to_string(u);

  std::string svg = R"(<?xml version="1.0" standalone="yes"?>)";
  svg += R"(<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width=")" + side + R"(" height=")" + side +
         R"(" viewBox="0 0 )" + side + " " + side + R"(" shape-rendering="crispEdges">)";
  svg += R"(<rect x="0" y="0" width=")" + side + R"(" height=")" + side + R"(" fill="#ffffff"/>)";
  svg += R"(<path fill="#09090b" d=")";
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c) {
      if (!code->getModule(c, r)) continue;
      const std::string x = std::to_string((c + kQuietZone) * u);
      const std::string y = std::to_string((r + kQuietZone) * u);
      svg += "M" + x + " " + y + "h" + unit + "v" + unit + "H" + x + "V" + y;
    }
  }
  svg += R"("/></svg>)";
  return svg;
}

}  // namespace corvana::viewer
