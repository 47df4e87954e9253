// Failures travel as values. The text is exactly what a user, a log line or a peer sees:
// it is made once, where the failure is found, and passed on unchanged.
#pragma once

#include <string>
#include <utility>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

namespace corvana {

struct Error {
  std::string text;

  Error() = default;
  explicit Error(std::string t) : text(std::move(t)) {}
  friend bool operator==(const Error&, const Error&) = default;
};

// Lets result<T, Error>::value() compile; reaching it is a bug (callers test first).
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, Error>;

// Result of an operation that yields nothing on success.
using Status = Result<void>;

inline Error make_error(std::string text) { return Error{std::move(text)}; }

}  // namespace corvana
