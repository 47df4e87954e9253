// The proxy variables as the Windows download client reads them.
#include "platform/windows/proxy.h"

#include <gtest/gtest.h>

namespace corvana::platform::win32 {
namespace {

struct ProxyCase {
  const char* value;
  const wchar_t* host_port;  // nullptr: no proxy
  const wchar_t* user;
  const wchar_t* password;
};

TEST(ParseProxy, TakesTheFormsCurlTakes) {
  const ProxyCase cases[] = {
      {"", nullptr, L"", L""},
      {"http://proxy.example:3128", L"proxy.example:3128", L"", L""},
      {"HTTP://proxy.example:3128/", L"proxy.example:3128", L"", L""},
      {"proxy.example:3128", L"proxy.example:3128", L"", L""},
      {"proxy.example", L"proxy.example:1080", L"", L""},  // curl's default proxy port
      {"http://10.0.0.1", L"10.0.0.1:1080", L"", L""},
      {"http://[fd00::1]:8080", L"[fd00::1]:8080", L"", L""},
      {"http://[fd00::1]", L"[fd00::1]:1080", L"", L""},
      {"http://anh:m%E1%BA%ADt%40kh%E1%BA%A9u@proxy.example:3128", L"proxy.example:3128", L"anh", L"m\u1eadt@kh\u1ea9u"},
      {"http://anh@proxy.example:3128", L"proxy.example:3128", L"anh", L""},
      {"http://a:b@c@proxy.example:3128", L"proxy.example:3128", L"a", L"b@c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto p = parse_proxy("HTTPS_PROXY", c.value);
    ASSERT_TRUE(p.has_value()) << p.error();
    if (!c.host_port) {
      EXPECT_FALSE(p->has_value());
      continue;
    }
    ASSERT_TRUE(p->has_value());
    EXPECT_EQ((*p)->host_port, c.host_port);
    EXPECT_EQ((*p)->user, c.user);
    EXPECT_EQ((*p)->password, c.password);
  }
}

// What WinHTTP cannot use is refused with a text that names the variable and never shows its value,
// which may hold a password.
TEST(ParseProxy, RefusesWhatWinHttpCannotUseWithoutShowingTheValue) {
  struct Refusal {
    const char* value;
    const char* text;
  } cases[] = {
      {"socks5://user:secret@proxy.example:1080", "HTTP_PROXY: only an http:// proxy can be used"},
      {"https://proxy.example:3128", "HTTP_PROXY: only an http:// proxy can be used"},
      {"http://", "HTTP_PROXY: no proxy host"},
      {"http://user:secret@:3128", "HTTP_PROXY: no proxy host"},
      {":3128", "HTTP_PROXY: no proxy host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto p = parse_proxy("HTTP_PROXY", c.value);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error(), c.text);
  }
}

}  // namespace
}  // namespace corvana::platform::win32
