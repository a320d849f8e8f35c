#pragma once
// Success, or a text meant for people: an SMTP reply, a delivery report, a web page.
// Expected failures travel as values of this type; exceptions are for the unexpected.

#include <optional>
#include <string>
#include <utility>
#include <variant>

class [[nodiscard]] VStatus {
 public:
  static VStatus OK() { return VStatus(); }
  static VStatus Error(std::string text) { return VStatus(std::move(text)); }

  bool ok() const { return !text_; }
  const std::string& text() const { return *text_; }  // only when !ok()

 private:
  VStatus() = default;
  explicit VStatus(std::string text) : text_(std::move(text)) {}

  std::optional<std::string> text_;
};

// A value, or the VStatus that explains why there is none.
template <typename T>
class [[nodiscard]] VResult {
 public:
  VResult(T value) : state_(std::move(value)) {}          // NOLINT: implicit by design
  VResult(VStatus status) : state_(std::move(status)) {}  // NOLINT: must not be OK

  bool ok() const { return std::holds_alternative<T>(state_); }
  T& value() { return std::get<T>(state_); }
  const T& value() const { return std::get<T>(state_); }
  VStatus status() const { return ok() ? VStatus::OK() : std::get<VStatus>(state_); }

 private:
  std::variant<T, VStatus> state_;
};
