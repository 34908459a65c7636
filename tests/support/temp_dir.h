// A fresh directory under the system's temporary directory, removed with everything in it
// when the test ends; plus small file helpers the tests share.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace norvan::testing {

class TempDir {
 public:
  TempDir() {
    // A random name created exclusively: create_directory fails on one that exists.
    auto base = std::filesystem::temp_directory_path();
    std::random_device rd;
    for (;;) {
      path_ = base / ("norvan-test-" + std::to_string(rd()) + std::to_string(rd()));
      std::error_code ec;
      if (std::filesystem::create_directory(path_, ec)) break;
    }
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of `name` (which may hold "/" separators) inside, in the system's own form.
  std::string operator/(const std::string& name) const {
    return (path_ / std::filesystem::path(name).make_preferred()).string();
  }

 private:
  std::filesystem::path path_;
};

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Sets a file's modification time to `age` before now.
inline void SetAge(const std::filesystem::path& p, std::chrono::system_clock::duration age) {
  auto when = std::chrono::file_clock::from_sys(std::chrono::system_clock::now() - age);
  std::error_code ec;
  std::filesystem::last_write_time(p, when, ec);
}

inline unsigned FileMode(const std::filesystem::path& p) {
  struct stat st{};
  ::stat(p.string().c_str(), &st);
  return st.st_mode & 07777;
}

// Files the daemon keeps to itself are mode 0600 on Linux. Windows has no file modes; the
// access lists it gives such files instead are checked by the Windows platform tests.
inline void ExpectPrivateFile(const std::filesystem::path& p) {
#ifndef _WIN32
  EXPECT_EQ(FileMode(p), 0600u) << p;
#else
  EXPECT_TRUE(std::filesystem::exists(p)) << p;
#endif
}

}  // namespace norvan::testing
