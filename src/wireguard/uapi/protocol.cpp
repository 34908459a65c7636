#include "wireguard/uapi/protocol.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace norvan::wg::uapi {
namespace {

// A request line is key=value with a 64-hex-digit key at most.
constexpr std::size_t kMaxLine = 4096;
constexpr std::size_t kMaxSetText = 16 << 20;

// Reads lines from a stream with a bounded buffer.
class LineReader {
 public:
  explicit LineReader(ByteStream& stream) : stream_(stream) {}
  // A line without its "\n"; nullopt at the end of the stream or on an overlong line.
  std::optional<std::string> Next() {
    for (;;) {
      auto nl = std::find(buf_.begin() + static_cast<long>(start_), buf_.end(), '\n');
      if (nl != buf_.end()) {
        std::string line(buf_.begin() + static_cast<long>(start_), nl);
        start_ = static_cast<std::size_t>(nl - buf_.begin()) + 1;
        return line;
      }
      if (buf_.size() - start_ > kMaxLine) return std::nullopt;
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(start_));
      start_ = 0;
      char chunk[4096];
      std::size_t n = stream_.Read(chunk, sizeof chunk);
      if (n == 0) {
        if (buf_.empty()) return std::nullopt;
        std::string last(buf_.begin(), buf_.end());  // a final line without "\n"
        buf_.clear();
        return last;
      }
      buf_.insert(buf_.end(), chunk, chunk + n);
    }
  }

 private:
  ByteStream& stream_;
  std::vector<char> buf_;
  std::size_t start_ = 0;
};

std::string errnoLine(const Status& st) { return fmt::format("errno={}\n\n", st ? 0 : IpcErrno(st.error())); }

}  // namespace

void ServeRequests(IpcDevice& device, ByteStream& stream) {
  LineReader reader(stream);
  for (;;) {
    auto op = reader.Next();
    if (!op) return;
    if (*op == "get=1") {
      while (auto l = reader.Next()) {  // the request ends with a blank line
        if (l->empty()) break;
      }
      auto text = device.IpcGet();
      std::string reply = text ? *text + "errno=0\n\n" : errnoLine(Fail(text.error()));
      if (!stream.WriteAll(reply)) return;
    } else if (*op == "set=1") {
      std::string set;
      bool complete = false, tooLong = false;
      while (auto l = reader.Next()) {
        if (l->empty()) {
          complete = true;
          break;
        }
        if (set.size() + l->size() + 1 > kMaxSetText) tooLong = true;
        if (!tooLong) set += *l + "\n";
      }
      Status st = tooLong ? Status(Fail(MakeIpcError(IpcErrorCode::Protocol, "set request too long")))
                          : device.IpcSet(set);
      if (!stream.WriteAll(errnoLine(st)) || !complete) return;
    } else {
      (void)stream.WriteAll(errnoLine(Fail(MakeIpcError(IpcErrorCode::Invalid, "invalid UAPI operation"))));
      return;
    }
  }
}

}  // namespace norvan::wg::uapi
