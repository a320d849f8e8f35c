#pragma once
// The pure half of the outbound HTTPS client (VHTTPClient): URLs, the request's bytes, and
// the reader of a response (status line, header fields, a body framed by Content-Length,
// chunked coding or the end of the connection), with a cap on every part. No sockets: the
// unit tests and the fuzz target feed it bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/VStatus.h"

struct VHTTPURL {
  std::string host;  // without brackets
  std::uint16_t port = 443;
  std::string target;  // "/path?query", at least "/"
};

// An "https://host[:port][/path]" URL; nullopt for any other scheme, a blank or control
// character, user information, or a bad port.
std::optional<VHTTPURL> ParseHTTPSURL(std::string_view url);

struct VHTTPClientResponse {
  int status = 0;
  // In the order received, names in lower case, values without surrounding blanks.
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;

  // The first field named `name` (lower case).
  std::optional<std::string> field(std::string_view name) const;
  // Every field named `name`, in order (Link may come several times).
  std::vector<std::string> fieldsNamed(std::string_view name) const;
};

// The whole request: request line, Host, User-Agent, Accept, Content-Type and
// Content-Length when there is a body, "Connection: close".
std::string FormatHTTPRequest(std::string_view method, const VHTTPURL& url, std::string_view body,
                              std::string_view contentType, std::string_view accept);

class VHTTPResponseReader {
 public:
  static constexpr std::size_t kHeaderMax = 16384;
  // `bodyMax`: the largest body taken; a longer one is an error. A response to HEAD has no
  // body whatever its fields say.
  VHTTPResponseReader(std::size_t bodyMax, bool isHead) : bodyMax_(bodyMax), isHead_(isHead) {}

  // Adds bytes read from the connection. Returns the response once complete, nullopt while
  // more is needed, or an error for a broken or too large response.
  VResult<std::optional<VHTTPClientResponse>> add(std::string_view bytes);
  // The peer closed the connection: the response if its body ran to the end of the
  // connection, else an error (cut short).
  VResult<VHTTPClientResponse> finish();

 private:
  VStatus readHeader(std::string_view header);
  // Decodes what of the chunked body is here; true once the last chunk and trailer are in.
  VResult<bool> decodeChunks();

  std::size_t bodyMax_;
  bool isHead_;
  std::string buffer_;  // bytes not yet taken apart
  bool headerDone_ = false;
  std::optional<std::size_t> contentLength_;
  bool chunked_ = false;
  VHTTPClientResponse response_;
};
