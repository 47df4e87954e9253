// The share's QR code: the SVG layout, and that a reader gets the text back from the drawn squares.
#include "viewer/qr_svg.h"

#include <gtest/gtest.h>
#include <zbar.h>

#include <optional>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace corvana::viewer {
namespace {

using namespace zbar;  // the C interface, which zbar.h puts in a namespace for C++

struct Drawing {
  int side = 0;
  int unit = 0;
  std::vector<std::pair<int, int>> squares;  // top-left corners, in drawing order
};

// Checks the fixed frame of the document and reads its squares; a failure names what is off.
std::optional<Drawing> read_svg(const std::string& svg, std::string& why) {
  const std::string head = R"(<?xml version="1.0" standalone="yes"?><svg xmlns="http://www.w3.org/2000/svg" )"
                           R"(version="1.1" width=")";
  if (!svg.starts_with(head)) {
    why = "unexpected start: " + svg.substr(0, 200);
    return std::nullopt;
  }
  Drawing d;
  d.side = std::atoi(svg.c_str() + head.size());
  const std::string s = std::to_string(d.side);
  const std::string frame = head + s + R"(" height=")" + s + R"(" viewBox="0 0 )" + s + " " + s +
                            R"(" shape-rendering="crispEdges"><rect x="0" y="0" width=")" + s + R"(" height=")" + s +
                            R"(" fill="#ffffff"/><path fill="#09090b" d=")";
  const std::string tail = R"("/></svg>)";
  if (!svg.starts_with(frame) || !svg.ends_with(tail)) {
    why = "frame does not match: " + svg.substr(0, 400);
    return std::nullopt;
  }
  const std::string path = svg.substr(frame.size(), svg.size() - frame.size() - tail.size());
  size_t at = 0;
  while (at < path.size()) {
    int x = 0, y = 0, h = 0, v = 0, x2 = 0, y2 = 0, used = 0;
    if (std::sscanf(path.c_str() + at, "M%d %dh%dv%dH%dV%d%n", &x, &y, &h, &v, &x2, &y2, &used) != 6) {
      why = "unreadable square at " + std::to_string(at);
      return std::nullopt;
    }
    at += static_cast<size_t>(used);
    if (d.unit == 0) d.unit = h;
    if (h != d.unit || v != d.unit || x2 != x || y2 != y) {
      why = "square not closed on itself at " + std::to_string(at);
      return std::nullopt;
    }
    d.squares.emplace_back(x, y);
  }
  return d;
}

// What a phone's reader makes of the picture: the squares painted black on white, scanned with zbar.
std::optional<std::string> scan(const Drawing& d) {
  std::vector<unsigned char> pixels(static_cast<size_t>(d.side) * d.side, 255);
  for (auto [x, y] : d.squares) {
    for (int r = y; r < y + d.unit; ++r) {
      for (int c = x; c < x + d.unit; ++c) pixels[static_cast<size_t>(r) * d.side + c] = 0;
    }
  }
  zbar_image_scanner_t* scanner = zbar_image_scanner_create();
  zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
  zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
  zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_BINARY, 1);  // the bytes as encoded
  zbar_image_t* image = zbar_image_create();
  zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
  zbar_image_set_size(image, static_cast<unsigned>(d.side), static_cast<unsigned>(d.side));
  zbar_image_set_data(image, pixels.data(), pixels.size(), nullptr);
  std::optional<std::string> text;
  if (zbar_scan_image(scanner, image) > 0) {
    const zbar_symbol_t* symbol = zbar_image_first_symbol(image);
    text.emplace(zbar_symbol_get_data(symbol), zbar_symbol_get_data_length(symbol));
  }
  zbar_image_destroy(image);
  zbar_image_scanner_destroy(scanner);
  return text;
}

TEST(ViewerQrSvg, DrawsTheSmallestVersionWithAQuietZoneAtLeast220PixelsWide) {
  const std::string share_text =
      "http://192.0.2.10:8777/view?t=3fa9c2e01b7d4e6f8a0b1c2d3e4f5a6b&pin=4821";  // a share's code
  struct Case {
    const char* name;
    std::string text;
    int modules;  // N = 4 * version + 17
    int unit;
    int side;
  };
  const Case cases[] = {
      {"version 1", "HELLO WORLD", 21, 8, 232},                 // W = 29
      {"a share's link with its PIN: version 5", share_text, 37, 5, 225},  // W = 45
      {"mixed text split into segments: version 2", "abc" + std::string(40, '7'), 25, 7, 231},
      {"the largest version", std::string(2300, 'q'), 177, 2, 370},  // W = 185
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string svg = render_viewer_qr_svg(c.text);
    std::string why;
    auto d = read_svg(svg, why);
    ASSERT_TRUE(d) << why;
    EXPECT_EQ(d->unit, c.unit);
    EXPECT_EQ(d->side, c.side);
    const int w = c.modules + 8;
    EXPECT_EQ(d->side, d->unit * w);
    // Every square is a module of the symbol, visited row by row, left to right.
    for (size_t i = 0; i < d->squares.size(); ++i) {
      auto [x, y] = d->squares[i];
      ASSERT_EQ(x % d->unit, 0);
      ASSERT_EQ(y % d->unit, 0);
      ASSERT_GE(x, 4 * d->unit);
      ASSERT_GE(y, 4 * d->unit);
      ASSERT_LT(x, (c.modules + 4) * d->unit);
      ASSERT_LT(y, (c.modules + 4) * d->unit);
      if (i > 0) ASSERT_LT(std::make_pair(d->squares[i - 1].second, d->squares[i - 1].first), std::make_pair(y, x));
    }
    // The three finder patterns put dark modules in the symbol's corners.
    EXPECT_EQ(d->squares.front(), std::make_pair(4 * d->unit, 4 * d->unit));
    EXPECT_EQ(scan(*d), c.text);
  }
}

TEST(ViewerQrSvg, TextTooLongForVersion40GivesNoCode) {
  EXPECT_EQ(render_viewer_qr_svg(std::string(2332, 'q')), "");  // 2331 bytes fit level M
  EXPECT_NE(render_viewer_qr_svg(std::string(2331, 'q')), "");
  EXPECT_EQ(render_viewer_qr_svg(std::string(5597, '7')), "");  // and 5596 digits
  EXPECT_NE(render_viewer_qr_svg(std::string(5596, '7')), "");
}

}  // namespace
}  // namespace corvana::viewer
