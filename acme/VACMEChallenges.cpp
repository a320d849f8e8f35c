/*
 * Keeps one table, shared by all threads and guarded by one mutex, that maps each challenge token
 * to its key authorization. Set adds or overwrites, Remove drops a token if it is present, Find
 * copies the answer out under the lock, and AnswerForPath turns a request path into a Find.
 */
#include "acme/VACMEChallenges.h"

#include <map>
#include <mutex>

namespace {

std::mutex tableLock;                                        // a leaf: guards the table
// std::less<> lets find take a string_view without building a std::string first.
std::map<std::string, std::string, std::less<>> openTokens;  // guarded by tableLock

}  // namespace

void VACMEChallenges::Set(std::string_view token, std::string_view keyAuthorization) {
  std::lock_guard<std::mutex> guard(tableLock);
  openTokens[std::string(token)] = std::string(keyAuthorization);
}

void VACMEChallenges::Remove(std::string_view token) {
  std::lock_guard<std::mutex> guard(tableLock);
  if (auto found = openTokens.find(token); found != openTokens.end())
    openTokens.erase(found);
}

std::optional<std::string> VACMEChallenges::Find(std::string_view token) {
  std::lock_guard<std::mutex> guard(tableLock);
  auto found = openTokens.find(token);
  if (found == openTokens.end())
    return std::nullopt;
  return found->second;
}

std::optional<std::string> VACMEChallenges::AnswerForPath(std::string_view path) {
  if (!path.starts_with(tPathPrefix))
    return std::nullopt;
  path.remove_prefix(tPathPrefix.size());
  if (path.empty())
    return std::nullopt;
  return Find(path);
}
