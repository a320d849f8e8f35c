/*
 * Checks the response reader, the URL parser and the request formatter without a socket. Read
 * feeds a response in two pieces cut at a given point and calls finish only when neither piece
 * completed it. A test looping over every split therefore sees each byte boundary, including an
 * empty first or second piece. The cases cover each framing, HEAD and no-content responses,
 * interim replies, field lookup and the errors for malformed, oversized or cut-short input, with
 * bodyMax left at 1000.
 */
#include "net/VHTTPResponse.h"

#include <gtest/gtest.h>

namespace {

// Feeds `bytes` in two pieces split at `split`, then the end of the connection if needed.
VResult<VHTTPClientResponse> Read(std::string_view bytes, std::size_t split, bool isHead = false,
                                  std::size_t bodyMax = 1000) {
  VHTTPResponseReader reader(bodyMax, isHead);
  for (std::string_view piece : {bytes.substr(0, split), bytes.substr(split)}) {
    VResult<std::optional<VHTTPClientResponse>> added = reader.add(piece);
    if (!added.ok())
      return added.status();
    // A response completed by the first piece is returned without feeding the second.
    if (added.value())
      return std::move(*added.value());
  }
  return reader.finish();
}

TEST(VHTTPResponseTest, BodiesOfEveryFramingAtEverySplit) {
  struct Case {
    const char* name;
    std::string bytes;
    bool isHead;
    int status;
    std::string body;
  };
  // The head case's Content-Length of 99 is ignored. In the chunked case the ;ext=1 extension and
  // the trailer field are skipped.
  const Case cases[] = {
      {"length", "HTTP/1.1 201 Created\r\nContent-Length: 5\r\nLocation: /a/1\r\n\r\nhello", false,
       201, "hello"},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n"
       "6\r\n world\r\n0\r\nTrailer: x\r\n\r\n",
       false, 200, "hello world"},
      {"to close", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nall of it", false, 200,
       "all of it"},
      {"head", "HTTP/1.1 200 OK\r\nReplay-Nonce: abc\r\nContent-Length: 99\r\n\r\n", true, 200, ""},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", false, 204, ""},
      {"interim first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 200,
       "ok"},
  };
  for (const Case& c : cases) {
    for (std::size_t split = 0; split <= c.bytes.size(); ++split) {
      VResult<VHTTPClientResponse> read = Read(c.bytes, split, c.isHead);
      ASSERT_TRUE(read.ok()) << c.name << " split " << split << ": " << read.status().text();
      EXPECT_EQ(read.value().status, c.status) << c.name;
      EXPECT_EQ(read.value().body, c.body) << c.name << " split " << split;
    }
  }
}

TEST(VHTTPResponseTest, FieldsAreFoundByLowerCaseNameInOrder) {
  // REPLAY-NONCE comes back under its lower-case name with its blanks trimmed, and fieldsNamed
  // finds both Link and link in arrival order.
  VResult<VHTTPClientResponse> read = Read(
      "HTTP/1.1 200 OK\r\nLink: <https://ca/a>;rel=\"up\"\r\nREPLAY-NONCE:  n1 \r\n"
      "link: <https://ca/b>;rel=\"alternate\"\r\nContent-Length: 0\r\n\r\n",
      0);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value().field("replay-nonce"), "n1");
  EXPECT_EQ(
      read.value().fieldsNamed("link"),
      (std::vector<std::string>{"<https://ca/a>;rel=\"up\"", "<https://ca/b>;rel=\"alternate\""}));
  EXPECT_FALSE(read.value().field("retry-after").has_value());
}

TEST(VHTTPResponseTest, BrokenOrOversizedResponsesAreErrors) {
  // In turn these fail for: a status line not starting with HTTP/1., a code with a letter, a
  // length over bodyMax, a signed length, an unknown coding, a chunk size that is not hex, a chunk
  // larger than bodyMax, two bodies cut short by the close, and a folded field.
  const char* cases[] = {
      "SMTP/1.0 220 hello\r\n\r\n",
      "HTTP/1.1 2x0 OK\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n",   // 1001 bytes
      "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\ncut",               // closed early
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",  // closed early
      "HTTP/1.1 200 OK\r\n folded: x\r\n\r\n",
  };
  for (const char* bytes : cases)
    EXPECT_FALSE(Read(bytes, 0).ok()) << bytes;
  // A header line of 20000 bytes with no end passes kHeaderMax, 16384, and 1001 bytes read to the
  // close pass bodyMax.
  EXPECT_FALSE(Read("HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'a'), 0).ok());
  EXPECT_FALSE(Read("HTTP/1.1 200 OK\r\n\r\n" + std::string(1001, 'a'), 0).ok());
}

TEST(VHTTPResponseTest, URLsAndRequests) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    int port;
    const char* target;
  };
  const Case cases[] = {
      {"https://acme-v02.api.letsencrypt.org/directory", true, "acme-v02.api.letsencrypt.org", 443,
       "/directory"},
      {"HTTPS://LocalHost:14000", true, "localhost", 14000, "/"},
      {"https://[::1]:8443/a?b=c#frag", true, "::1", 8443, "/a?b=c"},
      {"https://127.0.0.1?x", true, "127.0.0.1", 443, "/?x"},
      {"http://example.org/", false, "", 0, ""},
      {"https://user@example.org/", false, "", 0, ""},
      {"https://example.org:0/", false, "", 0, ""},
      {"https://example.org:99999/", false, "", 0, ""},
      {"https://exa mple.org/", false, "", 0, ""},
      {"https://", false, "", 0, ""},
  };
  for (const Case& c : cases) {
    const std::optional<VHTTPURL> url = ParseHTTPSURL(c.url);
    ASSERT_EQ(url.has_value(), c.ok) << c.url;
    if (!c.ok)
      continue;
    EXPECT_EQ(url->host, c.host) << c.url;
    EXPECT_EQ(url->port, c.port) << c.url;
    EXPECT_EQ(url->target, c.target) << c.url;
  }
  // The IPv6 host is bracketed again with its non-default port, the empty Accept is left out, and
  // the 2-byte body sets Content-Length.
  EXPECT_EQ(FormatHTTPRequest("POST", *ParseHTTPSURL("https://[::1]:8443/new"), "{}",
                              "application/jose+json", ""),
            "POST /new HTTP/1.1\r\nHost: [::1]:8443\r\nUser-Agent: Zelmora\r\n"
            "Content-Type: application/jose+json\r\nContent-Length: 2\r\nConnection: close\r\n"
            "\r\n{}");
}

}  // namespace
