/*
 * Puts log lines on file descriptors. FdWriter and FileWriter share the writeAll loop and differ
 * in ownership: only FileWriter closes its descriptor. MultiWriter passes a line on to other
 * writers in turn.
 */
#include "logger/writer.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "base/os.h"

namespace norvan::logger {

namespace {
Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError("write", errno));
    }
    // write may take only part of the data: if 60 of 100 bytes go out, the next round starts at
    // byte 60.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}
}  // namespace

WriterPtr StdoutWriter() {
  static WriterPtr w = std::make_shared<FdWriter>(STDOUT_FILENO);
  return w;
}

WriterPtr StderrWriter() {
  static WriterPtr w = std::make_shared<FdWriter>(STDERR_FILENO);
  return w;
}

Status FdWriter::Write(std::string_view data) { return writeAll(fd_, data); }

Result<std::shared_ptr<FileWriter>> FileWriter::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | kOpenPrivate | kOpenNoFollow, 0644);
  if (fd < 0) return std::unexpected(ErrnoError("open " + path, errno));
  return std::shared_ptr<FileWriter>(new FileWriter(fd, path));
}

FileWriter::~FileWriter() { ::close(fd_); }

Status FileWriter::Write(std::string_view data) { return writeAll(fd_, data); }

Status MultiWriter::Write(std::string_view data) {
  Status first;
  for (auto& w : writers_) {
    auto st = w->Write(data);
    // first stays a success until a writer fails; testing it keeps a later error from replacing
    // the first.
    if (!st && first) first = st;
  }
  return first;
}

}  // namespace norvan::logger
