#include "mailauth/VPublicSuffix.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct VOrgCase {
  const char* name;
  const char* organizational;  // "" for a name refused
};

TEST(VPublicSuffix, OrganizationalDomainsFromTheSystemList) {
  ASSERT_TRUE(VPublicSuffix::hasList());
  const VOrgCase cases[] = {
      {"example.com", "example.com"},
      {"a.b.mail.example.com", "example.com"},
      {"Mail.EXAMPLE.Com.", "example.com"},     // case and a final dot
      {"mail.example.co.uk", "example.co.uk"},  // a suffix of two labels
      {"example.co.uk", "example.co.uk"},
      {"co.uk", "co.uk"},                          // a public suffix is its own
      {"a.b.alice.github.io", "alice.github.io"},  // the private section of the list
      {"github.io", "github.io"},
      {"x.y.b.kawasaki.jp", "y.b.kawasaki.jp"},      // wildcard "*.kawasaki.jp"
      {"www.city.kawasaki.jp", "city.kawasaki.jp"},  // exception "!city.kawasaki.jp"
      {"a.b.unlisted-tld", "b.unlisted-tld"},        // the default rule "*"
      {"localhost", "localhost"},
      {"www.xn--mller-kva.de", "xn--mller-kva.de"},  // A-labels
      {"www.m\xC3\xBCller.de", "m\xC3\xBCller.de"},  // U-labels
      {"WWW.M\xC3\x9CLLER.DE", "m\xC3\xBCller.de"},  // upper case beyond ASCII
      {"", ""},
      {".", ""},
      {"a..example.com", ""},
      {".example.com", ""},
  };
  for (const VOrgCase& c : cases) {
    EXPECT_EQ(VPublicSuffix::organizationalDomain(c.name), c.organizational) << c.name;
  }
  EXPECT_TRUE(VPublicSuffix::isPublicSuffix("CO.UK"));
  EXPECT_TRUE(VPublicSuffix::isPublicSuffix("github.io"));
  EXPECT_FALSE(VPublicSuffix::isPublicSuffix("example.co.uk"));
}

TEST(VPublicSuffix, ThreadsAskAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (std::size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&wrong, t] {
      for (int i = 0; i < 500; ++i) {
        wrong[t] += VPublicSuffix::organizationalDomain("a.mail.example.co.uk") != "example.co.uk";
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// A second reader of the same list: a short Python program applies the list's rules (the
// longest rule wins, an exception rule beats it, a wildcard adds a label) to names built from
// every 40th rule, and prints each name with its organizational domain.
constexpr const char* tListPath = "/usr/share/publicsuffix/public_suffix_list.dat";
constexpr const char* tPythonReader = R"(import sys
rules, wild, exc = set(), set(), set()
ordered = []
for line in open(sys.argv[1], encoding="utf-8"):
    rule = line.strip().split(" ")[0] if line.strip() else ""
    if not rule or rule.startswith("//"):
        continue
    ordered.append(rule)
    if rule.startswith("!"): exc.add(rule[1:])
    elif rule.startswith("*."): wild.add(rule[2:])
    else: rules.add(rule)
def suffix_labels(labels):
    n = len(labels)
    for i in range(n):
        if ".".join(labels[i:]) in exc: return n - i - 1
    best = 1
    for i in range(n):
        tail = ".".join(labels[i:])
        if tail in rules: best = max(best, n - i)
        if i > 0 and tail in wild: best = max(best, n - i + 1)
    return best
for rule in ordered[::40]:
    base = rule.lstrip("!").replace("*", "w")
    for name in (base, "example." + base, "a.b.example." + base):
        labels = name.split(".")
        k = suffix_labels(labels)
        org = name if k >= len(labels) else ".".join(labels[-k - 1:])
        print(name + "\t" + org)
)";

TEST(VPublicSuffix, AgreesWithAPythonReaderOfTheSameList) {
  if (!std::ifstream(tListPath) || std::system("python3 -c '' 2>/dev/null") != 0) {
    GTEST_SKIP() << "needs python3 and " << tListPath;
  }
  char scriptPath[] = "/tmp/zelmora-psl-XXXXXX";
  const int fd = mkstemp(scriptPath);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(scriptPath) << tPythonReader;
  const std::string command = std::string("python3 ") + scriptPath + " " + tListPath;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  ASSERT_TRUE(pipe);
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get())) {
    output.append(buffer, n);
  }
  ASSERT_EQ(pclose(pipe.release()), 0);
  unlink(scriptPath);
  std::size_t rows = 0;
  for (std::size_t at = 0; at < output.size();) {
    const std::size_t end = output.find('\n', at);
    const std::string line = output.substr(at, end - at);
    at = end == std::string::npos ? output.size() : end + 1;
    const std::size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    EXPECT_EQ(VPublicSuffix::organizationalDomain(line.substr(0, tab)), line.substr(tab + 1))
        << line;
    ++rows;
  }
  EXPECT_GT(rows, 500u);
}

}  // namespace
