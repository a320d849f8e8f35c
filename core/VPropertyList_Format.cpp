/*
 * Turns settings values into property-list text that the reader in VPropertyList_Parse.cpp reads
 * back as the same values. All helpers append to one output string. AppendValue dispatches on the
 * value's kind, and the container helpers recurse through it, passing down the nesting level that
 * sets the indentation. Strings are written bare when the reader would take them as one bare
 * token, and are quoted with escapes otherwise.
 */
#include "core/VPropertyList.h"

#include "core/VUtilities_Text.h"

namespace {

constexpr std::string_view kIndent = "    ";

// Uses the reader's bare-character set. Empty text must be quoted, because the reader rejects a
// bare token of no characters.
bool CanWriteBare(std::string_view text) {
  if (text.empty() || text.find("//") != std::string_view::npos ||
      text.find("/*") != std::string_view::npos) {
    return false;  // a bare "//..." would read back as a comment
  }
  for (const char c : text) {
    if (!(IsAlphaDigit(c) || c == '_' || c == '$' || c == '/' || c == ':' || c == '.' ||
          c == '-')) {
      return false;
    }
  }
  return true;
}

// Always writes three digits, so a digit that follows in the text is never taken into the escape.
// Byte 0xE9 (233 = 3·64 + 5·8 + 1) becomes \351.
void AppendOctal(std::string& out, unsigned char byte) {
  out.push_back('\\');
  out.push_back(static_cast<char>('0' + (byte >> 6)));
  out.push_back(static_cast<char>('0' + ((byte >> 3) & 7)));
  out.push_back(static_cast<char>('0' + (byte & 7)));
}

void AppendString(std::string& out, std::string_view text) {
  if (CanWriteBare(text)) {
    out.append(text);
    return;
  }
  out.push_back('"');
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Control bytes without a short escape, DEL and every byte from 0x80 up are written as
        // octal, which keeps the file ASCII.
        if (byte < 0x20 || byte >= 0x7F) {
          AppendOctal(out, byte);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// Two lowercase hex digits per byte, with a blank after every four bytes: the five bytes 01 02 03
// 04 05 give <01020304 05>. The reader skips the blanks.
void AppendData(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('<');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0 && i % 4 == 0) {
      out.push_back(' ');
    }
    const auto byte = static_cast<unsigned char>(bytes[i]);
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 15]);
  }
  out.push_back('>');
}

void AppendIndent(std::string& out, std::size_t level) {
  for (std::size_t i = 0; i < level; ++i) {
    out.append(kIndent);
  }
}

void AppendValue(std::string& out, const VSettingsValue& value, std::size_t level);

void AppendDictionary(std::string& out, const VSettings& dictionary, std::size_t level) {
  if (dictionary.empty()) {
    out += "{}";
    return;
  }
  out += "{\n";
  // Every entry ends with ";", the last one included; the reader accepts that too.
  for (const VSettings::Entry& entry : dictionary.entries()) {
    AppendIndent(out, level + 1);
    AppendString(out, entry.key);
    out += " = ";
    AppendValue(out, entry.value, level + 1);
    out += ";\n";
  }
  AppendIndent(out, level);
  out += "}";
}

void AppendArray(std::string& out, const VSettingsArray& array, std::size_t level) {
  if (array.empty()) {
    out += "()";
    return;
  }
  out += "(\n";
  for (std::size_t i = 0; i < array.size(); ++i) {
    AppendIndent(out, level + 1);
    AppendValue(out, array[i], level + 1);
    // Every element but the last is followed by a comma.
    out += i + 1 < array.size() ? ",\n" : "\n";
  }
  AppendIndent(out, level);
  out += ")";
}

void AppendValue(std::string& out, const VSettingsValue& value, std::size_t level) {
  if (const std::string* text = value.asString()) {
    AppendString(out, *text);
  } else if (const VSettingsArray* array = value.asArray()) {
    AppendArray(out, *array, level);
  } else if (const VSettings* dictionary = value.asDictionary()) {
    AppendDictionary(out, *dictionary, level);
  } else if (const VSettingsData* data = value.asData()) {
    AppendData(out, data->bytes);
  }
}

}  // namespace

std::string FormatPropertyList(const VSettingsValue& value) {
  std::string out;
  AppendValue(out, value, 0);
  out.push_back('\n');
  return out;
}

std::string FormatPropertyList(const VSettings& dictionary) {
  std::string out;
  AppendDictionary(out, dictionary, 0);
  out.push_back('\n');
  return out;
}
