#pragma once
// The MIME structure of one stored message: a tree of bodyElem records holding the byte
// offsets of every part, its type, parameters, encoding and disposition, built in one pass
// over the text. Also the readers IMAP needs besides the structure: the header of a part
// (as stored or with continuation lines joined) and where a header ends, and the text
// search used by SEARCH BODY and TEXT.
//
// Pure code: the text comes through a VMessageReader, so the parser never sees a file or a
// lock. The mailbox wraps these functions (VMailbox_MIMEParser.cpp); its caller holds the
// mailbox's shared lock for the whole call, so the text cannot change underneath.
//
// Lines of any length pass through in slices: offsets and sizes are always exact, and
// only the first kMIMEKeptLineMax bytes of a line are looked at (for header fields,
// boundaries and the search).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Up to `maxLength` bytes of the message text from `offset` (fewer are fine); none at or
// past its end or when it cannot be read.
using VMessageReader =
    std::function<std::optional<std::string>(std::uint64_t offset, std::uint64_t maxLength)>;

inline constexpr std::size_t kMIMESliceSize = 4096;
// The bytes of one line (or of one header field with its continuation lines) that are
// examined; the rest of a longer line is counted but not looked at.
inline constexpr std::size_t kMIMEKeptLineMax = 65536;
// Bytes kept of a Content-ID or Content-Description: a line's worth (RFC 5322 2.1.1).
inline constexpr std::size_t kMIMEFieldKeptMax = 998;
// Containers nested deeper than this are treated as single parts.
inline constexpr std::size_t kMIMEMaxNesting = 10;
// The parts of one message, embedded messages included. Past the last one no boundary is
// taken and no container opened: the rest of the text is the body of the last part. A
// message of a million empty parts would otherwise cost a tree and a BODYSTRUCTURE text
// far larger than the message itself.
inline constexpr std::size_t kMIMEMaxParts = 1000;

// Shared spellings of the normalised types and encodings.
inline constexpr std::string_view tMIMEMultipart = "multipart";
inline constexpr std::string_view tMIMEMessage = "message";
inline constexpr std::string_view tMIMEText = "text";
inline constexpr std::string_view tMIMERFC822 = "rfc822";
inline constexpr std::string_view tMIMEPlain = "plain";
inline constexpr std::string_view tMIMEDigest = "digest";
inline constexpr std::string_view tMIMEQuotedPrintable = "quoted-printable";
inline constexpr std::string_view tMIMEBase64 = "base64";

// One MIME part. Offsets are from the start of the message text.
struct bodyElem {
  std::uint64_t partBeg = 0;      // first header line
  std::uint64_t headerEnd = 0;    // just after the empty line that ends the header
  std::uint64_t partEnd = 0;      // the CR LF before a boundary line belongs to the boundary
  std::int32_t nLines = 0;        // header included
  std::int32_t nHeaderLines = 0;  // the empty line included
  bodyElem* parent = nullptr;     // not owned
  // The parts of a multipart, or the one embedded message of a message/rfc822 part.
  std::vector<std::unique_ptr<bodyElem>> subElements;

  // "text", "plain" and the other normalised values in lower case; any other value as the
  // header wrote it. Empty until a Content-Type is read or the default given.
  std::string contentType;
  std::string subtype;
  std::string encoding;  // empty when absent
  // The Content-Type parameters clients need (charset, name, boundary, format), with the
  // attribute in lower case, in header order.
  std::vector<std::pair<std::string, std::string>> parameters;
  std::string disposition;          // "attachment", "inline", ... as written; empty when absent
  std::string dispositionFilename;  // the disposition's filename parameter
  // Content-ID and Content-Description as written (unfolded, blanks around removed, cut at
  // kMIMEFieldKeptMax); empty when absent.
  std::string contentID;
  std::string description;
  // While the multipart is open (parsing only); a boundary parameter of any other type is
  // dropped when its header ends, so that only a multipart takes boundary lines.
  std::string boundary;

  bool isMultipart() const { return contentType == tMIMEMultipart; }
  bool isText() const { return contentType == tMIMEText; }
  bool isMessage() const { return contentType == tMIMEMessage && subtype == tMIMERFC822; }
  // The embedded message of a message/rfc822 part, or none.
  const bodyElem* embeddedMessage() const {
    return isMessage() && !subElements.empty() ? subElements.front().get() : nullptr;
  }
};

// One line of the text: where it starts, its full length and its first bytes.
struct VMessageLine {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;  // without the CR LF
  std::string text;          // the first bytes, at most kMIMEKeptLineMax of them
  bool complete = false;     // ended by CR LF (false for the text's last, unended line)
};

// Reads the text from an offset (up to an end offset, when given) line by line, in slices
// of kMIMESliceSize bytes, each byte once.
class VMessageLineReader {
 public:
  VMessageLineReader(const VMessageReader& reader, std::uint64_t start,
                     std::optional<std::uint64_t> end = std::nullopt)
      : reader_(reader), readOffset_(start), chunkOffset_(start), end_(end) {}
  // The next line, or false at the end of the text.
  bool next(VMessageLine& line);
  // The next line without consuming it.
  const VMessageLine* peek();

 private:
  bool fill();
  bool readLine(VMessageLine& line);

  const VMessageReader& reader_;
  std::uint64_t readOffset_;
  std::uint64_t chunkOffset_;  // of chunk_[0]
  std::optional<std::uint64_t> end_;
  std::string chunk_;
  std::size_t pos_ = 0;
  std::optional<VMessageLine> peeked_;
};

// The tree of the message. A search text (`searchString`) makes it a search: the result is
// a tree when the text was found in a text part's decoded body (with `searchAll`, in any
// header line too), none otherwise. Without a search text the result is never none.
std::unique_ptr<bodyElem> ParseMIMEMessage(const VMessageReader& reader,
                                           std::optional<std::string_view> searchString = {},
                                           bool searchAll = false);

// The offset just after the empty line of the header that starts at `offset`, or the end of
// the text when the header never ends.
std::uint64_t FindHeaderEnd(const VMessageReader& reader, std::uint64_t offset);

// The header fields from `offset` up to the empty line, each as one element: with its
// continuation lines joined ("Subject: a\r\n b" stays one element, CR LF kept inside) and
// without its final CR LF. None when nothing can be read.
std::optional<std::vector<std::string>> ReadHeaderFields(const VMessageReader& reader,
                                                         std::uint64_t offset);

// Processes one header field of a part (its lines joined): Content-Type,
// Content-Transfer-Encoding and Content-Disposition; anything else is ignored.
void ProcessPartHeaders(bodyElem& part, std::string_view field);
// Gives a part without a type its default: message/rfc822 directly inside a multipart/digest,
// text/plain otherwise.
void SetDefaultType(bodyElem& part);

// Searches a decoded stream of text for a word, ASCII case ignored, across line ends.
class VTextSearch {
 public:
  explicit VTextSearch(std::string_view word) : word_(word) {}
  // Adds one stored line of a part with `encoding` (empty: as stored); true once found.
  bool addLine(std::string_view line, std::string_view encoding);
  // Starts a new part: text does not run on from the previous one.
  void reset() { carry_.clear(); }
  bool found() const { return found_; }

 private:
  bool addDecoded(std::string text);

  std::string word_;
  std::string carry_;  // the end of the text so far, shorter than the word
  bool found_ = false;
};
