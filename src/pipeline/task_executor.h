// Where the pipeline starts its detached tasks.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

namespace corvana::pipeline {

// The executor under a strand, or `ex` itself. rt::spawn puts every task on a strand of its own over
// the executor it is given; starting one from inside a strand must not chain the new strand to the
// old one, or the new task would never run in parallel with its starter.
inline boost::asio::any_io_executor unstranded(const boost::asio::any_io_executor& ex) {
  if (const auto* s = ex.target<boost::asio::strand<boost::asio::any_io_executor>>()) return s->get_inner_executor();
  return ex;
}

}  // namespace corvana::pipeline
