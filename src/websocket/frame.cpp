/*
 * Turns a received data frame into an envelope, and compresses text the other way for senders. A
 * binary payload goes through GunzipMessage first, while a text payload goes straight to
 * DecodeEnvelope. Decompression checks the fixed header bytes itself, then lets zlib inflate one
 * gzip member after another into a single output whose total size is capped. Each failure is
 * wrapped with the stage it came from, so the prefix tells a bad first header, a damaged stream
 * and an unparsable envelope apart.
 */
#include "websocket/frame.h"

#include <zlib.h>

#include <cstring>

namespace norvan::websocket {

namespace {

constexpr std::size_t kGzipHeaderBytes = 10;

// Checks the fixed part of a gzip member header; the optional fields are zlib's business.
Status checkGzipHeader(std::string_view data) {
  // The bytes present are judged before the length. A lone 0x00 is therefore an invalid header,
  // while 0x1f 0x8b with nothing after it is an unexpected EOF.
  if (data.empty()) return Fail("EOF");
  if (data.size() >= 1 && static_cast<unsigned char>(data[0]) != 0x1f) return Fail("gzip: invalid header");
  if (data.size() >= 2 && static_cast<unsigned char>(data[1]) != 0x8b) return Fail("gzip: invalid header");
  if (data.size() >= 3 && static_cast<unsigned char>(data[2]) != 8) return Fail("gzip: invalid header");
  // The top three flag bits are reserved in the gzip format and must be zero.
  if (data.size() >= 4 && (static_cast<unsigned char>(data[3]) & 0xe0) != 0) return Fail("gzip: invalid header");
  if (data.size() < kGzipHeaderBytes) return Fail("unexpected EOF");
  return {};
}

// Must run before inflateEnd, because it reads the message from the stream.
std::string inflateErrorText(const z_stream& zs, int rc) {
  std::string msg = zs.msg != nullptr ? zs.msg : "";
  if (msg.find("incorrect data check") != std::string::npos ||
      msg.find("incorrect length check") != std::string::npos) {
    return "gzip: invalid checksum";
  }
  if (msg.find("header") != std::string::npos) return "gzip: invalid header";
  if (!msg.empty()) return "flate: corrupt input: " + msg;
  return fmt::format("flate: corrupt input (zlib error {})", rc);
}

}  // namespace

Result<std::string> GunzipMessage(std::string_view compressed, std::size_t limit) {
  if (auto st = checkGzipHeader(compressed); !st) {
    return Fail(Error::Wrap("failed to create gzip reader", st.error()));
  }
  auto failDecompress = [](std::string text) {
    return Fail(Error::Wrap("failed to decompress message", Error(std::move(text))));
  };

  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return failDecompress("zlib: out of memory");
  std::string out;
  std::string_view rest = compressed;
  char chunk[16384];
  for (;;) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data()));
    zs.avail_in = static_cast<uInt>(rest.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
      zs.next_out = reinterpret_cast<Bytef*>(chunk);
      zs.avail_out = sizeof chunk;
      rc = inflate(&zs, Z_NO_FLUSH);
      std::size_t produced = sizeof chunk - zs.avail_out;
      // Checked before appending, so `out` never grows past `limit`; exactly `limit` bytes still
      // pass. `out` spans all members, so splitting data into several members does not raise the
      // cap.
      if (out.size() + produced > limit) {
        inflateEnd(&zs);
        return failDecompress(fmt::format("gzip: decompressed message exceeds {} bytes", limit));
      }
      out.append(chunk, produced);
    }
    // With output space always available, Z_BUF_ERROR means the input ended mid-stream.
    if (rc != Z_STREAM_END) {
      std::string text = rc == Z_BUF_ERROR ? "unexpected EOF" : inflateErrorText(zs, rc);
      inflateEnd(&zs);
      return failDecompress(std::move(text));
    }
    // avail_in is what zlib left unread after the member's trailer: with 100 bytes given and 30
    // left, 70 are dropped and the next member starts at the remaining 30.
    rest.remove_prefix(rest.size() - zs.avail_in);
    if (rest.empty()) break;
    // Another member follows (gzip streams may be concatenated).
    if (auto st = checkGzipHeader(rest); !st) {
      inflateEnd(&zs);
      return failDecompress(st.error().message());
    }
    // Keeps the gzip setting from inflateInit2 and clears the finished state; the top of the loop
    // then points the stream at the new `rest`.
    inflateReset(&zs);
  }
  inflateEnd(&zs);
  return out;
}

std::string GzipCompress(std::string_view plain) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound needs the initialised stream. The buffer is sized for the worst case because
  // deflate is called just once, with Z_FINISH; the unused tail is cut off afterwards.
  std::string out(deflateBound(&zs, static_cast<uLong>(plain.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return out;
}

Result<WSMessage> DecodeFrame(bool binary, std::string_view payload) {
  // Declared outside the branch because `payload` becomes a view of it and is still read by
  // DecodeEnvelope.
  std::string inflated;
  if (binary) {
    auto plain = GunzipMessage(payload);
    if (!plain) return std::unexpected(plain.error());
    inflated = std::move(*plain);
    payload = inflated;
  }
  auto msg = DecodeEnvelope(payload);
  if (!msg) return Fail(Error::Wrap("failed to parse message", msg.error()));
  return msg;
}

}  // namespace norvan::websocket
