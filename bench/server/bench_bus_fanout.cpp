// Event-bus fan-out through the running program: rows posted at a steady rate to /api/session/row
// (each publishes one row event on the bus) while N main-page WebSockets read the bus. Prints the
// delivery latency (from just before the POST is written to the frame's arrival) over every socket
// and every row, and the number of rows lost.
//
// Usage: bench_bus_fanout <token> [sockets=21] [rows_per_second=100] [seconds=10] [port=8776]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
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

namespace {

// Senders and readers share one process and this steady clock, so their readings can be subtracted
// directly.
int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Only the sequence number varies between rows; it also fills start_ms, end_ms and the raw text,
// as in "bench row 1000005".
std::string row_json(uint64_t seq) {
  const std::string n = std::to_string(seq);
  return R"({"seq":)" + n + R"(,"start_ms":)" + n + R"(,"end_ms":)" + n +
         R"(,"source":"Mic","lang":"vi","raw":"bench row )" + n +
         R"(","vi":"","en":"","target_lang":"","translated":"","status":"source","provider":"bench","model":"bench",)"
         R"("stt_ms":0,"review":false,"gap":false,"error":""})";
}

// The row's seq in a row event text, or -1 for any other text.
int64_t seq_of(const std::string& text) {
  // A plain text search keeps the reader's work small compared with parsing JSON. It relies on the
  // event being written without spaces after the colons.
  if (text.find(R"("type":"row")") == std::string::npos) return -1;
  auto at = text.find(R"("seq":)");
  if (at == std::string::npos) return -1;
  // The 6 skips the characters of "seq": including its quotes and colon, and strtoll stops at the
  // first character that is not a digit.
  return std::strtoll(text.c_str() + at + 6, nullptr, 10);
}

// Picks the nearest rank and turns nanoseconds into milliseconds. With 1000 values p99 takes index
// 989 (989.01 + 0.5, cut down) and p100 takes 999, the maximum. It reorders v, which does no harm
// to later calls because they need the same values in no special order.
double percentile(std::vector<int64_t>& v, double p) {
  if (v.empty()) return 0;
  size_t k = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return static_cast<double>(v[k]) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <token> [sockets] [rows_per_second] [seconds] [port]\n", argv[0]);
    return 2;
  }
  const std::string token = argv[1];
  const int sockets = argc > 2 ? std::atoi(argv[2]) : 21;
  // The rate has to be above zero, since the step between rows is found by dividing by it.
  const int rate = argc > 3 ? std::atoi(argv[3]) : 100;
  const int seconds = argc > 4 ? std::atoi(argv[4]) : 10;
  const uint16_t port = static_cast<uint16_t>(argc > 5 ? std::atoi(argv[5]) : 8776);
  const int rows = rate * seconds;
  // Bench rows are numbered from here, so seq - base is the index into sent, and rows with numbers
  // outside the range can be ignored.
  const uint64_t base = 1'000'000;
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);

  // One send time per row, written by the posting thread and read by every reader, hence atomic.
  std::vector<std::atomic<int64_t>> sent(static_cast<size_t>(rows));
  for (auto& s : sent) s.store(0);
  // Each reader appends only to its own vector, so no lock is needed; main looks at them after the
  // join. The received counts are atomic because main polls them during the run.
  std::vector<std::vector<int64_t>> latencies(static_cast<size_t>(sockets));
  std::vector<std::atomic<int>> received(static_cast<size_t>(sockets));
  std::atomic<int> ready{0};

  std::vector<std::thread> readers;
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<std::unique_ptr<websocket::stream<beast::tcp_stream>>> conns;
  // Every socket is connected and upgraded before the first POST, so no row is published ahead of
  // a late subscriber. The calls are synchronous, so the contexts are never run.
  for (int i = 0; i < sockets; ++i) {
    ios.push_back(std::make_unique<asio::io_context>());
    conns.push_back(std::make_unique<websocket::stream<beast::tcp_stream>>(*ios.back()));
    beast::get_lowest_layer(*conns.back()).connect(ep);
    conns.back()->handshake("127.0.0.1:8776", "/ws?token=" + token);
  }
  for (int i = 0; i < sockets; ++i) {
    readers.emplace_back([&, i] {
      auto& ws = *conns[static_cast<size_t>(i)];
      auto& mine = latencies[static_cast<size_t>(i)];
      mine.reserve(static_cast<size_t>(rows));
      ready.fetch_add(1);
      beast::flat_buffer buffer;
      while (received[static_cast<size_t>(i)].load() < rows) {
        boost::system::error_code ec;
        ws.read(buffer, ec);
        // The time is taken before the frame is searched, so that work is not counted in this
        // frame's latency.
        const int64_t at = now_ns();
        if (ec) break;
        int64_t seq = seq_of(beast::buffers_to_string(buffer.data()));
        // The buffer must be emptied before the continue below. Otherwise the next read would
        // append to it and seq_of would find the old number again.
        buffer.consume(buffer.size());
        // Drops the -1 of other events and any foreign row; with 1000 rows, 1,000,000 to 1,000,999
        // pass.
        if (seq < static_cast<int64_t>(base) || seq >= static_cast<int64_t>(base) + rows) continue;
        int64_t t0 = sent[static_cast<size_t>(seq - static_cast<int64_t>(base))].load();
        mine.push_back(at - t0);
        received[static_cast<size_t>(i)].fetch_add(1);
      }
    });
  }
  while (ready.load() < sockets) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  asio::io_context pio;
  beast::tcp_stream post(pio);
  post.connect(ep);
  // Sends each small request at once instead of letting the kernel hold it back to merge with
  // later data.
  post.socket().set_option(tcp::no_delay(true));
  // The values are nanoseconds despite the name; percentile converts them when they are printed.
  std::vector<int64_t> post_ms;
  const auto start = Clock::now();
  const auto step = std::chrono::nanoseconds(1'000'000'000LL / rate);
  for (int i = 0; i < rows; ++i) {
    // Each row is due at a time counted from the start, so row 50 at 100 per second is due at 500
    // ms. A slow POST does not shift the schedule: the rows behind it go out without a pause until
    // it is caught up.
    std::this_thread::sleep_until(start + step * i);
    http::request<http::string_body> req{http::verb::post, "/api/session/row", 11};
    req.set(http::field::host, "127.0.0.1:8776");
    req.set("x-corvana-token", token);
    req.set(http::field::content_type, "application/json");
    req.body() = row_json(base + static_cast<uint64_t>(i));
    req.prepare_payload();
    const int64_t t0 = now_ns();
    // Stored before the write because a reader may receive the event before the POST's own
    // response has come back.
    sent[static_cast<size_t>(i)].store(t0);
    http::write(post, req);
    beast::flat_buffer b;
    http::response<http::string_body> res;
    http::read(post, b, res);
    post_ms.push_back(now_ns() - t0);
    if (res.result() != http::status::ok) {
      std::fprintf(stderr, "POST /api/session/row: %d %s\n", res.result_int(), res.body().c_str());
      return 1;
    }
  }
  // Give the last rows a moment, then stop the readers that still wait.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    bool all = true;
    for (auto& r : received) all = all && r.load() >= rows;
    if (all || Clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A reader still short of rows sits in a blocking read. Shutting its socket down makes that read
  // fail and ends its loop; without this the join could wait forever.
  for (auto& c : conns) beast::get_lowest_layer(*c).socket().shutdown(tcp::socket::shutdown_both);
  for (auto& t : readers) t.join();

  std::vector<int64_t> all;
  long lost = 0;
  for (int i = 0; i < sockets; ++i) {
    all.insert(all.end(), latencies[static_cast<size_t>(i)].begin(), latencies[static_cast<size_t>(i)].end());
    // Losses are counted per socket, so one row missed by three sockets adds 3.
    lost += rows - received[static_cast<size_t>(i)].load();
  }
  std::printf("bus fan-out: %d rows at %d/s to %d sockets: %zu deliveries, %ld lost\n", rows, rate, sockets,
              all.size(), lost);
  std::printf("  delivery latency ms (POST written -> frame read): p50 %.3f  p99 %.3f  max %.3f\n",
              percentile(all, 50), percentile(all, 99), percentile(all, 100));
  std::printf("  POST /api/session/row round trip ms:               p50 %.3f  p99 %.3f  max %.3f\n",
              percentile(post_ms, 50), percentile(post_ms, 99), percentile(post_ms, 100));
  // Any lost delivery makes the exit code 1, while the latencies are only reported.
  return lost == 0 ? 0 : 1;
}
