#include "mailbox/VMIMEParser.h"

#include <algorithm>
#include <utility>

#include "core/VUtilities_Text.h"

namespace {

// A continuation line of a header field starts with a blank or a tab.
bool IsContinuation(const VMessageLine& line) {
  return line.length > 0 && (line.text[0] == ' ' || line.text[0] == '\t');
}

std::uint64_t EndOf(const VMessageLine& line) {
  return line.offset + line.length + (line.complete ? 2 : 0);
}

// Appends a continuation line to a header field, keeping the field within the examined size.
void JoinLine(std::string& field, std::string_view line) {
  if (field.size() >= kMIMEKeptLineMax) {
    return;
  }
  field += "\r\n";
  field.append(line.substr(0, kMIMEKeptLineMax - std::min(field.size(), kMIMEKeptLineMax)));
}

// Reads one header field, its continuation lines joined, into `field`: `line` is its first
// line, `physical` counts its lines and `end` is the offset after the last one. False at
// the end of the text.
bool ReadField(VMessageLineReader& lines, VMessageLine& line, std::string& field, int& physical,
               std::uint64_t& end) {
  if (!lines.next(line)) {
    return false;
  }
  field = line.text;
  physical = 1;
  end = EndOf(line);
  if (line.length == 0) {
    return true;
  }
  VMessageLine continuation;
  while (const VMessageLine* following = lines.peek()) {
    if (!IsContinuation(*following)) {
      break;
    }
    JoinLine(field, following->text);
    ++physical;
    lines.next(continuation);
    end = EndOf(continuation);
  }
  return true;
}

// One pass over a message that builds its tree, searching on the way when asked to.
class VStructureParser {
 public:
  VStructureParser(const VMessageReader& reader, std::optional<std::string_view> search,
                   bool searchAll)
      : lines_(reader, 0), searchAll_(searchAll) {
    if (search) {
      search_.emplace(*search);
      word_ = *search;
    }
  }

  std::unique_ptr<bodyElem> run() {
    auto root = std::make_unique<bodyElem>();
    current_ = root.get();
    inHeader_ = true;
    VMessageLine line;
    std::string field;
    int physical = 0;
    std::uint64_t end = 0;
    while (!found_) {
      const bool header = inHeader_;
      if (header ? !ReadField(lines_, line, field, physical, end) : !lines_.next(line)) {
        break;
      }
      if (!header) {
        physical = 1;
        end = EndOf(line);
      }
      handleLine(line, header ? field : line.text, physical, end);
    }
    finishAll(end);
    if (search_ && !found_) {
      return nullptr;
    }
    return root;
  }

 private:
  void handleLine(const VMessageLine& line, std::string_view text, int physical,
                  std::uint64_t lineEnd) {
    for (bodyElem* stacked : stack_) {
      stacked->nLines += physical;
    }
    const bool previousEmpty = previousEmpty_;
    previousEmpty_ = line.length == 0 && physical == 1;
    if (!stack_.empty() && text.starts_with("--") &&
        takeBoundary(line, text.substr(2), previousEmpty)) {
      return;
    }
    if (current_ == nullptr) {
      return;  // preamble, epilogue, or the body of a multipart without a boundary
    }
    current_->nLines += physical;
    if (!inHeader_) {
      if (search_ && current_->isText() && search_->addLine(text, current_->encoding)) {
        found_ = true;
      }
      return;
    }
    current_->nHeaderLines += physical;
    if (line.length == 0 && physical == 1) {
      endHeader(lineEnd);
      return;
    }
    ProcessPartHeaders(*current_, text);
    if (search_ && searchAll_ && MatchFilterText(text, word_)) {
      found_ = true;
    }
  }

  // A line "--" + a boundary of a stacked multipart (innermost first) ends the parts inside
  // it; the closing form "--boundary--" ends the multipart's parts for good. The line end
  // before the boundary belongs to the boundary, so a part's text ends with its last line's
  // text: that line still counts, unless it was empty (then the text ends with a line end).
  bool takeBoundary(const VMessageLine& line, std::string_view rest, bool previousEmpty) {
    if (parts_ >= kMIMEMaxParts) {
      return false;  // the rest is the text of the last part
    }
    for (std::size_t i = stack_.size(); i-- > 0;) {
      bodyElem* multipart = stack_[i];
      if (multipart->boundary.empty() || !rest.starts_with(multipart->boundary)) {
        continue;
      }
      const bool closing = rest.substr(multipart->boundary.size()).starts_with("--");
      const std::uint64_t end = line.offset >= 2 ? line.offset - 2 : 0;
      if (current_ != nullptr) {
        current_->nLines -= previousEmpty ? 1 : 0;
        finish(*current_, end, inHeader_);
        current_ = nullptr;
      }
      while (stack_.size() > i + 1) {
        bodyElem* inner = stack_.back();
        stack_.pop_back();
        inner->boundary.clear();
        // The boundary line was counted in it; it is no line of its text.
        inner->nLines -= previousEmpty ? 2 : 1;
        finish(*inner, end, false);
      }
      if (closing) {
        multipart->boundary.clear();
        return true;
      }
      multipart->subElements.push_back(startPart(EndOf(line), multipart));
      current_ = multipart->subElements.back().get();
      return true;
    }
    return false;
  }

  std::unique_ptr<bodyElem> startPart(std::uint64_t offset, bodyElem* parent) {
    auto part = std::make_unique<bodyElem>();
    ++parts_;
    part->partBeg = offset;
    part->headerEnd = offset;
    part->partEnd = offset;
    part->parent = parent;
    inHeader_ = true;
    if (search_) {
      search_->reset();
    }
    return part;
  }

  void endHeader(std::uint64_t headerEnd) {
    bodyElem& part = *current_;
    part.headerEnd = headerEnd;
    inHeader_ = false;
    if (part.contentType.empty()) {
      SetDefaultType(part);
    }
    if (!part.isMultipart()) {
      // A message/rfc822 part with a boundary parameter would otherwise take the lines of
      // that boundary as the starts of further embedded messages.
      part.boundary.clear();
    }
    if (stack_.size() >= kMIMEMaxNesting || parts_ >= kMIMEMaxParts) {
      return;  // deeper containers, and any past the last part, are single parts
    }
    if (part.isMultipart()) {
      stack_.push_back(&part);
      current_ = nullptr;  // the preamble is no part
    } else if (part.isMessage()) {
      stack_.push_back(&part);
      part.subElements.push_back(startPart(headerEnd, &part));
      current_ = part.subElements.back().get();
    }
  }

  static void finish(bodyElem& part, std::uint64_t end, bool headerOpen) {
    // A part whose boundary line is directly followed by the next boundary has no text at
    // all; it begins where the line end before that boundary begins, so that it stays
    // inside its parent, which ends there too.
    part.partBeg = std::min(part.partBeg, end);
    part.partEnd = end;
    if (headerOpen || part.headerEnd > part.partEnd) {
      part.headerEnd = part.partEnd;
    }
    if (part.contentType.empty()) {
      SetDefaultType(part);
    }
    part.nLines = std::max(part.nLines, part.nHeaderLines);
    part.boundary.clear();
  }

  void finishAll(std::uint64_t end) {
    if (current_ != nullptr) {
      finish(*current_, end, inHeader_);
    }
    while (!stack_.empty()) {
      finish(*stack_.back(), end, false);
      stack_.pop_back();
    }
  }

  VMessageLineReader lines_;
  bool searchAll_;
  std::optional<VTextSearch> search_;
  std::string word_;
  bool found_ = false;
  bodyElem* current_ = nullptr;
  std::size_t parts_ = 0;  // below the message itself
  bool inHeader_ = false;
  bool previousEmpty_ = false;    // the line before the current one was empty
  std::vector<bodyElem*> stack_;  // open multiparts and message/rfc822 parts, outermost first
};

}  // namespace

bool VMessageLineReader::fill() {
  if (end_ && readOffset_ >= *end_) {
    return false;
  }
  std::uint64_t want = kMIMESliceSize;
  if (end_) {
    want = std::min(want, *end_ - readOffset_);
  }
  std::optional<std::string> data = reader_(readOffset_, want);
  if (!data || data->empty()) {
    return false;
  }
  if (data->size() > want) {
    data->resize(static_cast<std::size_t>(want));
  }
  chunk_ = std::move(*data);
  chunkOffset_ = readOffset_;
  readOffset_ += chunk_.size();
  pos_ = 0;
  return true;
}

bool VMessageLineReader::readLine(VMessageLine& line) {
  line.text.clear();
  line.length = 0;
  line.complete = false;
  line.offset = chunkOffset_ + pos_;
  bool started = false;
  char last = 0;  // the byte before the current slice's first byte of this line
  for (;;) {
    if (pos_ >= chunk_.size()) {
      if (!fill()) {
        return started;  // the text's last line has no CR LF
      }
      if (!started) {
        line.offset = chunkOffset_;
      }
    }
    started = true;
    const std::size_t from = pos_;
    const std::size_t lf = chunk_.find('\n', from);
    const std::size_t stop = lf == std::string::npos ? chunk_.size() : lf + 1;
    line.length += stop - from;
    if (line.text.size() < kMIMEKeptLineMax + 2) {
      line.text.append(chunk_, from,
                       std::min(stop - from, kMIMEKeptLineMax + 2 - line.text.size()));
    }
    pos_ = stop;
    if (lf != std::string::npos) {
      const char beforeLF = lf > from ? chunk_[lf - 1] : last;
      if (beforeLF == '\r') {
        line.length -= 2;
        line.complete = true;
        line.text.resize(static_cast<std::size_t>(
            std::min<std::uint64_t>({line.text.size(), line.length, kMIMEKeptLineMax})));
        return true;
      }
    }
    last = chunk_[stop - 1];
  }
}

bool VMessageLineReader::next(VMessageLine& line) {
  if (peeked_) {
    line = std::move(*peeked_);
    peeked_.reset();
    return true;
  }
  return readLine(line);
}

const VMessageLine* VMessageLineReader::peek() {
  if (!peeked_) {
    VMessageLine line;
    if (!readLine(line)) {
      return nullptr;
    }
    peeked_ = std::move(line);
  }
  return &*peeked_;
}

std::unique_ptr<bodyElem> ParseMIMEMessage(const VMessageReader& reader,
                                           std::optional<std::string_view> searchString,
                                           bool searchAll) {
  VStructureParser parser(reader, searchString, searchAll);
  return parser.run();
}

std::uint64_t FindHeaderEnd(const VMessageReader& reader, std::uint64_t offset) {
  VMessageLineReader lines(reader, offset);
  VMessageLine line;
  std::uint64_t end = offset;
  while (lines.next(line)) {
    end = EndOf(line);
    if (line.length == 0) {
      break;
    }
  }
  return end;
}

std::optional<std::vector<std::string>> ReadHeaderFields(const VMessageReader& reader,
                                                         std::uint64_t offset) {
  VMessageLineReader lines(reader, offset);
  VMessageLine line;
  std::string field;
  int physical = 0;
  std::uint64_t end = 0;
  if (lines.peek() == nullptr) {
    return std::nullopt;
  }
  std::vector<std::string> fields;
  while (ReadField(lines, line, field, physical, end) && !field.empty()) {
    fields.push_back(std::move(field));
  }
  return fields;
}
