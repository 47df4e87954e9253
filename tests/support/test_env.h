// Environment variables set by a test for the rest of its scope, on both systems.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <stdlib.h>
#endif

#include <optional>
#include <string>
#include <string_view>

#include "runtime/text.h"

namespace corvana::test_env {

// Sets `name` to the UTF-8 text `value`, or removes it with nullopt. On Windows the process's own
// environment (what GetEnvironmentVariableW reads) is the one changed.
inline void set(const char* name, std::optional<std::string_view> value) {
#ifdef _WIN32
  const std::wstring wname = rt::path_from_text(name).native();
  if (value) {
    ::SetEnvironmentVariableW(wname.c_str(), rt::path_from_text(*value).native().c_str());
  } else {
    ::SetEnvironmentVariableW(wname.c_str(), nullptr);
  }
#else
  if (value) {
    ::setenv(name, std::string(*value).c_str(), 1);
  } else {
    ::unsetenv(name);
  }
#endif
}

// Sets `name` to a value that is not valid Unicode: bytes that are not UTF-8 on Linux, an unpaired
// surrogate on Windows.
inline void set_not_unicode(const char* name) {
#ifdef _WIN32
  const wchar_t lone_surrogate[] = {L'a', static_cast<wchar_t>(0xD800), L'b', 0};
  ::SetEnvironmentVariableW(rt::path_from_text(name).native().c_str(), lone_surrogate);
#else
  ::setenv(name, "a\xff\xfe" "b", 1);
#endif
}

// Puts the variable back as it was when the scope began.
class Scoped {
 public:
  explicit Scoped(const char* name) : name_(name) {
#ifdef _WIN32
    const std::wstring wname = rt::path_from_text(name).native();
    const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n > 0) {
      std::wstring value(n, L'\0');
      value.resize(::GetEnvironmentVariableW(wname.c_str(), value.data(), n));
      saved_ = std::move(value);
    }
#else
    if (const char* v = ::getenv(name)) saved_ = std::string(v);
#endif
  }
  ~Scoped() {
#ifdef _WIN32
    ::SetEnvironmentVariableW(rt::path_from_text(name_).native().c_str(), saved_ ? saved_->c_str() : nullptr);
#else
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
#endif
  }
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;

 private:
  const char* name_;
#ifdef _WIN32
  std::optional<std::wstring> saved_;
#else
  std::optional<std::string> saved_;
#endif
};

}  // namespace corvana::test_env
