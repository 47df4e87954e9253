// A stand-in for llama.cpp's llama-server, started by the system exactly like the real one.
//
// Command line: -m MODEL --host 127.0.0.1 --port N -c CTX -np N -fa on|off|auto -t N -ngl N
// (any other argument, or a missing value, exits with code 2 like a refused command line).
// LLAMA_API_KEY in the environment sets the API key, as it does for the real server: a chat request
// without "Authorization: Bearer KEY" is answered 401 (/health stays open to all).
//
// Replies are shaped like the real server's: the content starts with a blank (the model's first
// token begins a word), finish_reason is "stop" unless told otherwise.
// Behaviour is chosen by the MODEL file, lines of key=value ('#' starts a comment; "\n" in a
// value is a line feed). Keys followed by ".N" apply only to the Nth chat request (or Nth start,
// for start keys) counted across every process that shares the same `state` prefix; the plain
// key applies otherwise.
//   state=PATH        prefix of the counter files PATH.starts and PATH.requests (else per process)
//   record=PATH       append one JSON line per start and per chat request received
//   loading_ms=N      /health answers 503 for N ms after the start, then 200
//   health_status=N   /health always answers N
//   die_at_start=1    exit with code 1 before binding (start key)
//   squat=exit|stay   write the port to PATH.squat and do not listen; stay, or exit once another
//                     program listens on the port (as the real server exits when its port was
//                     taken) (start key)
//   delay_ms=N        wait before answering a chat request
//   unhealthy=1       from this chat request on, this process's /health answers 503 (a server that
//                     broke while running)
//   die=1             exit with code 1 on receiving the chat request, without answering
//   status=N          answer the chat request with status N (error body)
//   broken_json=1     answer 200 with a body that is not JSON
//   reply=TEXT        the reply content
//   echo=1            reply with the text between the first and last '"' of the user message
//   drop_numbers=1    remove every ASCII digit from the reply
//   finish=REASON     the reply's finish_reason ("length": cut off at max_tokens or the context)
//   context_exceeded=1  answer 400 as the real server does for a prompt longer than its context
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <nlohmann/json.hpp>

#include "common/fake_common.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

std::map<std::string, std::string> g_knobs;
std::mutex g_record_mutex;
std::chrono::steady_clock::time_point g_started;
std::atomic<unsigned long> g_local_requests{0};
std::string g_api_key;
std::string g_context = "4096";
std::atomic<bool> g_unhealthy{false};

std::string unescape(const std::string& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      char c = v[++i];
      out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
    } else {
      out += v[i];
    }
  }
  return out;
}

bool load_knobs(const std::string& path) {
  std::ifstream in(path);
  if (!in) return false;
  for (auto& [key, value] : corvana::fakes::read_knob_lines(in)) {
    if (!key.starts_with('#')) g_knobs[key] = unescape(value);
  }
  return true;
}

std::optional<std::string> knob(const std::string& key, unsigned long n) {
  if (auto it = g_knobs.find(key + "." + std::to_string(n)); it != g_knobs.end()) return it->second;
  if (auto it = g_knobs.find(key); it != g_knobs.end()) return it->second;
  return std::nullopt;
}

// Adds one to the counter file (shared by every process of a test) and returns the new value.
unsigned long bump(const std::string& suffix) {
  auto state = g_knobs.find("state");
  if (state == g_knobs.end()) return suffix == ".requests" ? ++g_local_requests : 1;
  return static_cast<unsigned long>(corvana::fakes::add_one(state->second + suffix));
}

void record(const nlohmann::json& line) {
  auto it = g_knobs.find("record");
  if (it == g_knobs.end()) return;
  std::lock_guard lock(g_record_mutex);
  std::ofstream out(it->second, std::ios::app);
  out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

http::response<http::string_body> json_response(unsigned status, std::string body) {
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, "application/json; charset=utf-8");
  res.set(http::field::server, "llama.cpp");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

std::string user_text(const std::string& body) {
  try {
    auto j = nlohmann::json::parse(body);
    for (const auto& m : j.at("messages"))
      if (m.at("role") == "user") return m.at("content").get<std::string>();
  } catch (...) {
  }
  return {};
}

http::response<http::string_body> chat(const http::request<http::string_body>& req) {
  unsigned long n = bump(".requests");
  record({{"event", "request"}, {"n", n}, {"pid", corvana::fakes::process_id()}, {"method", std::string(req.method_string())},
          {"target", std::string(req.target())}, {"content_type", std::string(req[http::field::content_type])},
          {"authorization", std::string(req[http::field::authorization])}, {"body", req.body()}});
  if (!g_api_key.empty() && req[http::field::authorization] != "Bearer " + g_api_key)
    return json_response(401, R"({"error":{"code":401,"message":"Invalid API Key","type":"authentication_error"}})");
  if (knob("unhealthy", n) == "1") g_unhealthy = true;
  if (auto d = knob("delay_ms", n)) std::this_thread::sleep_for(std::chrono::milliseconds(std::stoul(*d)));
  if (knob("die", n) == "1") std::_Exit(1);
  if (auto s = knob("status", n)) {
    unsigned code = static_cast<unsigned>(std::stoul(*s));
    return json_response(code, R"({"error":{"code":)" + *s + R"(,"message":"fake failure","type":"server_error"}})");
  }
  if (knob("broken_json", n) == "1") return json_response(200, R"({"choices":[{"message":)");
  if (knob("context_exceeded", n) == "1") {
    nlohmann::json error = {{"code", 400},
                            {"message", "request (1500 tokens) exceeds the available context size (" + g_context +
                                            " tokens), try increasing it"},
                            {"type", "exceed_context_size_error"},
                            {"n_prompt_tokens", 1500},
                            {"n_ctx", std::stoul(g_context)}};
    return json_response(400, nlohmann::json{{"error", error}}.dump());
  }

  std::string content = "Hello.";
  if (knob("echo", n) == "1") {
    std::string user = user_text(req.body());
    auto first = user.find('"');
    auto last = user.rfind('"');
    content = (first != std::string::npos && last > first) ? user.substr(first + 1, last - first - 1) : user;
  } else if (auto r = knob("reply", n)) {
    content = *r;
  }
  if (knob("drop_numbers", n) == "1") std::erase_if(content, [](char c) { return c >= '0' && c <= '9'; });
  content.insert(0, " ");

  nlohmann::json reply = {
      {"choices",
       {{{"finish_reason", knob("finish", n).value_or("stop")},
         {"index", 0},
         {"message", {{"role", "assistant"}, {"content", content}}}}}},
      {"created", 1700000000},
      {"model", "gemma-3-1b-it-Q4_K_M"},
      {"object", "chat.completion"},
      {"usage", {{"completion_tokens", 5}, {"prompt_tokens", 60}, {"total_tokens", 65}}},
      {"id", "chatcmpl-fake"}};
  return json_response(200, reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

http::response<http::string_body> health() {
  if (g_unhealthy) {
    return json_response(503, R"({"error":{"code":503,"message":"Unavailable","type":"unavailable_error"}})");
  }
  if (auto s = knob("health_status", 0)) {
    unsigned code = static_cast<unsigned>(std::stoul(*s));
    return json_response(code, code / 100 == 2 ? R"({"status":"ok"})" : R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})");
  }
  auto loading = std::chrono::milliseconds(std::stoul(knob("loading_ms", 0).value_or("0")));
  if (std::chrono::steady_clock::now() - g_started < loading)
    return json_response(503, R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})");
  return json_response(200, R"({"status":"ok"})");
}

void serve(tcp::socket socket) {
  boost::beast::flat_buffer buffer;
  boost::system::error_code ec;
  for (;;) {
    http::request<http::string_body> req;
    http::read(socket, buffer, req, ec);
    if (ec) break;
    http::response<http::string_body> res;
    if (req.target() == "/health" && req.method() == http::verb::get)
      res = health();
    else if (req.target() == "/v1/chat/completions" && req.method() == http::verb::post)
      res = chat(req);
    else
      res = json_response(404, R"({"error":{"code":404,"message":"File Not Found","type":"not_found_error"}})");
    res.keep_alive(req.keep_alive());
    http::write(socket, res, ec);
    if (ec || !req.keep_alive()) break;
  }
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

// True when something accepts connections on host:port.
bool port_taken(const std::string& host, const std::string& port) {
  asio::io_context io;
  tcp::socket probe(io);
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return false;
  probe.connect(tcp::endpoint(address, static_cast<unsigned short>(std::stoul(port))), ec);
  return !ec;
}

int usage(const std::string& why) {
  std::cerr << "error: " << why << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  g_started = std::chrono::steady_clock::now();
  std::map<std::string, std::string> opts;
  std::vector<std::string> args(argv + 1, argv + argc);
  static const char* kWithValue[] = {"-m", "--host", "--port", "-c", "-np", "-fa", "-t", "-ngl"};
  for (std::size_t i = 0; i < args.size(); ++i) {
    bool known = false;
    for (const char* k : kWithValue) known = known || args[i] == k;
    if (!known) return usage("invalid argument: " + args[i]);
    if (i + 1 >= args.size()) return usage("expected value for argument " + args[i]);
    opts[args[i]] = args[i + 1];
    ++i;
  }
  if (!opts.count("-m")) return usage("no model given");
  if (const char* key = std::getenv("LLAMA_API_KEY")) g_api_key = key;
  if (opts.count("-c")) g_context = opts["-c"];
  if (!load_knobs(opts["-m"])) {
    std::cerr << "llama_model_load: error loading model: failed to open " << opts["-m"] << "\n";
    return 1;
  }
  std::error_code cwd_error;
  const std::string cwd = std::filesystem::current_path(cwd_error).string();
  const char* ld = std::getenv("LD_LIBRARY_PATH");
  unsigned long start = bump(".starts");
  const std::vector<int> open_fds = corvana::fakes::open_descriptors();
  record({{"event", "start"}, {"n", start}, {"pid", corvana::fakes::process_id()},
          {"pgid", corvana::fakes::process_group_id()}, {"args", args}, {"cwd", cwd},
          {"ld_library_path", ld ? std::string(ld) : std::string()}, {"open_fds", open_fds},
          {"api_key", g_api_key}});
  std::cout << "main: server is listening on http://" << opts["--host"] << ":" << opts["--port"] << std::endl;
  std::cerr << "fake llama-server start " << start << std::endl;

  if (knob("die_at_start", start) == "1") return 1;
  if (auto squat = knob("squat", start)) {
    if (auto s = g_knobs.find("state"); s != g_knobs.end()) {
      std::ofstream(s->second + ".squat") << opts["--port"];
    }
    if (*squat == "exit") {
      // Bounded: a test whose impostor never comes still ends.
      for (int i = 0; i < 2500 && !port_taken(opts["--host"], opts["--port"]); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      std::cerr << "couldn't bind HTTP server socket, hostname: " << opts["--host"] << ", port: " << opts["--port"] << std::endl;
      return 1;
    }
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }

  asio::io_context io;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(opts.count("--host") ? opts["--host"] : "127.0.0.1", ec);
  if (ec) return usage("bad host");
  tcp::acceptor acceptor(io);
  tcp::endpoint endpoint(address, static_cast<unsigned short>(std::stoul(opts.count("--port") ? opts["--port"] : "8080")));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::cerr << "couldn't bind HTTP server socket: " << ec.message() << std::endl;
    return 1;
  }
  for (;;) {
    tcp::socket socket(io);
    acceptor.accept(socket, ec);
    if (ec) continue;
    std::thread(serve, std::move(socket)).detach();
  }
}
