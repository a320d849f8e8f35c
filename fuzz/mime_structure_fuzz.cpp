// MIME structure parser over any bytes. The first input byte picks how many bytes the
// reader hands out per call, so lines and boundaries cross every slice edge. Properties:
// offsets and sizes stay within the message; every part begins at or before its header end
// and ends at or after it; children lie inside their parent, in order and without overlap;
// line counts are not negative and the header's lines are part of the part's; and the tree
// is the same whatever the slice size.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/VFuzzCheck.h"
#include "mailbox/VMIMEParser.h"

namespace {

VMessageReader SlicedReader(std::string_view text, std::size_t step) {
  return [text, step](std::uint64_t offset, std::uint64_t length) -> std::optional<std::string> {
    if (offset >= text.size()) {
      return std::nullopt;
    }
    return std::string(text.substr(offset, std::min<std::uint64_t>(length, step)));
  };
}

void CheckPart(const bodyElem& part, const bodyElem* parent, std::uint64_t size,
               std::string_view text, std::size_t depth) {
  FuzzCheck(part.partBeg <= part.headerEnd && part.headerEnd <= part.partEnd,
            "a part's offsets are out of order", text);
  FuzzCheck(part.partEnd <= size, "a part ends past the message", text);
  FuzzCheck(part.nHeaderLines >= 0 && part.nLines >= part.nHeaderLines,
            "a part's line counts do not add up", text);
  FuzzCheck(part.parent == parent, "a part's parent link is wrong", text);
  FuzzCheck(!part.contentType.empty(), "a part without a type", text);
  FuzzCheck(depth <= 2 * kMIMEMaxNesting + 2, "the tree is deeper than the nesting limit", text);
  if (parent != nullptr) {
    FuzzCheck(part.partBeg >= parent->headerEnd && part.partEnd <= parent->partEnd,
              "a part lies outside its parent's body", text);
  }
  std::uint64_t previousEnd = part.headerEnd;
  for (const auto& child : part.subElements) {
    FuzzCheck(child->partBeg >= previousEnd, "parts overlap or are out of order", text);
    previousEnd = child->partEnd;
    CheckPart(*child, &part, size, text, depth + 1);
  }
  FuzzCheck(!part.isMessage() || part.subElements.size() <= 1,
            "a message part with more than one embedded message", text);
}

// The tree as text, to compare the trees of two readings.
std::string Describe(const bodyElem& part) {
  std::string out = part.contentType + "/" + part.subtype + ";" + part.encoding + ";" +
                    std::to_string(part.partBeg) + "," + std::to_string(part.headerEnd) + "," +
                    std::to_string(part.partEnd) + "," + std::to_string(part.nLines) + "," +
                    std::to_string(part.nHeaderLines) + ";" + part.disposition + ";" +
                    part.dispositionFilename + ";";
  for (const auto& [attribute, value] : part.parameters) {
    out += attribute + "=" + value + ";";
  }
  out += "(";
  for (const auto& child : part.subElements) {
    out += Describe(*child) + ",";
  }
  return out + ")";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = FuzzText(data, size);
  const std::size_t step = 1 + TakeFuzzByte(text) % 64;
  const VMessageReader whole = SlicedReader(text, text.size() + 1);
  const VMessageReader sliced = SlicedReader(text, step);
  const std::unique_ptr<bodyElem> tree = ParseMIMEMessage(whole);
  FuzzCheck(tree != nullptr, "no tree without a search", text);
  CheckPart(*tree, nullptr, text.size(), text, 0);
  FuzzCheck(tree->partBeg == 0, "the message does not start at 0", text);
  const std::unique_ptr<bodyElem> again = ParseMIMEMessage(sliced);
  FuzzCheck(again != nullptr && Describe(*again) == Describe(*tree),
            "the tree depends on the slice size", text);
  // The header end found alone agrees with the tree's.
  FuzzCheck(FindHeaderEnd(sliced, 0) == tree->headerEnd || tree->headerEnd == tree->partEnd,
            "the header end differs from the tree's", text);
  return 0;
}
