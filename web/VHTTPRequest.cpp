/*
 * Parses an HTTP request from a byte buffer that grows between calls, and offers helpers that work
 * on the raw request text. ParseHTTPRequest walks the complete lines from request.nextLine.
 * ParseLine sends the first line to ParseRequestLine and each later line to ParseHeaderLine. The
 * target is stored as offsets into the buffer, not as a copy, so every call must pass the whole
 * buffer from its first byte. All progress between calls lives in the VHTTPRequest: nextLine,
 * afterCR, requestLineSeen and complete. The remaining helpers read their arguments and never
 * change the parse state.
 */
#include "web/VHTTPRequest.h"

#include "core/VUtilities_Text.h"

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view SkipBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) {
    text.remove_prefix(1);
  }
  return text;
}

std::string_view FirstWord(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size() && !IsBlank(text[end])) {
    ++end;
  }
  return text.substr(0, end);
}

// The request line: the target, and whether headers follow (the request names a version).
void ParseRequestLine(std::string_view line, std::size_t lineStart, VHTTPRequest& request) {
  // This is set first, so every later line is taken as a header, even when this line ends the
  // request below.
  request.requestLineSeen = true;
  std::size_t position = 0;
  while (position < line.size() && !IsBlank(line[position])) {
    ++position;
  }
  // Here there is no blank after the method, as in "GET". begCommand and endCommand stay 0, so
  // hasTarget() is false.
  if (position == line.size()) {
    request.complete = true;  // a method alone: nothing to retrieve
    return;
  }
  while (position < line.size() && IsBlank(line[position])) {
    ++position;
  }
  const std::size_t begin = position;
  while (position < line.size() && !IsBlank(line[position])) {
    ++position;
  }
  // The offsets are absolute in the caller's buffer because lineStart is added, so target(bytes)
  // still works after later calls. For "GET   /spaced   HTTP/1.0" they span only "/spaced".
  request.begCommand = lineStart + begin;
  request.endCommand = lineStart + position;
  const std::string_view version = SkipBlanks(line.substr(position));
  // Only the first letter of the word after the target is checked. "HTTP/1.0", or even a lone "h",
  // counts as a version; "FOO" does not.
  if (version.empty() || (version.front() != 'H' && version.front() != 'h')) {
    request.complete = true;  // no version: the answer is the body alone
    return;
  }
  request.hasVersion = true;
}

// The value of a header line named `name` (with its colon), blanks skipped, cut to the limit.
bool HeaderValue(std::string_view line, std::string_view name, std::string& value) {
  line = SkipBlanks(line);
  if (!DoesBeginWithNoCase(line, name)) {
    return false;
  }
  value = std::string(SkipBlanks(line).substr(0, VHTTPRequest::kHeaderValueMax));
  // Trailing blanks are dropped after the cut to kHeaderValueMax, so the stored value can be
  // shorter than the limit.
  while (!value.empty() && IsBlank(value.back())) {
    value.pop_back();
  }
  return true;
}

// Digits only, at most 18 of them (no overflow); -1 for anything else.
std::int64_t ParseContentLength(std::string_view text) {
  // Eighteen decimal digits stay below the int64 maximum, which has 19 digits, so the loop cannot
  // overflow. A 20-digit value returns -1 before the loop starts.
  constexpr std::size_t kDigitsMax = 18;
  if (text.empty() || text.size() > kDigitsMax) {
    return -1;
  }
  std::int64_t value = 0;
  for (const char c : text) {
    // A sign or any other byte spoils the whole value. "-1" and "12abc" both give -1, which the
    // caller stores as it is.
    if (c < '0' || c > '9') {
      return -1;
    }
    value = value * 10 + (c - '0');
  }
  return value;
}

void ParseHeaderLine(std::string_view line, VHTTPRequest& request) {
  std::string_view rest = SkipBlanks(line);
  // Authorization is handled on its own, so its line is never tried as another header. Only the
  // Basic scheme stores a token, so a Digest header leaves authorization empty.
  if (DoesBeginWithNoCase(rest, "AUTHORIZATION:")) {
    rest = SkipBlanks(rest);
    if (DoesBeginWithNoCase(rest, "BASIC")) {
      // The token is the first blank-delimited word, cut to kAuthorizationMax bytes. A repeated
      // Basic header overwrites the earlier token.
      request.authorization =
          std::string(FirstWord(SkipBlanks(rest)).substr(0, VHTTPRequest::kAuthorizationMax));
    }
    return;
  }
  std::string length;
  // The value is parsed into a local string. contentLength then holds -1 for a value that is
  // present but not plain decimal, which differs from nullopt when the header is absent.
  if (HeaderValue(line, "CONTENT-LENGTH:", length)) {
    request.contentLength = ParseContentLength(length);
    return;
  }
  // The && chain stops at the first name that matches, so each line fills at most one field. A
  // line that matches no name is ignored, and a repeated header keeps its last value.
  if (!HeaderValue(line, "HOST:", request.host) && !HeaderValue(line, "ORIGIN:", request.origin) &&
      !HeaderValue(line, "REFERER:", request.referer) &&
      !HeaderValue(line, "CONTENT-TYPE:", request.contentType)) {
    (void)HeaderValue(line, "SEC-FETCH-SITE:", request.fetchSite);
  }
}

void ParseLine(std::string_view line, std::size_t lineStart, VHTTPRequest& request) {
  // The first line is the request line. After it, an empty line ends the headers and marks the
  // request complete.
  if (!request.requestLineSeen) {
    ParseRequestLine(line, lineStart, request);
  } else if (line.empty()) {
    request.complete = true;
  } else {
    ParseHeaderLine(line, request);
  }
}

// The text from "://" to the next "/" of a URL, or the whole text when it has no scheme.
std::string_view AuthorityOf(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
  }
  return url.substr(0, url.find('/'));
}

bool ContainsNoCase(std::string_view text, std::string_view part) {
  // This tries every offset where `part` fits. A `part` longer than `text` runs no iteration and
  // gives false.
  for (std::size_t i = 0; i + part.size() <= text.size(); ++i) {
    if (CmpStringsNoCase(text.substr(i, part.size()), part, part.size())) {
      return true;
    }
  }
  return false;
}

// Appends a query with every password field's value replaced.
void AppendMaskedQuery(std::string& out, std::string_view query) {
  bool first = true;
  while (true) {
    const std::size_t end = query.find('&');
    const std::string_view field = query.substr(0, end);
    // A separator is written before every field but the first, so the count and order of fields
    // are kept, empty fields included.
    if (!first) {
      out += '&';
    }
    first = false;
    const std::size_t equal = field.find('=');
    // A field is masked when its name before '=' contains "password" in any case, so
    // "NewPassword=s3cret" becomes "NewPassword=***". A field without '=' is copied unchanged.
    if (equal != std::string_view::npos && ContainsNoCase(field.substr(0, equal), "password")) {
      out.append(field.substr(0, equal + 1)).append("***");
    } else {
      out.append(field);
    }
    if (end == std::string_view::npos) {
      return;
    }
    query.remove_prefix(end + 1);
  }
}

}  // namespace

void ParseHTTPRequest(std::string_view bytes, VHTTPRequest& request, bool peerClosed) {
  // Each pass consumes one line, or the LF left after a CR. The loop stops when the request is
  // complete or the bytes run out, leaving nextLine at the first unconsumed byte for the next
  // call.
  while (!request.complete && request.nextLine < bytes.size()) {
    // A CR that ended the previous line, perhaps in an earlier call, may be followed by an LF.
    // Skipping that LF here keeps "\r\n" from reading as an extra empty line, which would end the
    // headers early.
    if (request.afterCR && bytes[request.nextLine] == '\n') {
      ++request.nextLine;
      request.afterCR = false;
      continue;
    }
    const std::size_t lineStart = request.nextLine;
    const std::size_t lineEnd = bytes.find_first_of("\r\n", lineStart);
    const std::size_t lineLength =
        (lineEnd == std::string_view::npos ? bytes.size() : lineEnd) - lineStart;
    // This is tested before the missing-end check, so an unterminated request line longer than
    // kRequestLineMax is refused at once instead of waiting for more bytes. Its target offsets are
    // never set. Header lines are not measured here.
    if (!request.requestLineSeen && lineLength > VHTTPRequest::kRequestLineMax) {
      // Refused whether or not its end has come: nothing of it is parsed.
      request.requestLineSeen = true;
      request.requestLineTooLong = true;
      request.complete = true;
      break;
    }
    if (lineEnd == std::string_view::npos) {
      break;  // the rest of the line has not arrived yet
    }
    // Recording a CR ending lets a following LF be skipped, even when that LF only arrives in the
    // next call's bytes.
    request.afterCR = bytes[lineEnd] == '\r';
    request.nextLine = lineEnd + 1;
    ParseLine(bytes.substr(lineStart, lineEnd - lineStart), lineStart, request);
  }
  // Once the peer has closed, an unterminated tail is parsed as one last line, as with "GET /last"
  // in the tests. The request is then marked complete whatever it holds.
  if (peerClosed && !request.complete) {
    if (request.nextLine < bytes.size() && !request.requestLineSeen &&
        bytes.size() - request.nextLine > VHTTPRequest::kRequestLineMax) {
      request.requestLineSeen = true;
      request.requestLineTooLong = true;
    } else if (request.nextLine < bytes.size()) {
      ParseLine(bytes.substr(request.nextLine), request.nextLine, request);
      request.nextLine = bytes.size();
    }
    request.complete = true;
  }
}

VHTTPMethod RequestMethod(std::string_view bytes) {
  // The method is everything up to the first blank, CR or LF, and it is compared whole and
  // case-sensitively. So "GETX" and "get" are unknown, and empty input gives an empty method,
  // which is also unknown.
  const std::string_view method = bytes.substr(0, bytes.find_first_of(" \t\r\n"));
  if (method == "GET") {
    return VHTTPMethod::kGet;
  }
  if (method == "HEAD") {
    return VHTTPMethod::kHead;
  }
  if (method == "POST") {
    return VHTTPMethod::kPost;
  }
  // The methods of HTTP itself, and those of WebDAV with which mail programs probe for
  // contacts and calendars (PROPFIND, REPORT): refused with 405 and what the resource takes.
  for (const std::string_view known :
       {"PUT", "DELETE", "TRACE", "PATCH", "CONNECT", "OPTIONS", "PROPFIND", "PROPPATCH", "REPORT",
        "MKCOL", "MKCALENDAR", "COPY", "MOVE", "LOCK", "UNLOCK"}) {
    if (method == known) {
      return VHTTPMethod::kKnown;
    }
  }
  return VHTTPMethod::kUnknown;
}

std::string URLDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
      continue;
    }
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // The loop stops at the first non-hex byte or at the end of the text. It leaves i on the last
    // digit consumed, so the outer ++i resumes after it. The value is at most 255, which fits a
    // char.
    int value = 0;
    for (int digits = 0; digits < 2 && i + 1 < text.size() && HexDigit(text[i + 1]) >= 0;
         ++digits) {
      value = value * 16 + HexDigit(text[++i]);
    }
    out += static_cast<char>(value);
  }
  return out;
}

std::optional<std::string> QueryField(std::string_view query, std::string_view key, int index,
                                      std::size_t size) {
  while (!query.empty()) {
    const std::size_t end = query.find('&');
    const std::string_view field = query.substr(0, end);
    const std::size_t equal = field.find('=');
    // Because of &&, index is decremented only for fields whose name matches. For
    // "Log=3&...&log=5" with index 1, the first match takes index to 0 and the second match is
    // returned.
    if (equal != std::string_view::npos && EqualStringsNoCase(field.substr(0, equal), key) &&
        index-- == 0) {
      std::string value = URLDecode(field.substr(equal + 1));
      // The cut applies to the decoded bytes, not to the encoded text.
      if (value.size() > size) {
        value.resize(size);
      }
      return value;
    }
    if (end == std::string_view::npos) {
      break;
    }
    query.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::string RequestForLog(std::string_view bytes) {
  std::string out;
  bool firstLine = true;
  while (!bytes.empty()) {
    // Each line is split at LF and keeps its ending, so appending the lines rebuilds the input
    // byte for byte, apart from the masked parts. Any body after the headers is walked the same
    // way.
    const std::size_t end = bytes.find('\n');
    const std::string_view line = end == std::string_view::npos ? bytes : bytes.substr(0, end + 1);
    bytes.remove_prefix(line.size());
    std::string_view rest = SkipBlanks(line);
    if (firstLine) {
      firstLine = false;
      // Only the first line's query is masked. It runs from '?' to the first blank, CR or LF, and
      // the rest of the line, including the version and the line ending, is copied after it.
      const std::size_t question = line.find('?');
      if (question != std::string_view::npos) {
        std::size_t queryEnd = question + 1;
        while (queryEnd < line.size() && !IsBlank(line[queryEnd]) && line[queryEnd] != '\r' &&
               line[queryEnd] != '\n') {
          ++queryEnd;
        }
        out.append(line.substr(0, question + 1));
        AppendMaskedQuery(out, line.substr(question + 1, queryEnd - question - 1));
        out.append(line.substr(queryEnd));
        continue;
      }
    } else if (DoesBeginWithNoCase(rest, "AUTHORIZATION:")) {
      out.append("Authorization: ***");
      out.append(line.ends_with("\r\n") ? "\r\n" : line.ends_with("\n") ? "\n" : "");
      continue;
    }
    out.append(line);
  }
  return out;
}

bool IsCrossSiteRequest(const VHTTPRequest& request, std::string_view localAuthority) {
  // A Sec-Fetch-Site of "cross-site" or "same-site" settles the answer at once. "same-origin",
  // "none" or an empty value fall through to the Origin and Referer checks.
  if (EqualStringsNoCase(request.fetchSite, "cross-site") ||
      EqualStringsNoCase(request.fetchSite, "same-site")) {
    return true;
  }
  const std::string_view expected = request.host.empty() ? localAuthority : request.host;
  for (const std::string& named : {request.origin, request.referer}) {
    if (!named.empty() && !EqualStringsNoCase(AuthorityOf(named), expected)) {
      return true;
    }
  }
  return false;
}
