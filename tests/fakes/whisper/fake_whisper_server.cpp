// A stand-in for whisper.cpp's whisper-server, started by the system with the real command line:
//   -m MODEL --host 127.0.0.1 --port N -t T -l LANG -nt -sns [-ng]
// Any other argument is refused as the real server refuses it: "error: unknown argument: X" on
// standard error, then exit code 0 without listening.
// It answers GET /health and POST /inference the way the real server does, and takes its knobs
// from the model file, one "key=value" per line:
//   record_dir=DIR      where it records what it received (see below); required for the counters
//   log=TEXT            a line printed on standard output at start (may be given several times)
//   starts=A,B,...      what the k-th start of this model does (counted across processes in DIR):
//                       ok | exit (exit 3 at once) | nolisten (never listen) |
//                       foreign (a process of another group answers on the port instead)
//   health_fail=N       the first N /health requests of each process answer 503
//   health_fail_after=N every /health request of a process after its first N answers 503
//   health_stall=1      /health is never answered
//   actions=A,B,...     what the i-th /inference request (counted across processes) gets:
//                       ok | STATUS (e.g. 500) | stall | die | badjson | big (17 MiB body) |
//                       slow (ok after slow_ms) | hang (stalls, and from then on this process
//                       answers no /health either, as a wedged server would)
//   reply=JSON          the body of an "ok" reply (default {"text":" hello ","language":"english"})
//   delay_ms=N          wait before answering /inference
//   slow_ms=N           how long a "slow" request takes
// Records in DIR: start.K.args (one argument per line), start.K.env (selected variables and the
// working folder), request.I.head (Content-Type, Content-Length, Transfer-Encoding lines) and
// request.I.body (the raw multipart body), inference.most (the most /inference requests one process
// had in progress at once).
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/fake_common.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

using corvana::fakes::item_at;
using corvana::fakes::next_count;
using corvana::fakes::sleep_forever;
using corvana::fakes::write_file;

std::multimap<std::string, std::string> g_knobs;

std::string knob(const std::string& key, const std::string& fallback = "") {
  auto it = g_knobs.find(key);
  return it == g_knobs.end() ? fallback : it->second;
}

http::response<http::string_body> reply(unsigned status, std::string body, unsigned version) {
  http::response<http::string_body> res{static_cast<http::status>(status), version};
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

void serve_connection(tcp::socket sock, bool foreign) {
  static std::atomic<long> health_count{0};
  static std::atomic<bool> hung{false};
  beast::error_code ec;
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    http::read(sock, buf, parser, ec);
    if (ec) return;
    auto req = parser.release();
    http::response<http::string_body> res;
    if (req.target() == "/health") {
      if (!foreign && (knob("health_stall") == "1" || hung)) sleep_forever();
      const long n = health_count++;
      const std::string fail_after = knob("health_fail_after");
      if (!foreign && (n < std::atol(knob("health_fail", "0").c_str()) ||
                       (!fail_after.empty() && n >= std::atol(fail_after.c_str())))) {
        res = reply(503, R"({"status":"loading model"})", req.version());
      } else {
        res = reply(200, R"({"status":"ok"})", req.version());
      }
    } else if (req.target() == "/inference" && req.method() == http::verb::post) {
      if (foreign) {
        res = reply(200, R"({"text":"foreign","language":"en"})", req.version());
      } else {
        // The most /inference requests this process has had in progress at once.
        static std::atomic<int> in_flight{0}, most{0};
        struct InFlight {
          InFlight() {
            int now = ++in_flight;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            write_file("inference.most", std::to_string(most.load()));
          }
          ~InFlight() { --in_flight; }
        } counting;
        const long i = next_count("inference");
        std::string head;
        for (auto f : {http::field::content_type, http::field::content_length, http::field::transfer_encoding}) {
          auto it = req.find(f);
          if (it != req.end()) head += std::string(it->name_string()) + ": " + std::string(it->value()) + "\n";
        }
        write_file("request." + std::to_string(i) + ".head", head);
        write_file("request." + std::to_string(i) + ".body", req.body());
        const long delay = std::atol(knob("delay_ms", "0").c_str());
        if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        const std::string action = item_at(knob("actions"), i, "ok");
        if (action == "stall") sleep_forever();
        if (action == "hang") {
          hung = true;
          sleep_forever();
        }
        if (action == "slow") {
          std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(knob("slow_ms", "0").c_str())));
        }
        if (action == "die") ::_exit(1);
        if (action == "ok" || action == "slow") {
          res = reply(200, knob("reply", R"({"text":" hello ","language":"english"})"), req.version());
        } else if (action == "badjson") {
          res = reply(200, "<html>not json</html>", req.version());
        } else if (action == "big") {
          res = reply(200, std::string(17 * 1024 * 1024, ' '), req.version());
        } else {
          res = reply(static_cast<unsigned>(std::atoi(action.c_str())), R"({"error":"refused"})", req.version());
        }
      }
    } else {
      res = reply(404, R"({"error":"not found"})", req.version());
    }
    res.keep_alive(req.keep_alive());
    http::write(sock, res, ec);
    if (ec || !req.keep_alive()) return;
  }
}

[[noreturn]] void serve(uint16_t port, bool foreign) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  for (;;) {
    tcp::socket sock(io);
    acceptor.accept(sock);
    std::thread(serve_connection, std::move(sock), foreign).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string model;
  uint16_t port = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool with_value = a == "-m" || a == "--host" || a == "--port" || a == "-t" || a == "-l";
    if (with_value && i + 1 < args.size()) {
      if (a == "-m") model = args[i + 1];
      if (a == "--port") port = static_cast<uint16_t>(std::atoi(args[i + 1].c_str()));
      ++i;
    } else if (a != "-nt" && a != "-sns" && a != "-ng") {
      std::cerr << "error: unknown argument: " << a << std::endl;
      return 0;
    }
  }
  std::ifstream mf(model);
  if (!mf) {
    std::cerr << "error: failed to open model '" << model << "'" << std::endl;
    return 2;
  }
  // knob() reads a key's first line; every "log" line is printed.
  for (auto& [key, value] : corvana::fakes::read_knob_lines(mf)) g_knobs.emplace(key, value);
  corvana::fakes::set_record_dir(knob("record_dir"));

  const long k = corvana::fakes::record_start(args);
  std::string env;
  for (const char* name : {"OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "LD_LIBRARY_PATH"}) {
    const char* v = std::getenv(name);
    env += std::string(name) + "=" + (v ? v : "<unset>") + "\n";
  }
  env += "cwd=" + std::filesystem::current_path().string() + "\n";
  write_file("start." + std::to_string(k) + ".env", env);

  std::cout << "whisper_init_from_file_with_params_no_state: loading model from '" << model << "'" << std::endl;
  std::cout << "whisper server listening at http://127.0.0.1:" << port << std::endl;
  for (auto [it, end] = g_knobs.equal_range("log"); it != end; ++it) std::cout << it->second << std::endl;

  const std::string start = item_at(knob("starts"), k, "ok");
  if (start == "exit") {
    std::cerr << "fake whisper-server: told to exit" << std::endl;
    return 3;
  }
  if (start == "nolisten") sleep_forever();
  if (start == "foreign") corvana::fakes::let_foreign_serve([port] { serve(port, true); });
  serve(port, false);
}
