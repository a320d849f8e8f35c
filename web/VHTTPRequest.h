#pragma once
// VHTTPRequest: an HTTP/1.0 request as it arrives in pieces, and the pure functions around it
// (query fields, the log copy without secrets, the cross-site test). No sockets or locks: the
// session feeds it the bytes it has read, and the parser never looks past them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What the server does with a request's method: GET, HEAD and POST are served; the other
// methods of HTTP are known and refused (405); anything else is not known (501).
enum class VHTTPMethod : std::uint8_t { kGet, kHead, kPost, kKnown, kUnknown };

struct VHTTPRequest {
  static constexpr std::size_t kAuthorizationMax = 255;
  static constexpr std::size_t kHeaderValueMax = 255;
  // A request line this long without its end is answered 414.
  static constexpr std::size_t kRequestLineMax = 8 * 1024;

  bool complete = false;
  bool requestLineSeen = false;
  bool afterCR = false;        // the last line ended with CR: an LF may follow
  std::size_t nextLine = 0;    // where the next unparsed line starts
  std::size_t begCommand = 0;  // the request target; both 0 while there is no request line
  std::size_t endCommand = 0;
  bool hasVersion = false;    // the request line names an HTTP version (a header is sent)
  std::string authorization;  // the Basic credentials token; empty when none
  std::string host;           // "Host:", "Origin:", "Referer:", "Sec-Fetch-Site:"
  std::string origin;
  std::string referer;
  std::string fetchSite;
  // "Content-Length:": none when absent; -1 when it is not a plain decimal number.
  std::optional<std::int64_t> contentLength;
  std::string contentType;
  // The request line ran past kRequestLineMax.
  bool requestLineTooLong = false;

  bool hasTarget() const { return endCommand > begCommand; }
  std::string_view target(std::string_view bytes) const {
    return bytes.substr(begCommand, endCommand - begCommand);
  }
};

// Parses the complete lines of `bytes` from request.nextLine on. A line ends with CR (an LF
// after it is skipped) or with a lone LF; an incomplete line waits for more bytes. With
// `peerClosed` what arrived is all there is and the request is complete.
void ParseHTTPRequest(std::string_view bytes, VHTTPRequest& request, bool peerClosed = false);

// The method that starts the request line (methods are case-sensitive: "get" is not known).
VHTTPMethod RequestMethod(std::string_view bytes);

// "+" becomes a blank, "%" with two hex digits that byte, with one digit that digit's value,
// with none a zero byte.
std::string URLDecode(std::string_view text);
// The `index`-th field (from 0) of the query named `key` (case ignored) and followed by "=",
// decoded and cut to `size` bytes; none when there is no such field.
std::optional<std::string> QueryField(std::string_view query, std::string_view key, int index,
                                      std::size_t size);

// A copy of the raw request fit for the log: the value of every query field whose name
// contains "password" (case ignored) and the value of the "Authorization" header become "***".
std::string RequestForLog(std::string_view bytes);

// A request from another site: its Origin or Referer names a host and port other than the
// one it was sent to (the Host header, or else `localAuthority`), or the browser says it was
// sent by another site.
bool IsCrossSiteRequest(const VHTTPRequest& request, std::string_view localAuthority);
