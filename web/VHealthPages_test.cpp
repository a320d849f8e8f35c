#include "web/VHealthPages.h"

#include <gtest/gtest.h>

namespace {

constexpr std::time_t kNow = 1'800'000'000;

VHealthFigures Figures() {
  VHealthFigures figures;
  figures.now = kNow;
  figures.queueLength = 3;
  figures.oldestAgeSeconds = 2 * 3600 + 5 * 60;
  figures.today = {.received = 7, .delivered = 4, .relayed = 2, .refused = 1};
  figures.certificates = {{"mail.example.org", kNow + 40 * 86400}, {"<old>", kNow + 3 * 86400}};
  figures.diskFreeBytes = 12'300'000'000;
  figures.diskSizeBytes = 50'000'000'000;
  VDoctorReport report;
  report.when = kNow - 60;
  report.lines = {{VDoctorStatus::kOK, "MX", "fine"},
                  {VDoctorStatus::kFail, "PTR", "203.0.113.5 has no PTR record: <ask>"}};
  figures.doctor = report;
  return figures;
}

TEST(VHealthPagesTest, DashboardShowsEveryFigureEscaped) {
  const std::string html = DashboardHTML(Figures());
  for (const char* part :
       {"id=\"queue-length\">3<", "oldest&#32;2&#32;h&#32;5&#32;min", "id=\"received-today\">7<",
        "id=\"relayed-today\">2<", "id=\"delivered-today\">4<", "id=\"refused-today\">1<",
        "id=\"disk-free\">12.3&#32;GB<", "&lt;old&gt;:", "class=\"doctor-fail\"", "&lt;ask&gt;",
        "1&#32;failures", "href=\"/Monitor/Doctor\""}) {
    EXPECT_NE(html.find(part), std::string::npos) << part << "\n" << html;
  }
  // Only the lines that need attention stand on the start page; the nearest expiry first.
  EXPECT_EQ(html.find("doctor-ok"), std::string::npos);
  EXPECT_LT(html.find("&lt;old&gt;"), html.find("mail.example.org"));
  EXPECT_EQ(html.find("<ask>"), std::string::npos);
}

TEST(VHealthPagesTest, MetricsCarryTheSameFigures) {
  const std::string text = HealthMetricsText(Figures());
  for (const char* line :
       {"zelmora_messages_today{kind=\"received\"} 7\n",
        "zelmora_messages_today{kind=\"refused\"} 1\n", "zelmora_disk_free_bytes 12300000000\n",
        "zelmora_certificate_expiry_seconds{name=\"mail.example.org\"} 3456000\n",
        "zelmora_doctor_checks{status=\"fail\"} 1\n", "zelmora_doctor_checks{status=\"warn\"} 0\n",
        "# TYPE zelmora_doctor_checks gauge\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

TEST(VHealthPagesTest, DoctorPageCarriesTheFormTokenAndEveryLine) {
  const std::string page =
      DoctorPageHTML(Figures().doctor, "example.org",
                     {ParseDoctorBlocklist("zen.test 127.0.0.2-127.0.0.11").value()}, "");
  EXPECT_NE(page.find("zen.test&#32;127.0.0.2-127.0.0.11"), std::string::npos) << page;
  EXPECT_NE(page.find("no&#32;domain"), std::string::npos);
  EXPECT_NE(page.find("name=\"Token\" value=\"^%\""), std::string::npos);
  EXPECT_NE(page.find("method=\"post\""), std::string::npos);
  EXPECT_NE(page.find("class=\"doctor-ok\""), std::string::npos);
  EXPECT_NE(page.find("class=\"doctor-fail\""), std::string::npos);
  EXPECT_NE(DoctorPageHTML(std::nullopt, "example.org").find("Not checked yet"), std::string::npos);
}

TEST(VHealthPagesTest, SpansAndSizesForPeople) {
  EXPECT_EQ(SpanText(-5), "0 s");
  EXPECT_EQ(SpanText(59), "59 s");
  EXPECT_EQ(SpanText(61), "1 min");
  EXPECT_EQ(SpanText(3 * 86400 + 7200), "3 d 2 h");
  EXPECT_EQ(SizeText(999), "999 B");
  EXPECT_EQ(SizeText(1'500'000), "1.5 MB");
}

}  // namespace
