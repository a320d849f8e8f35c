#include "mailauth/VSPFMacros.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <vector>

#include "core/VIPAddress.h"

namespace {

constexpr std::string_view kDelimiters = ".-+,/_=";
// Parts beyond this many are all kept anyway; bounds the number read from the record.
constexpr std::size_t kTransformerDigitsMax = 128;

bool IsLiteral(char c, bool explanation) {
  auto byte = static_cast<unsigned char>(c);
  return (byte >= 0x21 && byte <= 0x7e && c != '%') || (explanation && c == ' ');
}

// The text a macro letter stands for, before the transformers; Scan has checked the letter.
std::string LetterValue(char letter, const VSPFMacros::Context& context) {
  std::size_t at = context.sender.rfind('@');
  if ((letter == 's' || letter == 'l') && context.localPartUsed != nullptr) {
    *context.localPartUsed = true;
  }
  switch (letter) {
    case 's':
      return context.sender;
    case 'l':
      return at == std::string::npos ? context.sender : context.sender.substr(0, at);
    case 'o':
      return at == std::string::npos ? context.sender : context.sender.substr(at + 1);
    case 'd':
      return context.domain;
    case 'i':
      return context.client->dottedNibbles();
    case 'p':
      return context.validatedName ? context.validatedName() : std::string("unknown");
    case 'v':
      return std::string(context.client->isIPv6() ? "ip6" : "in-addr");
    case 'h':
      return context.helo;
    case 'c':
      return context.client->text();
    case 'r':
      return context.receiver.empty() ? std::string("unknown") : context.receiver;
    default:
      break;
  }
  return std::to_string(static_cast<long long>(std::time(nullptr)));  // 't'
}

// Splits on the delimiters, reverses if asked, keeps the rightmost `keep` parts (0: all) and
// joins them with dots (RFC 7208 7.3).
std::string Transform(const std::string& value, std::size_t keep, bool reverse,
                      std::string_view delimiters) {
  std::vector<std::string> parts(1);
  for (char c : value) {
    if (delimiters.find(c) != std::string_view::npos) {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  if (reverse) {
    std::reverse(parts.begin(), parts.end());
  }
  std::size_t first = keep != 0 && keep < parts.size() ? parts.size() - keep : 0;
  std::string joined;
  for (std::size_t i = first; i < parts.size(); ++i) {
    joined += (i == first ? "" : ".") + parts[i];
  }
  return joined;
}

// RFC 3986 escaping for the upper-case letters: everything but the unreserved characters.
std::string URLEscape(const std::string& value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      escaped += c;
    } else {
      escaped += '%';
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0x0f];
    }
  }
  return escaped;
}

}  // namespace

// Where an expansion goes. An explanation keeps its first kExplanationMax characters; a domain
// name keeps only its tail, which is all that left-truncation to kDomainMax characters can
// leave: the result is the part after the first dot among the last kDomainMax + 1 characters
// (after a trailing dot is dropped), so a tail of kDomainMax + 2 characters gives the same name
// as the whole. The tail is cut back only when it has grown to a few times that, so appending
// stays linear.
class VSPFMacros::Output {
 public:
  explicit Output(bool explanation) : explanation_(explanation) {}

  // Whether more text would still be kept: an explanation stops taking text once full.
  bool wantsMore() const { return !explanation_ || text_.size() < kExplanationMax; }

  void append(std::string_view piece) {
    if (explanation_) {
      text_.append(piece.substr(0, kExplanationMax - std::min(kExplanationMax, text_.size())));
      return;
    }
    text_.append(piece);
    if (text_.size() > 4 * kTailKept) {
      text_.erase(0, text_.size() - kTailKept);
    }
  }

  std::string take() { return std::move(text_); }

 private:
  static constexpr std::size_t kTailKept = 2 * kDomainMax;
  const bool explanation_;
  std::string text_;
};

VStatus VSPFMacros::Check(std::string_view text, bool explanation) {
  return Scan(text, nullptr, explanation, nullptr);
}

VResult<std::string> VSPFMacros::ExpandExplanation(std::string_view text, const Context& context) {
  Output output(true);
  if (VStatus syntax = Scan(text, &context, true, &output); !syntax.ok()) {
    return syntax;
  }
  return output.take();
}

VResult<std::string> VSPFMacros::ExpandDomain(std::string_view text, const Context& context) {
  Output output(false);
  if (VStatus syntax = Scan(text, &context, false, &output); !syntax.ok()) {
    return syntax;
  }
  std::string name = output.take();
  if (!name.empty() && name.back() == '.') {
    name.pop_back();
  }
  if (name.size() > kDomainMax) {
    // The first dot that leaves at most kDomainMax characters after it.
    std::size_t dot = name.find('.', name.size() - kDomainMax - 1);
    if (dot == std::string::npos) {
      return VStatus::Error("expanded domain name longer than 253 characters");
    }
    name.erase(0, dot + 1);
  }
  return name;
}

// One pass over a macro-string: checks it and, with a context, expands it into `output`.
VStatus VSPFMacros::Scan(std::string_view text, const Context* context, bool explanation,
                         Output* output) {
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != '%') {
      if (!IsLiteral(c, explanation)) {
        return VStatus::Error("bad character in macro-string");
      }
      if (output != nullptr) {
        output->append(std::string_view(&text[i], 1));
      }
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) {
      return VStatus::Error("'%' at the end of a macro-string");
    }
    char next = text[i + 1];
    if (next == '%' || next == '_' || next == '-') {
      if (output != nullptr) {
        output->append(next == '%' ? "%" : next == '_' ? " " : "%20");
      }
      i += 2;
      continue;
    }
    if (next != '{') {
      return VStatus::Error(std::string("bad macro '%") + next + "'");
    }
    std::size_t close = text.find('}', i + 2);
    if (close == std::string_view::npos || close == i + 2) {
      return VStatus::Error("unterminated macro");
    }
    std::string_view body = text.substr(i + 2, close - i - 2);
    char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(body[0])));
    if (std::string_view("slodiphcrtv").find(letter) == std::string_view::npos) {
      return VStatus::Error(std::string("unknown macro letter '") + body[0] + "'");
    }
    if (!explanation && std::string_view("crt").find(letter) != std::string_view::npos) {
      return VStatus::Error(std::string("macro letter '") + letter + "' outside an explanation");
    }
    std::size_t pos = 1;
    std::size_t keep = 0;
    bool digits = false;
    while (pos < body.size() && std::isdigit(static_cast<unsigned char>(body[pos]))) {
      keep = std::min(keep * 10 + static_cast<std::size_t>(body[pos] - '0'), kTransformerDigitsMax);
      digits = true;
      ++pos;
    }
    if (digits && keep == 0) {
      return VStatus::Error("macro transformer of zero parts");
    }
    bool reverse = pos < body.size() && (body[pos] == 'r' || body[pos] == 'R');
    pos += reverse ? 1 : 0;
    std::string_view delimiters = body.substr(pos);
    if (delimiters.find_first_not_of(kDelimiters) != std::string_view::npos) {
      return VStatus::Error("bad macro delimiter");
    }
    // A full explanation asks for no more values (%{p} would cost DNS lookups).
    if (context != nullptr && output != nullptr && output->wantsMore()) {
      std::string part = Transform(LetterValue(letter, *context), keep, reverse,
                                   delimiters.empty() ? "." : delimiters);
      output->append(std::isupper(static_cast<unsigned char>(body[0])) ? URLEscape(part) : part);
    }
    i = close + 1;
  }
  return VStatus::OK();
}
