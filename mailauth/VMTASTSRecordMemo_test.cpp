#include "mailauth/VMTASTSRecordMemo.h"

#include <gtest/gtest.h>

namespace {

using Records = std::vector<std::string>;

// A resolver that answers from `answer` and counts the questions.
struct Counted {
  int questions = 0;
  VResult<Records> answer = Records{"v=STSv1; id=one"};
};

TEST(VMTASTSRecordMemoTest, AnswersAreKeptForAMinuteFailuresNot) {
  const struct {
    const char* name;
    VResult<Records> answer;
    std::int64_t secondAskAfter;
    int questions;  // after the second lookup
  } cases[] = {
      {"records, asked again soon", Records{"v=STSv1; id=one"}, 59, 1},
      {"records, asked again a minute later", Records{"v=STSv1; id=one"}, 60, 2},
      {"no record", Records{}, 30, 1},
      {"the name does not exist", VStatus::Error("host name is unknown"), 30, 1},
      {"a time-out is asked again", VStatus::Error("DNS transaction timeout"), 1, 2},
      {"a clock set back asks again", Records{}, -5, 2},
  };
  for (const auto& c : cases) {
    Counted resolver;
    resolver.answer = c.answer;
    std::int64_t now = 1000;
    VMTASTSRecordMemo memo(
        [&resolver](std::string_view) {
          ++resolver.questions;
          return resolver.answer;
        },
        [&now] { return now; });
    const VResult<Records> first = memo.lookUp("_mta-sts.example.test");
    now += c.secondAskAfter;
    const VResult<Records> second = memo.lookUp("_mta-sts.example.test");
    EXPECT_EQ(resolver.questions, c.questions) << c.name;
    EXPECT_EQ(first.ok(), c.answer.ok()) << c.name;
    EXPECT_EQ(second.ok(), c.answer.ok()) << c.name;
    if (c.answer.ok()) {
      EXPECT_EQ(second.value(), c.answer.value()) << c.name;
    } else {
      EXPECT_EQ(second.status().text(), c.answer.status().text()) << c.name;
    }
  }
}

TEST(VMTASTSRecordMemoTest, NamesAreKeptApartAndBounded) {
  int questions = 0;
  std::int64_t now = 0;
  VMTASTSRecordMemo memo(
      [&questions](std::string_view name) {
        ++questions;
        return VResult<Records>(Records{std::string(name)});
      },
      [&now] { return now; });
  EXPECT_EQ(memo.lookUp("_mta-sts.a.test").value(), Records{"_mta-sts.a.test"});
  EXPECT_EQ(memo.lookUp("_mta-sts.b.test").value(), Records{"_mta-sts.b.test"});
  EXPECT_EQ(memo.lookUp("_mta-sts.a.test").value(), Records{"_mta-sts.a.test"});
  EXPECT_EQ(questions, 2);
  // Filling the memo past its bound drops answers rather than growing.
  for (std::size_t i = 0; i <= VMTASTSRecordMemo::kNamesMax; ++i) {
    (void)memo.lookUp("_mta-sts.d" + std::to_string(i) + ".test");
  }
  const int before = questions;
  (void)memo.lookUp("_mta-sts.a.test");
  EXPECT_EQ(questions, before + 1);
}

}  // namespace
