/*
 * Parses https URLs, builds request bytes and rebuilds an HTTP/1.x response from bytes fed in
 * pieces of any size. The reader appends each piece to buffer_. add then looks for the blank line
 * ending the header and hands the header to readHeader, which resets response_, collects the
 * fields and picks the framing: chunked, Content-Length, or to the end of the connection. The body
 * is then decoded from what stays in buffer_, after interim 1xx headers have been read and
 * replaced by the next header. finish, called when the peer closes, accepts only a body that runs
 * to the close.
 */
#include "net/VHTTPResponse.h"

#include <algorithm>
#include <charconv>

namespace {

constexpr std::size_t kURLMax = 2048;
// The most bytes held without a line end while a chunk size line is awaited.
constexpr std::size_t kChunkLineMax = 1024;

std::string Lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  // A trailing CR goes too, so lines split at LF lose the CR of their CR LF.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

template <typename Number>
std::optional<Number> ParseNumber(std::string_view text, int base = 10) {
  Number value{};
  // The whole text must be the number. from_chars takes no blank, and no sign for an unsigned
  // type, so " 5" or "-1" fail. A value too large, such as 99999 for a 16-bit port, fails as out
  // of range.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

}  // namespace

std::optional<VHTTPURL> ParseHTTPSURL(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() > kURLMax || url.size() <= kScheme.size() ||
      Lower(url.substr(0, kScheme.size())) != kScheme)
    return std::nullopt;
  // Bytes above 0x7F pass; only blanks, control characters and DEL reject the URL.
  for (const char c : url) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F)
      return std::nullopt;
  }
  url.remove_prefix(kScheme.size());
  const std::size_t pathStart = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, pathStart);
  VHTTPURL parsed;
  if (pathStart != std::string_view::npos) {
    std::string_view target = url.substr(pathStart);
    target = target.substr(0, target.find('#'));
    parsed.target = target.starts_with('/') ? std::string(target) : "/" + std::string(target);
  }
  if (parsed.target.empty())
    parsed.target = "/";
  if (authority.find('@') != std::string_view::npos)
    return std::nullopt;
  const std::size_t bracketEnd = authority.starts_with('[') ? authority.find(']') : 0;
  if (bracketEnd == std::string_view::npos)
    return std::nullopt;
  // The port colon is looked for only after the closing bracket, so the colons inside "[::1]:8443"
  // are not taken for it; port 0 and anything not a 16-bit number fail.
  const std::size_t colon = authority.find(':', bracketEnd);
  if (colon != std::string_view::npos) {
    const auto port = ParseNumber<std::uint16_t>(authority.substr(colon + 1));
    if (!port || *port == 0)
      return std::nullopt;
    parsed.port = *port;
    authority = authority.substr(0, colon);
  }
  if (authority.size() > 2 && authority.front() == '[')
    authority = authority.substr(1, authority.size() - 2);
  if (authority.empty())
    return std::nullopt;
  parsed.host = Lower(authority);
  return parsed;
}

// Names are compared exactly, so callers pass them in lower case as stored; the first match wins.
std::optional<std::string> VHTTPClientResponse::field(std::string_view name) const {
  for (const auto& [fieldName, value] : fields) {
    if (fieldName == name)
      return value;
  }
  return std::nullopt;
}

std::vector<std::string> VHTTPClientResponse::fieldsNamed(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [fieldName, value] : fields) {
    if (fieldName == name)
      values.push_back(value);
  }
  return values;
}

std::string FormatHTTPRequest(std::string_view method, const VHTTPURL& url, std::string_view body,
                              std::string_view contentType, std::string_view accept) {
  // A host holding a colon is an IPv6 literal and gets its brackets back; port 443 is left out of
  // Host.
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (url.port != 443)
    host += ":" + std::to_string(url.port);
  std::string request = std::string(method) + " " + url.target + " HTTP/1.1\r\nHost: " + host +
                        "\r\nUser-Agent: Zelmora\r\n";
  if (!accept.empty())
    request += "Accept: " + std::string(accept) + "\r\n";
  if (!contentType.empty())
    request += "Content-Type: " + std::string(contentType) + "\r\n";
  // A POST always carries Content-Length, as 0 for an empty body.
  if (!body.empty() || method == "POST")
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "Connection: close\r\n\r\n";
  request += body;
  return request;
}

VStatus VHTTPResponseReader::readHeader(std::string_view header) {
  const std::size_t lineEnd = header.find('\n');
  const std::string_view statusLine = Trim(header.substr(0, lineEnd));
  // "HTTP/1.1 200 OK": the version, a blank, three digits.
  if (!statusLine.starts_with("HTTP/1.") || statusLine.size() < 12 || statusLine[8] != ' ')
    return VStatus::Error("not an HTTP response");
  // Index 12, when present, must be the blank before the reason phrase, so "2000" is not read as
  // 200.
  const auto status = ParseNumber<int>(statusLine.substr(9, 3));
  if (!status || *status < 100 || *status > 599 ||
      (statusLine.size() > 12 && statusLine[12] != ' '))
    return VStatus::Error("bad HTTP status line");
  // Resetting drops the fields of an interim response read before.
  response_ = VHTTPClientResponse();
  response_.status = *status;
  std::string_view rest = lineEnd == std::string_view::npos ? "" : header.substr(lineEnd + 1);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
    if (Trim(line).empty())
      continue;
    // A folded line is refused rather than joined to the field before it.
    if (line.front() == ' ' || line.front() == '\t')
      return VStatus::Error("folded HTTP header field");
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return VStatus::Error("bad HTTP header field");
    response_.fields.emplace_back(Lower(line.substr(0, colon)),
                                  std::string(Trim(line.substr(colon + 1))));
  }
  contentLength_.reset();
  chunked_ = false;
  // Transfer-Encoding wins over Content-Length, and only a whole value of chunked, in any case, is
  // taken.
  if (const auto coding = response_.field("transfer-encoding")) {
    if (Lower(*coding) != "chunked")
      return VStatus::Error("unknown transfer coding " + *coding);
    chunked_ = true;
  } else if (const auto length = response_.field("content-length")) {
    contentLength_ = ParseNumber<std::size_t>(*length);
    if (!contentLength_)
      return VStatus::Error("bad Content-Length");
    if (*contentLength_ > bodyMax_)
      return VStatus::Error("response body too large");
  }
  // No body at all: HEAD, 1xx, 204 and 304.
  if (isHead_ || response_.status < 200 || response_.status == 204 || response_.status == 304) {
    // This overrides even a chunked coding or a Content-Length already read, so add returns at
    // once with an empty body.
    chunked_ = false;
    contentLength_ = 0;
  }
  return VStatus::OK();
}

VResult<bool> VHTTPResponseReader::decodeChunks() {
  for (;;) {
    const std::size_t lineEnd = buffer_.find('\n');
    if (lineEnd == std::string::npos) {
      if (buffer_.size() > kChunkLineMax)
        return VStatus::Error("bad chunk size line");
      return false;
    }
    std::string_view sizeText = Trim(std::string_view(buffer_).substr(0, lineEnd));
    sizeText = sizeText.substr(0, sizeText.find(';'));  // chunk extensions are ignored
    const auto size = ParseNumber<std::size_t>(Trim(sizeText), 16);
    if (!size)
      return VStatus::Error("bad chunk size");
    if (*size == 0) {
      // The trailer's fields are of no use here: wait for its blank line, then done.
      const std::size_t trailerEnd = buffer_.find("\n\r\n", lineEnd - 1);
      const std::size_t bareEnd = buffer_.find("\n\n", lineEnd - 1);
      if (trailerEnd == std::string::npos && bareEnd == std::string::npos)
        return buffer_.size() > kHeaderMax ? VResult<bool>(VStatus::Error("trailer too long"))
                                           : VResult<bool>(false);
      buffer_.clear();
      return true;
    }
    // Written as a subtraction so a huge size cannot overflow a sum. body.size() never exceeds
    // bodyMax_ because of this check, so the difference never wraps.
    if (*size > bodyMax_ - response_.body.size())
      return VStatus::Error("response body too large");
    // The data and its CR LF.
    if (buffer_.size() < lineEnd + 1 + *size + 2)
      return false;
    // Waiting above for two bytes past the data keeps the compare and the index below in range,
    // even when a bare LF ends the chunk.
    response_.body.append(buffer_, lineEnd + 1, *size);
    std::size_t next = lineEnd + 1 + *size;
    if (buffer_.compare(next, 2, "\r\n") == 0)
      next += 2;
    else if (buffer_[next] == '\n')
      next += 1;
    else
      return VStatus::Error("chunk not ended by a line end");
    buffer_.erase(0, next);
  }
}

VResult<std::optional<VHTTPClientResponse>> VHTTPResponseReader::add(std::string_view bytes) {
  buffer_ += bytes;
  while (!headerDone_) {
    std::size_t end = buffer_.find("\r\n\r\n");
    std::size_t skip = 4;
    // The earlier of CR LF CR LF and a bare LF LF ends the header. A failed find is npos, the
    // largest value, so either one found alone wins.
    if (const std::size_t bare = buffer_.find("\n\n"); bare < end) {
      end = bare;
      skip = 2;
    }
    if (end == std::string::npos) {
      if (buffer_.size() > kHeaderMax)
        return VStatus::Error("response header too long");
      return std::optional<VHTTPClientResponse>();
    }
    // A header longer than kHeaderMax is refused even when all of it came in one piece.
    if (end > kHeaderMax)
      return VStatus::Error("response header too long");
    if (VStatus read = readHeader(std::string_view(buffer_).substr(0, end)); !read.ok())
      return read;
    buffer_.erase(0, end + skip);
    // An interim response (100 Continue) is followed by the real one.
    headerDone_ = response_.status >= 200;
  }
  if (chunked_) {
    VResult<bool> done = decodeChunks();
    if (!done.ok())
      return done.status();
    if (!done.value())
      return std::optional<VHTTPClientResponse>();
    return std::optional<VHTTPClientResponse>(std::move(response_));
  }
  // Bytes past the Content-Length are ignored.
  if (contentLength_) {
    if (buffer_.size() < *contentLength_)
      return std::optional<VHTTPClientResponse>();
    response_.body = buffer_.substr(0, *contentLength_);
    return std::optional<VHTTPClientResponse>(std::move(response_));
  }
  // A body that runs to the close is held in buffer_ until finish, capped at bodyMax_ meanwhile.
  if (buffer_.size() > bodyMax_)
    return VStatus::Error("response body too large");
  return std::optional<VHTTPClientResponse>();  // runs to the end of the connection
}

VResult<VHTTPClientResponse> VHTTPResponseReader::finish() {
  // A chunked body or a Content-Length not yet met means the close cut the response short; a close
  // before the header ended is an error too.
  if (!headerDone_ || chunked_ || contentLength_)
    return VStatus::Error("the server closed the connection in the middle of its response");
  response_.body = std::move(buffer_);
  return std::move(response_);
}
