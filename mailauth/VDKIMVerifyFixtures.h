#pragma once
// DKIM verification cases signed by dkimpy, with dkimpy's own verdicts (made by
// tests/support/make_dkim_verify_fixtures.py); do not edit.

#include <cstdint>

// The time the cases were made and dkimpy checked them.
inline constexpr std::int64_t kDKIMVerifyTime = 1797251784;

// The key records by selector in example.org; a null record is "no such name",
// "TEMP" a lookup that times out.
struct VDKIMVerifyRecord {
  const char* selector;
  const char* record;
};
inline constexpr VDKIMVerifyRecord kDKIMVerifyRecords[] = {
    {"rsa",
     "v=DKIM1; k=rsa; "
     "p=MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDGE9SBygAKjjxhAl0KIevQ3s1AITXhO+"
     "UGG900oO/nytF2cLqCXaUEX112YS/"
     "5GejhbAxUwlN2XUwBe8dl1ov2Y2QXGFOwKSdwpxaStRu4XhZblX9kCAFK2UoiaPj3vIDDMe3G"
     "cCljPGVxDqkfh52s1GtOGyv30swgru1pchnliwIDAQAB"},
    {"ed", "v=DKIM1; k=ed25519; p=OdyCbaZXXsrKCZffbveh/rM0Cv+Q9lbdZX40UcNtlWs="},
    {"wrong",
     "v=DKIM1; k=rsa; "
     "p=MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQCnmo1Mz7UdnVuLKUWU+"
     "7pYUGf8TpiF8jNOdFw1BPpW30VsvC1HnuwwFEk6CQ7CsSDN8L4wjUqMGfSp2f39/"
     "XE5lcQ7TTODMIUOsFj/atOWmRrXxkyi7R/"
     "2wtaOHWZkHMjaUfqsCu2mc8cjhNpeRoCntjZvPbcnnX4guDTmUB/LswIDAQAB"},
    {"revoked", "v=DKIM1; k=rsa; p="},
    {"short",
     "v=DKIM1; k=rsa; "
     "p=MFwwDQYJKoZIhvcNAQEBBQADSwAwSAJBALVRjVgwtDSaRUBB7lfJjdwW/fEIWk/"
     "s9iUYFUJmAOxFDjD4XBtNRmmuzlDKGMAYxxHuYoXgmFo+V1Ciq18L7/ECAwEAAQ=="},
    {"mismatch",
     "v=DKIM1; k=rsa; "
     "p=MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDGE9SBygAKjjxhAl0KIevQ3s1AITXhO+"
     "UGG900oO/nytF2cLqCXaUEX112YS/"
     "5GejhbAxUwlN2XUwBe8dl1ov2Y2QXGFOwKSdwpxaStRu4XhZblX9kCAFK2UoiaPj3vIDDMe3G"
     "cCljPGVxDqkfh52s1GtOGyv30swgru1pchnliwIDAQAB"},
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
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n "
     "i=@example.org; q=dns/txt; s=rsa; t=1797251784; h=from : to : "
     "subject;\r\n bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=RcMtXeLRNBEp/L7vzeBddJf4J6598BfdGmv8upX/"
     "Cqb8vrnZqHWccbs3SSfnTviXhmldJ\r\n "
     "LYOhlqkJ5LQqVrKSoHh8szZcfZmNr5WyxPdEeKJVNf45VYIVoRawI2iWxxrRL2WYvsPU/"
     "21\r\n PUH9O70fbifsSqlXs30tK9vxdjD6WCs=\r\nFrom: Ann "
     "<ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird "
     "line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"rsa relaxed/relaxed l=",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n "
     "i=@example.org; l=41; q=dns/txt; s=rsa; t=1797251784; h=from : to :\r\n "
     "subject; bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=Z9PRHhD3t/"
     "5VJonDsfZui55BVEHDlPFiBJP9fTmnUjIYmQvUT9nS5z022vwTgW1CI1IKY\r\n "
     "HVPcCUBbZLFMEiJ40HtsnU5YvdNEGe6RjyXsXqxeVCrOeidH2Lo9YqNdbWAOyOD42LvVx/"
     "t\r\n LEq4QDPJrrvl0O8DUFSPuS9i/9ju5eE=\r\nFrom: Ann "
     "<ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird "
     "line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"rsa relaxed/relaxed l= and more text",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n "
     "i=@example.org; l=41; q=dns/txt; s=rsa; t=1797251784; h=from : to :\r\n "
     "subject; bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=Z9PRHhD3t/"
     "5VJonDsfZui55BVEHDlPFiBJP9fTmnUjIYmQvUT9nS5z022vwTgW1CI1IKY\r\n "
     "HVPcCUBbZLFMEiJ40HtsnU5YvdNEGe6RjyXsXqxeVCrOeidH2Lo9YqNdbWAOyOD42LvVx/"
     "t\r\n LEq4QDPJrrvl0O8DUFSPuS9i/9ju5eE=\r\nFrom: Ann "
     "<ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird "
     "line\r\n\r\n\r\n-- \r\nappended by a list\r\n",
     "policy", "P", "text after l= is nobody's: dkimpy passes it, here it is policy"},
    {"rsa simple/simple",
     "DKIM-Signature: v=1; a=rsa-sha256; c=simple/simple; d=example.org;\r\n "
     "i=@example.org; q=dns/txt; s=rsa; t=1797251784; h=from : to : "
     "subject;\r\n bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=V5JbhQuJytG+p3m1b4YTfllBPajYukMQpesXYb/"
     "TOvXKjjGOfe0akZlb1qC0mwEFpVPLB\r\n "
     "WwE32aqOb/k9UIAX1SebgMltY06qASe4Qpcc1ZVfxTVcVFrnn4VV6Xa56qCrtol+Epo/"
     "2gD\r\n 9+oPk1PT60R5U15iEdx8Qh0MjkYxaW8=\r\nFrom: Ann "
     "<ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird "
     "line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"rsa simple/simple l=",
     "DKIM-Signature: v=1; a=rsa-sha256; c=simple/simple; d=example.org;\r\n "
     "i=@example.org; l=45; q=dns/txt; s=rsa; t=1797251784; h=from : to :\r\n "
     "subject; bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=X5lC5DBPaBm5YNaL5Jo9ZUlBKEYCtDu/1QAP+LxQ87Hb/"
     "VXD635BStGkWYk9pTOdQY1ih\r\n "
     "AVU5B5LN6eIUfQNNSS9wcZ9f9AV3pFNF21EVD11M9oYHeeL3tF92E2OJTXTQOvTvmPAA2ZS\r"
     "\n kEn5Kp7u/KowlNye7DaAWyEIghv5+TA=\r\nFrom: Ann "
     "<ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird "
     "line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"rsa simple/simple l= and more text",
     "DKIM-Signature: v=1; a=rsa-sha256; c=simple/simple; d=example.org;\r\n "
     "i=@example.org; l=45; q=dns/txt; s=rsa; t=1797251784; h=from : to :\r\n "
     "subject; bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=X5lC5DBPaBm5YNaL5Jo9ZUlBKEYCtDu/1QAP+LxQ87Hb/"
     "VXD635BStGkWYk9pTOdQY1ih\r\n "
     "AVU5B5LN6eIUfQNNSS9wcZ9f9AV3pFNF21EVD11M9oYHeeL3tF92E2OJTXTQOvTvmPAA2ZS\r"
     "\n kEn5Kp7u/KowlNye7DaAWyEIghv5+TA=\r\nFrom: Ann "
     "<ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird "
     "line\r\n\r\n\r\n-- \r\nappended by a list\r\n",
     "policy", "P", "text after l= is nobody's: dkimpy passes it, here it is policy"},
    {"rsa relaxed/simple",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/simple; d=example.org;\r\n "
     "i=@example.org; q=dns/txt; s=rsa; t=1797251784; h=from : to : "
     "subject;\r\n bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=aUW7OJVOwJ3v3KDTs9wq+"
     "BJbX9tB5XUVKPTd7nSXCVwV87asva6ywnRxXBhPf2BdLza8f\r\n "
     "iw0t8dwgPmtTlNiwez6MD0PYFckPViMWE5Cwt9En2WFx/"
     "iUCNB3dlqZMT32gqjsGlREQBDW\r\n 7Gs5sRc76ckXsqmhi3zjUxHhnV0vbxE=\r\nFrom: "
     "Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird "
     "line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"rsa relaxed/simple l=",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/simple; d=example.org;\r\n "
     "i=@example.org; l=45; q=dns/txt; s=rsa; t=1797251784; h=from : to :\r\n "
     "subject; bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=RR+tC0PH9W2X7VYmWolkP/WuldfTlA7SslvQd/AMVFxz3a1ITU0iVEqwys/DU2PQ/"
     "SJ9s\r\n "
     "MuL7taKxgqVtMPOVxGx/"
     "6TcGLPncVlpZrVNRGMAWsLVsNkh8JWZpdZXzxn98dVOtlkgMjhA\r\n "
     "gq1ZviSYRzW+oQB50xWUxrSGz6Nht2g=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 "
     "Dec 2026 10:00:00 +0000\r\n\r\nHello  there \r\n\tsecond \t "
     "line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"rsa relaxed/simple l= and more text",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/simple; d=example.org;\r\n "
     "i=@example.org; l=45; q=dns/txt; s=rsa; t=1797251784; h=from : to :\r\n "
     "subject; bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=RR+tC0PH9W2X7VYmWolkP/WuldfTlA7SslvQd/AMVFxz3a1ITU0iVEqwys/DU2PQ/"
     "SJ9s\r\n "
     "MuL7taKxgqVtMPOVxGx/"
     "6TcGLPncVlpZrVNRGMAWsLVsNkh8JWZpdZXzxn98dVOtlkgMjhA\r\n "
     "gq1ZviSYRzW+oQB50xWUxrSGz6Nht2g=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 "
     "Dec 2026 10:00:00 +0000\r\n\r\nHello  there \r\n\tsecond \t "
     "line\r\n\r\nthird line\r\n\r\n\r\n-- \r\nappended by a list\r\n",
     "policy", "P", "text after l= is nobody's: dkimpy passes it, here it is policy"},
    {"rsa simple/relaxed",
     "DKIM-Signature: v=1; a=rsa-sha256; c=simple/relaxed; d=example.org;\r\n "
     "i=@example.org; q=dns/txt; s=rsa; t=1797251784; h=from : to : "
     "subject;\r\n bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=RFNTPf4KjsLHk5DVLrr1Z/"
     "AWHNWwRSqa7YpHLhih3bqfHxB++M60f1L14g6nCgQ4gRh0S\r\n "
     "g4XGDAWPRc5EKNwr2u+xN9Mm+XRY9qC6LxkrqVjMr9Ey/fiesUv6ZW8mZU/"
     "wJFPovh9OGk1\r\n wuzw79mVbZKLrJcg/i5eiLk6l11I3F8=\r\nFrom: Ann "
     "<ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird "
     "line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"rsa simple/relaxed l=",
     "DKIM-Signature: v=1; a=rsa-sha256; c=simple/relaxed; d=example.org;\r\n "
     "i=@example.org; l=41; q=dns/txt; s=rsa; t=1797251784; h=from : to :\r\n "
     "subject; bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=aTzRrKzgWi/0FLYszlYX+ZkaBlVd6LxW+0ruw60UHcOgIv2/"
     "aiTyu5uPLsnqA53384YYq\r\n "
     "G6UdKwfTRDaGF2dZi3Tz7v8uWOEBDIcYDXfCUxSEfuPszn6BWJ/"
     "BCu3Oh0S+Str9zJGyTd4\r\n aHxiar+2ad7HYSTxWPinbXFbsMoH+0I=\r\nFrom: Ann "
     "<ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird "
     "line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"rsa simple/relaxed l= and more text",
     "DKIM-Signature: v=1; a=rsa-sha256; c=simple/relaxed; d=example.org;\r\n "
     "i=@example.org; l=41; q=dns/txt; s=rsa; t=1797251784; h=from : to :\r\n "
     "subject; bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=aTzRrKzgWi/0FLYszlYX+ZkaBlVd6LxW+0ruw60UHcOgIv2/"
     "aiTyu5uPLsnqA53384YYq\r\n "
     "G6UdKwfTRDaGF2dZi3Tz7v8uWOEBDIcYDXfCUxSEfuPszn6BWJ/"
     "BCu3Oh0S+Str9zJGyTd4\r\n aHxiar+2ad7HYSTxWPinbXFbsMoH+0I=\r\nFrom: Ann "
     "<ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird "
     "line\r\n\r\n\r\n-- \r\nappended by a list\r\n",
     "policy", "P", "text after l= is nobody's: dkimpy passes it, here it is policy"},
    {"rsa header changed",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n "
     "i=@example.org; q=dns/txt; s=rsa; t=1797251784; h=from : to : "
     "subject;\r\n bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=RcMtXeLRNBEp/L7vzeBddJf4J6598BfdGmv8upX/"
     "Cqb8vrnZqHWccbs3SSfnTviXhmldJ\r\n "
     "LYOhlqkJ5LQqVrKSoHh8szZcfZmNr5WyxPdEeKJVNf45VYIVoRawI2iWxxrRL2WYvsPU/"
     "21\r\n PUH9O70fbifsSqlXs30tK9vxdjD6WCs=\r\nFrom: Ann "
     "<ann@example.org>\r\nTo: bob@example.net\r\nSubject:  faked\r\n\tsubject "
     " text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "fail", "F", nullptr},
    {"rsa body changed",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n "
     "i=@example.org; q=dns/txt; s=rsa; t=1797251784; h=from : to : "
     "subject;\r\n bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=RcMtXeLRNBEp/L7vzeBddJf4J6598BfdGmv8upX/"
     "Cqb8vrnZqHWccbs3SSfnTviXhmldJ\r\n "
     "LYOhlqkJ5LQqVrKSoHh8szZcfZmNr5WyxPdEeKJVNf45VYIVoRawI2iWxxrRL2WYvsPU/"
     "21\r\n PUH9O70fbifsSqlXs30tK9vxdjD6WCs=\r\nFrom: Ann "
     "<ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nfifth "
     "line\r\n\r\n\r\n",
     "fail", "F", nullptr},
    {"rsa no such key",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n "
     "i=@example.org; q=dns/txt; s=gone; t=1797251784; h=from : to :\r\n "
     "subject; bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=SM2FZ9oeTXjqCY/"
     "iNnVoqSNb6gQbM27aWaA7+7DS6Uwmm9r3dd8OW68Vx+VF29a0+TfVw\r\n "
     "3M7DC2g8KnPExkjqd+FlSN3fnbR3fC/"
     "vSu2SWpAv2GKLe+RyqLMaX+ojU3cBw51hNoqEPkc\r\n "
     "3bevUvpT8Ib0ruSHeQHBEaLi6BFaPVE=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 "
     "Dec 2026 10:00:00 +0000\r\n\r\nHello  there \r\n\tsecond \t "
     "line\r\n\r\nthird line\r\n\r\n\r\n",
     "permerror", "F", nullptr},
    {"rsa key lookup times out",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n "
     "i=@example.org; q=dns/txt; s=busy; t=1797251784; h=from : to :\r\n "
     "subject; bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=F47DxqKutSyqzkA9K9/Jgui/"
     "mhzINRIrprWhER27pKqGgf2Kv9Qf4jmZjq+gKE8edw8da\r\n "
     "z1WAbgNFY0SO+Jnlo9dIuv0fiX2SK465jBKzHNfpvuGw+F5hTlveJrchrLgJrBScr/"
     "y5pg2\r\n whNflTs9wE4OErf4cpLbZCJHMFD10aA=\r\nFrom: Ann "
     "<ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird "
     "line\r\n\r\n\r\n",
     "temperror", "F", nullptr},
    {"ed relaxed/relaxed",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed; "
     "d=example.org;\r\n i=@example.org; q=dns/txt; s=ed; t=1797251784; h=from "
     ": to : subject;\r\n bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b="
     "r1nWwhwiHntu3jQtxkCglnTEhFeoIc0IpWfltUzwrdcRWZkHPXi74BLAajXXsUUangVfF\r\n"
     " 1AFQVotItSDpY1cDQ==\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 "
     "Dec 2026 10:00:00 +0000\r\n\r\nHello  there \r\n\tsecond \t "
     "line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"ed relaxed/relaxed l=",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed; "
     "d=example.org;\r\n i=@example.org; l=41; q=dns/txt; s=ed; t=1797251784; "
     "h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=DuiPbEh9NnwdqiyEymwIx9gfRLIvWifNInu19gOpNgRY+"
     "iBYnFHR2LAkwU6XDkD0q9Xtn\r\n XNC164QaP7HLcbQBA==\r\nFrom: Ann "
     "<ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird "
     "line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"ed relaxed/relaxed l= and more text",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed; "
     "d=example.org;\r\n i=@example.org; l=41; q=dns/txt; s=ed; t=1797251784; "
     "h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=DuiPbEh9NnwdqiyEymwIx9gfRLIvWifNInu19gOpNgRY+"
     "iBYnFHR2LAkwU6XDkD0q9Xtn\r\n XNC164QaP7HLcbQBA==\r\nFrom: Ann "
     "<ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird "
     "line\r\n\r\n\r\n-- \r\nappended by a list\r\n",
     "policy", "P", "text after l= is nobody's: dkimpy passes it, here it is policy"},
    {"ed simple/simple",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=simple/simple; "
     "d=example.org;\r\n i=@example.org; q=dns/txt; s=ed; t=1797251784; h=from "
     ": to : subject;\r\n bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b="
     "uMGxLxCNjQWt36RwPutT69HdCYgm9h5WZkJNwafVP1R32MtavWqROtVUC5BStzeEt2KSN\r\n"
     " OvXOAPI+1ysP2FVCw==\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 "
     "Dec 2026 10:00:00 +0000\r\n\r\nHello  there \r\n\tsecond \t "
     "line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"ed simple/simple l=",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=simple/simple; "
     "d=example.org;\r\n i=@example.org; l=45; q=dns/txt; s=ed; t=1797251784; "
     "h=from : to :\r\n subject; "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=gAUkRcmMb1WZdKDxEvem0NOaJco3NACpQoYJGihPu3Lk/"
     "l4Ap3z+rN+19VLt4L7TGHTlZ\r\n JOMlwO0q9PeFq6XCA==\r\nFrom: Ann "
     "<ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird "
     "line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"ed simple/simple l= and more text",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=simple/simple; "
     "d=example.org;\r\n i=@example.org; l=45; q=dns/txt; s=ed; t=1797251784; "
     "h=from : to :\r\n subject; "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=gAUkRcmMb1WZdKDxEvem0NOaJco3NACpQoYJGihPu3Lk/"
     "l4Ap3z+rN+19VLt4L7TGHTlZ\r\n JOMlwO0q9PeFq6XCA==\r\nFrom: Ann "
     "<ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird "
     "line\r\n\r\n\r\n-- \r\nappended by a list\r\n",
     "policy", "P", "text after l= is nobody's: dkimpy passes it, here it is policy"},
    {"ed relaxed/simple",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/simple; "
     "d=example.org;\r\n i=@example.org; q=dns/txt; s=ed; t=1797251784; h=from "
     ": to : subject;\r\n bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b="
     "lBFvy8BJZkv3hy8QQvnjE9QvBP5JYiGVByyYQrH8r7I1cwtzc4EJtKF5RTz9qph4Gb8Cj\r\n"
     " uiXHOipq4JINj6zBQ==\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 "
     "Dec 2026 10:00:00 +0000\r\n\r\nHello  there \r\n\tsecond \t "
     "line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"ed relaxed/simple l=",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/simple; "
     "d=example.org;\r\n i=@example.org; l=45; q=dns/txt; s=ed; t=1797251784; "
     "h=from : to :\r\n subject; "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=aIEEhLebg+NPmw73BRztIPV2DyvPVb+aOMdVaSTBJ2eZE8sm9s3Pm4X3VJXbPQZkdlW0/"
     "\r\n gXmvHfdidnpJlJsCQ==\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 "
     "Dec 2026 10:00:00 +0000\r\n\r\nHello  there \r\n\tsecond \t "
     "line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"ed relaxed/simple l= and more text",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/simple; "
     "d=example.org;\r\n i=@example.org; l=45; q=dns/txt; s=ed; t=1797251784; "
     "h=from : to :\r\n subject; "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=aIEEhLebg+NPmw73BRztIPV2DyvPVb+aOMdVaSTBJ2eZE8sm9s3Pm4X3VJXbPQZkdlW0/"
     "\r\n gXmvHfdidnpJlJsCQ==\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 "
     "Dec 2026 10:00:00 +0000\r\n\r\nHello  there \r\n\tsecond \t "
     "line\r\n\r\nthird line\r\n\r\n\r\n-- \r\nappended by a list\r\n",
     "policy", "P", "text after l= is nobody's: dkimpy passes it, here it is policy"},
    {"ed simple/relaxed",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=simple/relaxed; "
     "d=example.org;\r\n i=@example.org; q=dns/txt; s=ed; t=1797251784; h=from "
     ": to : subject;\r\n bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=1mt559metoSkV9rH4UT/"
     "DWt1I5f8Vhbo9tEufpciZhPbHNOcuX0hCuEZVkONJsU786hqA\r\n "
     "N6pOC1GjKyZtx8ICw==\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 "
     "Dec 2026 10:00:00 +0000\r\n\r\nHello  there \r\n\tsecond \t "
     "line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"ed simple/relaxed l=",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=simple/relaxed; "
     "d=example.org;\r\n i=@example.org; l=41; q=dns/txt; s=ed; t=1797251784; "
     "h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=qe1v4fqU8ysdRL9H+r+JVS+"
     "qwUqSG0FZ2UQFAKfoYIo41VvEEEgYnrVq20m7c1tAxtruU\r\n "
     "tFmkpo7JdiN5KMaAg==\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 "
     "Dec 2026 10:00:00 +0000\r\n\r\nHello  there \r\n\tsecond \t "
     "line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"ed simple/relaxed l= and more text",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=simple/relaxed; "
     "d=example.org;\r\n i=@example.org; l=41; q=dns/txt; s=ed; t=1797251784; "
     "h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=qe1v4fqU8ysdRL9H+r+JVS+"
     "qwUqSG0FZ2UQFAKfoYIo41VvEEEgYnrVq20m7c1tAxtruU\r\n "
     "tFmkpo7JdiN5KMaAg==\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 "
     "Dec 2026 10:00:00 +0000\r\n\r\nHello  there \r\n\tsecond \t "
     "line\r\n\r\nthird line\r\n\r\n\r\n-- \r\nappended by a list\r\n",
     "policy", "P", "text after l= is nobody's: dkimpy passes it, here it is policy"},
    {"ed header changed",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed; "
     "d=example.org;\r\n i=@example.org; q=dns/txt; s=ed; t=1797251784; h=from "
     ": to : subject;\r\n bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b="
     "r1nWwhwiHntu3jQtxkCglnTEhFeoIc0IpWfltUzwrdcRWZkHPXi74BLAajXXsUUangVfF\r\n"
     " 1AFQVotItSDpY1cDQ==\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  faked\r\n\tsubject  text \r\nDate: Sun, 13 "
     "Dec 2026 10:00:00 +0000\r\n\r\nHello  there \r\n\tsecond \t "
     "line\r\n\r\nthird line\r\n\r\n\r\n",
     "fail", "F", nullptr},
    {"ed body changed",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed; "
     "d=example.org;\r\n i=@example.org; q=dns/txt; s=ed; t=1797251784; h=from "
     ": to : subject;\r\n bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b="
     "r1nWwhwiHntu3jQtxkCglnTEhFeoIc0IpWfltUzwrdcRWZkHPXi74BLAajXXsUUangVfF\r\n"
     " 1AFQVotItSDpY1cDQ==\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 "
     "Dec 2026 10:00:00 +0000\r\n\r\nHello  there \r\n\tsecond \t "
     "line\r\n\r\nfifth line\r\n\r\n\r\n",
     "fail", "F", nullptr},
    {"ed no such key",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed; "
     "d=example.org;\r\n i=@example.org; q=dns/txt; s=gone; t=1797251784; "
     "h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=+3LljYHbYWDMTq/nEYANAETg7m/"
     "g1c4e2UHQSZEm2vmcYLi98BmWuGtugfGNGWQebfOpK\r\n "
     "YcrEO1aOlZMfXE/Cw==\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 "
     "Dec 2026 10:00:00 +0000\r\n\r\nHello  there \r\n\tsecond \t "
     "line\r\n\r\nthird line\r\n\r\n\r\n",
     "permerror", "F", nullptr},
    {"ed key lookup times out",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed; "
     "d=example.org;\r\n i=@example.org; q=dns/txt; s=busy; t=1797251784; "
     "h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=mozMuge72SJQobw/zLm/T9I8yQvyDd17IGc9XPuCq/"
     "diuD8nC7sNPAdZfKB5SW+jfufs5\r\n 5VZYw/Olw0DHyg0CA==\r\nFrom: Ann "
     "<ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird "
     "line\r\n\r\n\r\n",
     "temperror", "F", nullptr},
    {"i= in a subdomain of d=",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n "
     "i=ann@mail.example.org; q=dns/txt; s=rsa; t=1797251784; h=from : to "
     ":\r\n subject; bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=Ut6aBVfNF64Kh58cBIWzj8yqQ1Mj/"
     "SsXcdJ+OMxLB2SS6ZtVTIPBR6xM4mIN6mHGOZILl\r\n "
     "LBRagriU2VN+MX5Lo+xtEgZU/4FOs19/LwjIGB+OVtIM7wN7ULRKqZ/"
     "sJUmK1KE7utSW28a\r\n M0ChWKFCc8MTEUYB/EVS4IE/I5JEx+M=\r\nFrom: Ann "
     "<ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird "
     "line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"wrong key",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n "
     "i=@example.org; q=dns/txt; s=wrong; t=1797251784; h=from : to :\r\n "
     "subject; bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=DoiDcysHJiwcGVU9CYj1E3orxv/YIqwAQz9TZKdEBwflDNMOEMfloLdoho/"
     "Mn2wH7gm7+\r\n "
     "lEnqQpdGwbK+la/7hTRhi//RTZ02GH0An7IeEBpI/"
     "ccDAj6udIvLMADG3ZFqblaPEUbDRq5\r\n "
     "/dJPMMj3RM3ncboVAKItC5vy4uNfx20=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 "
     "Dec 2026 10:00:00 +0000\r\n\r\nHello  there \r\n\tsecond \t "
     "line\r\n\r\nthird line\r\n\r\n\r\n",
     "fail", "F", nullptr},
    {"revoked key",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n "
     "i=@example.org; q=dns/txt; s=revoked; t=1797251784; h=from : to :\r\n "
     "subject; bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=M9zSWazATeFpgNz5C9hlMq6eP/"
     "Z4MnvWm6UMDyNaibq+jhuOvSafjjnEOR+oD6jXkBs8K\r\n "
     "oG3/S49nEBH29nlKIke+iebh0iEP+lQN9MUEed/DjSoUaS71tC0YuB1fzaM/"
     "7foneCW0fcc\r\n CtKh3gwXiiJEZqCE+DwWu+DwGsraDkY=\r\nFrom: Ann "
     "<ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird "
     "line\r\n\r\n\r\n",
     "fail", "F", nullptr},
    {"RSA key of 512 bits",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n "
     "i=@example.org; q=dns/txt; s=short; t=1797251784; h=from : to :\r\n "
     "subject; bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=qN5kh5qwf6pusHnOyrTwo+fxrmEJQrjc3h+rsE/"
     "d8acjwnIMqPGvclWIoZCEmkjl8pbmG\r\n "
     "EsrGtJtz7GMDBRfViN0KPDxshtTvZkr4hRjHFFq03jnJ1s1g68YfOURmJ1B6gdGDXklVekh\r"
     "\n AICT9OVEcq0L6xj6JOuvqDKgGHbK+RY=\r\nFrom: Ann "
     "<ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird "
     "line\r\n\r\n\r\n",
     "policy", "F", nullptr},
    {"ed25519 signature, RSA key",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed; "
     "d=example.org;\r\n i=@example.org; q=dns/txt; s=mismatch; t=1797251784; "
     "h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=nv/eI2/"
     "1sGvJEsyAkIVh2x08xZ7Yb0O8yHbztEXrC1uLWHOCk5gklVLkmyDxpfoLFDoIO\r\n "
     "rQwXvK0oD3LzrGMBA==\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 "
     "Dec 2026 10:00:00 +0000\r\n\r\nHello  there \r\n\tsecond \t "
     "line\r\n\r\nthird line\r\n\r\n\r\n",
     "permerror", "F", nullptr},
    {"body shorter than l=",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n "
     "i=@example.org; l=41; q=dns/txt; s=rsa; t=1797251784; h=from : to :\r\n "
     "subject; bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=Z9PRHhD3t/"
     "5VJonDsfZui55BVEHDlPFiBJP9fTmnUjIYmQvUT9nS5z022vwTgW1CI1IKY\r\n "
     "HVPcCUBbZLFMEiJ40HtsnU5YvdNEGe6RjyXsXqxeVCrOeidH2Lo9YqNdbWAOyOD42LvVx/"
     "t\r\n LEq4QDPJrrvl0O8DUFSPuS9i/9ju5eE=\r\nFrom: Ann "
     "<ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\n\r\n\r\n",
     "fail", "F", nullptr},
    {"x= in the past",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n "
     "i=@example.org; q=dns/txt; s=rsa; t=1796992584; x=1797078984; h=from "
     ":\r\n to : subject; bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=Spy0RFLnLHkt9n4ySblq7QU6KZx9ZWPIqFuyw56Eu6f+MTh9ba6mq2V0R/"
     "s1Hj1sBY+Wt\r\n "
     "bmrN+Gw58h2hu8i99KtlFLzhWrmnlIf/fsqOXIUL2SJN/bHdkKSLIAJOlMvfL6kNu251/"
     "s4\r\n HLeFoQI2E5S2eyhZgCNK4vFHPOPaCxA=\r\nFrom: Ann "
     "<ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird "
     "line\r\n\r\n\r\n",
     "policy", "F", nullptr},
    {"t= in the future",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n "
     "i=@example.org; q=dns/txt; s=rsa; t=1797424584; h=from : to : "
     "subject;\r\n bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=rVIAUnsXRjsf/GkKECfeUHb9C4VTWlchacz4rDCrXTqsSYDDNDpv0UZ/"
     "19viASJth3+sJ\r\n "
     "EIUXFqR4VGcLppu7MG6Vbn0CTx9qicYrrWS6pm/"
     "aQCMBdlHZ7yaxlNqB8r7MFBc+Dn4DF32\r\n "
     "J+/pxCwV5/YuxW243suQ8KfkSTv6s6o=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 "
     "Dec 2026 10:00:00 +0000\r\n\r\nHello  there \r\n\tsecond \t "
     "line\r\n\r\nthird line\r\n\r\n\r\n",
     "permerror", "F", nullptr},
    {"From not in h=",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n "
     "i=@example.org; q=dns/txt; s=rsa; t=1797251784; h=to : subject;\r\n "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=JapjF1imSUpa+"
     "2oSJ6j8QLlTYQqtWbNzRjWeLh76lDA28bMUMpN7yNQXGqiwYIeHoBLVx\r\n "
     "EgjLalYT32KSUNGQDvpS0Nl6UXHBtcCtkGmSM5aEpNnUrO1uE/"
     "vKmpBjbnP3G8+K7xVsHDj\r\n TZF2FuQOmuYm+NpYq1HLZ0oiKa5U7+0=\r\nFrom: Ann "
     "<ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird "
     "line\r\n\r\n\r\n",
     "permerror", "P", "dkimpy requires From in h= only when signing"},
    {"a second From added above the signed one",
     "From: ceo@example.org\r\nDKIM-Signature: v=1; a=rsa-sha256; "
     "c=relaxed/relaxed; d=example.org;\r\n i=@example.org; q=dns/txt; s=rsa; "
     "t=1797251784; h=from : to : subject;\r\n "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=RcMtXeLRNBEp/L7vzeBddJf4J6598BfdGmv8upX/"
     "Cqb8vrnZqHWccbs3SSfnTviXhmldJ\r\n "
     "LYOhlqkJ5LQqVrKSoHh8szZcfZmNr5WyxPdEeKJVNf45VYIVoRawI2iWxxrRL2WYvsPU/"
     "21\r\n PUH9O70fbifsSqlXs30tK9vxdjD6WCs=\r\nFrom: Ann "
     "<ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird "
     "line\r\n\r\n\r\n",
     "fail", "F", nullptr},
    {"a second Subject added, Subject signed once",
     "Subject: urgent\r\nDKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; "
     "d=example.org;\r\n i=@example.org; q=dns/txt; s=rsa; t=1797251784; "
     "h=from : to : subject;\r\n "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=RcMtXeLRNBEp/L7vzeBddJf4J6598BfdGmv8upX/"
     "Cqb8vrnZqHWccbs3SSfnTviXhmldJ\r\n "
     "LYOhlqkJ5LQqVrKSoHh8szZcfZmNr5WyxPdEeKJVNf45VYIVoRawI2iWxxrRL2WYvsPU/"
     "21\r\n PUH9O70fbifsSqlXs30tK9vxdjD6WCs=\r\nFrom: Ann "
     "<ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird "
     "line\r\n\r\n\r\n",
     "fail", "P",
     "dkimpy counts the instances of From only; here every once-only field "
     "signed counts"},
    {"a second Subject added, Subject signed twice",
     "Subject: urgent\r\nDKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; "
     "d=example.org;\r\n i=@example.org; q=dns/txt; s=rsa; t=1797251784; "
     "h=from : to : subject\r\n : subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=S4KK8uTYuTJ821q3sdVdfOHyuCA4TOxC+eP/5W5uB/"
     "eMV004WRWwPDY1epTHjJXjZ6SJ7\r\n "
     "/dPgGIiWFKQXZ44hzt7pBqIozVOnYT0tqHy/"
     "GZEtNFCZ5dkic6ubbiKLwkB8TjvRA08iPPr\r\n "
     "CZw9WPIRtOBTc0uddc4lDvwK+HocbiM=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 "
     "Dec 2026 10:00:00 +0000\r\n\r\nHello  there \r\n\tsecond \t "
     "line\r\n\r\nthird line\r\n\r\n\r\n",
     "fail", "F", nullptr},
    {"a Reply-To added, Reply-To not signed",
     "Reply-To: x@example.net\r\nDKIM-Signature: v=1; a=rsa-sha256; "
     "c=relaxed/relaxed; d=example.org;\r\n i=@example.org; q=dns/txt; s=rsa; "
     "t=1797251784; h=from : to : subject;\r\n "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=RcMtXeLRNBEp/L7vzeBddJf4J6598BfdGmv8upX/"
     "Cqb8vrnZqHWccbs3SSfnTviXhmldJ\r\n "
     "LYOhlqkJ5LQqVrKSoHh8szZcfZmNr5WyxPdEeKJVNf45VYIVoRawI2iWxxrRL2WYvsPU/"
     "21\r\n PUH9O70fbifsSqlXs30tK9vxdjD6WCs=\r\nFrom: Ann "
     "<ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird "
     "line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"two signatures, the second bad",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n "
     "i=@example.org; q=dns/txt; s=wrong; t=1797251784; h=from : to :\r\n "
     "subject; bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=DoiDcysHJiwcGVU9CYj1E3orxv/YIqwAQz9TZKdEBwflDNMOEMfloLdoho/"
     "Mn2wH7gm7+\r\n "
     "lEnqQpdGwbK+la/7hTRhi//RTZ02GH0An7IeEBpI/"
     "ccDAj6udIvLMADG3ZFqblaPEUbDRq5\r\n "
     "/dJPMMj3RM3ncboVAKItC5vy4uNfx20=\r\nDKIM-Signature: v=1; "
     "a=ed25519-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=ed; t=1797251784; h=from : to : subject;\r\n "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b="
     "r1nWwhwiHntu3jQtxkCglnTEhFeoIc0IpWfltUzwrdcRWZkHPXi74BLAajXXsUUangVfF\r\n"
     " 1AFQVotItSDpY1cDQ==\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 "
     "Dec 2026 10:00:00 +0000\r\n\r\nHello  there \r\n\tsecond \t "
     "line\r\n\r\nthird line\r\n\r\n\r\n",
     "fail pass", "FP", nullptr},
    {"six signatures, the sixth not looked at",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/simple; d=example.org;\r\n "
     "i=@example.org; q=dns/txt; s=rsa; t=1797251784; h=from : to : "
     "subject;\r\n bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=aUW7OJVOwJ3v3KDTs9wq+"
     "BJbX9tB5XUVKPTd7nSXCVwV87asva6ywnRxXBhPf2BdLza8f\r\n "
     "iw0t8dwgPmtTlNiwez6MD0PYFckPViMWE5Cwt9En2WFx/"
     "iUCNB3dlqZMT32gqjsGlREQBDW\r\n "
     "7Gs5sRc76ckXsqmhi3zjUxHhnV0vbxE=\r\nDKIM-Signature: v=1; "
     "a=ed25519-sha256; c=simple/simple; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=ed; t=1797251784; h=from : to : subject;\r\n "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b="
     "uMGxLxCNjQWt36RwPutT69HdCYgm9h5WZkJNwafVP1R32MtavWqROtVUC5BStzeEt2KSN\r\n"
     " OvXOAPI+1ysP2FVCw==\r\nDKIM-Signature: v=1; a=rsa-sha256; "
     "c=relaxed/simple; d=example.org;\r\n i=@example.org; l=45; q=dns/txt; "
     "s=rsa; t=1797251784; h=from : to :\r\n subject; "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=RR+tC0PH9W2X7VYmWolkP/WuldfTlA7SslvQd/AMVFxz3a1ITU0iVEqwys/DU2PQ/"
     "SJ9s\r\n "
     "MuL7taKxgqVtMPOVxGx/"
     "6TcGLPncVlpZrVNRGMAWsLVsNkh8JWZpdZXzxn98dVOtlkgMjhA\r\n "
     "gq1ZviSYRzW+oQB50xWUxrSGz6Nht2g=\r\nDKIM-Signature: v=1; "
     "a=ed25519-sha256; c=simple/simple; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=ed; t=1797251784; h=from : to : subject;\r\n "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b="
     "uMGxLxCNjQWt36RwPutT69HdCYgm9h5WZkJNwafVP1R32MtavWqROtVUC5BStzeEt2KSN\r\n"
     " OvXOAPI+1ysP2FVCw==\r\nDKIM-Signature: v=1; a=rsa-sha256; "
     "c=relaxed/simple; d=example.org;\r\n i=@example.org; q=dns/txt; s=rsa; "
     "t=1797251784; h=from : to : subject;\r\n "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=aUW7OJVOwJ3v3KDTs9wq+"
     "BJbX9tB5XUVKPTd7nSXCVwV87asva6ywnRxXBhPf2BdLza8f\r\n "
     "iw0t8dwgPmtTlNiwez6MD0PYFckPViMWE5Cwt9En2WFx/"
     "iUCNB3dlqZMT32gqjsGlREQBDW\r\n "
     "7Gs5sRc76ckXsqmhi3zjUxHhnV0vbxE=\r\nDKIM-Signature: v=1; a=rsa-sha256; "
     "c=relaxed/relaxed; d=example.org;\r\n i=@example.org; q=dns/txt; s=gone; "
     "t=1797251784; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=SM2FZ9oeTXjqCY/"
     "iNnVoqSNb6gQbM27aWaA7+7DS6Uwmm9r3dd8OW68Vx+VF29a0+TfVw\r\n "
     "3M7DC2g8KnPExkjqd+FlSN3fnbR3fC/"
     "vSu2SWpAv2GKLe+RyqLMaX+ojU3cBw51hNoqEPkc\r\n "
     "3bevUvpT8Ib0ruSHeQHBEaLi6BFaPVE=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 "
     "Dec 2026 10:00:00 +0000\r\n\r\nHello  there \r\n\tsecond \t "
     "line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass pass pass pass pass", "PPPPPF", nullptr},
};
