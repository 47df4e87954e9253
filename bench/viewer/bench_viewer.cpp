// The LAN share of the running program, from the phones' side.
//
//   bench_viewer fanout <session-token> <share-token> <pin> [viewers=50] [rows_per_second=100] [seconds=10]
//     Rows posted at a steady rate to /api/session/row reach `viewers` viewer sockets on the LAN port and
//     one main-page socket; then the same again with one more viewer that never reads, whose rows are
//     padded so its socket buffers fill. Prints the delivery latency (POST written -> frame read) over
//     every viewer and row, and the main page's in both rounds.
//   bench_viewer lan [idle=500] [slow=50] [seconds=10]
//     Holds `idle` connections that send nothing and `slow` ones that send a request header one byte a
//     second (each one reopened when the server cuts it), all from one device, while GET /view is asked
//     on fresh connections from another 50 times a second. Prints the /view latency and how many idle
//     or slow connections the server cut.
//   bench_viewer flood <session-token> <share-token> <pin> [connections=600] [seconds=10] [viewers=20]
//                      [rows_per_second=20]
//     Two devices hold `connections` between them whose request headers never end (the first byte at
//     once, then one byte every 2 s, each connection reopened the moment the server cuts it), while
//     `viewers` phones stay connected and rows are posted at the given rate (on a cleared session), and
//     a fresh phone joins five times a second: GET /view, the history with the token and PIN, the
//     viewer socket up to its 101. Prints the join time and the connected viewers' row delivery latency.
//
// The LAN address is 192.0.2.10 (a network namespace of the caller's); the LAN port 8777. Other devices
// are the namespace's 192.0.2.11 and .12 (floods) and 192.0.2.100 on (one per viewer).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "support/slow_header_flood.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Ws = websocket::stream<beast::tcp_stream>;

namespace {

const tcp::endpoint kLocal(asio::ip::make_address_v4("127.0.0.1"), 8776);
const tcp::endpoint kLan(asio::ip::make_address_v4("192.0.2.10"), 8777);
const char* const kFloodDevices[] = {"192.0.2.11", "192.0.2.12"};

// The address of the i-th phone of a fan-out: one device each, as phones on a meeting's Wi-Fi are.
asio::ip::address_v4 phone_address(int i) {
  return asio::ip::address_v4(asio::ip::make_address_v4("192.0.2.100").to_uint() + static_cast<unsigned>(i));
}

// Opens `socket` from `from` and connects it to `to`.
void connect_from(tcp::socket& socket, const asio::ip::address_v4& from, const tcp::endpoint& to,
                  boost::system::error_code& ec) {
  socket.open(tcp::v4(), ec);
  if (!ec) socket.bind(tcp::endpoint(from, 0), ec);
  if (!ec) socket.connect(to, ec);
}

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double percentile(std::vector<int64_t> v, double p) {
  if (v.empty()) return 0;
  size_t k = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return static_cast<double>(v[k]) / 1e6;
}

void print_latency(const char* what, const std::vector<int64_t>& v) {
  std::printf("  %-44s n %6zu  p50 %7.3f  p99 %7.3f  max %8.3f ms\n", what, v.size(), percentile(v, 50),
              percentile(v, 99), percentile(v, 100));
}

std::string row_json(uint64_t seq, size_t pad) {
  const std::string n = std::to_string(seq);
  return R"({"seq":)" + n + R"(,"start_ms":)" + n + R"(,"end_ms":)" + n + R"(,"source":"Mic","lang":"vi","raw":"row )" +
         n + std::string(pad, 'x') +
         R"(","vi":"","en":"","target_lang":"","translated":"","status":"source","provider":"bench","model":"bench",)"
         R"("stt_ms":0,"review":false,"gap":false,"error":""})";
}

int64_t seq_of(const std::string& text) {
  if (text.find(R"("type":"row")") == std::string::npos) return -1;
  auto at = text.find(R"("seq":)");
  return at == std::string::npos ? -1 : std::strtoll(text.c_str() + at + 6, nullptr, 10);
}

struct Reader {
  asio::io_context io;
  std::unique_ptr<Ws> ws;
  std::vector<int64_t> latencies;
  std::atomic<int> received{0};
  std::thread thread;
};

// When each of a round's rows was posted (ns), by its place in the round.
using SentTimes = std::vector<std::atomic<int64_t>>;

// A viewer socket of phone `i` on the LAN port, up to its 101.
std::unique_ptr<Reader> open_viewer(int i, const std::string& target) {
  auto r = std::make_unique<Reader>();
  r->ws = std::make_unique<Ws>(r->io);
  boost::system::error_code ec;
  connect_from(beast::get_lowest_layer(*r->ws).socket(), phone_address(i), kLan, ec);
  if (ec) throw boost::system::system_error(ec);
  r->ws->handshake("192.0.2.10:8777", target);
  return r;
}

// Reads row frames on a thread of the reader's own until the round's `rows` (seq `base` on) have come,
// noting each one's delivery latency.
void start_reading(Reader& reader, const SentTimes& sent, int rows, uint64_t base) {
  Reader* r = &reader;
  r->latencies.reserve(static_cast<size_t>(rows));
  r->thread = std::thread([r, &sent, rows, base] {
    beast::flat_buffer buffer;
    while (r->received.load() < rows) {
      boost::system::error_code ec;
      r->ws->read(buffer, ec);
      const int64_t at = now_ns();
      if (ec) break;
      const int64_t seq = seq_of(beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
      if (seq < static_cast<int64_t>(base) || seq >= static_cast<int64_t>(base) + rows) continue;
      r->latencies.push_back(at - sent[static_cast<size_t>(seq - static_cast<int64_t>(base))].load());
      r->received.fetch_add(1);
    }
  });
}

// Posts the round's rows to the main server at `rate` a second, noting when each was sent. False (with
// the reason on standard error) when the server refused one.
bool post_rows(const std::string& session, int rows, int rate, uint64_t base, size_t pad, SentTimes& sent) {
  asio::io_context pio;
  beast::tcp_stream post(pio);
  post.connect(kLocal);
  post.socket().set_option(tcp::no_delay(true));
  const auto start = Clock::now();
  const auto step = std::chrono::nanoseconds(1'000'000'000LL / rate);
  for (int i = 0; i < rows; ++i) {
    std::this_thread::sleep_until(start + step * i);
    http::request<http::string_body> req{http::verb::post, "/api/session/row", 11};
    req.set(http::field::host, "127.0.0.1:8776");
    req.set("x-corvana-token", session);
    req.set(http::field::content_type, "application/json");
    req.body() = row_json(base + static_cast<uint64_t>(i), pad);
    req.prepare_payload();
    sent[static_cast<size_t>(i)].store(now_ns());
    http::write(post, req);
    beast::flat_buffer b;
    http::response<http::string_body> res;
    http::read(post, b, res);
    if (res.result() != http::status::ok) {
      std::fprintf(stderr, "POST /api/session/row: %d %s\n", res.result_int(), res.body().c_str());
      return false;
    }
  }
  return true;
}

// Waits up to 5 s for every reader to have the round's `rows`, then closes them all and joins their
// threads. Hands back how many rows did not come, over all readers.
long finish_reading(std::vector<std::unique_ptr<Reader>>& readers, int rows) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    bool all = true;
    for (auto& r : readers) all = all && r->received.load() >= rows;
    if (all || Clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  long lost = 0;
  for (auto& r : readers) {
    boost::system::error_code ignored;
    beast::get_lowest_layer(*r->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    r->thread.join();
    lost += rows - r->received.load();
  }
  return lost;
}

struct Round {
  std::vector<int64_t> viewers;
  std::vector<int64_t> main_page;
  long lost = 0;
};

// One round: `viewers` reading viewer sockets, one main-page socket, and (with `stalled`) a viewer that
// never reads.
Round fanout_round(const std::string& session, const std::string& target, int viewers, bool stalled, int rate,
                   int seconds, uint64_t base, size_t pad) {
  const int rows = rate * seconds;
  SentTimes sent(static_cast<size_t>(rows));
  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < viewers; ++i) readers.push_back(open_viewer(i, target));
  auto main_page = std::make_unique<Reader>();
  main_page->ws = std::make_unique<Ws>(main_page->io);
  beast::get_lowest_layer(*main_page->ws).connect(kLocal);
  main_page->ws->handshake("127.0.0.1:8776", "/ws?token=" + session);
  readers.push_back(std::move(main_page));
  std::unique_ptr<Reader> sleeper;  // connected, never read
  if (stalled) sleeper = open_viewer(viewers, target);
  for (auto& r : readers) start_reading(*r, sent, rows, base);
  if (!post_rows(session, rows, rate, base, pad, sent)) std::exit(1);
  Round out;
  out.lost = finish_reading(readers, rows);
  for (size_t i = 0; i < readers.size(); ++i) {
    auto& into = i + 1 == readers.size() ? out.main_page : out.viewers;
    into.insert(into.end(), readers[i]->latencies.begin(), readers[i]->latencies.end());
  }
  return out;
}

int fanout(int argc, char** argv) {
  if (argc < 5) return 2;
  const std::string session = argv[2];
  const std::string target = std::string("/ws/viewer?t=") + argv[3] + "&pin=" + argv[4];
  const int viewers = argc > 5 ? std::atoi(argv[5]) : 50;
  const int rate = argc > 6 ? std::atoi(argv[6]) : 100;
  const int seconds = argc > 7 ? std::atoi(argv[7]) : 10;
  std::printf("viewer fan-out: %d rows/s for %d s to %d viewer sockets and one main-page socket\n", rate, seconds,
              viewers);
  Round plain = fanout_round(session, target, viewers, false, rate, seconds, 1'000'000, 0);
  print_latency("viewers, row delivery", plain.viewers);
  print_latency("main page, row delivery", plain.main_page);
  // 16 KiB rows fill a socket that is not read within the round.
  Round stalled = fanout_round(session, target, viewers, true, rate, seconds, 2'000'000, 16 * 1024);
  std::printf("the same with one more viewer that stops reading (rows padded to 16 KiB):\n");
  print_latency("viewers, row delivery", stalled.viewers);
  print_latency("main page, row delivery", stalled.main_page);
  std::printf("  rows lost: %ld, then %ld\n", plain.lost, stalled.lost);
  return plain.lost == 0 && stalled.lost == 0 ? 0 : 1;
}

// A connection that is reopened whenever the server closes it; `slow` ones trickle a request header.
struct Holder {
  tcp::socket socket;
  bool slow;
  size_t sent = 0;
  explicit Holder(asio::io_context& io, bool s) : socket(io), slow(s) {}
};

int lan(int argc, char** argv) {
  const int idle = argc > 2 ? std::atoi(argv[2]) : 500;
  const int slow = argc > 3 ? std::atoi(argv[3]) : 50;
  const int seconds = argc > 4 ? std::atoi(argv[4]) : 10;
  const std::string header = "GET /view HTTP/1.1\r\nHost: 192.0.2.10:8777\r\nUser-Agent: slow-bench\r\n";

  asio::io_context hio;
  std::vector<std::unique_ptr<Holder>> holders;
  std::atomic<long> cut{0};
  std::atomic<bool> stop{false};
  for (int i = 0; i < idle + slow; ++i) {
    holders.push_back(std::make_unique<Holder>(hio, i >= idle));
    boost::system::error_code ec;
    connect_from(holders.back()->socket, asio::ip::make_address_v4(kFloodDevices[0]), kLan, ec);
  }
  // Once a second: a slow client sends its next header byte; any connection the server closed is opened
  // again, so the load stays on.
  std::thread keeper([&] {
    while (!stop.load()) {
      for (auto& h : holders) {
        boost::system::error_code ec;
        if (h->slow) {
          asio::write(h->socket, asio::buffer(&header[h->sent % header.size()], 1), ec);
          ++h->sent;
        } else {
          h->socket.non_blocking(true, ec);
          char probe;
          h->socket.receive(asio::buffer(&probe, 1), tcp::socket::message_peek, ec);
          if (ec == asio::error::would_block) ec = {};
          else if (!ec) ec = asio::error::eof;  // nothing is ever sent to an idle client
        }
        if (ec) {
          ++cut;
          h->socket.close(ec);
          connect_from(h->socket, asio::ip::make_address_v4(kFloodDevices[0]), kLan, ec);
          h->sent = 0;
        }
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });

  std::vector<int64_t> view;
  long failed = 0;
  asio::io_context io;
  const auto start = Clock::now();
  for (int i = 0; Clock::now() < start + std::chrono::seconds(seconds); ++i) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(20) * i);
    const int64_t t0 = now_ns();
    beast::tcp_stream s(io);
    boost::system::error_code ec;
    s.connect(kLan, ec);
    http::request<http::string_body> req{http::verb::get, "/view", 11};
    req.set(http::field::host, "192.0.2.10:8777");
    req.keep_alive(false);
    if (!ec) http::write(s, req, ec);
    beast::flat_buffer b;
    http::response<http::string_body> res;
    if (!ec) http::read(s, b, res, ec);
    if (ec || res.result() != http::status::ok) {
      ++failed;
      continue;
    }
    view.push_back(now_ns() - t0);
  }
  stop = true;
  keeper.join();
  std::printf("LAN server: GET /view on fresh connections 50/s for %d s, while %d idle and %d slow-header clients "
              "are held open\n",
              seconds, idle, slow);
  print_latency("GET /view, connect to last byte", view);
  std::printf("  failed requests: %ld; idle or slow connections cut by the server (and reopened): %ld\n", failed,
              cut.load());
  return failed == 0 ? 0 : 1;
}

// One fresh phone's join: the page, the history, the viewer socket up to its 101, each on a new
// connection from the host's address. Its time in nanoseconds, or -1 when a step failed or all took
// longer than 10 s.
int64_t join_once(const std::string& token, const std::string& pin) {
  asio::io_context io;
  int64_t took = -1;
  const int64_t t0 = now_ns();
  auto get = [&io](std::string target) -> asio::awaitable<bool> {
    beast::tcp_stream s(io);
    auto [cec] = co_await s.async_connect(kLan, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return false;
    http::request<http::string_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "192.0.2.10:8777");
    req.keep_alive(false);
    auto [wec, wn] = co_await http::async_write(s, req, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return false;
    beast::flat_buffer b;
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);  // a phone takes a history of any length
    auto [rec, rn] = co_await http::async_read(s, b, parser, asio::as_tuple(asio::use_awaitable));
    (void)wn, (void)rn;
    co_return !rec && parser.get().result() == http::status::ok;
  };
  auto join = [&]() -> asio::awaitable<void> {
    if (!co_await get("/view")) co_return;
    if (!co_await get("/api/viewer/history?t=" + token + "&pin=" + pin)) co_return;
    Ws ws(io);
    auto [cec] = co_await beast::get_lowest_layer(ws).async_connect(kLan, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return;
    auto [hec] = co_await ws.async_handshake("192.0.2.10:8777", "/ws/viewer?t=" + token + "&pin=" + pin,
                                              asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    took = now_ns() - t0;
  };
  asio::co_spawn(io, join(), asio::detached);
  io.run_for(std::chrono::seconds(10));
  return took;
}

int flood(int argc, char** argv) {
  if (argc < 5) return 2;
  const std::string session = argv[2];
  const std::string token = argv[3];
  const std::string pin = argv[4];
  const int connections = argc > 5 ? std::atoi(argv[5]) : 600;
  const int seconds = argc > 6 ? std::atoi(argv[6]) : 10;
  const int viewers = argc > 7 ? std::atoi(argv[7]) : 20;
  const int rate = argc > 8 ? std::atoi(argv[8]) : 20;
  const std::string target = "/ws/viewer?t=" + token + "&pin=" + pin;
  {
    // The history a phone loads is this round's rows only, not the padded ones of a fan-out before.
    asio::io_context cio;
    beast::tcp_stream c(cio);
    c.connect(kLocal);
    http::request<http::string_body> req{http::verb::post, "/api/session/clear", 11};
    req.set(http::field::host, "127.0.0.1:8776");
    req.set("x-corvana-token", session);
    req.prepare_payload();
    http::write(c, req);
    beast::flat_buffer b;
    http::response<http::string_body> res;
    http::read(c, b, res);
  }
  std::printf("LAN server under %d connections whose headers never end, from two devices, for %d s: %d viewers "
              "connected, %d rows/s, a fresh phone joining 5 times a second\n",
              connections, seconds, viewers, rate);

  // The phones that are already watching.
  const int rows = rate * seconds;
  const uint64_t base = 3'000'000 + static_cast<uint64_t>(connections) * 10'000;
  SentTimes sent(static_cast<size_t>(rows));
  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < viewers; ++i) readers.push_back(open_viewer(i, target));
  for (auto& r : readers) start_reading(*r, sent, rows, base);

  std::vector<std::unique_ptr<corvana::testing::SlowHeaderFlood>> floods;
  for (const char* device : kFloodDevices) {
    floods.push_back(std::make_unique<corvana::testing::SlowHeaderFlood>("192.0.2.10", kLan.port(), device,
                                                                         static_cast<size_t>(connections / 2)));
  }
  for (auto& f : floods) {
    if (!f->wait_connected(std::chrono::seconds(20))) {
      std::fprintf(stderr, "the floods could not connect\n");
      return 1;
    }
  }

  bool posted = false;
  std::thread poster([&] { posted = post_rows(session, rows, rate, base, 0, sent); });

  std::vector<int64_t> joins;
  long failed = 0;
  const auto start = Clock::now();
  for (int i = 0; Clock::now() < start + std::chrono::seconds(seconds); ++i) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(200) * i);
    const int64_t took = join_once(token, pin);
    if (took < 0) {
      ++failed;
    } else {
      joins.push_back(took);
    }
  }
  poster.join();
  const long lost = finish_reading(readers, rows);
  std::vector<int64_t> delivered;
  for (auto& r : readers) delivered.insert(delivered.end(), r->latencies.begin(), r->latencies.end());
  long cuts = 0;
  for (auto& f : floods) cuts += f->cuts();
  print_latency("fresh phone join (page, history, socket)", joins);
  print_latency("connected viewers, row delivery", delivered);
  std::printf("  joins failed: %ld; rows lost: %ld; flood connections cut by the server (and reopened): %ld\n", failed,
              lost, cuts);
  const bool joined = failed == 0 && !joins.empty() && percentile(joins, 99) < 2000;
  const bool delivered_in_time = lost == 0 && !delivered.empty() && percentile(delivered, 99) < 10;
  std::printf("  goals: join p99 < 2000 ms: %s; row p99 < 10 ms: %s\n", joined ? "met" : "MISSED",
              delivered_in_time ? "met" : "MISSED");
  return posted && failed == 0 && lost == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  int rc = 2;
  if (mode == "fanout") rc = fanout(argc, argv);
  if (mode == "lan") rc = lan(argc, argv);
  if (mode == "flood") rc = flood(argc, argv);
  if (rc == 2) {
    std::fprintf(stderr, "usage: %s fanout <session-token> <share-token> <pin> [viewers] [rate] [seconds]\n"
                         "       %s lan [idle] [slow] [seconds]\n"
                         "       %s flood <session-token> <share-token> <pin> [connections] [seconds] [viewers] [rate]\n",
                 argv[0], argv[0], argv[0]);
  }
  return rc;
}
