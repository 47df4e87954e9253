/*
 * Checks that descriptors opened by Asio, by open_socket and by the whole-file calls carry
 * FD_CLOEXEC, the flag that makes the kernel close them when the process runs another program
 * through exec. A socket is asked directly through its handle. A whole-file call keeps its
 * descriptor to itself, so it runs on a second thread while descriptors_on finds the descriptor
 * through /proc and close_on_exec tests it.
 */
#include "platform/close_on_exec.h"
#include "platform/whole_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

namespace corvana::platform {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

bool close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  // fcntl gives -1 for a descriptor that is not open; without the sign check all its bits would be
  // set and the flag would seem present.
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// Every descriptor of this process that is open on `path`.
std::vector<int> descriptors_on(const fs::path& path) {
  std::vector<int> out;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // Each entry is a link named after the descriptor number: with 7 open on the path, "7" links
    // to it. An entry whose link cannot be read gives an empty path and is passed over.
    if (fs::read_symlink(entry.path(), ec) == path) out.push_back(std::stoi(entry.path().filename().string()));
  }
  return out;
}

TEST(CloseOnExec, EverySocketAsioOpensIsCloseOnExec) {
  asio::io_context io;
  // Port 0 lets the system choose a free one. The listening queue completes the connect below
  // before accept is called, so one thread can play both sides.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket accepted = acceptor.accept();
  tcp::socket unconnected(io);
  unconnected.open(tcp::v6());
  struct Case {
    const char* what;
    int fd;
  } cases[] = {
      {"acceptor", acceptor.native_handle()},
      {"connected client", client.native_handle()},
      {"accepted connection", accepted.native_handle()},
      {"socket opened before connecting", unconnected.native_handle()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(close_on_exec(c.fd));
  }
}

TEST(CloseOnExec, SocketsOpenedForLibrariesAreCloseOnExec) {
  const int fd = open_socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(close_on_exec(fd));
  ::close(fd);
}

class WholeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("corvana_whole_file_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(WholeFile, WritesAndReadsBackTheExactBytes) {
  std::string bytes(200000, 'x');  // larger than one read
  // The count of 13 is needed: without it the text would end at the embedded zero byte, after
  // "first".
  bytes.insert(0, "first\0second\n", 13);
  ASSERT_TRUE(write_whole_file(dir_ / "f", "a much longer text that the next write truncates"));
  ASSERT_TRUE(write_whole_file(dir_ / "f", bytes));
  EXPECT_EQ(read_whole_file(dir_ / "f"), bytes);
  EXPECT_EQ(read_whole_file(dir_ / "missing"), std::nullopt);
  EXPECT_EQ(read_whole_file(dir_), std::nullopt);  // a folder opens, but cannot be read
  EXPECT_FALSE(write_whole_file(dir_ / "no" / "f", "x"));
}

// A FIFO keeps each call inside its read or write until this side takes part, so the descriptor
// the call holds can be looked at meanwhile.
TEST_F(WholeFile, TheDescriptorsItHoldsAreCloseOnExec) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // std::launch::async is required. A deferred call would start only at get(), and the open below
  // would wait for a reader that never comes.
  auto reading = std::async(std::launch::async, [&] { return read_whole_file(fifo); });
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // returns once the reader has opened
  ASSERT_GE(writer, 0);
  // The list also holds this side's own descriptor, which passes because it was opened with
  // O_CLOEXEC.
  for (int fd : descriptors_on(fifo)) EXPECT_TRUE(close_on_exec(fd)) << "descriptor " << fd << " of the read";
  ASSERT_EQ(::write(writer, "data", 4), 4);
  ::close(writer);
  EXPECT_EQ(reading.get(), "data");

  // More than the pipe holds, so the write waits for this side to read.
  const std::string big(1 << 20, 'b');
  auto writing = std::async(std::launch::async, [&] { return write_whole_file(fifo, big); });
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  for (int fd : descriptors_on(fifo)) EXPECT_TRUE(close_on_exec(fd)) << "descriptor " << fd << " of the write";
  std::string got;
  char buffer[65536];
  // Ends when read returns 0, once the writing call has closed its end. Draining has to come
  // before writing.get(), or both sides would wait for each other.
  for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
  ::close(reader);
  EXPECT_TRUE(writing.get());
  EXPECT_EQ(got, big);
}

}  // namespace
}  // namespace corvana::platform
