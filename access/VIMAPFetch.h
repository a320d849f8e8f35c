#pragma once
// The items of IMAP FETCH (RFC 3501 6.4.5, 7.4.2): reading the item list of a command, and
// producing the data of each item for one message: flags, UID, dates and sizes, the whole
// text or chosen sections of it (headers, header fields, bodies and MIME headers of parts,
// partial ranges), ENVELOPE, BODY and BODYSTRUCTURE.
//
// Pure code: the message text comes through a VMessageReader, so nothing here touches a
// socket, a lock or a file. The session calls it with the mailbox's shared lock held.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mailbox/VMIMEParser.h"
#include "mailbox/VMessageView.h"

class VIMAPScanner;

enum class VFetchKind {
  kInternalDate,
  kEnvelope,
  kBody,           // BODY without a section: the structure without extension data
  kBodyStructure,  // with extension data
  kFlags,
  kUID,
  kSize,
  kSection,  // BODY[...], BODY.PEEK[...], RFC822, RFC822.HEADER and RFC822.TEXT
  kModSeq,   // RFC 7162
};

enum class VSectionWhat { kWhole, kHeader, kText, kHeaderFields, kHeaderFieldsNot, kMIME };

inline constexpr std::size_t kMaxSectionNumbers = 10;
// The items of one FETCH as the client wrote them (a macro counts as the items it stands for),
// and the size of its item list, literals included. Real clients ask for a dozen items at
// most; each item may make a response as large as the message.
inline constexpr std::size_t kMaxFetchItems = 64;
inline constexpr std::size_t kMaxFetchItemsText = 65536;

struct VFetchItem {
  VFetchKind kind = VFetchKind::kFlags;
  std::string name;                    // as the response names it, a range's "<from>" included
  bool setsSeen = false;               // reads text without PEEK
  std::vector<std::uint32_t> numbers;  // the part path of a section, each at least 1
  VSectionWhat what = VSectionWhat::kWhole;
  std::vector<std::string> fields;  // of HEADER.FIELDS(.NOT)
  bool hasRange = false;
  std::uint32_t from = 0;
  std::uint32_t length = 0;
};

// The item list after the message set: a macro (ALL, FAST, FULL), one item, or a
// parenthesised list of them, with nothing after it. None on a syntax error. Reading stops
// after kMaxFetchItems + 1 items: a longer result means the list has too many.
std::optional<std::vector<VFetchItem>> ReadFetchItems(VIMAPScanner& scanner);

// The modifiers after the item list (RFC 7162): "(CHANGEDSINCE n)", with QRESYNC also
// "(CHANGEDSINCE n VANISHED)".
struct VFetchModifiers {
  std::optional<std::uint64_t> changedSince;
  bool vanished = false;
};
// The same, with the modifiers read into `modifiers`.
std::optional<std::vector<VFetchItem>> ReadFetchItems(VIMAPScanner& scanner,
                                                      VFetchModifiers& modifiers);
// Keeps one item of each kind and section (the first, which reads without PEEK when any of
// its copies does), so that naming a section many times answers it once.
void MergeFetchItems(std::vector<VFetchItem>& items);
// HEADER.FIELDS and HEADER.FIELDS.NOT: the data are made from the header, not cut from it.
bool SelectsFields(const VFetchItem& item);

// The bytes of the message text a section item reads (for HEADER.FIELDS the header the
// fields are chosen from), a partial range applied.
struct VSectionRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

// One message as FETCH sees it. The MIME tree and the header end are found once, when an
// item first needs them.
class VFetchMessage {
 public:
  VFetchMessage(const VMessageReader& reader, std::uint64_t size) : reader_(reader), size_(size) {}

  // The data of a section item: a literal (or "" for empty data), or "NIL" when the part
  // does not exist.
  std::string sectionData(const VFetchItem& item);
  // Where the data of a section item lie, or none when the part does not exist. Data that
  // are not made (SelectsFields) are exactly these bytes, so they can be sent in slices.
  std::optional<VSectionRange> sectionRange(const VFetchItem& item);
  std::string envelope();
  std::string bodyStructure(bool extended);

 private:
  const bodyElem& tree();
  std::uint64_t headerEnd();
  std::string readRange(std::uint64_t begin, std::uint64_t end) const;

  const VMessageReader& reader_;
  std::uint64_t size_;
  std::unique_ptr<bodyElem> tree_;
  std::optional<std::uint64_t> headerEnd_;
};

// ---- Writers (VIMAPFetch_Structure.cpp) -------------------------------------------------

// A string as a quoted string, or as a literal when it holds a byte a quoted string should
// not carry (8-bit, NUL, CR, LF, a double quote or a backslash).
std::string IMAPString(std::string_view text);
// "NIL" for an empty text, otherwise IMAPString.
std::string NString(std::string_view text);
// A literal of the data; an empty one is sent as an empty quoted string.
std::string IMAPLiteral(std::string_view data);
// The ENVELOPE of a header given as its fields (continuation lines joined). Sender and
// Reply-To are taken from From when they are missing.
std::string EnvelopeOf(const std::vector<std::string>& fields);
// The BODY (or, extended, BODYSTRUCTURE) of a part; embedded message headers are read
// through `reader`.
std::string BodyStructureOf(const bodyElem& part, const VMessageReader& reader, bool extended);
// The part a section's numbers name, or none. `asMessage` tells whether the result stands for
// a whole message (the message itself for no numbers, or an embedded message) rather than
// for one of its parts.
const bodyElem* FindMIMESection(const bodyElem& root, const std::vector<std::uint32_t>& numbers,
                                bool& asMessage);
// The header lines whose field names are (or, excluding, are not) among `fields`, each with
// its continuation lines, and the empty line.
std::string SelectHeaders(std::string_view header, const std::vector<std::string>& fields,
                          bool excluding);
