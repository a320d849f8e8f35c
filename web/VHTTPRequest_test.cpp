/*
 * Checks the request parser and its helpers against table-driven cases. The parse test replays
 * each request whole and then split in two at every offset, to show that the result does not
 * depend on how the bytes arrive. The other tests cover a closed peer, the request line limit,
 * Content-Length, method classification, the cutting of credentials, URL decoding, query lookup,
 * the log copy and the cross-site test.
 */
#include "web/VHTTPRequest.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// Each case holds one request and what the parser must report for it: whether it is complete, the
// target text, whether a version was named, and the Basic token.
struct ParseCase {
  const char* bytes;
  bool complete;
  const char* target;
  bool hasVersion;
  const char* authorization;
};

// The Digest line shows that only Basic credentials are kept. The last two cases stay incomplete
// because no empty line ends their headers.
const ParseCase kParseCases[] = {
    {"GET /index.html HTTP/1.0\r\n\r\n", true, "/index.html", true, ""},
    {"GET /a HTTP/1.0\n\n", true, "/a", true, ""},                    // bare LF line ends
    {"GET   /spaced   HTTP/1.0\r\n\r\n", true, "/spaced", true, ""},  // runs of blanks
    {"GET /plain\r\n", true, "/plain", false, ""},                    // version-less
    {"GET /x FOO\r\n", true, "/x", false, ""},                        // not an HTTP version
    {"GET\r\n", true, "", false, ""},                                 // no target
    {"GET /a HTTP/1.0\r\nHost: h\r\n", false, "/a", true, ""},        // headers not ended
    {"GET /a HTTP/1.0\r\nAuthorization:   basic   dTpw  \r\n\r\n", true, "/a", true, "dTpw"},
    {"GET /a HTTP/1.0\r\nauthorization: Digest x\r\n\r\n", true, "/a", true, ""},
    {"GET /a?b=c HTTP/1.0\r\n", false, "/a?b=c", true, ""},
};

// Each case fed whole, then in two pieces split at every offset: the parser must never
// depend on how the bytes arrived, nor look past them.
TEST(VHTTPRequestTest, ParsesTheSameHoweverTheBytesArrive) {
  for (const ParseCase& c : kParseCases) {
    const std::string bytes = c.bytes;
    // split runs from 0 to the full size, so the first call may see nothing or everything. Splits
    // between a CR and its LF exercise afterCR, and the second call must resume from nextLine with
    // the whole buffer.
    for (std::size_t split = 0; split <= bytes.size(); ++split) {
      VHTTPRequest request;
      ParseHTTPRequest(std::string_view(bytes).substr(0, split), request);
      ParseHTTPRequest(bytes, request);
      EXPECT_EQ(request.complete, c.complete) << c.bytes << " split " << split;
      // target() reads offsets into the same buffer, which is why the full bytes are passed here.
      EXPECT_EQ(request.target(bytes), c.target) << c.bytes;
      EXPECT_EQ(request.hasVersion, c.hasVersion) << c.bytes;
      EXPECT_EQ(request.authorization, c.authorization) << c.bytes;
    }
  }
}

TEST(VHTTPRequestTest, ClosedPeerCompletesWhatArrived) {
  const std::string bytes = "GET /last";
  VHTTPRequest request;
  // Without an end of line the parser waits. Only the closed peer makes it take "GET /last" as the
  // request line.
  ParseHTTPRequest(bytes, request);
  EXPECT_FALSE(request.complete);
  ParseHTTPRequest(bytes, request, true);
  EXPECT_TRUE(request.complete);
  EXPECT_EQ(request.target(bytes), "/last");
  EXPECT_FALSE(request.hasVersion);
}

// A request line over the limit is refused as soon as the limit is passed, whether or not its
// end has come; the header that follows a line within it is parsed as ever, the length of a
// form included.
TEST(VHTTPRequestTest, RequestLineLimitAndContentLength) {
  // "GET /" plus kRequestLineMax letters is 5 bytes over the limit. Both the unterminated copy and
  // the terminated copy are therefore refused in a single call.
  const std::string longLine = "GET /" + std::string(VHTTPRequest::kRequestLineMax, 'a');
  for (const std::string& bytes : {longLine, longLine + " HTTP/1.0\r\n\r\n"}) {
    VHTTPRequest request;
    ParseHTTPRequest(bytes, request);
    EXPECT_TRUE(request.complete && request.requestLineTooLong) << bytes.size();
    // A refused line records no target offsets.
    EXPECT_FALSE(request.hasTarget());
  }
  struct Case {
    const char* header;
    std::optional<std::int64_t> length;
  } const cases[] = {
      {"", std::nullopt},
      {"Content-Length: 42\r\n", 42},
      {"content-length:0\r\n", 0},
      {"Content-Length: -1\r\n", -1},  // not a plain number
      {"Content-Length: 12abc\r\n", -1},
      {"Content-Length: 99999999999999999999\r\n", -1},  // would overflow
  };
  for (const Case& c : cases) {
    // Each case puts one header between the request line and the empty line that completes the
    // request. No body is sent, and only contentLength is compared.
    const std::string bytes = std::string("POST /x HTTP/1.0\r\n") + c.header + "\r\n";
    VHTTPRequest request;
    ParseHTTPRequest(bytes, request);
    EXPECT_TRUE(request.complete && !request.requestLineTooLong) << c.header;
    // -1 is the parser's mark for an unusable value, so the literal "-1" and the 20-digit number
    // read the same as "12abc".
    EXPECT_EQ(request.contentLength, c.length) << c.header;
  }
}

TEST(VHTTPRequestTest, MethodsServedRefusedAndUnknown) {
  struct Case {
    const char* bytes;
    VHTTPMethod method;
  } const cases[] = {
      {"GET / HTTP/1.0", VHTTPMethod::kGet},
      {"HEAD /", VHTTPMethod::kHead},
      {"POST /x HTTP/1.0", VHTTPMethod::kPost},
      {"PUT /x", VHTTPMethod::kKnown},
      {"DELETE /x", VHTTPMethod::kKnown},
      {"TRACE /", VHTTPMethod::kKnown},
      {"PATCH /", VHTTPMethod::kKnown},
      {"CONNECT h:1", VHTTPMethod::kKnown},
      {"OPTIONS *", VHTTPMethod::kKnown},
      {"PROPFIND /.well-known/carddav", VHTTPMethod::kKnown},
      {"REPORT /", VHTTPMethod::kKnown},
      {"FOO /", VHTTPMethod::kUnknown},
      {"get /", VHTTPMethod::kUnknown},
      {"GETX /", VHTTPMethod::kUnknown},
      {"", VHTTPMethod::kUnknown},
  };
  for (const Case& c : cases) {
    // Methods are compared whole and case-sensitively, and an empty request has no method at all.
    EXPECT_EQ(RequestMethod(c.bytes), c.method) << c.bytes;
  }
}

TEST(VHTTPRequestTest, LongCredentialsAreCut) {
  const std::string bytes =
      "GET / HTTP/1.0\r\nAuthorization: Basic " + std::string(400, 'A') + "\r\n\r\n";
  VHTTPRequest request;
  ParseHTTPRequest(bytes, request);
  // The 400 letters are cut to kAuthorizationMax, which is 255.
  EXPECT_EQ(request.authorization.size(), VHTTPRequest::kAuthorizationMax);
}

TEST(VHTTPRequestTest, URLDecodingFollowsTheDigitsThatAreThere) {
  // "%4" at the end has one digit and gives byte 4. The expected string therefore holds five bytes
  // and needs an explicit length.
  EXPECT_EQ(URLDecode("a+b%41%4"), std::string("a bA\x04", 5));
  // A lone '%' gives a zero byte, hence std::string(1, '\0') rather than a string literal.
  EXPECT_EQ(URLDecode("%"), std::string(1, '\0'));
  EXPECT_EQ(URLDecode("%zz"), std::string("\0zz", 3));
  // Hex digits are read in either case.
  EXPECT_EQ(URLDecode("%3c%3E"), "<>");
}

TEST(VHTTPRequestTest, QueryFieldsAreFoundByNameAndIndex) {
  // The query holds both "Log" and "log" to test index counting across case. It also has an empty
  // value, a name without '=' and a value long enough to cut.
  const std::string query = "Log=3&DomainName=ex%41mple.com&log=5&Empty=&NoValue&Cut=abcdef";
  struct Case {
    const char* key;
    int index;
    std::size_t size;
    std::optional<std::string> value;
  } const cases[] = {
      {"Log", 0, 99, "3"},
      {"LOG", 1, 99, "5"},
      {"Log", 2, 99, std::nullopt},
      {"DomainName", 0, 99, "exAmple.com"},
      {"Domain", 0, 99, std::nullopt},  // whole names only
      {"Empty", 0, 99, ""},
      {"NoValue", 0, 99, std::nullopt},  // a name without "=" is no field
      {"Cut", 0, 3, "abc"},
  };
  for (const Case& c : cases) {
    // "LOG" with index 1 reaches the second match, "log=5". Index 2 runs past both matches and
    // gives none.
    EXPECT_EQ(QueryField(query, c.key, c.index, c.size), c.value) << c.key << " " << c.index;
  }
}

TEST(VHTTPRequestTest, LogCopyHidesCredentialsAndPasswords) {
  const std::string raw =
      "GET /Master/User.html?Name=x&NewPassword=s3cret&password=abc&x=1 HTTP/1.0\r\n"
      "Host: h\r\nAUTHORIZATION: Basic dTpzM2NyZXQ=\r\n\r\n";
  // NewPassword is masked because its name contains "password", while Name and x stay as they are.
  // The Host line is copied unchanged, and the upper-case header name comes back as
  // "Authorization".
  const std::string logged = RequestForLog(raw);
  EXPECT_EQ(logged,
            "GET /Master/User.html?Name=x&NewPassword=***&password=***&x=1 HTTP/1.0\r\n"
            "Host: h\r\nAuthorization: ***\r\n\r\n");
}

TEST(VHTTPRequestTest, CrossSiteRequestsAreThoseFromAnotherHostOrPort) {
  struct Case {
    const char* host;
    const char* origin;
    const char* referer;
    const char* fetchSite;
    bool crossSite;
  } const cases[] = {
      {"", "", "", "", false},  // curl and scripts send none of these
      {"mail.example:8010", "http://mail.example:8010", "", "", false},
      {"mail.example:8010", "", "http://MAIL.example:8010/Settings/General.html", "", false},
      {"mail.example:8010", "http://evil.example", "", "", true},
      {"mail.example:8010", "", "http://mail.example:8011/x", "", true},   // another port
      {"", "", "http://127.0.0.1:8010/Settings/General.html", "", false},  // no Host: local
      {"", "http://127.0.0.1:9999", "", "", true},
      {"", "null", "", "", true},
      {"mail.example:8010", "", "", "cross-site", true},
      {"mail.example:8010", "", "", "same-origin", false},
  };
  for (const Case& c : cases) {
    VHTTPRequest request;
    request.host = c.host;
    request.origin = c.origin;
    request.referer = c.referer;
    request.fetchSite = c.fetchSite;
    // "null" is cross-site because it is not the expected authority. "same-origin" falls through
    // to the Origin and Referer checks, and since none are given, the request is not cross-site.
    EXPECT_EQ(IsCrossSiteRequest(request, "127.0.0.1:8010"), c.crossSite)
        << c.host << " " << c.origin << " " << c.referer << " " << c.fetchSite;
  }
}

}  // namespace
