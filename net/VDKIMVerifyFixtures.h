#pragma once
// DKIM verification cases signed by dkimpy, with dkimpy's own verdicts (made by
// tests/support/make_dkim_verify_fixtures.py); do not edit.

#include <cstdint>

// The time the cases were made and dkimpy checked them.
inline constexpr std::int64_t kDKIMVerifyTime = 1797210279;

// The key records by selector in example.org; a null record is "no such name",
// "TEMP" a lookup that times out.
struct VDKIMVerifyRecord {
  const char* selector;
  const char* record;
};
inline constexpr VDKIMVerifyRecord kDKIMVerifyRecords[] = {
    {"rsa",
     "v=DKIM1; k=rsa; "
     "p=MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDO5m7HwBItnI/"
     "GynoPJwGOaD9QV+Yw4t+1MZT3enWG05I528RkQzMbLD3359Mce0hCsAa7VJmD/"
     "HFZm0qifOvLQbe68TqlBkJGae1Cqw+"
     "xiPLxOgnCJxQoQ8wZPNUvlgw79RPGVQrEuI8ZHNQNtKdXi1uQcjnnStgG4Fe26eVY9QIDAQAB"},
    {"ed", "v=DKIM1; k=ed25519; p=MCzXaSvN1jcbkquSS4h9wEo5vjyQwII4uBgE5l+fZWs="},
    {"wrong",
     "v=DKIM1; k=rsa; "
     "p="
     "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQC6CFY9s3Z7KYfAZbt5ZIM1V5wTM0RmczaS61qscTTbWjz1GfqApVEMK"
     "QPCJ15SIpKP31rGp1SygfQ7Pq4Dwhu+3xFlHmiSiLX0Jn+52tuS6iQVXH2oay4sN02imSDyvGXviyJcvD6vR/Ir/g/"
     "W5NhPUTwdyQjpkKjbRQjZX4xTswIDAQAB"},
    {"revoked", "v=DKIM1; k=rsa; p="},
    {"short",
     "v=DKIM1; k=rsa; "
     "p=MFwwDQYJKoZIhvcNAQEBBQADSwAwSAJBAJX0GuOHG+BWUuceQEp5WIut618/"
     "izFnn2n4OhnPRQ+NaDWyjC8QOlj22f4G/qdGUXYRf97b6nymd+7raBrOqakCAwEAAQ=="},
    {"mismatch",
     "v=DKIM1; k=rsa; "
     "p=MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDO5m7HwBItnI/"
     "GynoPJwGOaD9QV+Yw4t+1MZT3enWG05I528RkQzMbLD3359Mce0hCsAa7VJmD/"
     "HFZm0qifOvLQbe68TqlBkJGae1Cqw+"
     "xiPLxOgnCJxQoQ8wZPNUvlgw79RPGVQrEuI8ZHNQNtKdXi1uQcjnnStgG4Fe26eVY9QIDAQAB"},
    {"gone", nullptr},
    {"busy", "TEMP"},
};

struct VDKIMVerifyCase {
  const char* name;
  const char* message;
  const char* expected;  // the result class of each signature, top first
  const char* dkimpy;    // dkimpy's verdict on each signature: P pass, F not
  const char* note;      // why the two differ, if they do
};
inline constexpr VDKIMVerifyCase kDKIMVerifyCases[] = {
    {"rsa relaxed/relaxed",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=rsa; t=1797210279; h=from : to : subject;\r\n "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=sU1Q4+7limAt0PnPwmHRK2jgqPN3F2qPAkswJjxRgvBGEhv2VLaKdbSs+RASTYa43mxPZ\r\n "
     "alKhwZpnqJU+wEtMYNuAKd6SBQgVcHAs8jqyUKBXsq7uv2SxGckozAAyDiX9LiDWOSU7+YE\r\n "
     "2N4wgC0PAXEBfOUgR8cTWtkY1Bj7ldY=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"rsa relaxed/relaxed l=",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "l=41; q=dns/txt; s=rsa; t=1797210279; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=Vb4i4+EhsnjnVkD9eR0bCqJ8bDUhaVfnnmVcV6CD1CJd5iJDl+JZQFiYHkySgh7SfrPGb\r\n "
     "sC7EomYIJHx2/CJO9FkT1US2lyBz4ityi1PzDgZo9TPIWRf5zYU5brJgbGmWRURjpbfwNys\r\n "
     "uG60NwFAo6IaVvzwL+QxeT4EDnJt51o=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"rsa relaxed/relaxed l= and more text",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "l=41; q=dns/txt; s=rsa; t=1797210279; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=Vb4i4+EhsnjnVkD9eR0bCqJ8bDUhaVfnnmVcV6CD1CJd5iJDl+JZQFiYHkySgh7SfrPGb\r\n "
     "sC7EomYIJHx2/CJO9FkT1US2lyBz4ityi1PzDgZo9TPIWRf5zYU5brJgbGmWRURjpbfwNys\r\n "
     "uG60NwFAo6IaVvzwL+QxeT4EDnJt51o=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n-- \r\nappended "
     "by a list\r\n",
     "pass", "P", nullptr},
    {"rsa simple/simple",
     "DKIM-Signature: v=1; a=rsa-sha256; c=simple/simple; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=rsa; t=1797210279; h=from : to : subject;\r\n "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=NRhr8bHAQOQIA1gf5Tqu9KXb6MHMhez/B4HR4iNdI1WOWVnW4UYAEKO/Xbic30Kd3KjOl\r\n "
     "c052BTUiMLTPboyrMAtpz24c5E78v+xU4M+G3abCrf5vBa1VQwnh1OYhmL0OQ/XN5PvuEmF\r\n "
     "q3cX3KYev3zTMzuEFFgJg5IjeK8w1kA=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"rsa simple/simple l=",
     "DKIM-Signature: v=1; a=rsa-sha256; c=simple/simple; d=example.org;\r\n i=@example.org; l=45; "
     "q=dns/txt; s=rsa; t=1797210279; h=from : to :\r\n subject; "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=cfn8OzMDwAUXC99NWuNz2Gg3smkm8Fmy5wSuYfN6j4viE+qp0bmujsUja3PZwnqe5ABM1\r\n "
     "taza8m2ZLCB6lQAb7qvDBNodm6C/OZ+hw02U/LDOg7teOTuEy3/i6WTNdmRLOsK+0vrr1/8\r\n "
     "Tq49qizK3X2c1q5B7L/9GtmgPEJGRVA=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"rsa simple/simple l= and more text",
     "DKIM-Signature: v=1; a=rsa-sha256; c=simple/simple; d=example.org;\r\n i=@example.org; l=45; "
     "q=dns/txt; s=rsa; t=1797210279; h=from : to :\r\n subject; "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=cfn8OzMDwAUXC99NWuNz2Gg3smkm8Fmy5wSuYfN6j4viE+qp0bmujsUja3PZwnqe5ABM1\r\n "
     "taza8m2ZLCB6lQAb7qvDBNodm6C/OZ+hw02U/LDOg7teOTuEy3/i6WTNdmRLOsK+0vrr1/8\r\n "
     "Tq49qizK3X2c1q5B7L/9GtmgPEJGRVA=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n-- \r\nappended "
     "by a list\r\n",
     "pass", "P", nullptr},
    {"rsa relaxed/simple",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/simple; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=rsa; t=1797210279; h=from : to : subject;\r\n "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=SYIjxC4bHVjT6xdsfBb453VBclLCm+yNhqrj5ambRfyJ8EVTR6TrHjf52z2U5JJzU1whb\r\n "
     "z7ICAwFl9ethhjXxFcGGbgmNZVxAsjkwPevqyTBzW47aPdCM4W8SJLhdDk2NEJDl8aDoEtc\r\n "
     "LgP3cjTewPzPApgx/IRuaCv3ih/cbGw=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"rsa relaxed/simple l=",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/simple; d=example.org;\r\n i=@example.org; "
     "l=45; q=dns/txt; s=rsa; t=1797210279; h=from : to :\r\n subject; "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=umGrwmO36y3wVHyptkHkDB6rBP+4q6jiYhq7tTl+8iJhyVXELR6+pNwasRkIE2pCB2w4z\r\n "
     "xkq/qfUkfn7YS4PU5rz4EOLOHmZfWUN+yWwgXUqgi6F5NMatJWlyLUTRWeMfXnnAlv53YQX\r\n "
     "BQ0pWRNQ1+hsM5IPpEC2dviFWQM3Sk8=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"rsa relaxed/simple l= and more text",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/simple; d=example.org;\r\n i=@example.org; "
     "l=45; q=dns/txt; s=rsa; t=1797210279; h=from : to :\r\n subject; "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=umGrwmO36y3wVHyptkHkDB6rBP+4q6jiYhq7tTl+8iJhyVXELR6+pNwasRkIE2pCB2w4z\r\n "
     "xkq/qfUkfn7YS4PU5rz4EOLOHmZfWUN+yWwgXUqgi6F5NMatJWlyLUTRWeMfXnnAlv53YQX\r\n "
     "BQ0pWRNQ1+hsM5IPpEC2dviFWQM3Sk8=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n-- \r\nappended "
     "by a list\r\n",
     "pass", "P", nullptr},
    {"rsa simple/relaxed",
     "DKIM-Signature: v=1; a=rsa-sha256; c=simple/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=rsa; t=1797210279; h=from : to : subject;\r\n "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=DcFnDmArpU45ZQGU20YnsuMQ6Ebwoambqp0UuXgGVkT7wLrdc3eVeY89OXQXTRu0H5YkI\r\n "
     "IfpzCpKFR5zgRd3G/WuZdwZV1kfaDaIL5BooSc/RE3G+HTDWXgmc4J7qhKt77hfrRyEgxus\r\n "
     "STnrD4fMJMCgVrBt+EQCZkOEiocWoxM=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"rsa simple/relaxed l=",
     "DKIM-Signature: v=1; a=rsa-sha256; c=simple/relaxed; d=example.org;\r\n i=@example.org; "
     "l=41; q=dns/txt; s=rsa; t=1797210279; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=L5CEUY/fIT3FPHcFLc4aix6DSaJ5YfdO3Dp9MIqz5d9URTu9T+yXtdo47UQDOEMURo8lG\r\n "
     "w993KPJ7FeILw0hLUil0yCUbFBjuFItKKIH2xr4N9TiobRHOUHvIsaiwHknAWRThlek8j1G\r\n "
     "QWsYpQPqg/AGmfmMZ8yhW9UF5L4Lp78=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"rsa simple/relaxed l= and more text",
     "DKIM-Signature: v=1; a=rsa-sha256; c=simple/relaxed; d=example.org;\r\n i=@example.org; "
     "l=41; q=dns/txt; s=rsa; t=1797210279; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=L5CEUY/fIT3FPHcFLc4aix6DSaJ5YfdO3Dp9MIqz5d9URTu9T+yXtdo47UQDOEMURo8lG\r\n "
     "w993KPJ7FeILw0hLUil0yCUbFBjuFItKKIH2xr4N9TiobRHOUHvIsaiwHknAWRThlek8j1G\r\n "
     "QWsYpQPqg/AGmfmMZ8yhW9UF5L4Lp78=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n-- \r\nappended "
     "by a list\r\n",
     "pass", "P", nullptr},
    {"rsa header changed",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=rsa; t=1797210279; h=from : to : subject;\r\n "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=sU1Q4+7limAt0PnPwmHRK2jgqPN3F2qPAkswJjxRgvBGEhv2VLaKdbSs+RASTYa43mxPZ\r\n "
     "alKhwZpnqJU+wEtMYNuAKd6SBQgVcHAs8jqyUKBXsq7uv2SxGckozAAyDiX9LiDWOSU7+YE\r\n "
     "2N4wgC0PAXEBfOUgR8cTWtkY1Bj7ldY=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  faked\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "fail", "F", nullptr},
    {"rsa body changed",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=rsa; t=1797210279; h=from : to : subject;\r\n "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=sU1Q4+7limAt0PnPwmHRK2jgqPN3F2qPAkswJjxRgvBGEhv2VLaKdbSs+RASTYa43mxPZ\r\n "
     "alKhwZpnqJU+wEtMYNuAKd6SBQgVcHAs8jqyUKBXsq7uv2SxGckozAAyDiX9LiDWOSU7+YE\r\n "
     "2N4wgC0PAXEBfOUgR8cTWtkY1Bj7ldY=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nfifth line\r\n\r\n\r\n",
     "fail", "F", nullptr},
    {"rsa no such key",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=gone; t=1797210279; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=pJTkcDMQYyuZDVX4zqnOqz35xyQMP63pRwA/H1hTERUXXaVddfKKTaBt5CeowXteQ4dEL\r\n "
     "7LGmoYi9Pe+8WD5qoiT47hJV+N/y5BW1DGa3r03l26uAOyqnrcfYFmH5wkVoa9eNhXAX2Ll\r\n "
     "bfzGDoGUAZvze5I9QgKMPPRTnbYUk7s=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "permerror", "F", nullptr},
    {"rsa key lookup times out",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=busy; t=1797210279; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=XJTfPaIaJBuQJg3+xca+IIpfq1snMwoyBbKw1fYufQus3USTjJ6Z7g87PdL6hhYHbLdBH\r\n "
     "2vDqnxKy9Kq6EgtlIHHtp3+xdUuVmucMPmPfQ74Cwz4sKW0m1lRqpZcYaAq6faLc/KMX8It\r\n "
     "9TKEngTC4nZZf7uWIlLM0p8/4+WI8ms=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "temperror", "F", nullptr},
    {"ed relaxed/relaxed",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=ed; t=1797210279; h=from : to : subject;\r\n "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=csVu6JLZBJ8LzqdoZ56Vx4z+txv+Jfn3+sRs+jJM6UaijW+8ltMRwcZNeYWkO0zuaJhUG\r\n "
     "litpCYFFCIUhQ5WAw==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"ed relaxed/relaxed l=",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "l=41; q=dns/txt; s=ed; t=1797210279; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=mZL3GhuQsCJ7UqHnBd7DIuo/C2g/IKidVBIvd0Qo9ZOF+ctkF+xLMfUW5HC9N0k1zhBtr\r\n "
     "Qf5k0iemSbtjIP/Ag==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"ed relaxed/relaxed l= and more text",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "l=41; q=dns/txt; s=ed; t=1797210279; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=mZL3GhuQsCJ7UqHnBd7DIuo/C2g/IKidVBIvd0Qo9ZOF+ctkF+xLMfUW5HC9N0k1zhBtr\r\n "
     "Qf5k0iemSbtjIP/Ag==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n-- \r\nappended by a list\r\n",
     "pass", "P", nullptr},
    {"ed simple/simple",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=simple/simple; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=ed; t=1797210279; h=from : to : subject;\r\n "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=VnhAiMA7fmOnPpisDbdgnyySzsZobDXqzCAU/DBzmmRnRY5lu95YJ2inM+VeafRhpu/eh\r\n "
     "fR6FY0vsjk1d290Ag==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"ed simple/simple l=",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=simple/simple; d=example.org;\r\n i=@example.org; "
     "l=45; q=dns/txt; s=ed; t=1797210279; h=from : to :\r\n subject; "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=CNm37SrNObpvno5ChQI2hJSxwFZ8nNRliSP/lba2OpX0Dx/fw+wR11HqTzPAQL3AZnwZI\r\n "
     "xp/iyh5nXQ1YNOUDA==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"ed simple/simple l= and more text",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=simple/simple; d=example.org;\r\n i=@example.org; "
     "l=45; q=dns/txt; s=ed; t=1797210279; h=from : to :\r\n subject; "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=CNm37SrNObpvno5ChQI2hJSxwFZ8nNRliSP/lba2OpX0Dx/fw+wR11HqTzPAQL3AZnwZI\r\n "
     "xp/iyh5nXQ1YNOUDA==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n-- \r\nappended by a list\r\n",
     "pass", "P", nullptr},
    {"ed relaxed/simple",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/simple; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=ed; t=1797210279; h=from : to : subject;\r\n "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=lnd46dXDY8wRBs0HqtN0Ts3dju+kJoegCPGtqcLb96phQQjxZ8LIlgotTOJ2qMWtqiqY8\r\n "
     "SFj7VN4Fkkf31SjAQ==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"ed relaxed/simple l=",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/simple; d=example.org;\r\n i=@example.org; "
     "l=45; q=dns/txt; s=ed; t=1797210279; h=from : to :\r\n subject; "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=scMz3G7nhGO7vRUL+f4mnj8z/aFQuEzUUSZk8cIGo/xJ3/Py2RghxYhALhwhINU9uAIKT\r\n "
     "0W1p+TQlL8EjR93Aw==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"ed relaxed/simple l= and more text",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/simple; d=example.org;\r\n i=@example.org; "
     "l=45; q=dns/txt; s=ed; t=1797210279; h=from : to :\r\n subject; "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=scMz3G7nhGO7vRUL+f4mnj8z/aFQuEzUUSZk8cIGo/xJ3/Py2RghxYhALhwhINU9uAIKT\r\n "
     "0W1p+TQlL8EjR93Aw==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n-- \r\nappended by a list\r\n",
     "pass", "P", nullptr},
    {"ed simple/relaxed",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=simple/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=ed; t=1797210279; h=from : to : subject;\r\n "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=yR/RQtXT55wDIdFq+lCOwjFbwb9mvZoVK0LGsfrCqVVXV7C9M7EEdFdIG4dSycc9DNB4K\r\n "
     "nPeBqaDePVYsKI2Bw==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"ed simple/relaxed l=",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=simple/relaxed; d=example.org;\r\n i=@example.org; "
     "l=41; q=dns/txt; s=ed; t=1797210279; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=0ZYEJ58K/vLJ2doMPBSk1B4u4y8I96/A0mPUSYB7qMvFO1EFf0entZ0TDP9nbwguCXJJ2\r\n "
     "z370nxRHgkPmEB0AA==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"ed simple/relaxed l= and more text",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=simple/relaxed; d=example.org;\r\n i=@example.org; "
     "l=41; q=dns/txt; s=ed; t=1797210279; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=0ZYEJ58K/vLJ2doMPBSk1B4u4y8I96/A0mPUSYB7qMvFO1EFf0entZ0TDP9nbwguCXJJ2\r\n "
     "z370nxRHgkPmEB0AA==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n-- \r\nappended by a list\r\n",
     "pass", "P", nullptr},
    {"ed header changed",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=ed; t=1797210279; h=from : to : subject;\r\n "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=csVu6JLZBJ8LzqdoZ56Vx4z+txv+Jfn3+sRs+jJM6UaijW+8ltMRwcZNeYWkO0zuaJhUG\r\n "
     "litpCYFFCIUhQ5WAw==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "faked\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "fail", "F", nullptr},
    {"ed body changed",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=ed; t=1797210279; h=from : to : subject;\r\n "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=csVu6JLZBJ8LzqdoZ56Vx4z+txv+Jfn3+sRs+jJM6UaijW+8ltMRwcZNeYWkO0zuaJhUG\r\n "
     "litpCYFFCIUhQ5WAw==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nfifth line\r\n\r\n\r\n",
     "fail", "F", nullptr},
    {"ed no such key",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=gone; t=1797210279; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=ifx0+3Q0TbT/rKT4gTY1HpahI+cInbWCB0FG3VJPvoDFn3dd8oe1FlS3NFJ375ODer+en\r\n "
     "ZL9Guag68rvzhQdBA==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "permerror", "F", nullptr},
    {"ed key lookup times out",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=busy; t=1797210279; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=hm2wx4DZ6dktqO9ObDZ4rkZm5Dax7KQQn/QVMcX7etpp0XRtRAemQFB9lM1yhTu2FevMM\r\n "
     "P6e8s/FIQhzHzRhDw==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "temperror", "F", nullptr},
    {"wrong key",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=wrong; t=1797210279; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=NvH4ImmJtt0FZui0BhapEWG/EcX23Ed4Rtol/6qNmjmmlSDXLDW4OywGvhwRAdOsvS1uT\r\n "
     "vcEpe2r13BayXG5ruRArU1nrAzqVi/NqiejbDT73R8ftPFIWJxj82LqYfzIHFtwZCj0Gl9v\r\n "
     "TX601yqWOSbRf+Ad8GIjRTtU7bV0UzU=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "fail", "F", nullptr},
    {"revoked key",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=revoked; t=1797210279; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=Zy3iD4EfKL5aqX8LHfIAvS/1kOZbaYb5++T8fq+j7YNzbCtDv3li0Wbu6Hqds2b1MvPTx\r\n "
     "WXkJ5bUlkMJoSVOgYJWpDHOo8Rtja03Oqaqsi+Shjm2RzI0xIc92gVpWQpQvp8eNXmOySY7\r\n "
     "mwyybdnd7juJGN9hrS+StCJQXhMHdUU=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "fail", "F", nullptr},
    {"RSA key of 512 bits",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=short; t=1797210279; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=GQ9l2oaFx7JYz8HDUF45FPA+izFIlLzSENyuG81DUhMXKb6uWvpU9UXMzobPqpSEvKK0j\r\n "
     "YOqIRm0VhZdqay7/l1R0XDL6HcGcXQ8mzspkCLMlQYgJOmNcKd0dgd8hKl4mBle7G8dpHUM\r\n "
     "5xGUjvzHtiUB6uLUc8JHBwiRGLBuuJM=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "policy", "F", nullptr},
    {"ed25519 signature, RSA key",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=mismatch; t=1797210279; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=ZSoMzejYGg4a1o+tTmm2N+DF0hRtkvDv73EATLqb9F6N0v4OiQGngUEEWrdbSKkeQpf9F\r\n "
     "UAuKRpaJ6fZ6tChBg==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "permerror", "F", nullptr},
    {"body shorter than l=",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "l=41; q=dns/txt; s=rsa; t=1797210279; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=Vb4i4+EhsnjnVkD9eR0bCqJ8bDUhaVfnnmVcV6CD1CJd5iJDl+JZQFiYHkySgh7SfrPGb\r\n "
     "sC7EomYIJHx2/CJO9FkT1US2lyBz4ityi1PzDgZo9TPIWRf5zYU5brJgbGmWRURjpbfwNys\r\n "
     "uG60NwFAo6IaVvzwL+QxeT4EDnJt51o=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\n\r\n\r\n",
     "fail", "F", nullptr},
    {"x= in the past",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=rsa; t=1796951079; x=1797037479; h=from :\r\n to : subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=EiHCe/u3W8jZ7xb0d+FoXNTG8rrkDYhcPc3A78EUSdk0CeuC7VJodGsuCHCJWWA68ugVy\r\n "
     "1yuZbue/hVxBSJ+YzTlZ0r83nRrYfKw3KGRTwfWka9+cCCfvkOD7QnljhHl7m9zCFMIqDIn\r\n "
     "56eNGLdPpBrvioTEVzDqp7uePA+/D9A=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "policy", "F", nullptr},
    {"t= in the future",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=rsa; t=1797383079; h=from : to : subject;\r\n "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=fwaarNZbjrO9uNQeaEXtWvHeByos61GNgTcT3cCf4DhRpRKB1CUMz45YwbaLSuy9QWy2k\r\n "
     "nP2gPpT9gTgYr0ZkJFk/FKpIc2tj4hUnrq6J3He58EggEDOjH7sfB9/QdhpFCSWQ4DAShiM\r\n "
     "GiaoTaZp2Aok7EGVTn388rXQp73MXnM=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "permerror", "F", nullptr},
    {"From not in h=",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=rsa; t=1797210279; h=to : subject;\r\n "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=oW2UrfOpPBD1AVK5GYy/gOeWKhiyIipYeIN6iCPtvZMypz2KvPfJniyqQ9iCEVZUHz7i2\r\n "
     "lhxw+13ndAiGzYdu1XAsu3DNMkwMQ9kfzsIdIAfpymaPCCg0IV6OfzYzTknQhe4/kJYrcl/\r\n "
     "hrv3Poy2DKKA4/mGFuR+Zr6F7lB1Yhs=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "permerror", "P", "dkimpy requires From in h= only when signing"},
    {"a second From added above the signed one",
     "From: ceo@example.org\r\nDKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; "
     "d=example.org;\r\n i=@example.org; q=dns/txt; s=rsa; t=1797210279; h=from : to : "
     "subject;\r\n bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=sU1Q4+7limAt0PnPwmHRK2jgqPN3F2qPAkswJjxRgvBGEhv2VLaKdbSs+RASTYa43mxPZ\r\n "
     "alKhwZpnqJU+wEtMYNuAKd6SBQgVcHAs8jqyUKBXsq7uv2SxGckozAAyDiX9LiDWOSU7+YE\r\n "
     "2N4wgC0PAXEBfOUgR8cTWtkY1Bj7ldY=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "fail", "F", nullptr},
    {"two signatures, the second bad",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=wrong; t=1797210279; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=NvH4ImmJtt0FZui0BhapEWG/EcX23Ed4Rtol/6qNmjmmlSDXLDW4OywGvhwRAdOsvS1uT\r\n "
     "vcEpe2r13BayXG5ruRArU1nrAzqVi/NqiejbDT73R8ftPFIWJxj82LqYfzIHFtwZCj0Gl9v\r\n "
     "TX601yqWOSbRf+Ad8GIjRTtU7bV0UzU=\r\nDKIM-Signature: v=1; a=ed25519-sha256; "
     "c=relaxed/relaxed; d=example.org;\r\n i=@example.org; q=dns/txt; s=ed; t=1797210279; h=from "
     ": to : subject;\r\n bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=csVu6JLZBJ8LzqdoZ56Vx4z+txv+Jfn3+sRs+jJM6UaijW+8ltMRwcZNeYWkO0zuaJhUG\r\n "
     "litpCYFFCIUhQ5WAw==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "fail pass", "FP", nullptr},
    {"six signatures, the sixth not looked at",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/simple; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=rsa; t=1797210279; h=from : to : subject;\r\n "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=SYIjxC4bHVjT6xdsfBb453VBclLCm+yNhqrj5ambRfyJ8EVTR6TrHjf52z2U5JJzU1whb\r\n "
     "z7ICAwFl9ethhjXxFcGGbgmNZVxAsjkwPevqyTBzW47aPdCM4W8SJLhdDk2NEJDl8aDoEtc\r\n "
     "LgP3cjTewPzPApgx/IRuaCv3ih/cbGw=\r\nDKIM-Signature: v=1; a=ed25519-sha256; c=simple/simple; "
     "d=example.org;\r\n i=@example.org; q=dns/txt; s=ed; t=1797210279; h=from : to : subject;\r\n "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=VnhAiMA7fmOnPpisDbdgnyySzsZobDXqzCAU/DBzmmRnRY5lu95YJ2inM+VeafRhpu/eh\r\n "
     "fR6FY0vsjk1d290Ag==\r\nDKIM-Signature: v=1; a=rsa-sha256; c=relaxed/simple; "
     "d=example.org;\r\n i=@example.org; l=45; q=dns/txt; s=rsa; t=1797210279; h=from : to :\r\n "
     "subject; bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=umGrwmO36y3wVHyptkHkDB6rBP+4q6jiYhq7tTl+8iJhyVXELR6+pNwasRkIE2pCB2w4z\r\n "
     "xkq/qfUkfn7YS4PU5rz4EOLOHmZfWUN+yWwgXUqgi6F5NMatJWlyLUTRWeMfXnnAlv53YQX\r\n "
     "BQ0pWRNQ1+hsM5IPpEC2dviFWQM3Sk8=\r\nDKIM-Signature: v=1; a=ed25519-sha256; c=simple/simple; "
     "d=example.org;\r\n i=@example.org; q=dns/txt; s=ed; t=1797210279; h=from : to : subject;\r\n "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=VnhAiMA7fmOnPpisDbdgnyySzsZobDXqzCAU/DBzmmRnRY5lu95YJ2inM+VeafRhpu/eh\r\n "
     "fR6FY0vsjk1d290Ag==\r\nDKIM-Signature: v=1; a=rsa-sha256; c=relaxed/simple; "
     "d=example.org;\r\n i=@example.org; q=dns/txt; s=rsa; t=1797210279; h=from : to : "
     "subject;\r\n bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=SYIjxC4bHVjT6xdsfBb453VBclLCm+yNhqrj5ambRfyJ8EVTR6TrHjf52z2U5JJzU1whb\r\n "
     "z7ICAwFl9ethhjXxFcGGbgmNZVxAsjkwPevqyTBzW47aPdCM4W8SJLhdDk2NEJDl8aDoEtc\r\n "
     "LgP3cjTewPzPApgx/IRuaCv3ih/cbGw=\r\nDKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; "
     "d=example.org;\r\n i=@example.org; q=dns/txt; s=gone; t=1797210279; h=from : to :\r\n "
     "subject; bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=pJTkcDMQYyuZDVX4zqnOqz35xyQMP63pRwA/H1hTERUXXaVddfKKTaBt5CeowXteQ4dEL\r\n "
     "7LGmoYi9Pe+8WD5qoiT47hJV+N/y5BW1DGa3r03l26uAOyqnrcfYFmH5wkVoa9eNhXAX2Ll\r\n "
     "bfzGDoGUAZvze5I9QgKMPPRTnbYUk7s=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass pass pass pass pass", "PPPPPF", nullptr},
};
