/*
 * A test double for VSieveMessage built from one text. The constructor splits header fields from
 * the body at the first empty line, joins continuation lines onto the field before them, and
 * offers the whole body as one text/plain part until setParts replaces that list. Header lookups
 * apply SieveLower to both names and return the values in the order the fields appear. The second
 * class keeps vacation replies in a vector keyed by sender and handle joined with a newline.
 */
#pragma once
// A message for the Sieve tests: header fields and body from a text, the envelope and the
// MIME parts given directly. Only tests include it.

#include <string>
#include <utility>
#include <vector>

#include "mailbox/VSieveAddress.h"
#include "mailbox/VSieveMessage.h"
#include "mailbox/VSieveVacationMemory.h"

class VSieveTestMessage : public VSieveMessage {
 public:
  // `text` is "Name: value\n..." and, after an empty line, the body; continuation lines fold.
  explicit VSieveTestMessage(std::string text, std::string from = "sender@example.org",
                             std::string to = "user@example.com")
      : text_(std::move(text)), from_(std::move(from)), to_(std::move(to)) {
    std::size_t at = 0;
    while (at < text_.size()) {
      std::size_t end = text_.find('\n', at);
      if (end == std::string::npos) {
        end = text_.size();
      }
      std::string line = text_.substr(at, end - at);
      at = end + 1;
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      if (line.empty()) {
        // The body is everything after the first empty line. A text with no empty line leaves
        // body_ empty.
        body_ = at < text_.size() ? text_.substr(at) : std::string();
        break;
      }
      // A continuation line is appended with its leading blank and without the line break, so
      // "Subject: a" then "\tb" gives "a\tb". A blank-led line before any field goes on to the
      // colon search instead.
      if ((line[0] == ' ' || line[0] == '\t') && !fields_.empty()) {
        fields_.back().second += line;
        continue;
      }
      const std::size_t colon = line.find(':');
      // Only spaces after the colon are skipped; tabs and trailing blanks stay in the value.
      const std::size_t valueStart = line.find_first_not_of(' ', colon + 1);
      fields_.emplace_back(line.substr(0, colon),
                           valueStart == std::string::npos ? "" : line.substr(valueStart));
    }
    // This default part stays until setParts replaces it.
    parts_.push_back({"text/plain", body_});
  }

  std::vector<std::string> headerValues(std::string_view name) const override {
    std::vector<std::string> values;
    for (const auto& [field, value] : fields_) {
      if (SieveLower(field) == SieveLower(name)) {
        values.push_back(value);
      }
    }
    return values;
  }
  std::string envelopeFrom() const override { return from_; }
  std::string envelopeTo() const override { return to_; }
  std::uint64_t size() const override { return text_.size(); }
  std::string rawBody() const override { return body_; }
  std::vector<BodyPart> bodyParts() const override { return parts_; }

  void setParts(std::vector<BodyPart> parts) { parts_ = std::move(parts); }

 private:
  std::string text_;
  std::string from_;
  std::string to_;
  std::string body_;
  std::vector<std::pair<std::string, std::string>> fields_;
  std::vector<BodyPart> parts_;
};

// Vacation replies remembered in memory.
class VSieveTestVacationMemory : public VSieveVacationMemory {
 public:
  std::optional<std::int64_t> lastReply(std::string_view sender, std::string_view handle) override {
    for (const auto& [key, when] : replies_) {
      // The key is built the same way as in recordReply, so a recorded reply is found again.
      if (key == std::string(sender) + "\n" + std::string(handle)) {
        return when;
      }
    }
    return std::nullopt;
  }
  void recordReply(std::string_view sender, std::string_view handle, std::int64_t when) override {
    const std::string key = std::string(sender) + "\n" + std::string(handle);
    // A repeated sender and handle overwrites the stored time, so size() counts distinct pairs.
    for (auto& [existing, last] : replies_) {
      if (existing == key) {
        last = when;
        return;
      }
    }
    replies_.emplace_back(key, when);
  }
  std::size_t size() const { return replies_.size(); }

 private:
  std::vector<std::pair<std::string, std::int64_t>> replies_;
};
