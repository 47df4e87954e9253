// The loopback server under a flood of connections that send nothing or almost nothing: N idle
// connections are opened and held, and M slow clients each send a request header one byte every
// 500 ms (opening a new one whenever the program cuts one). Meanwhile GET /api/ready is timed on a
// kept-alive connection and on a fresh connection per request, and the program's open descriptors are
// counted against its limit. Prints the latency percentiles, the descriptor peak, how long each slow
// client lasted after its first byte and how many idle connections the program kept.
//
// Usage: bench_idle_flood <token> <server-pid> [idle=1000] [slow=50] [seconds=25] [header_deadline_ms=10000]
//        [port=8776]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

uint16_t g_port = 8776;

int connect_loopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(g_port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// True when the peer has closed or reset the connection (nothing is read otherwise).
bool peer_closed(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN);
}

// Ends a connection with a reset, so neither side keeps a TIME_WAIT.
void reset_close(int fd) {
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

// One GET /api/ready on `fd`; the time until the whole reply is in, or -1 on failure.
double timed_ready(int fd, const std::string& request) {
  const auto start = Clock::now();
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return -1;
  std::string got;
  char buf[16384];
  for (;;) {
    auto head_end = got.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      auto cl = got.find("content-length: ");
      if (cl == std::string::npos) cl = got.find("Content-Length: ");
      if (cl == std::string::npos || got.compare(0, 12, "HTTP/1.1 200") != 0) return -1;
      size_t len = std::strtoul(got.c_str() + cl + 16, nullptr, 10);
      if (got.size() >= head_end + 4 + len) break;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return -1;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return -1;
    got.append(buf, static_cast<size_t>(n));
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5)];
}

size_t open_descriptors(int pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

std::string descriptor_limit(int pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max open files", 0) == 0) {
      std::istringstream words(line.substr(14));
      std::string soft;
      words >> soft;
      return soft;
    }
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <token> <server-pid> [idle] [slow] [seconds] [header_deadline_ms] [port]\n", argv[0]);
    return 2;
  }
  const std::string token = argv[1];
  const int pid = std::atoi(argv[2]);
  const int idle_count = argc > 3 ? std::atoi(argv[3]) : 1000;
  const int slow_count = argc > 4 ? std::atoi(argv[4]) : 50;
  const int seconds = argc > 5 ? std::atoi(argv[5]) : 25;
  const double header_deadline_ms = argc > 6 ? std::atof(argv[6]) : 10000;
  if (argc > 7) g_port = static_cast<uint16_t>(std::atoi(argv[7]));

  // This side holds more connections than the program may: take the hard limit.
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &nofile);

  const std::string ready = "GET /api/ready HTTP/1.1\r\nHost: 127.0.0.1:8776\r\nX-Corvana-Token: " + token + "\r\n\r\n";
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::atomic<bool> done{false};

  std::atomic<size_t> fd_peak{0};
  std::thread fd_sampler([&] {
    while (!done) {
      size_t n = open_descriptors(pid);
      size_t seen = fd_peak.load();
      while (n > seen && !fd_peak.compare_exchange_weak(seen, n)) {
      }
      std::this_thread::sleep_for(50ms);
    }
  });

  std::vector<int> idle;
  for (int i = 0; i < idle_count; ++i) {
    int fd = connect_loopback();
    if (fd >= 0) idle.push_back(fd);
  }

  // Slow clients: one header byte each every 500 ms; a cut one is replaced by a new one.
  std::mutex slow_mu;
  std::vector<double> slow_lifetimes_ms;  // from the first byte to the cut
  size_t slow_uncut = 0;
  std::thread slow_thread([&] {
    struct Slow {
      int fd = -1;
      size_t sent = 0;
      Clock::time_point first_byte;
    };
    const std::string header = "GET /api/ready HTTP/1.1\r\nHost: 127.0.0.1:8776\r\nX-Pad: " + std::string(4000, 'a');
    std::vector<Slow> clients(static_cast<size_t>(slow_count));
    while (!done) {
      for (auto& c : clients) {
        if (c.fd >= 0 && (peer_closed(c.fd) ||
                          ::send(c.fd, header.data() + c.sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1)) {
          std::lock_guard lock(slow_mu);
          slow_lifetimes_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - c.first_byte).count());
          reset_close(c.fd);
          c.fd = -1;
          continue;
        }
        if (c.fd < 0) {
          c.fd = connect_loopback();
          if (c.fd < 0) continue;
          c.sent = 0;
          if (::send(c.fd, header.data(), 1, MSG_NOSIGNAL) != 1) continue;
          c.first_byte = Clock::now();
        }
        ++c.sent;
      }
      std::this_thread::sleep_for(500ms);
    }
    for (auto& c : clients) {
      if (c.fd < 0) continue;
      ++slow_uncut;
      reset_close(c.fd);
    }
  });

  // Give the flood a moment to settle, then time the page's status request.
  std::this_thread::sleep_for(1s);
  std::vector<double> kept_ms, fresh_ms;
  int failures = 0;
  int kept_fd = connect_loopback();
  for (int i = 0; Clock::now() < end; ++i) {
    if (i % 10 == 9) {
      int fd = connect_loopback();
      double ms = fd >= 0 ? timed_ready(fd, ready) : -1;
      if (ms < 0) ++failures; else fresh_ms.push_back(ms);
      if (fd >= 0) reset_close(fd);
    } else {
      double ms = kept_fd >= 0 ? timed_ready(kept_fd, ready) : -1;
      if (ms < 0) {
        ++failures;
        if (kept_fd >= 0) reset_close(kept_fd);
        kept_fd = connect_loopback();
      } else {
        kept_ms.push_back(ms);
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  done = true;
  slow_thread.join();
  fd_sampler.join();
  if (kept_fd >= 0) reset_close(kept_fd);

  size_t idle_kept = 0;
  for (int fd : idle) {
    idle_kept += !peer_closed(fd);
    reset_close(fd);
  }

  std::printf("idle connections: %zu opened, %zu still open after %d s\n", idle.size(), idle_kept, seconds);
  std::printf("GET /api/ready, kept-alive connection: %zu requests, p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
              kept_ms.size(), percentile(kept_ms, 50), percentile(kept_ms, 99), percentile(kept_ms, 100));
  std::printf("GET /api/ready, new connection each:   %zu requests, p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
              fresh_ms.size(), percentile(fresh_ms, 50), percentile(fresh_ms, 99), percentile(fresh_ms, 100));
  std::printf("failed requests: %d\n", failures);
  std::printf("program descriptors: peak %zu, limit %s\n", fd_peak.load(), descriptor_limit(pid).c_str());
  std::lock_guard lock(slow_mu);
  std::printf("slow clients cut: %zu, after their first byte: min %.0f ms, max %.0f ms (deadline %.0f ms); %zu still open at the end\n",
              slow_lifetimes_ms.size(), percentile(slow_lifetimes_ms, 0), percentile(slow_lifetimes_ms, 100),
              header_deadline_ms, slow_uncut);
  const bool ok = failures == 0 && percentile(kept_ms, 99) < 10 && percentile(fresh_ms, 99) < 10 &&
                  !slow_lifetimes_ms.empty() && percentile(slow_lifetimes_ms, 100) <= header_deadline_ms + 1000;
  std::printf("%s\n", ok ? "within the goals" : "OUTSIDE THE GOALS");
  return ok ? 0 : 1;
}
