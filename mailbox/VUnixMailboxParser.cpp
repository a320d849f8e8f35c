/*
 * Splits fed bytes into LF-ended lines, keeping only each line's first 80 and last 96 bytes, and
 * builds a table of messages with file offsets. processLine strips a CR and ends the current
 * message at a "From " line that follows an empty line. startMessage then reads UID, flags, date
 * and extension field from the separator tail. A damaged or non-rising UID is replaced by the last
 * UID plus one and recorded in a note. finish must follow the last feed.
 */
#include "mailbox/VUnixMailboxParser.h"

#include <algorithm>
#include <optional>

#include "mailbox/VUnixMailboxFormat.h"

namespace {

// The UID after `uid`; stays at the largest value rather than overflowing.
std::int32_t NextUID(std::int32_t uid) {
  return uid == INT32_MAX ? uid : uid + 1;
}

}  // namespace

// A line lying whole in the chunk is read in place. A line cut off by the chunk's end is collected
// by appendPartial and processed when its LF arrives.
void VUnixMailboxParser::feed(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t newline = bytes.find('\n', pos);
    const bool complete = newline != std::string_view::npos;
    const std::size_t end = complete ? newline : bytes.size();
    const std::string_view piece = bytes.substr(pos, end - pos);
    if (complete && lineLength_ == 0) {
      // The whole line lies in this chunk: look at it in place.
      const std::size_t headSize = std::min(piece.size(), kLinePrefixKept);
      const std::size_t tailSize = std::min(piece.size(), kTailKept);
      processLine(piece.substr(0, headSize), piece.substr(piece.size() - tailSize), piece.size(),
                  true);
    } else {
      appendPartial(piece);
      if (complete) {
        const std::size_t tailSize = std::min(lineTail_.size(), kTailKept);
        processLine(lineHead_, std::string_view(lineTail_).substr(lineTail_.size() - tailSize),
                    lineLength_, true);
      }
    }
    if (complete) {
      // offset_ still holds the file offset of this chunk's first byte, so this is the offset just
      // past the LF.
      lineStart_ = offset_ + newline + 1;
      lineLength_ = 0;
      lineHead_.clear();
      lineTail_.clear();
    }
    pos = end + (complete ? 1 : 0);
  }
  offset_ += bytes.size();
}

void VUnixMailboxParser::appendPartial(std::string_view bytes) {
  if (lineHead_.size() < kLinePrefixKept) {
    lineHead_.append(bytes.substr(0, kLinePrefixKept - lineHead_.size()));
  }
  lineTail_.append(bytes.size() > kTailKept ? bytes.substr(bytes.size() - kTailKept) : bytes);
  // Each append adds at most kTailKept bytes, and trimming leaves kTailKept, so the line's last 96
  // bytes are always present.
  if (lineTail_.size() > 2 * kTailKept) {
    lineTail_.erase(0, lineTail_.size() - kTailKept);
  }
  lineLength_ += bytes.size();
}

// Only here is the last message pushed, ending at the total number of bytes fed.
void VUnixMailboxParser::finish() {
  if (finished_) {
    return;
  }
  finished_ = true;
  if (lineLength_ > 0) {
    // A last line without line end, as other programs may leave it.
    const std::size_t tailSize = std::min(lineTail_.size(), kTailKept);
    processLine(lineHead_, std::string_view(lineTail_).substr(lineTail_.size() - tailSize),
                lineLength_, false);
  }
  if (inMessage_) {
    current_.messageEnd = std::max(offset_, current_.messageBeg);
    messages_.push_back(current_);
    inMessage_ = false;
  }
}

void VUnixMailboxParser::processLine(std::string_view head, std::string_view tail,
                                     std::uint64_t length, bool terminated) {
  // A CR before the LF (or at the very end of the file) belongs to the line end.
  std::uint64_t contentLength = length;
  if (!tail.empty() && tail.back() == '\r') {
    tail.remove_suffix(1);
    --contentLength;
    if (head.size() > contentLength) {
      head = head.substr(0, static_cast<std::size_t>(contentLength));
    }
  }
  const bool empty = contentLength == 0;
  // A message ends at the start of the empty line before a separator, so the CR LF written in
  // front of each separator belongs to the separator.
  if (prevLineEmpty_ && inMessage_ && head.starts_with(tMessageSeparator)) {
    current_.messageEnd = std::max(prevLineStart_, current_.messageBeg);
    messages_.push_back(current_);
    inMessage_ = false;
    separatorState_ = true;
  }
  if (separatorState_) {
    startMessage(head, tail, contentLength, length + (terminated ? 1 : 0));
  }
  prevLineEmpty_ = empty;
  prevLineStart_ = lineStart_;
}

void VUnixMailboxParser::startMessage(std::string_view head, std::string_view tail,
                                      std::uint64_t contentLength, std::uint64_t lineSize) {
  current_ = messageElement{};
  current_.separatorBeg = lineStart_;
  const auto index = static_cast<std::int32_t>(messages_.size());
  const std::optional<VSeparatorTail> fields =
      contentLength >= kSeparatorTailLength ? ReadSeparatorTail(tail) : std::nullopt;
  if (fields) {
    // A missing UID becomes 0. Because lastUID_ never drops below 0, such a message is always
    // renumbered with a kWrongUIDSequence note.
    std::int32_t uid = fields->uid.value_or(0);
    if (uid <= lastUID_) {
      addNote({VParseNote::Kind::kWrongUIDSequence, index, uid, lastUID_, std::string(head)});
      uid = NextUID(lastUID_);
      inventedUIDs_ = true;
    }
    current_.theID = uid;
    current_.flags = fields->flags;
    current_.internalDate = fields->internalDate;
    // These are the file offsets of the flag characters and the extension field, counted back from
    // the end of the line's content.
    current_.flagsOffset = lineStart_ + contentLength - kFlagsBeforeLineEnd;
    if (fields->ext) {
      current_.modSeq = fields->ext->modSeq;
      current_.keywords = fields->ext->keywords;
      current_.extOffset = lineStart_ + contentLength - kExtBeforeLineEnd;
    }
  } else {
    addNote({VParseNote::Kind::kSeparatorDamaged, index, 0, lastUID_, std::string(head)});
    current_.theID = NextUID(lastUID_);
    inventedUIDs_ = true;
  }
  lastUID_ = current_.theID;
  current_.messageBeg = lineStart_ + lineSize;
  separatorState_ = false;
  inMessage_ = true;
}

// Every note is counted, but only the first kNotesKept are stored.
void VUnixMailboxParser::addNote(VParseNote note) {
  ++notesCount_;
  if (notes_.size() < kNotesKept) {
    notes_.push_back(std::move(note));
  }
}
