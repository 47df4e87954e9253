// The QR code of a share link, as the SVG document the share dialog shows.
#pragma once

#include <string>
#include <string_view>

namespace corvana::viewer {

// The SVG of the QR code (error-correction level M, smallest normal version 1-40 that holds the text,
// no level boost, best mask) of the text's UTF-8 bytes, split into numeric, alphanumeric and byte
// segments for the shortest bit stream: a 4-module quiet zone, modules of ceil(220 / (N + 8)) pixels,
// white background, one path of dark squares, no white space anywhere. The empty text when the text
// does not fit version 40 or cannot be encoded. Pure; thread-safe.
[[nodiscard]] std::string render_viewer_qr_svg(std::string_view text);

}  // namespace corvana::viewer
