#pragma once
// IMAP syntax: the readers of command arguments (tags, atoms, quoted strings, literals,
// astrings, list patterns, flag lists, message sets) and the writers of response pieces
// (quoted strings, astrings, flag lists, response lines). Pure code with no socket, lock or
// file, so that tests and fuzzers can drive it alone.
//
// A command is read whole before it is parsed: its lines without their CR LF, where every
// line that announces a literal ("{n}" or "{n+}" at its end) is followed by CR LF and the n
// bytes of the literal, and then by the rest of the command. So "A LOGIN {5}" CR LF
// "alice x" is one command with the literal "alice" as its first argument.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mailbox/VMessageView.h"

// They end an atom and force quoting.
inline constexpr std::string_view atomSpecials = "(){%*\"\\";
// Atom ends in LIST patterns, where "%" and "*" are part of the pattern.
inline constexpr std::string_view listSpecials = "(){\"\\";
// Not allowed in a tag.
inline constexpr std::string_view badTagSymbols = "+(){%*\"\\";
inline constexpr std::size_t kTagMax = 40;
inline constexpr std::uint64_t kLargestModSeqValue = 9223372036854775807u;

// The flags a client may store. \Deleted is kept in the mailbox like the other four.
inline constexpr messageFlags kIMAPStoredFlags = kSeen | kAnswered | kFlagged | kDraft | kDeleted;

// A literal announced at the end of a line.
struct VIMAPLiteral {
  std::uint64_t count = 0;
  bool synchronizing = true;  // "{n}": the client waits for a continuation request
};

// The literal that ends `line` ("{n}" or "{n+}" as its last characters), if any. A count
// too large for 64 bits is no literal.
std::optional<VIMAPLiteral> TrailingLiteral(std::string_view line);

// Whether the literal announced at the end of `command` (a command read so far, its earlier
// literals included) is the message text of an APPEND: a tag, APPEND, the mailbox, an
// optional flag list and date, then the announcement. Such a literal may be kept outside the
// command (see VSpooledLiteral.h); any other literal is part of it.
bool AnnouncesAppendMessage(std::string_view command);

// One range of a message set; 0 stands for "*", the largest value in use.
struct VIMAPRange {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
};

// A message set ("1,3:5,7:*") as the client wrote it. Ranges are resolved only against the
// largest value in use: "4:2" is "2:4", and "n:*" includes the largest value even when n
// is above it.
class VIMAPSequenceSet {
 public:
  std::vector<VIMAPRange> ranges;

  // Whether `value` (a message number or a UID) is in the set when `largest` is the
  // largest one in use (0: none in use).
  bool contains(std::uint32_t value, std::uint32_t largest) const;
};

class VIMAPScanner {
 public:
  explicit VIMAPScanner(std::string_view command) : text_(command) {}

  // The tag at the start: printable characters that are not in badTagSymbols, at most
  // kTagMax of them, followed by a blank. None otherwise (no blanks are skipped).
  std::optional<std::string> readTag();
  // Skips blanks; true when nothing follows.
  bool atEnd();
  // After blanks: true (and steps past it and the blanks after it) when `word` follows,
  // in any letter case, and no atom character follows it.
  bool checkKey(std::string_view word);
  // After blanks: true (and steps past it) when `symbol` follows.
  bool checkSymbol(char symbol);
  // After blanks: the next character, 0 at the end.
  char peek();
  // Steps past `symbol` when it is the very next character (no blanks skipped).
  bool checkSymbolHere(char symbol);

  // Each reader first skips blanks and returns none when its form is not there; the
  // position is then left where it stopped.
  std::optional<std::string> readAtom(std::string_view specials = atomSpecials);
  std::optional<std::string> readQuoted();
  std::optional<std::string> readLiteral();
  std::optional<std::string> readString();  // quoted or literal
  std::optional<std::string> readAString();
  std::optional<std::string> readListString();
  // A mailbox name (an astring) or a LIST pattern (a list-mailbox), decoded from the wire
  // form with MailboxNameFromWire.
  std::optional<std::string> readMailboxName();
  std::optional<std::string> readMailboxPattern();
  std::optional<std::uint32_t> readNumber();
  // A mod-sequence value (RFC 7162 mod-sequence-value, up to 2^63 - 1); 0 is allowed.
  std::optional<std::uint64_t> readModSeq();
  // One flag or a parenthesized list of them (empty allowed). The five system flags set
  // their bits; \Recent and other system flags are accepted and ignored, and so are
  // keywords unless `keywords` is given, which then receives them in their order.
  std::optional<messageFlags> readFlagSet(std::vector<std::string>* keywords = nullptr);
  // "1:4,7,9:*"; none for an empty set, a 0, or a bad character.
  std::optional<VIMAPSequenceSet> readSequenceSet();

  std::string_view rest() const { return text_.substr(pos_); }

 private:
  void skipBlanks();
  std::optional<messageFlags> readFlag(std::vector<std::string>* keywords);
  std::optional<std::uint32_t> readSequenceNumber();

  std::string_view text_;
  std::size_t pos_ = 0;
};

// ---- Mailbox names -------------------------------------------------------------------------
// Mailbox names travel in modified UTF-7 (RFC 3501 5.1.3) and are stored in UTF-8, so the
// folders and the web pages show their real characters.

// The stored form of a name from a client. A name that is not valid modified UTF-7 (8-bit
// UTF-8 from a client that sends it, or an "&" that starts no sequence) is taken as it is.
std::string MailboxNameFromWire(std::string_view name);
// The wire form of a stored name; one that is not UTF-8 (written by hand) goes as it is.
std::string MailboxNameToWire(std::string_view name);

// ---- Writers ---------------------------------------------------------------------------------

// Empty, or holding a blank, a control character, a byte above 127 or an atom special.
bool ShouldBeQuoted(std::string_view text);
// Double quotes around the text, with backslashes before double quotes and backslashes.
std::string QuotedString(std::string_view text);
// The text as an atom, quoted, or as a literal when it holds CR, LF or NUL.
std::string AString(std::string_view text);
// "3:5,9": the values in their order, runs of consecutive values as ranges. It reads back as
// the same values in the same order, so a list of source UIDs and one of their copies' UIDs
// stay pairwise aligned (COPYUID).
std::string UIDSetText(const std::vector<std::uint32_t>& values);
// "(\Seen \Deleted \Flagged \Draft \Answered \Recent)", the set ones in this order.
std::string FlagList(messageFlags flags);
// The same followed by the keywords whose bits are set: bit i names `names[i]`. Names that
// start with a backslash hold the place of a lost one and are left out.
std::string FlagList(messageFlags flags, messageKeywords keywords,
                     const std::vector<std::string>& names);
// The flags a mailbox knows: the five system flags, then its keywords, and with
// `permanent` "\*" (keywords may be added).
std::string DefinedFlagList(const std::vector<std::string>& names, bool permanent);
// "<tag or *>[ number] word[ text]" CR LF.
std::string ResponseLine(std::string_view tag, std::int64_t number, std::string_view word,
                         std::string_view text);
