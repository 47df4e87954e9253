/*
 * Turns reading the value of a failed Result into a std::logic_error.
 */
#include "runtime/result.h"

#include <stdexcept>

namespace corvana {

void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::logic_error("unchecked failure: " + e.text);
}

}  // namespace corvana
