// "VSieveInterpreter (Variables)": the expansion of ${...} in strings and the "set" command
// (RFC 5229), and the flag commands of imap4flags (RFC 5232), whose internal variable holds
// the flags for keep and fileinto.

#include "mailbox/VSieveInterpreter.h"

#include <algorithm>
#include <set>

#include "mailbox/VSieveAddress.h"
#include "mailbox/VSieveValidator.h"

namespace {

// Expanded strings stop growing here, so a line of references cannot fill the memory.
constexpr std::size_t kExpandedMax = 64 * 1024;

bool IsDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// identifier *("." identifier): a variable name, with namespaces (RFC 5229 section 3).
bool IsReferenceName(std::string_view name) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = name.find('.', start);
    if (!IsSieveVariableName(name.substr(start, dot - start))) {
      return false;
    }
    if (dot == std::string_view::npos) {
      return true;
    }
    start = dot + 1;
  }
}

// Cuts to at most `max` bytes without splitting a UTF-8 character.
void CutUTF8(std::string& text, std::size_t max) {
  if (text.size() <= max) {
    return;
  }
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  text.resize(end);
}

char Upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

std::string VSieveInterpreter::variable(std::string_view name) const {
  if (IsDigits(name)) {
    std::size_t index = 0;
    for (const char c : name) {
      index = std::min<std::size_t>(index * 10 + static_cast<std::size_t>(c - '0'), 100);
    }
    return index < matchValues_.size() ? matchValues_[index] : std::string();
  }
  auto found = values_.find(SieveLower(name));
  return found == values_.end() ? std::string() : found->second;
}

void VSieveInterpreter::assign(std::string_view name, std::string value) {
  CutUTF8(value, environment_.limits.variableMax);
  values_[SieveLower(name)] = std::move(value);
}

std::string VSieveInterpreter::expand(std::string_view text) {
  if (!variables_ || text.find("${") == std::string_view::npos) {
    return std::string(text);
  }
  std::string out;
  std::size_t at = 0;
  while (at < text.size() && out.size() < kExpandedMax) {
    const std::size_t open = text.find("${", at);
    if (open == std::string_view::npos) {
      out += text.substr(at);
      break;
    }
    out += text.substr(at, open - at);
    const std::size_t close = text.find('}', open + 2);
    const std::string_view name = close == std::string_view::npos
                                      ? std::string_view()
                                      : text.substr(open + 2, close - open - 2);
    if (close != std::string_view::npos && (IsDigits(name) || IsReferenceName(name))) {
      // Names in a namespace this engine does not know expand to nothing.
      if (name.find('.') == std::string_view::npos) {
        out += variable(name);
      }
      at = close + 1;
    } else {
      // Not a reference ("${", "${a b}"): the text stays as written.
      out += "${";
      at = open + 2;
    }
  }
  CutUTF8(out, kExpandedMax);
  steps_ += out.size() / 64;  // the budget covers copying as well as comparing
  return out;
}

std::vector<std::string> VSieveInterpreter::expand(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) {
    out.push_back(expand(text));
  }
  return out;
}

void VSieveInterpreter::set(const VSieveArguments& arguments) {
  const std::string& name = arguments.positionals[0]->strings.front();
  std::string value = expand(arguments.positionals[1]->strings.front());
  // Modifiers apply from the highest precedence down (RFC 5229 section 4.1).
  if (arguments.has(":lower")) {
    value = SieveLower(value);
  } else if (arguments.has(":upper")) {
    std::transform(value.begin(), value.end(), value.begin(), Upper);
  }
  if (!value.empty() && arguments.has(":lowerfirst")) {
    value[0] = SieveLower(value.substr(0, 1))[0];
  } else if (!value.empty() && arguments.has(":upperfirst")) {
    value[0] = Upper(value[0]);
  }
  if (arguments.has(":quotewildcard")) {
    std::string quoted;
    for (const char c : value) {
      if (c == '*' || c == '?' || c == '\\') {
        quoted += '\\';
      }
      quoted += c;
    }
    value = std::move(quoted);
  }
  if (arguments.has(":length")) {
    // Characters, not bytes: UTF-8 continuation bytes do not count.
    const auto characters = std::count_if(value.begin(), value.end(), [](char c) {
      return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    });
    value = std::to_string(characters);
  }
  assign(name, std::move(value));
}

std::vector<std::string> VSieveInterpreter::flagsOf(const std::string& text) const {
  // A set of the lower-case names keeps this linear: flag lists may hold thousands of names.
  std::vector<std::string> flags;
  std::set<std::string> seen;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = text.find_first_not_of(' ', at);
    if (start == std::string::npos) {
      break;
    }
    const std::size_t end = std::min(text.find(' ', start), text.size());
    std::string flag = text.substr(start, end - start);
    if (seen.insert(SieveLower(flag)).second) {
      flags.push_back(std::move(flag));
    }
    at = end;
  }
  return flags;
}

std::string VSieveInterpreter::flagText(const VSieveArguments& arguments) {
  const VSieveArgument* flags = arguments.value(":flags");
  if (flags == nullptr) {
    return flags_;
  }
  std::string text;
  for (const std::string& flag : expand(flags->strings)) {
    text += flag + " ";
  }
  return text;
}

void VSieveInterpreter::changeFlags(const VSieveCommand& c, const VSieveArguments& arguments) {
  const bool named = arguments.positionals.size() == 2;
  const std::string name = named ? arguments.positionals[0]->strings.front() : std::string();
  std::string given;
  for (const std::string& flag : expand(arguments.positionals.back()->strings)) {
    given += flag + " ";
  }
  const std::string before = named ? variable(name) : flags_;
  steps_ += (given.size() + before.size()) / 16;  // the budget covers flag lists as well
  std::vector<std::string> current = flagsOf(before);
  if (c.name == "setflag") {
    current = flagsOf(given);
  } else if (c.name == "addflag") {
    current = flagsOf(before + " " + given);
  } else {
    std::set<std::string> removed;
    for (const std::string& flag : flagsOf(given)) {
      removed.insert(SieveLower(flag));
    }
    current.erase(std::remove_if(current.begin(), current.end(),
                                 [&removed](const std::string& flag) {
                                   return removed.count(SieveLower(flag)) != 0;
                                 }),
                  current.end());
  }
  std::string text;
  for (const std::string& flag : current) {
    text += (text.empty() ? "" : " ") + flag;
  }
  if (named) {
    assign(name, std::move(text));
  } else {
    CutUTF8(text, environment_.limits.variableMax);
    flags_ = std::move(text);
  }
}
