// Gzip through zlib's deflate and inflate with the gzip wrapper (window bits 15 + 16); raw
// deflate with window bits -15.

#include "mailauth/VGzip.h"

#include <zlib.h>

#include <array>

namespace {

constexpr int kGzipWindowBits = 15 + 16;
constexpr int kRawWindowBits = -15;

Bytef* In(std::string_view bytes) {
  // zlib's next_in is not const but only read.
  return reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
}

}  // namespace

std::string GzipCompress(std::string_view bytes) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return {};
  }
  std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
  stream.next_in = In(bytes);
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(result == Z_STREAM_END ? stream.total_out : 0);
  deflateEnd(&stream);
  return out;
}

namespace {

// Inflates piece by piece and stops as soon as the output passes `max`, so that a bomb costs
// no more than `max` bytes of work. `what` names the format in the error texts.
VResult<std::string> Inflate(std::string_view bytes, int windowBits, std::size_t max,
                             const std::string& what) {
  z_stream stream{};
  if (inflateInit2(&stream, windowBits) != Z_OK) {
    return VStatus::Error(what + ": no memory");
  }
  stream.next_in = In(bytes);
  stream.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  std::array<char, 16384> piece;
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(piece.data());
    stream.avail_out = static_cast<uInt>(piece.size());
    result = inflate(&stream, Z_NO_FLUSH);
    const std::size_t got = piece.size() - stream.avail_out;
    if (out.size() + got > max) {
      inflateEnd(&stream);
      return VStatus::Error(what + ": unpacks to more than " + std::to_string(max) + " bytes");
    }
    out.append(piece.data(), got);
    if (result == Z_BUF_ERROR && stream.avail_in == 0) {
      break;  // the input ended before the stream did
    }
  }
  inflateEnd(&stream);
  if (result != Z_STREAM_END) {
    return VStatus::Error(what + (result == Z_BUF_ERROR ? ": cut short" : ": damaged data"));
  }
  return out;
}

}  // namespace

VResult<std::string> GzipDecompress(std::string_view bytes, std::size_t max) {
  return Inflate(bytes, kGzipWindowBits, max, "gzip");
}

VResult<std::string> InflateRaw(std::string_view bytes, std::size_t max) {
  return Inflate(bytes, kRawWindowBits, max, "deflate");
}
