/*
 * Implements the DKIM text work declared in VDKIMCanon.h. SplitHeaderFields gives views into the
 * caller's header block, which CanonicalHeaderField and SelectHeaderFields then read, so the block
 * must outlive them. VDKIMBodyCanonicalizer keeps its line state across add calls: trailing empty
 * lines and relaxed blanks are held until text proves they are not at the end, and finish must
 * come last to close the final line. Tag-lists are parsed into ordered name/value pairs, written
 * back folded by FormatDKIMHeaderField, and WithoutSignatureValue blanks the "b=" value for
 * hashing.
 */
#include "mailauth/VDKIMCanon.h"

#include <algorithm>
#include <cctype>

#include "mailauth/VDKIMHeaderIndex.h"

namespace {

// Line length aimed at by FormatDKIMHeaderField, not counting CR LF.
constexpr std::size_t kFoldedLineMax = 78;
// Body output is buffered up to about this size before it goes to the sink.
constexpr std::size_t kOutputPiece = 16384;

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

bool IsLineEnd(char c) {
  return c == '\r' || c == '\n';
}

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Also strips CR and LF, so a value that ends in a fold or line end loses it; inner folds stay.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (IsBlank(text.front()) || IsLineEnd(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (IsBlank(text.back()) || IsLineEnd(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

// The length of the line at `position` with its line end (CR LF, LF or a lone CR).
std::size_t LineLength(std::string_view text, std::size_t position) {
  // Examples: in "ab\r\ncd" the line at 0 has length 4, and in "ab\rcd" it has length 3. A CR as
  // the last byte counts as a one-byte line end.
  std::size_t end = position;
  while (end < text.size() && !IsLineEnd(text[end])) {
    ++end;
  }
  if (end < text.size()) {
    end += text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1;
  }
  return end - position;
}

// A tag written as pieces that a fold may separate.
std::vector<std::string> TagPieces(const std::pair<std::string, std::string>& tag, bool last) {
  // The last tag gets no ';'. An "h" list is cut before each colon, so "h=from:to;" becomes
  // "h=from" and ":to;", and a fold can only come just before a colon.
  std::vector<std::string> pieces;
  const std::string text = tag.first + "=" + tag.second + (last ? "" : ";");
  if (tag.first == "h") {
    // Folding white space may stand before each ':' of the list.
    std::size_t start = 0;
    for (std::size_t colon = text.find(':'); colon != std::string::npos;
         colon = text.find(':', colon + 1)) {
      pieces.push_back(text.substr(start, colon - start));
      start = colon;
    }
    pieces.push_back(text.substr(start));
  } else {
    pieces.push_back(text);
  }
  return pieces;
}

}  // namespace

// Only the exact lowercase names match; anything else, including "Simple", is nullopt.
std::optional<VDKIMCanonMode> DKIMCanonModeNamed(std::string_view name) {
  if (name == "simple") {
    return VDKIMCanonMode::kSimple;
  }
  if (name == "relaxed") {
    return VDKIMCanonMode::kRelaxed;
  }
  return std::nullopt;
}

// A field starts at a line that begins with neither a blank nor a line end and holds a colon.
// Every following line that starts with a blank is a continuation of it. The first other line
// stops the split, and whatever follows is ignored.
std::vector<VHeaderField> SplitHeaderFields(std::string_view headerBlock) {
  std::vector<VHeaderField> fields;
  std::size_t position = 0;
  while (position < headerBlock.size()) {
    const std::size_t start = position;
    // At least 1 while position is inside the block, so first.front() below is never read from an
    // empty view.
    std::size_t length = LineLength(headerBlock, position);
    const std::string_view first = headerBlock.substr(start, length);
    const std::size_t colon = first.find(':');
    if (IsLineEnd(first.front()) || IsBlank(first.front()) || colon == std::string_view::npos) {
      break;  // the empty line, or no field
    }
    position += length;
    while (position < headerBlock.size() && IsBlank(headerBlock[position])) {
      position += LineLength(headerBlock, position);  // a continuation line
    }
    // The name ends at the first colon, without the blanks before it: "B : Y" gives "B".
    std::string_view name = first.substr(0, colon);
    while (!name.empty() && IsBlank(name.back())) {
      name.remove_suffix(1);
    }
    fields.push_back({name, headerBlock.substr(start, position - start)});
  }
  return fields;
}

// Simple turns each line end into CR LF and adds one if the text lacks a final one. Relaxed
// lowercases the name, unfolds the value, turns each run of blanks into one SP and drops the
// blanks at both ends; "B : Y\t\r\n\tZ  \r\n" becomes "b:Y Z\r\n".
std::string CanonicalHeaderField(std::string_view fieldText, VDKIMCanonMode mode) {
  std::string out;
  out.reserve(fieldText.size() + 2);
  if (mode == VDKIMCanonMode::kSimple) {
    // As it stands, with every line end as the relay sends it.
    for (std::size_t i = 0; i < fieldText.size(); ++i) {
      const char c = fieldText[i];
      if (!IsLineEnd(c)) {
        out.push_back(c);
        continue;
      }
      out += "\r\n";
      // A CR LF pair is one line end, not two.
      if (c == '\r' && i + 1 < fieldText.size() && fieldText[i + 1] == '\n') {
        ++i;
      }
    }
    if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) {
      out += "\r\n";
    }
    return out;
  }
  const std::size_t colon = fieldText.find(':');
  std::string_view name = fieldText.substr(0, colon);
  while (!name.empty() && IsBlank(name.back())) {
    name.remove_suffix(1);
  }
  for (const char c : name) {
    out.push_back(Lower(c));
  }
  out.push_back(':');
  // Line ends do not clear the flag. In "Y\t\r\n\tZ" both tabs set it and Z writes a single SP, so
  // a fold between words leaves one blank.
  bool blank = false;
  for (const char c : TrimBlanks(fieldText.substr(colon + 1))) {
    if (IsLineEnd(c)) {
      continue;  // unfolding
    }
    if (IsBlank(c)) {
      blank = true;
      continue;
    }
    if (blank) {
      out.push_back(' ');
      blank = false;
    }
    out.push_back(c);
  }
  out += "\r\n";
  return out;
}

std::vector<std::string_view> SelectHeaderFields(const std::vector<VHeaderField>& fields,
                                                 const std::vector<std::string>& names) {
  VDKIMHeaderIndex index(fields, names);
  return index.select(names);
}

// ---- The body ------------------------------------------------------------------------------

VDKIMBodyCanonicalizer::VDKIMBodyCanonicalizer(VDKIMCanonMode mode, Sink sink)
    : mode_(mode), sink_(std::move(sink)) {
  // Room for one piece plus a little, since add flushes once out_ reaches kOutputPiece.
  out_.reserve(kOutputPiece + 64);
}

// Reached at a line's first written byte. The held empty lines are now known not to end the body,
// so they are written before it. In simple mode blanks count as text, so a blank-only line is
// kept; in relaxed mode such a line stays empty.
void VDKIMBodyCanonicalizer::startText() {
  if (!lineHasText_) {
    for (; heldEmptyLines_ > 0; --heldEmptyLines_) {
      out_ += "\r\n";
    }
    lineHasText_ = true;
    anyText_ = true;
  }
}

// A line with text is closed at once; an empty one is only counted. Clearing heldBlank_ drops the
// blanks at the end of a relaxed line.
void VDKIMBodyCanonicalizer::endLine() {
  if (lineHasText_) {
    out_ += "\r\n";
    lineHasText_ = false;
  } else {
    ++heldEmptyLines_;
  }
  heldBlank_ = false;
}

void VDKIMBodyCanonicalizer::add(std::string_view bytes) {
  const bool relaxed = mode_ == VDKIMCanonMode::kRelaxed;
  for (const char c : bytes) {
    // afterCR_ survives between add calls, so a CR ending one piece and an LF starting the next
    // give one line end.
    if (afterCR_) {
      afterCR_ = false;
      if (c == '\n') {
        continue;  // the LF of a CR LF: the line already ended
      }
    }
    // CR and LF each end a line on their own, so "a\rb" is two lines.
    if (c == '\r' || c == '\n') {
      endLine();
      afterCR_ = c == '\r';
      continue;
    }
    if (relaxed && IsBlank(c)) {
      heldBlank_ = true;  // written as one SP only if text follows on the line
      continue;
    }
    startText();
    if (heldBlank_) {
      out_.push_back(' ');
      heldBlank_ = false;
    }
    out_.push_back(c);
    if (out_.size() >= kOutputPiece) {
      flush();
    }
  }
  // Each add hands all written output to the sink; only held empty lines, a held blank and
  // afterCR_ carry over to the next call.
  flush();
}

// Held empty lines are never written, which removes the trailing ones. A body without text yields
// nothing in relaxed mode and one CR LF in simple mode.
void VDKIMBodyCanonicalizer::finish() {
  if (lineHasText_) {
    out_ += "\r\n";
    lineHasText_ = false;
  }
  if (!anyText_ && mode_ == VDKIMCanonMode::kSimple) {
    out_ = "\r\n";
  }
  flush();
}

void VDKIMBodyCanonicalizer::flush() {
  if (!out_.empty()) {
    sink_(out_);
    out_.clear();
  }
}

// ---- Tag-lists -----------------------------------------------------------------------------

std::optional<VDKIMTagList> ParseDKIMTagList(std::string_view text) {
  // position may equal the size so the text after the last ';' is read. An empty tag is allowed
  // only there, so "v=1;" parses, "" gives an empty list and "v=1;;a=2" fails.
  VDKIMTagList tags;
  std::size_t position = 0;
  while (position <= text.size()) {
    const std::size_t semicolon = std::min(text.find(';', position), text.size());
    const std::string_view spec = TrimBlanks(text.substr(position, semicolon - position));
    position = semicolon + 1;
    if (spec.empty()) {
      if (position > text.size()) {
        break;  // a ';' may end the list
      }
      return std::nullopt;
    }
    const std::size_t equals = spec.find('=');
    if (equals == std::string_view::npos) {
      return std::nullopt;
    }
    // A name is a letter followed by letters, digits or '_'; "1a=2" and "=1" fail, as does a name
    // given twice. The value is trimmed but keeps inner folds, as in "from\r\n :to".
    const std::string_view name = TrimBlanks(spec.substr(0, equals));
    if (name.empty() || !std::isalpha(static_cast<unsigned char>(name.front())) ||
        !std::all_of(name.begin(), name.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
        })) {
      return std::nullopt;
    }
    if (FindDKIMTag(tags, name) != nullptr) {
      return std::nullopt;
    }
    tags.emplace_back(std::string(name), std::string(TrimBlanks(spec.substr(equals + 1))));
  }
  return tags;
}

// Exact, case-sensitive match; the first tag with the name wins.
const std::string* FindDKIMTag(const VDKIMTagList& tags, std::string_view name) {
  for (const auto& tag : tags) {
    if (tag.first == name) {
      return &tag.second;
    }
  }
  return nullptr;
}

// lineLength counts the characters on the current line. A fold writes CR LF and one SP, so the new
// line starts at 1. A normal piece moves whole to a new line when it does not fit, and is written
// whole even if longer than a line. For "b" and "bh" only the name and '=' must fit, and the value
// then fills each line.
std::string FormatDKIMHeaderField(std::string_view name, const VDKIMTagList& tags) {
  std::string out(name);
  out += ":";
  std::size_t lineLength = out.size();
  auto fold = [&] {
    out += "\r\n ";
    lineLength = 1;
  };
  for (std::size_t t = 0; t < tags.size(); ++t) {
    const bool last = t + 1 == tags.size();
    const bool base64 = tags[t].first == "b" || tags[t].first == "bh";
    std::vector<std::string> pieces = TagPieces(tags[t], last);
    for (std::size_t p = 0; p < pieces.size(); ++p) {
      std::string_view piece = pieces[p];
      if (p == 0) {
        // A blank between tags; the tag moves to a new line when it would not fit.
        const std::size_t want = base64 ? tags[t].first.size() + 1 : piece.size();
        // Example: at 75 characters, "d=example.org;" (14) gives 75+1+14 > 78, so it starts a new
        // line " d=example.org;" of length 15.
        if (lineLength + 1 + want > kFoldedLineMax) {
          fold();
        } else {
          out += ' ';
          ++lineLength;
        }
      } else if (lineLength + piece.size() > kFoldedLineMax) {
        fold();
      }
      // Example: a 346-character "b=..." piece at column 10 writes 68 characters, folds, then
      // writes 77 per line until the rest fits.
      while (base64 && lineLength + piece.size() > kFoldedLineMax) {
        // Blanks inside base64 are ignored: the value fills each line.
        const std::size_t room = kFoldedLineMax - lineLength;
        out += piece.substr(0, room);
        piece.remove_prefix(room);
        fold();
      }
      out += piece;
      lineLength += piece.size();
    }
  }
  out += "\r\n";
  return out;
}

// Tags are visited from the start of the value, skipping blanks and line ends before each name.
// "bh" is skipped because 'h' is neither a blank nor '='. The result keeps everything up to the
// '=' and everything from the ';' that ends the value. Without a "b" tag the text comes back
// unchanged.
std::string WithoutSignatureValue(std::string_view fieldText) {
  // The "b" tag: at the start of the value or after a ';', blanks allowed around the name.
  const std::size_t colon = fieldText.find(':');
  std::size_t position = colon == std::string_view::npos ? 0 : colon + 1;
  while (position < fieldText.size()) {
    std::size_t name = position;
    while (name < fieldText.size() && (IsBlank(fieldText[name]) || IsLineEnd(fieldText[name]))) {
      ++name;
    }
    std::size_t after = name;
    if (after < fieldText.size() && fieldText[after] == 'b') {
      ++after;
      while (after < fieldText.size() && IsBlank(fieldText[after])) {
        ++after;
      }
      if (after < fieldText.size() && fieldText[after] == '=') {
        std::size_t end = after + 1;
        while (end < fieldText.size() && fieldText[end] != ';') {
          ++end;
        }
        // Keep the line end that closes the field.
        std::size_t keep = end;
        if (end == fieldText.size()) {
          // When the value runs to the end of the field, its closing line ends are kept, so
          // "b=abc\r\n" becomes "b=\r\n".
          while (keep > after + 1 && IsLineEnd(fieldText[keep - 1])) {
            --keep;
          }
        }
        std::string out(fieldText.substr(0, after + 1));
        out += fieldText.substr(keep);
        return out;
      }
    }
    // Moves to the next tag by the next ';' after the current tag's start.
    const std::size_t semicolon = fieldText.find(';', position);
    if (semicolon == std::string_view::npos) {
      break;
    }
    position = semicolon + 1;
  }
  return std::string(fieldText);
}
