/*
 * Reads a TSIG key from file text given in one of three forms and returns the chosen key with its
 * secret base64-decoded. WrittenKeys picks the form from the trimmed text: a leading "key:" means
 * YAML, any "{" means key blocks, and anything else means the bare one-word secret. Each reader
 * yields written keys with the line they start on. ReadTSIGKeyFile then picks one by name, or
 * takes the only key, requires a secret and decodes it. The error texts built here hold fixed
 * words, line numbers or the wanted name, never the secret.
 */
#include "dns/VTSIGKeyFile.h"

#include <optional>
#include <vector>

#include "crypto/VDigest.h"
#include "dns/VDNSMessageReader.h"

namespace {

// A key as written, its secret still in base64.
struct VWrittenKey {
  std::string name;
  std::string algorithm;
  std::string secret;
  // The line the key starts on, used in error texts.
  std::size_t line = 0;
};

// Carriage return counts as blank, so CRLF lines trim like LF lines.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && IsBlank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// Drops at most one trailing dot.
std::string WithoutTrailingDot(std::string_view name) {
  if (name.ends_with('.')) {
    name.remove_suffix(1);
  }
  return std::string(name);
}

// One word of a key block: a quoted text, a bare word or one of "{", "}", ";".
struct VToken {
  // `quoted` keeps a quoted "{" or "key" apart from punctuation and keywords, which ReadKeyBlocks
  // matches only when they are unquoted.
  std::string text;
  bool quoted = false;
  std::size_t line = 1;
};

// The tokens of the block form, without comments ("#", "//" and "/* */").
std::vector<VToken> Tokens(std::string_view text) {
  std::vector<VToken> tokens;
  // Lines count from 1, and newlines inside block comments are counted too, so later tokens keep
  // their true lines.
  std::size_t line = 1;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
      ++i;
    } else if (IsBlank(c)) {
      ++i;
    } else if (c == '#' || text.substr(i, 2) == "//") {
      i = text.find('\n', i);
      i = i == std::string_view::npos ? text.size() : i;
    } else if (text.substr(i, 2) == "/*") {
      const std::size_t end = text.find("*/", i + 2);
      for (std::size_t j = i; j < text.size() && j < end; ++j) {
        line += text[j] == '\n' ? 1 : 0;
      }
      i = end == std::string_view::npos ? text.size() : end + 2;
    } else if (c == '{' || c == '}' || c == ';') {
      tokens.push_back({std::string(1, c), false, line});
      ++i;
    } else if (c == '"') {
      // Quoted text has no escapes; an unclosed quote runs to the end, and i then lands one past
      // the end, which ends the loop.
      const std::size_t end = text.find('"', i + 1);
      const std::size_t stop = end == std::string_view::npos ? text.size() : end;
      tokens.push_back({std::string(text.substr(i + 1, stop - i - 1)), true, line});
      i = stop + 1;
    } else {
      // A bare word stops at a blank, a brace, a semicolon or a quote.
      std::size_t end = i;
      while (end < text.size() && !IsBlank(text[end]) && text[end] != '{' && text[end] != '}' &&
             text[end] != ';' && text[end] != '"') {
        ++end;
      }
      tokens.push_back({std::string(text.substr(i, end - i)), false, line});
      i = end;
    }
  }
  return tokens;
}

VStatus Unreadable(std::string_view what, std::size_t line) {
  return VStatus::Error("the key file cannot be read: " + std::string(what) + " on line " +
                        std::to_string(line));
}

// key "name" { algorithm NAME; secret "BASE64"; };  (other statements inside are skipped)
VResult<std::vector<VWrittenKey>> ReadKeyBlocks(std::string_view text) {
  const std::vector<VToken> tokens = Tokens(text);
  std::vector<VWrittenKey> keys;
  std::size_t i = 0;
  // at() is false past the last token, so lookahead needs no separate bounds checks.
  const auto at = [&tokens](std::size_t k, std::string_view word) {
    return k < tokens.size() && !tokens[k].quoted && tokens[k].text == word;
  };
  while (i < tokens.size()) {
    const std::size_t line = tokens[i].line;
    // Every top-level block must begin with `key NAME {`, where the name token may be quoted or
    // bare.
    if (!at(i, "key") || i + 2 >= tokens.size() || !at(i + 2, "{")) {
      return Unreadable("expected key \"name\" {", line);
    }
    VWrittenKey key{WithoutTrailingDot(tokens[i + 1].text), "", "", line};
    i += 3;
    // Each statement is exactly three tokens; other words are skipped, and a later algorithm or
    // secret replaces an earlier one.
    while (i < tokens.size() && !at(i, "}")) {
      // A statement: a word, its value, then ";".
      if (i + 2 >= tokens.size() || !at(i + 2, ";")) {
        return Unreadable("expected a statement ending in ;", tokens[i].line);
      }
      if (at(i, "algorithm")) {
        key.algorithm = tokens[i + 1].text;
      } else if (at(i, "secret")) {
        key.secret = tokens[i + 1].text;
      }
      i += 3;
    }
    // The tokens ran out before a "}".
    if (!at(i, "}")) {
      return Unreadable("the block is not closed", line);
    }
    ++i;
    // The semicolon after the closing brace is optional.
    if (at(i, ";")) {
      ++i;
    }
    keys.push_back(std::move(key));
  }
  return keys;
}

// The "key:" section in YAML: "- id: NAME" starts a key, "algorithm:" and "secret:" fill it.
std::vector<VWrittenKey> ReadYAMLKeys(std::string_view text) {
  // Lines are read one by one without tracking indentation. Any "- id:" line starts a new key, and
  // the id, algorithm and secret fields that follow fill the newest key. Fields before the first
  // key, lines without a colon and other field names are ignored.
  std::vector<VWrittenKey> keys;
  std::size_t line = 0;
  while (!text.empty()) {
    ++line;
    const std::size_t end = text.find('\n');
    std::string_view row = Trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (row.starts_with("- ")) {
      row = Trim(row.substr(2));
      if (row.starts_with("id:")) {
        keys.push_back({"", "", "", line});
      }
    }
    const std::size_t colon = row.find(':');
    if (keys.empty() || colon == std::string_view::npos) {
      continue;
    }
    const std::string_view field = row.substr(0, colon);
    std::string_view value = Trim(row.substr(colon + 1));
    // Matching single or double quotes around a value are removed, so a quoted id and an unquoted
    // one read the same.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (field == "id") {
      keys.back().name = WithoutTrailingDot(value);
    } else if (field == "algorithm") {
      keys.back().algorithm = std::string(value);
    } else if (field == "secret") {
      keys.back().secret = std::string(value);
    }
  }
  return keys;
}

VResult<std::vector<VWrittenKey>> WrittenKeys(std::string_view text) {
  // Only the start of the trimmed text selects YAML, while a brace anywhere selects the block
  // form, even one inside a comment.
  const std::string_view trimmed = Trim(text);
  if (trimmed.starts_with("key:")) {
    return ReadYAMLKeys(trimmed);
  }
  if (trimmed.find('{') != std::string_view::npos) {
    return ReadKeyBlocks(trimmed);
  }
  // The bare form: one word of base64 alone, comment lines ("#") aside.
  std::vector<VWrittenKey> keys;
  std::size_t line = 0;
  // Scans the untrimmed text so that line numbers match the file.
  for (std::string_view rest = text; !rest.empty();) {
    ++line;
    const std::size_t end = rest.find('\n');
    const std::string_view row = Trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (row.empty() || row.starts_with('#')) {
      continue;
    }
    if (!keys.empty() || row.find_first_of(" \t") != std::string_view::npos) {
      return Unreadable("more than one word of base64", line);
    }
    // A bare key has an empty name and algorithm.
    keys.push_back({"", "", std::string(row), line});
  }
  return keys;
}

}  // namespace

VResult<VTSIGKeyFileEntry> ReadTSIGKeyFile(std::string_view text, std::string_view wantedName) {
  VResult<std::vector<VWrittenKey>> keys = WrittenKeys(text);
  if (!keys.ok()) {
    return keys.status();
  }
  if (keys.value().empty()) {
    return VStatus::Error("the key file holds no key");
  }
  const std::string wanted = WithoutTrailingDot(wantedName);
  const VWrittenKey* chosen = nullptr;
  // A single key is taken when no name is wanted or when the key is unnamed, so a bare secret
  // serves any wanted name; a single named key asked for under another name goes to the search and
  // can fail there.
  if (keys.value().size() == 1 && (wanted.empty() || keys.value()[0].name.empty())) {
    chosen = &keys.value()[0];
  } else if (wanted.empty()) {
    return VStatus::Error("the key file holds several keys: name one");
  } else {
    for (const VWrittenKey& key : keys.value()) {
      // The first key whose name matches is taken.
      if (SameDNSName(key.name, wanted)) {
        chosen = &key;
        break;
      }
    }
  }
  if (chosen == nullptr) {
    return VStatus::Error("the key file holds no key named " + wanted);
  }
  // Reported with the key's own line.
  if (chosen->secret.empty()) {
    return Unreadable("a key without a secret", chosen->line);
  }
  std::optional<std::string> secret = Base64Decode(chosen->secret);
  // A secret that decodes to no bytes is refused like one that fails to decode.
  if (!secret || secret->empty()) {
    return VStatus::Error("the key file's secret is not base64");
  }
  // The algorithm is returned as written; it is not checked here.
  return VTSIGKeyFileEntry{chosen->name, chosen->algorithm, std::move(*secret)};
}
