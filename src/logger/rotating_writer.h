// A log file that rotates itself by size. When a write would take the file past its limit,
// the file is renamed to "<name>-<local time YYYY-MM-DDTHH-MM-SS.mmm><ext>" and a new one is
// started. A background thread then removes backups beyond the count and age limits and
// gzips the others (keeping their modification times, by which age and order are judged).
// Only names of exactly that backup form are ever touched in the directory. Files are
// opened without following symbolic links: a link (or anything but a regular file) found in
// the log file's place is removed and a fresh file made, so a process with root's rights
// never writes through a link that someone else planted.
//
// Threads: Write/Rotate from any thread under one mutex; one clean-up thread per writer,
// stopped and joined by Close (or the destructor) after it has finished pending work.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/unique_fd.h"
#include "logger/writer.h"

namespace norvan::logger {

struct RotationOptions {
  std::string path;
  int64_t maxBytes = 10 * 1024 * 1024;  // rotate before the file grows past this
  int maxBackups = 3;                   // 0 keeps any number
  int maxAgeDays = 7;                   // 0 keeps backups of any age
  bool compress = false;                // gzip rotated files
  int fileMode = 0600;                  // of a new file when none was there before
  // Runs (under the writer's lock) with the descriptor of every file the writer opens, so
  // that a caller can point other descriptors (a service's standard output) at it too.
  std::function<void(int fd)> onOpen = nullptr;
};

class RotatingFileWriter final : public Writer {
 public:
  // The file is opened (and the directory created) on the first write.
  static std::shared_ptr<RotatingFileWriter> Open(RotationOptions options);
  ~RotatingFileWriter() override;

  // Error "write length %d exceeds maximum file size %d" for a line longer than the limit.
  Status Write(std::string_view data) override;
  // Opens the file now rather than at the first write, so that a failure shows at start.
  Status OpenNow();
  // Starts a new file now (and cleans up in the background).
  Status Rotate();
  // Closes the file and waits for pending clean-up. Later writes reopen the file.
  void Close();
  // Waits until the clean-up has handled every rotation so far.
  void WaitIdle();

  const RotationOptions& options() const { return options_; }

 private:
  explicit RotatingFileWriter(RotationOptions options);
  Status openExistingOrNewLocked(std::size_t writeLen);
  Status openNewLocked();
  Status rotateLocked();
  void requestMill();
  void millLoop(std::stop_token st);
  void mill();

  const RotationOptions options_;
  std::mutex mu_;  // file state
  UniqueFd fd_;
  int64_t size_ = 0;

  std::mutex millMu_;
  std::condition_variable millCv_;
  uint64_t millRequested_ = 0;
  uint64_t millDone_ = 0;
  std::jthread millThread_;
};

// "client-2024-03-09T07-05-01.123.log" for client.log at that local time.
std::string BackupName(const std::string& path, WallTime t);

}  // namespace norvan::logger
