// Small file systems and reduced rights for tests of write failures: a tmpfs of a given size
// mounted by the test (which runs as root, as the test machines do), and a thread that runs as an
// unprivileged user so that file permissions apply to it.
#pragma once

#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvana::test_fs {

// A tmpfs of `bytes` mounted over `dir` (made when missing) for the life of the object.
class Tmpfs {
 public:
  Tmpfs(std::filesystem::path dir, std::size_t bytes) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      ADD_FAILURE() << "mount tmpfs on " << dir_ << ": " << std::strerror(errno) << " (the tests run as root)";
      return;
    }
    mounted_ = true;
  }
  ~Tmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  [[nodiscard]] bool mounted() const { return mounted_; }

  // Remounts it read-only.
  void make_read_only() {
    ASSERT_EQ(::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  }

  // Fills it up with the file `name` until not one more page fits, then frees `spare` bytes again.
  void fill(const std::string& name, std::size_t spare = 0) {
    const std::filesystem::path filler = dir_ / name;
    {
      std::ofstream out(filler, std::ios::binary);
      const std::vector<char> block(4096, 'f');
      while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
      }
    }
    std::error_code ec;
    const auto size = std::filesystem::file_size(filler, ec);
    ASSERT_FALSE(ec) << ec.message();
    if (spare > 0) std::filesystem::resize_file(filler, size > spare ? (size - spare) / 4096 * 4096 : 0);
  }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
};

// Runs `fn` on a thread of its own whose user and group are "nobody" (65534). Only that thread
// changes user (the raw system call, unlike the C library's, affects the calling thread alone), and
// it loses root's right to pass over file permissions.
template <class Fn>
void run_as_nobody(Fn fn) {
  std::thread t([&fn] {
    if (::geteuid() == 0) {
      ASSERT_EQ(::syscall(SYS_setresgid, 65534, 65534, 65534), 0) << std::strerror(errno);
      ASSERT_EQ(::syscall(SYS_setresuid, 65534, 65534, 65534), 0) << std::strerror(errno);
    }
    fn();
  });
  t.join();
}

}  // namespace corvana::test_fs
