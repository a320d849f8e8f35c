#pragma once
// The answer of a routing step: either one of three codes or an error text.
// An error text ends up verbatim in SMTP replies and delivery reports, so it is
// written for people. No answer at all ("not mine") is std::nullopt at the call sites.

#include <string>
#include <utility>

class VRouteResult {
 public:
  // The codes keep their stored values, since they are logged and compared as numbers.
  enum class Kind : int {
    kRouteAgain = -1,      // the address was rewritten; route it once more
    kAccepted = -2,        // taken; the buffers name the host or queue and the local name
    kAcceptedByRule = -3,  // taken after a routing rule rewrote it
    kError = 0,            // refused; text() says why
  };

  static VRouteResult RouteAgain() { return VRouteResult(Kind::kRouteAgain, {}); }
  static VRouteResult Accepted() { return VRouteResult(Kind::kAccepted, {}); }
  static VRouteResult AcceptedByRule() { return VRouteResult(Kind::kAcceptedByRule, {}); }
  static VRouteResult Error(std::string text) {
    return VRouteResult(Kind::kError, std::move(text));
  }

  Kind kind() const { return kind_; }
  bool isError() const { return kind_ == Kind::kError; }
  bool isAccepted() const { return kind_ == Kind::kAccepted || kind_ == Kind::kAcceptedByRule; }
  const std::string& text() const { return text_; }  // empty unless isError()

  friend bool operator==(const VRouteResult&, const VRouteResult&) = default;

 private:
  VRouteResult(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};
