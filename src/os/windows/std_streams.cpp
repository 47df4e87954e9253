#include "os/std_streams.h"

#include <windows.h>

#include <algorithm>

namespace corvana::os {

void write_std_stream(StdStream stream, std::string_view bytes) {
  // WriteFile on the handle itself: no C runtime in between to turn "\n" into "\r\n".
  const HANDLE h = ::GetStdHandle(stream == StdStream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr) || written == 0) return;
    bytes.remove_prefix(written);
  }
}

}  // namespace corvana::os
