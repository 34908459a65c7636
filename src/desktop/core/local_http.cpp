/*
 * Speaks HTTP/1.1 with the daemon over one LocalStream per request. LocalExchange dials, writes
 * the text built by FormatLocalRequest and feeds each chunk it reads to a ReplyParser until the
 * reply is complete or the stream ends. One absolute deadline goes to every step, so time spent
 * dialling is taken from reading. ParseLocalReply runs the same parser over bytes already in
 * memory.
 */
#include "desktop/core/local_http.h"

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "desktop/core/local_stream.h"

namespace norvan::desktop {

namespace http = boost::beast::http;

std::string FormatLocalRequest(std::string_view method, std::string_view target,
                               const std::optional<std::string>& body) {
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n", method,
                                target);
  // A GET or HEAD without a body carries no length, while a POST without one says "Content-Length:
  // 0". A body that is present but empty also sends 0, whatever the method.
  bool bodyless = !body && (method == "GET" || method == "HEAD");
  if (!bodyless) req += fmt::format("Content-Length: {}\r\n", body ? body->size() : 0);
  req += "Connection: close\r\n\r\n";
  if (body) req += *body;
  return req;
}

namespace {

// An incremental parser over the bytes as they arrive, so that the body limit holds while
// reading and not only after everything has been buffered.
class ReplyParser {
 public:
  ReplyParser() {
    parser_.header_limit(kMaxReplyHeaderBytes);
    parser_.body_limit(kMaxReplyBodyBytes);
    parser_.eager(true);
  }

  // Feeds bytes; an error when they cannot be a reply.
  Status Put(std::string_view data) {
    pending_.append(data);
    while (!pending_.empty() && !parser_.is_done()) {
      boost::system::error_code ec;
      std::size_t used = parser_.put(boost::asio::buffer(pending_.data(), pending_.size()), ec);
      // Consumed bytes go before the error is looked at, because need_more can come with progress.
      // What stays, such as half a header line, is joined to the next chunk, since the parser
      // wants it contiguous.
      pending_.erase(0, used);
      if (ec == http::error::need_more) break;
      if (ec) return Fail(describe(ec));
      if (used == 0) break;
    }
    if (pending_.size() > kMaxReplyHeaderBytes + kMaxReplyBodyBytes) {
      return Failf("HTTP reply larger than {} bytes", kMaxReplyBodyBytes);
    }
    return {};
  }
  // The stream has ended: a reply without a length ends here, any other must be complete.
  Result<LocalReply> Finish() {
    // put_eof may only be called once the parser has seen some input, so an empty stream is
    // answered here.
    if (!parser_.got_some()) return Fail("unexpected EOF");
    if (!parser_.is_done()) {
      boost::system::error_code ec;
      parser_.put_eof(ec);
      if (ec) return Fail(describe(ec));
    }
    return reply();
  }
  bool Done() const { return parser_.is_done(); }
  // Moves the body out of the parser, so it can be called only once, and only after the reply is
  // complete.
  LocalReply reply() {
    LocalReply r;
    r.status = static_cast<int>(parser_.get().result_int());
    r.body = std::move(parser_.get().body());
    return r;
  }

 private:
  static Error describe(const boost::system::error_code& ec) {
    if (ec == http::error::body_limit) return Error(fmt::format("HTTP reply larger than {} bytes", kMaxReplyBodyBytes));
    if (ec == http::error::header_limit) return Error("HTTP reply header too large");
    if (ec == http::error::partial_message) return Error("unexpected EOF");
    return Error("malformed HTTP reply: " + ec.message());
  }

  http::response_parser<http::string_body> parser_;
  std::string pending_;
};

}  // namespace

Result<LocalReply> ParseLocalReply(std::string_view raw) {
  ReplyParser p;
  if (auto st = p.Put(raw); !st) return Fail(st.error());
  return p.Finish();
}

Result<LocalReply> LocalExchange(const std::string& path, std::string_view method, std::string_view target,
                                 const std::optional<std::string>& body, MonoTime deadline) {
  auto stream = LocalStream::Dial(path, deadline);
  if (!stream) return Fail(stream.error());
  if (auto st = stream->WriteAll(FormatLocalRequest(method, target, body), deadline); !st) return Fail(st.error());
  ReplyParser parser;
  std::string buf(64 * 1024, '\0');
  // Ends as soon as the parser has the whole reply, without waiting for the daemon to close.
  while (!parser.Done()) {
    auto n = stream->Read(buf, deadline);
    if (!n) return Fail(n.error());
    // The close marks the end of a reply without a length; Finish turns it into an error if a
    // declared length or chunk is still outstanding.
    if (*n == 0) return parser.Finish();
    if (auto st = parser.Put(std::string_view(buf.data(), *n)); !st) return Fail(st.error());
  }
  return parser.reply();
}

}  // namespace norvan::desktop
