#pragma once
// Builds the message table of a text mailbox from its bytes, fed in chunks of any size.
// Pure: the caller reads the file and logs the notes.
//
// A line ends at LF (a CR before it belongs to the line end), so files written with bare
// LF line ends by other programs parse as well. The first line is a separator; later a
// line that begins with "From " right after an empty line starts the next message. Lines
// may be of any length: only their first and last bytes are kept.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mailbox/VMessageElement.h"

struct VParseNote {
  enum class Kind {
    kSeparatorDamaged,  // no readable tail: the message got the last UID plus one
    kWrongUIDSequence,  // the UID read was not above the last one: renumbered
  };
  Kind kind;
  std::int32_t index;      // table index of the message
  std::int64_t uidRead;    // the UID in the separator (kWrongUIDSequence), else 0
  std::int32_t lastUID;    // the last UID before this message
  std::string linePrefix;  // the first bytes of the separator line
};

class VUnixMailboxParser {
 public:
  static constexpr std::size_t kNotesKept = 1000;
  static constexpr std::size_t kLinePrefixKept = 80;

  // Takes the next bytes of the file.
  void feed(std::string_view bytes);
  // Ends the file: a last line without line end and the last message are completed.
  void finish();

  std::vector<messageElement>& messages() { return messages_; }
  std::int32_t lastUID() const { return lastUID_; }
  // True when some UID was not taken from its separator (damaged or out of order).
  bool inventedUIDs() const { return inventedUIDs_; }
  // The first kNotesKept notes; notesCount() counts them all.
  const std::vector<VParseNote>& notes() const { return notes_; }
  std::size_t notesCount() const { return notesCount_; }

 private:
  static constexpr std::size_t kTailKept = 96;  // the extension field and the tail

  void processLine(std::string_view head, std::string_view tail, std::uint64_t length,
                   bool terminated);
  // `contentLength` leaves out the line end; `lineSize` counts it.
  void startMessage(std::string_view head, std::string_view tail, std::uint64_t contentLength,
                    std::uint64_t lineSize);
  void addNote(VParseNote note);
  void appendPartial(std::string_view bytes);

  std::uint64_t offset_ = 0;  // file offset of the next byte to be fed
  // The line in progress, when it spans chunks.
  std::uint64_t lineStart_ = 0;
  std::uint64_t lineLength_ = 0;
  std::string lineHead_;
  std::string lineTail_;

  std::uint64_t prevLineStart_ = 0;
  bool prevLineEmpty_ = false;
  bool separatorState_ = true;  // the first line of a file is always a separator
  bool inMessage_ = false;
  bool finished_ = false;
  messageElement current_;
  std::int32_t lastUID_ = 0;
  bool inventedUIDs_ = false;
  std::vector<messageElement> messages_;
  std::vector<VParseNote> notes_;
  std::size_t notesCount_ = 0;
};
