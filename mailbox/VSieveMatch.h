#pragma once
// Comparators (RFC 4790's i;octet, i;ascii-casemap and i;ascii-numeric) and match types
// (RFC 5228 section 2.7's :is, :contains, :matches; RFC 5231's :count and :value). Every
// comparison adds its work to a step counter, so a run can stop a script that matches too
// much. Pure; any thread.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class VSieveComparator { kOctet, kAsciiCasemap, kAsciiNumeric };
enum class VSieveMatchType { kIs, kContains, kMatches, kCount, kValue };
enum class VSieveRelation { kGT, kGE, kLT, kLE, kEQ, kNE };

std::optional<VSieveComparator> FindSieveComparator(std::string_view name);
std::optional<VSieveRelation> ParseSieveRelation(std::string_view name);

struct VSieveMatcher {
  VSieveComparator comparator = VSieveComparator::kAsciiCasemap;
  VSieveMatchType type = VSieveMatchType::kIs;
  VSieveRelation relation = VSieveRelation::kEQ;
  std::uint64_t* steps = nullptr;  // not owned; counts the bytes compared when set
  // A comparison stops (and does not match) once *steps passes this, so that one long value
  // against one long key cannot run far beyond the run's budget before the run sees it.
  std::uint64_t stepsMax = std::numeric_limits<std::uint64_t>::max();

  // True when `value` matches `key` (:is, :contains, :matches or :value). For :matches that
  // succeed, `captures` (when given) receives the whole value and then the text each '*' and
  // '?' of the key took, in order (RFC 5229 section 3.2): earlier wildcards take as little as
  // they can.
  bool matches(std::string_view value, std::string_view key,
               std::vector<std::string>* captures = nullptr) const;
  // :count: the number of values compared with `key` under the relation.
  bool countMatches(std::size_t count, std::string_view key) const;

 private:
  bool exhausted() const { return steps != nullptr && *steps > stepsMax; }
  bool equal(char a, char b) const;
  int order(std::string_view a, std::string_view b) const;
  bool wildcard(std::string_view value, std::string_view key,
                std::vector<std::string>* captures) const;
  void count(std::size_t n) const;
};
