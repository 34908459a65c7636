// Destinations for log lines. A Writer takes whole lines; implementations are safe to call
// from several threads.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace norvan::logger {

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view data) = 0;
};
using WriterPtr = std::shared_ptr<Writer>;

// Standard output and standard error (unbuffered writes of whole lines).
WriterPtr StdoutWriter();
WriterPtr StderrWriter();

// Writes to a file descriptor it does not own.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Status Write(std::string_view data) override;

 private:
  int fd_;
};

// Appends to a file it opens (created 0644 when missing; a symbolic link is refused) and owns.
class FileWriter final : public Writer {
 public:
  static Result<std::shared_ptr<FileWriter>> Open(const std::string& path);
  ~FileWriter() override;
  Status Write(std::string_view data) override;
  const std::string& path() const { return path_; }

 private:
  FileWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// Keeps everything written; for tests and for capturing output.
class StringWriter final : public Writer {
 public:
  Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    return {};
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    text_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Writes to every writer in order; returns the first failure after trying them all.
class MultiWriter final : public Writer {
 public:
  explicit MultiWriter(std::vector<WriterPtr> writers) : writers_(std::move(writers)) {}
  Status Write(std::string_view data) override;

 private:
  std::vector<WriterPtr> writers_;
};

}  // namespace norvan::logger
