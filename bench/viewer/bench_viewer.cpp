// The LAN share of the running program, from the phones' side.
//
//   bench_viewer fanout <session-token> <share-token> <pin> [viewers=50] [rows_per_second=100] [seconds=10]
//     Rows posted at a steady rate to /api/session/row reach `viewers` viewer sockets on the LAN port and
//     one main-page socket; then the same again with one more viewer that never reads, whose rows are
//     padded so its socket buffers fill. Prints the delivery latency (POST written -> frame read) over
//     every viewer and row, and the main page's in both rounds.
//   bench_viewer lan [idle=500] [slow=50] [seconds=10]
//     Holds `idle` connections that send nothing and `slow` ones that send a request header one byte a
//     second (each one reopened when the server cuts it), while GET /view is asked on fresh connections
//     50 times a second. Prints the /view latency and how many idle or slow connections the server cut.
//
// The LAN address is 192.0.2.10 (a network namespace of the caller's); the LAN port 8777.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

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
  std::vector<std::atomic<int64_t>> sent(static_cast<size_t>(rows));
  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i <= viewers; ++i) {
    auto r = std::make_unique<Reader>();
    r->ws = std::make_unique<Ws>(r->io);
    const bool main_page = i == viewers;
    beast::get_lowest_layer(*r->ws).connect(main_page ? kLocal : kLan);
    if (main_page) {
      r->ws->handshake("127.0.0.1:8776", "/ws?token=" + session);
    } else {
      r->ws->handshake("192.0.2.10:8777", target);
    }
    readers.push_back(std::move(r));
  }
  asio::io_context sio;
  Ws sleeper(sio);
  if (stalled) {
    beast::get_lowest_layer(sleeper).connect(kLan);
    sleeper.handshake("192.0.2.10:8777", target);
  }
  for (auto& rp : readers) {
    Reader* r = rp.get();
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
      std::exit(1);
    }
  }
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    bool all = true;
    for (auto& r : readers) all = all && r->received.load() >= rows;
    if (all || Clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Round out;
  for (size_t i = 0; i < readers.size(); ++i) {
    auto& r = *readers[i];
    boost::system::error_code ignored;
    beast::get_lowest_layer(*r.ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    r.thread.join();
    auto& into = i + 1 == readers.size() ? out.main_page : out.viewers;
    into.insert(into.end(), r.latencies.begin(), r.latencies.end());
    out.lost += rows - r.received.load();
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
    holders.back()->socket.connect(kLan);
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
          h->socket.connect(kLan, ec);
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

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  int rc = 2;
  if (mode == "fanout") rc = fanout(argc, argv);
  if (mode == "lan") rc = lan(argc, argv);
  if (rc == 2) {
    std::fprintf(stderr, "usage: %s fanout <session-token> <share-token> <pin> [viewers] [rate] [seconds]\n"
                         "       %s lan [idle] [slow] [seconds]\n", argv[0], argv[0]);
  }
  return rc;
}
