#pragma once
// The HTTP-01 answers the server gives while the ACME client waits for a validation: token
// to key authorization. The web servers (web/, above this layer) look tokens up here for
// "GET /.well-known/acme-challenge/<token>". Any thread; a leaf lock guards the table.

#include <optional>
#include <string>
#include <string_view>

class VACMEChallenges {
 public:
  static constexpr std::string_view tPathPrefix = "/.well-known/acme-challenge/";

  static void Set(std::string_view token, std::string_view keyAuthorization);
  static void Remove(std::string_view token);
  // The key authorization of `token`, nullopt when no challenge with it is open.
  static std::optional<std::string> Find(std::string_view token);
  // The answer for a request path: the key authorization when the path is
  // tPathPrefix + an open token, else nullopt.
  static std::optional<std::string> AnswerForPath(std::string_view path);
};
