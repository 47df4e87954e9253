// Keeps operating-system headers in the platform layer.
//
// Only src/platform and src/os (and their linux/ and windows/ folders) talk to the system; every
// other component, the runtime included, reaches it through their interfaces, so the same sources
// build for Linux and for Windows. This check reads every include line of src/ outside those two
// and refuses a system header, a system-specific part of Asio or a header of one system's own
// folder of either.
#include "lint/source_tree.h"

#include <filesystem>
#include <iterator>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace corvana::lint {
namespace {

// POSIX and Linux headers, Windows SDK headers, the sound server's, and Asio's per-system parts.
const std::regex kSystemInclude(
    R"re(^\s*#\s*include\s*[<"]()re"
    R"re((unistd|fcntl|signal|pthread|sched|dirent|dlfcn|poll|termios|spawn|pwd|grp|syslog|ifaddrs|netdb)\.h)re"
    R"re(|(sys|netinet|arpa|linux|net|pulse)/.*)re"
    R"re(|(windows|winsock2?|ws2tcpip|winhttp|bcrypt|objbase|objidl|shobjidl|shlobj|shellapi|propvarutil)re"
    R"re(|mmdeviceapi|audioclient|ksmedia|iphlpapi|initguid|functiondiscoverykeys_devpkey|io|process|direct)re"
    R"re(|tlhelp32|psapi|combaseapi|knownfolders)\.h)re"
    R"re(|boost/asio/(posix|windows|local)/.*)re"
    R"re(|(platform|os)/(linux|windows)/.*)re"
    R"re()[>"])re",
    std::regex::icase);

// The 1-based lines of `text` that include a system header.
std::vector<int> system_include_lines(std::string_view text) {
  std::vector<int> lines;
  int line = 0;
  size_t at = 0;
  while (at <= text.size()) {
    ++line;
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string one(text.substr(at, end - at));
    if (std::regex_search(one, kSystemInclude)) lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

const FinderCase kCases[] = {
    // Refused
    {"POSIX", "#include <string>\n#include <unistd.h>", {2}},
    {"sys folder", "#include <sys/stat.h>", {1}},
    {"spaces and quotes", "  #  include \"fcntl.h\"", {1}},
    {"Windows", "#include <windows.h>\n#include <Winsock2.h>", {1, 2}},
    {"Core Audio", "#include <mmdeviceapi.h>", {1}},
    {"sound server", "#include <pulse/context.h>", {1}},
    {"Asio per system", "#include <boost/asio/posix/stream_descriptor.hpp>", {1}},
    {"one system's platform folder", "#include \"platform/linux/exec_child.h\"", {1}},
    {"one system's os folder", "#include \"os/windows/std_streams.h\"", {1}},
    // Allowed
    {"standard", "#include <csignal>\n#include <cerrno>\n#include <filesystem>", {}},
    {"Asio", "#include <boost/asio/ip/tcp.hpp>", {}},
    {"platform interface", "#include \"platform/child_process.h\"", {}},
    {"our own names", "#include \"session/session_io.h\"\n#include \"app/process_state.h\"", {}},
    {"comment", "// #include <unistd.h>", {}},
};

TEST(OsHeaders, FinderRefusesSystemHeadersOnly) { expect_finder_cases(kCases, system_include_lines); }

TEST(OsHeaders, OnlyThePlatformLayerIncludesSystemHeaders) {
  const auto scanned = for_each_source({"src"}, [](const std::filesystem::path& path, const std::string& text) {
    const auto layer = *std::next(path.begin());
    if (layer == "platform" || layer == "os") return;  // the layers themselves
    for (int line : system_include_lines(text)) {
      ADD_FAILURE() << path.string() << ":" << line << " includes a system header outside src/platform and src/os";
    }
  });
  EXPECT_GT(scanned, 100u);
}

}  // namespace
}  // namespace corvana::lint
