// A stand-in for sherpa-onnx-offline-websocket-server, started by the system with the real command
// line (--port=N --num-work-threads=T --tokens=DIR/tokens.txt ... [hot-word options]).
// Protocol: the client sends one binary message (i32 sample rate, u32 byte count, f32 samples);
// the server answers with one text message holding JSON {"text": ...}; the client then sends the
// text "Done" and a close frame.
// Knobs come from DIR/fake.conf (DIR taken from --tokens=), one "key=value" per line:
//   record_dir=PATH    where it records what it received; required for the counters
//   starts=A,B,...     what the k-th start does (counted across processes):
//                      ok | exit | nolisten | foreign (a process of another group listens instead) |
//                      nows (accepts TCP connections and closes them at once: no WebSocket)
//   hotwords=exit      exit at once when started with --hotwords-file
//   actions=A,B,...    what the i-th audio message gets (counted across processes):
//                      ok | ping | pong | binary | close | stall | die | badjson | array | notext |
//                      numtext | late (reply after delay_ms) | big (a 17 MiB text message)
//   reply_text=TEXT    the text of an "ok" reply (default "xin chào")
//   delay_ms=N         the wait of a "late" reply
// Records in PATH: start.K.args, message.I.bin (the audio message as received) and after.I.txt
// (what the client sent after the reply: "text:Done", "close:<code>", "eof").
#include <unistd.h>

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
#include <boost/beast/websocket.hpp>

#include "common/fake_common.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

using corvana::fakes::item_at;
using corvana::fakes::next_count;
using corvana::fakes::sleep_forever;
using corvana::fakes::write_file;

std::map<std::string, std::string> g_knobs;

std::string knob(const std::string& key, const std::string& fallback = "") {
  auto it = g_knobs.find(key);
  return it == g_knobs.end() ? fallback : it->second;
}

std::string json_quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void send_text(websocket::stream<tcp::socket>& ws, const std::string& text) {
  ws.text(true);
  ws.write(asio::buffer(text));
}

void serve_connection(tcp::socket sock, bool foreign) {
  beast::error_code ec;
  websocket::stream<tcp::socket> ws(std::move(sock));
  ws.read_message_max(64 * 1024 * 1024);
  ws.accept(ec);
  if (ec) return;
  beast::flat_buffer buf;
  ws.read(buf, ec);
  if (ec) return;
  if (foreign) {
    send_text(ws, R"({"text":"foreign"})");
    return;
  }
  const long i = next_count("message");
  write_file("message." + std::to_string(i) + ".bin", beast::buffers_to_string(buf.data()));
  const std::string action = item_at(knob("actions"), i, "ok");
  const std::string ok = "{\"text\":" + json_quote(knob("reply_text", "xin chào")) + ",\"tokens\":[],\"timestamps\":[]}";
  if (action == "stall") sleep_forever();
  if (action == "die") ::_exit(1);
  if (action == "ping") ws.ping({}, ec);
  if (action == "pong") ws.pong({}, ec);
  if (action == "binary") {
    ws.binary(true);
    ws.write(asio::buffer(std::string("\x01\x02")), ec);
  }
  if (action == "close") {
    ws.close(websocket::close_code::normal, ec);
    return;
  }
  if (action == "late") std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(knob("delay_ms", "0").c_str())));
  if (action == "badjson") {
    send_text(ws, "{\"text\": oops");
  } else if (action == "array") {
    send_text(ws, R"(["text"])");
  } else if (action == "notext") {
    send_text(ws, R"({"result":"xin chào"})");
  } else if (action == "numtext") {
    send_text(ws, R"({"text":5})");
  } else if (action == "big") {
    send_text(ws, "{\"text\":\"" + std::string(17 * 1024 * 1024, 'a') + "\"}");
  } else {
    send_text(ws, ok);
  }
  // What the client says afterwards.
  std::string after;
  bool closed = false;
  // A close frame is seen here as it arrives, before the reply to it (which may find the peer gone).
  ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) {
      after += "close:" + std::to_string(static_cast<int>(ws.reason().code)) + "\n";
      closed = true;
    }
  });
  for (int n = 0; n < 4; ++n) {
    beast::flat_buffer more;
    ws.read(more, ec);
    if (ec) {
      if (!closed) after += "eof\n";
      break;
    }
    after += std::string(ws.got_text() ? "text:" : "binary:") + beast::buffers_to_string(more.data()) + "\n";
  }
  write_file("after." + std::to_string(i) + ".txt", after);
}

[[noreturn]] void serve(uint16_t port, bool foreign, bool no_websocket = false) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  for (;;) {
    tcp::socket sock(io);
    acceptor.accept(sock);
    if (no_websocket) continue;  // closes the connection
    std::thread(serve_connection, std::move(sock), foreign).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  uint16_t port = 0;
  std::filesystem::path model_dir;
  bool hotwords = false;
  for (const auto& a : args) {
    if (a.rfind("--port=", 0) == 0) port = static_cast<uint16_t>(std::atoi(a.c_str() + 7));
    if (a.rfind("--tokens=", 0) == 0) model_dir = std::filesystem::path(a.substr(9)).parent_path();
    if (a.rfind("--hotwords-file=", 0) == 0) hotwords = true;
  }
  std::ifstream conf(model_dir / "fake.conf");
  for (auto& [key, value] : corvana::fakes::read_knob_lines(conf)) g_knobs[key] = value;  // a later line wins
  corvana::fakes::set_record_dir(knob("record_dir"));
  const long k = corvana::fakes::record_start(args);
  std::cout << "sherpa-onnx offline websocket server (stand-in), port " << port << std::endl;

  if (hotwords && knob("hotwords") == "exit") {
    std::cerr << "hotwords not supported by this model" << std::endl;
    return 4;
  }
  const std::string start = item_at(knob("starts"), k, "ok");
  if (start == "exit") return 3;
  if (start == "nolisten") sleep_forever();
  if (start == "foreign") corvana::fakes::let_foreign_serve([port] { serve(port, true); });
  serve(port, false, start == "nows");
}
