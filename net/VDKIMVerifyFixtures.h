#pragma once
// DKIM verification cases signed by dkimpy, with dkimpy's own verdicts (made by
// tests/support/make_dkim_verify_fixtures.py); do not edit.

#include <cstdint>

// The time the cases were made and dkimpy checked them.
inline constexpr std::int64_t kDKIMVerifyTime = 1797209894;

// The key records by selector in example.org; a null record is "no such name",
// "TEMP" a lookup that times out.
struct VDKIMVerifyRecord {
  const char* selector;
  const char* record;
};
inline constexpr VDKIMVerifyRecord kDKIMVerifyRecords[] = {
    {"rsa",
     "v=DKIM1; k=rsa; "
     "p=MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDo8bwXn3YJLcYFwNKrRvfOMngW1lo8oUQLX/"
     "j0McFGWFDTtYSSEDMxrXCocziHmYcniiQjywYP477LEmJ7fjtygc2y4x4PdgJsJ940s8NW0o6DQvLnnEtvz62SiLvqzmY"
     "u66LjB/3I6F4B3/SPHLT8eb8c5R6J8kzLNmqhgAm/BQIDAQAB"},
    {"ed", "v=DKIM1; k=ed25519; p=BGxd5oUfwJYBQ4uFUL0N4+VIgUWtCcrtxEJZNvQBvv0="},
    {"wrong",
     "v=DKIM1; k=rsa; "
     "p=MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDFwwL6foFRTzHud1TDXf8nZkHa/EBtfqCaObc6IaxaMfxdz/"
     "rFohWxF5a8kt8d/7jqYDQnwpjjC/Vyjpaf+EgJldNwCdOS9Uxj/AmEpSIgYMAaHf/3ZfP1ULJRxMwd4MQBDkEQ/"
     "5NX8jfhmoNWOGwyh+MMScdTbRVKphMq8zEbhQIDAQAB"},
    {"revoked", "v=DKIM1; k=rsa; p="},
    {"short",
     "v=DKIM1; k=rsa; "
     "p="
     "MFwwDQYJKoZIhvcNAQEBBQADSwAwSAJBAMy7VWc6eHVvZ2DKTH96YvyOPoRhcSIQRIzEaSyKdkYIxLrjY3UlUW448eWSL"
     "iPrz7m2xTq/7wyhWXKp3mjoTNMCAwEAAQ=="},
    {"mismatch",
     "v=DKIM1; k=rsa; "
     "p=MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDo8bwXn3YJLcYFwNKrRvfOMngW1lo8oUQLX/"
     "j0McFGWFDTtYSSEDMxrXCocziHmYcniiQjywYP477LEmJ7fjtygc2y4x4PdgJsJ940s8NW0o6DQvLnnEtvz62SiLvqzmY"
     "u66LjB/3I6F4B3/SPHLT8eb8c5R6J8kzLNmqhgAm/BQIDAQAB"},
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
     "q=dns/txt; s=rsa; t=1797209894; h=from : to : subject;\r\n "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=K6pIpLzcRtMpMU53C4ByQy3DKrhgxx82bixEhBLOOzhYVHf0d9a1MkIv65jrKThwLRhgB\r\n "
     "Gx/Zd4RkFocZxXG/D7o4w/9L56ZAdjqsIVD0W6+LwjEazncuHYmbB5Oe7kWkdq8JGLE/lOt\r\n "
     "Z9Yk9ypbCscfHqIjhuSsTbX8SghYkUQ=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"rsa relaxed/relaxed l=",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "l=41; q=dns/txt; s=rsa; t=1797209894; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=MpGCpzJ4aNL0C3oFbnQpRo/gC4guQEYBw41JZexpixVBfkUjX0eXlB4yl0tq/x2dhCRkN\r\n "
     "8vagqx8nwJY4usC2sid8cTIyBcyB9BxW7fJY2ykGXyWz2fXto7aghtMPwfo9hfkai7NvNqK\r\n "
     "zLgMjcPOlreU6aXCCXofiWQwzfhSSOE=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"rsa relaxed/relaxed l= and more text",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "l=41; q=dns/txt; s=rsa; t=1797209894; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=MpGCpzJ4aNL0C3oFbnQpRo/gC4guQEYBw41JZexpixVBfkUjX0eXlB4yl0tq/x2dhCRkN\r\n "
     "8vagqx8nwJY4usC2sid8cTIyBcyB9BxW7fJY2ykGXyWz2fXto7aghtMPwfo9hfkai7NvNqK\r\n "
     "zLgMjcPOlreU6aXCCXofiWQwzfhSSOE=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n-- \r\nappended "
     "by a list\r\n",
     "pass", "P", nullptr},
    {"rsa simple/simple",
     "DKIM-Signature: v=1; a=rsa-sha256; c=simple/simple; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=rsa; t=1797209894; h=from : to : subject;\r\n "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=yngaG39AdDs9LKD/aGZG5m2n2djzsE1Z13J6g6dmhVeyFYc5qiqDv29J+vE5figdZGk5q\r\n "
     "dZ0hYFdWurvNWhkTSSqBWoVj0u7UNfii0u/9QUm05v7dQDeBzPvfxAyXhnR6QdjOcBDBMgy\r\n "
     "L5AisWPQn0oEf/hQ9sS27daMcXpNknI=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"rsa simple/simple l=",
     "DKIM-Signature: v=1; a=rsa-sha256; c=simple/simple; d=example.org;\r\n i=@example.org; l=45; "
     "q=dns/txt; s=rsa; t=1797209894; h=from : to :\r\n subject; "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=d0l6tVOUnyEpvfGcWrhQWwIBjkHEQSZWWoa2b6vL29tkOrEaklM8Vcues3qloa+WKuxlT\r\n "
     "9qwABRFst3kvu0t/tsxrIii3Ug7WRKpw1d2jAqu+A0WePgzLLOAOcmf5+QiLywFv349pBea\r\n "
     "hfvTAji8rHBdtvcYKDcCkWfxdX8k2Ak=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"rsa simple/simple l= and more text",
     "DKIM-Signature: v=1; a=rsa-sha256; c=simple/simple; d=example.org;\r\n i=@example.org; l=45; "
     "q=dns/txt; s=rsa; t=1797209894; h=from : to :\r\n subject; "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=d0l6tVOUnyEpvfGcWrhQWwIBjkHEQSZWWoa2b6vL29tkOrEaklM8Vcues3qloa+WKuxlT\r\n "
     "9qwABRFst3kvu0t/tsxrIii3Ug7WRKpw1d2jAqu+A0WePgzLLOAOcmf5+QiLywFv349pBea\r\n "
     "hfvTAji8rHBdtvcYKDcCkWfxdX8k2Ak=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n-- \r\nappended "
     "by a list\r\n",
     "pass", "P", nullptr},
    {"rsa relaxed/simple",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/simple; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=rsa; t=1797209894; h=from : to : subject;\r\n "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=pp6p5kq7Dps7nkfmdtVsIootny3xZ696EQh+1X3JTiYvsCwLgSjMksHZ0pKtDQdHQEGKa\r\n "
     "0Tx61JzhwDl6jJLmcX9T/QNWl6ehsAcyCaWipaWphpf0zrkVMHztXyZ89DOpzXxhjeUPK/g\r\n "
     "QUtMp6NtNpOGAuFcIRpo4qulT7CAAyI=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"rsa relaxed/simple l=",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/simple; d=example.org;\r\n i=@example.org; "
     "l=45; q=dns/txt; s=rsa; t=1797209894; h=from : to :\r\n subject; "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=YNcVtpG2tqdUZbcktaniBMbxksKs7IFSjUadFrALbyQjRslqrtM46kPn1tkhL5tMQ7OvZ\r\n "
     "1nDo/hLutFlsjXvTkY8P38R7C5p30MGn/ZUgN+lktSeK5vFbl3PpJzbUw9BvpZWh2L53Bk5\r\n "
     "pR/ZVoX7GtUlPrWTXZ64KKHhUVGFyhQ=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"rsa relaxed/simple l= and more text",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/simple; d=example.org;\r\n i=@example.org; "
     "l=45; q=dns/txt; s=rsa; t=1797209894; h=from : to :\r\n subject; "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=YNcVtpG2tqdUZbcktaniBMbxksKs7IFSjUadFrALbyQjRslqrtM46kPn1tkhL5tMQ7OvZ\r\n "
     "1nDo/hLutFlsjXvTkY8P38R7C5p30MGn/ZUgN+lktSeK5vFbl3PpJzbUw9BvpZWh2L53Bk5\r\n "
     "pR/ZVoX7GtUlPrWTXZ64KKHhUVGFyhQ=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n-- \r\nappended "
     "by a list\r\n",
     "pass", "P", nullptr},
    {"rsa simple/relaxed",
     "DKIM-Signature: v=1; a=rsa-sha256; c=simple/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=rsa; t=1797209894; h=from : to : subject;\r\n "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=laNbTdFK6J609UKeURt3bhEZZ0+8MQdDDEV7tCR90nGlutt8PlrvNN+pu/3CjEzM9X4gT\r\n "
     "VmDPR/ddvJJrzLPpQILC1MgI0pfkY076Fyf5jVRLuViM7gOQjjI5Z7HEqEfBRlOiTImb2ZE\r\n "
     "+gfTMNhYd0NYIXQ0PylP6Q2sakQPCGE=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"rsa simple/relaxed l=",
     "DKIM-Signature: v=1; a=rsa-sha256; c=simple/relaxed; d=example.org;\r\n i=@example.org; "
     "l=41; q=dns/txt; s=rsa; t=1797209894; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=lmJp4dAfldZrzQkoya+w1IUl4vOXeFnTsKLzy1XJGM+yo3BptmsSr8yhmEhFBNTwdxPUN\r\n "
     "s/vOncYM5tC1VvrE9L5/h/qkEV51bZLYypNBHuqA8J+TP6VoO0lGbzW12lpB+yk3G0xXU2Y\r\n "
     "rOaizObFz2A72ZZa5hKwAAlf4Z3h4cc=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"rsa simple/relaxed l= and more text",
     "DKIM-Signature: v=1; a=rsa-sha256; c=simple/relaxed; d=example.org;\r\n i=@example.org; "
     "l=41; q=dns/txt; s=rsa; t=1797209894; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=lmJp4dAfldZrzQkoya+w1IUl4vOXeFnTsKLzy1XJGM+yo3BptmsSr8yhmEhFBNTwdxPUN\r\n "
     "s/vOncYM5tC1VvrE9L5/h/qkEV51bZLYypNBHuqA8J+TP6VoO0lGbzW12lpB+yk3G0xXU2Y\r\n "
     "rOaizObFz2A72ZZa5hKwAAlf4Z3h4cc=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n-- \r\nappended "
     "by a list\r\n",
     "pass", "P", nullptr},
    {"rsa header changed",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=rsa; t=1797209894; h=from : to : subject;\r\n "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=K6pIpLzcRtMpMU53C4ByQy3DKrhgxx82bixEhBLOOzhYVHf0d9a1MkIv65jrKThwLRhgB\r\n "
     "Gx/Zd4RkFocZxXG/D7o4w/9L56ZAdjqsIVD0W6+LwjEazncuHYmbB5Oe7kWkdq8JGLE/lOt\r\n "
     "Z9Yk9ypbCscfHqIjhuSsTbX8SghYkUQ=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  faked\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "fail", "F", nullptr},
    {"rsa body changed",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=rsa; t=1797209894; h=from : to : subject;\r\n "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=K6pIpLzcRtMpMU53C4ByQy3DKrhgxx82bixEhBLOOzhYVHf0d9a1MkIv65jrKThwLRhgB\r\n "
     "Gx/Zd4RkFocZxXG/D7o4w/9L56ZAdjqsIVD0W6+LwjEazncuHYmbB5Oe7kWkdq8JGLE/lOt\r\n "
     "Z9Yk9ypbCscfHqIjhuSsTbX8SghYkUQ=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nfifth line\r\n\r\n\r\n",
     "fail", "F", nullptr},
    {"rsa no such key",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=gone; t=1797209894; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=odHJjiziQWK9QOdcQzZfaG+jWPozl71xJylaWmzUm9np94QcUJqVPa14HYQbqihBFQ1DU\r\n "
     "tM0Keh8U1SXED/fIPrhkzNceM6UGVjys9lzBu6+fqBpuZjPCM5L7mfTXwGXTpb3ypPvevLS\r\n "
     "iEHBe+gwq1Elxe34oFSZVPdaCJF2INE=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "permerror", "F", nullptr},
    {"rsa key lookup times out",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=busy; t=1797209894; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=VP3jQwvebMjSAigjlMRfDtqeTimN+0pAuRKkbkSuI9S/owTvZhKZin4H21pW0e0spnQm3\r\n "
     "FNFuvgHBN8vyqyYCGYSWpcb9P7io5P23DCkDjD3gdQ9nDDy1SB1Dt4Gd0trClKvVekP54Ws\r\n "
     "Mf85G3hs0t20mxJr+1RW4DHlAGasCC4=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "temperror", "F", nullptr},
    {"ed relaxed/relaxed",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=ed; t=1797209895; h=from : to : subject;\r\n "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=aGcQ9elN/2tvRP0+haSAQ7eJCwVac9wu9Y/QKFlReykWG5LVyDEWYgNk4sNTr1enmUigV\r\n "
     "8oogNoJT6xQjfdpAA==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"ed relaxed/relaxed l=",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "l=41; q=dns/txt; s=ed; t=1797209895; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=p5yOVLPWhykNGmhFQk1C9Ac6g8A2sVDhKEvjvV77Zm6rmb/imOIp1X9Reag/6qN3Qqz94\r\n "
     "SYwfd7zV3rt/3f0Aw==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"ed relaxed/relaxed l= and more text",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "l=41; q=dns/txt; s=ed; t=1797209895; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=p5yOVLPWhykNGmhFQk1C9Ac6g8A2sVDhKEvjvV77Zm6rmb/imOIp1X9Reag/6qN3Qqz94\r\n "
     "SYwfd7zV3rt/3f0Aw==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n-- \r\nappended by a list\r\n",
     "pass", "P", nullptr},
    {"ed simple/simple",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=simple/simple; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=ed; t=1797209895; h=from : to : subject;\r\n "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=/ilMfldxI6IB8tfM+aRWhD59jFtKkovvbtHfSQiWBGYWOFIAY30xmMimy11yfYVn6t0qM\r\n "
     "zt7W5hawAvnhdFTCg==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"ed simple/simple l=",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=simple/simple; d=example.org;\r\n i=@example.org; "
     "l=45; q=dns/txt; s=ed; t=1797209895; h=from : to :\r\n subject; "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=3CKEoybsMe5MTiAowPMwxWReZ6UNxb2BfiF3VDJTN/JiwS7ZxGA7WwSZGRwXvsRmivFQE\r\n "
     "Kx+P2BaMfRQocm7Cg==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"ed simple/simple l= and more text",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=simple/simple; d=example.org;\r\n i=@example.org; "
     "l=45; q=dns/txt; s=ed; t=1797209895; h=from : to :\r\n subject; "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=3CKEoybsMe5MTiAowPMwxWReZ6UNxb2BfiF3VDJTN/JiwS7ZxGA7WwSZGRwXvsRmivFQE\r\n "
     "Kx+P2BaMfRQocm7Cg==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n-- \r\nappended by a list\r\n",
     "pass", "P", nullptr},
    {"ed relaxed/simple",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/simple; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=ed; t=1797209895; h=from : to : subject;\r\n "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=Gv/GEjTyyUQjN8bJ2fG5mXoTF89dButuARuWmBoCXpT85dFeDgZuvJ4wKkC8AJA2rnQF1\r\n "
     "LMLvVTBk8J2yn+LDQ==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"ed relaxed/simple l=",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/simple; d=example.org;\r\n i=@example.org; "
     "l=45; q=dns/txt; s=ed; t=1797209895; h=from : to :\r\n subject; "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=Lfa/gjVDPnZ7YNP+K8a3z7cul6w6ObBW9JNSLKSGDXxBKNrbfauW+rT54U9fmeVj5Cm9r\r\n "
     "sq4J9Y3kXD1J5LeDQ==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"ed relaxed/simple l= and more text",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/simple; d=example.org;\r\n i=@example.org; "
     "l=45; q=dns/txt; s=ed; t=1797209895; h=from : to :\r\n subject; "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=Lfa/gjVDPnZ7YNP+K8a3z7cul6w6ObBW9JNSLKSGDXxBKNrbfauW+rT54U9fmeVj5Cm9r\r\n "
     "sq4J9Y3kXD1J5LeDQ==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n-- \r\nappended by a list\r\n",
     "pass", "P", nullptr},
    {"ed simple/relaxed",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=simple/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=ed; t=1797209895; h=from : to : subject;\r\n "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=VCELixFk8rPJfgr3LiGQ/U+8ZSKKCvONE0Aq4H3eBIgjawdmWQxNHwG9ITq9SbYiczPgw\r\n "
     "7wXo5IBtL8mUY0hAA==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"ed simple/relaxed l=",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=simple/relaxed; d=example.org;\r\n i=@example.org; "
     "l=41; q=dns/txt; s=ed; t=1797209895; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=x7plTe5DPzrfdb4FQYaWk8meHSVZFq+EMGcnFpeEM9AUSfYl5Xh7quNlfpyvjhpN74Hjr\r\n "
     "ZhidfebvbVZ+Y7PAg==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"ed simple/relaxed l= and more text",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=simple/relaxed; d=example.org;\r\n i=@example.org; "
     "l=41; q=dns/txt; s=ed; t=1797209895; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=x7plTe5DPzrfdb4FQYaWk8meHSVZFq+EMGcnFpeEM9AUSfYl5Xh7quNlfpyvjhpN74Hjr\r\n "
     "ZhidfebvbVZ+Y7PAg==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n-- \r\nappended by a list\r\n",
     "pass", "P", nullptr},
    {"ed header changed",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=ed; t=1797209895; h=from : to : subject;\r\n "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=aGcQ9elN/2tvRP0+haSAQ7eJCwVac9wu9Y/QKFlReykWG5LVyDEWYgNk4sNTr1enmUigV\r\n "
     "8oogNoJT6xQjfdpAA==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "faked\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "fail", "F", nullptr},
    {"ed body changed",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=ed; t=1797209895; h=from : to : subject;\r\n "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=aGcQ9elN/2tvRP0+haSAQ7eJCwVac9wu9Y/QKFlReykWG5LVyDEWYgNk4sNTr1enmUigV\r\n "
     "8oogNoJT6xQjfdpAA==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nfifth line\r\n\r\n\r\n",
     "fail", "F", nullptr},
    {"ed no such key",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=gone; t=1797209895; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=+nROKwkbs9XiHY3OPdYp7rRZ54UboH3G/Rgv0MMhJkp1jSgJPYr8KSAQsn23ewQ6Ct4Ei\r\n "
     "4KLpAg2F3wPwRR+Ag==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "permerror", "F", nullptr},
    {"ed key lookup times out",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=busy; t=1797209895; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=wpXircskiefEtrO/MKvr/FgyRx7MREN9NmjytrUr74Y8rC4MBDbWLpFzM3lK6c0KCQyKZ\r\n "
     "cYdRXn0xzubFUmLCg==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "temperror", "F", nullptr},
    {"wrong key",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=wrong; t=1797209895; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=NJC19Y1+anyHauCLeEPV7hjne62eilz+s0Ycp53mvkVkMm/BfYaxCk/0fcKKgN5JvmQUK\r\n "
     "MToEnGoHUCFSDzaO1MZDEJJK+UVrYb7w7pErHXsNfPfbNUifIwZ3kvltfRmPwlxHcJ1nzPL\r\n "
     "3GQorfibbJkQW2+GNaN0LvUFygZksmY=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "fail", "F", nullptr},
    {"revoked key",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=revoked; t=1797209895; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=zZWpA8nYKzVLSE0YrOJ7WTCSjEHpgCdB6BiOj0ZdMHUOy6aoGqUC0tL4GY3CUanCHYm9x\r\n "
     "i0T+Z/gNnfq9hU2XB+M3ISRFTQXNgagKhz5X1cq+0OZpgtmX+xVPAg2IBJ1rSJgCks1fy9m\r\n "
     "phNjlY0IumByyS9SNS7HilAI6gztLkg=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "fail", "F", nullptr},
    {"RSA key of 512 bits",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=short; t=1797209895; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=Fzi9LmoGIswuw0e09blLZ0cljt9mqU/zPgnMm0uyXWh3BtueUlhvDKmqyhSsvJm03lEAr\r\n "
     "LUPY8xyfMeEt7F8XHIv3FrAvbtW+/qwBfdaT3sKAA4080N7vnHuLbgK8X2KlDRm/XYhyoMb\r\n "
     "Elf3meJ5bv40ns1mz4pRv6lY94UD+mA=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "policy", "F", nullptr},
    {"ed25519 signature, RSA key",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=mismatch; t=1797209895; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=QJe60SuR0zUHxgJwxDWa55Zfax8r3cwaDcD1sFtPZeD2txkfOuPBE9ErP0Szn7GQ16EhG\r\n "
     "LETYY4ADARlY8A7AQ==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "permerror", "F", nullptr},
    {"body shorter than l=",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "l=41; q=dns/txt; s=rsa; t=1797209895; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=d6yCUCQR0eJl5lBTpnLX5wgCRcYigphyoIIBSQioqaR8w+KFqKuA/2G0lz6AAml6MoqxC\r\n "
     "5rsXX851k6BIbEAIFjHUFnBaZFqwHve18n2NS65FelG+jfxlKBH1HEr8wfeUS6cYClqz9nD\r\n "
     "smhGjYY6Ckmzg51uGCcAmVHgSiF4Y0U=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\n\r\n\r\n",
     "fail", "F", nullptr},
    {"x= in the past",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=rsa; t=1796950694; x=1797037094; h=from :\r\n to : subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=ezxNP2Xze0B3Ifx7nBJ66JgupKnIw/OY6EvCNlrI6L1DLaUdAM7g6P2/dv7SeurrFCn4d\r\n "
     "flVrBj1x4kJr4jlgID4W+c/sR62NV/7mZq/03bWaX08ar/1T7cTDmVhMjobDwf3vrh7ZKzH\r\n "
     "SxQiFlNP0BPDDeQaS/N7RoSyCnojm8A=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "policy", "F", nullptr},
    {"t= in the future",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=rsa; t=1797382694; h=from : to : subject;\r\n "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=dAFlpeONjXv3q1jPAQfNuMF/ZRMqhATOPtnPqBo+OLbWNiErzRrSkVCdux/FQf6D7Be5K\r\n "
     "N15f4wyiRYndVXVrHEquaeGsK+6vgwjUOSZCc5YdrBfkAXkgxj0hsPZJ3dQJZaIrRHLlnEr\r\n "
     "tSeZku/WXTGhZSxTyJ4K1eRRfVCiTe0=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "permerror", "F", nullptr},
    {"From not in h=",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=rsa; t=1797209895; h=to : subject;\r\n "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=4XmgOJKQFQtKtbwFK/k6oLkDYaX8ssahJU/613V1d6o81e64k7wiE9I6nCoqwAMzGN3q4\r\n "
     "fSu6bEBES4x1kk7Lnib6MqnHaEPRUbV3crZ00Z8C2HFLNH80f7hNM6kBtADiOnzKkvzT5u5\r\n "
     "zLXwP4/QMBTI5I3e21HjwQgJx18/5Yc=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "permerror", "P", "dkimpy requires From in h= only when signing"},
    {"two signatures, the second bad",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=wrong; t=1797209895; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=NJC19Y1+anyHauCLeEPV7hjne62eilz+s0Ycp53mvkVkMm/BfYaxCk/0fcKKgN5JvmQUK\r\n "
     "MToEnGoHUCFSDzaO1MZDEJJK+UVrYb7w7pErHXsNfPfbNUifIwZ3kvltfRmPwlxHcJ1nzPL\r\n "
     "3GQorfibbJkQW2+GNaN0LvUFygZksmY=\r\nDKIM-Signature: v=1; a=ed25519-sha256; "
     "c=relaxed/relaxed; d=example.org;\r\n i=@example.org; q=dns/txt; s=ed; t=1797209895; h=from "
     ": to : subject;\r\n bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=aGcQ9elN/2tvRP0+haSAQ7eJCwVac9wu9Y/QKFlReykWG5LVyDEWYgNk4sNTr1enmUigV\r\n "
     "8oogNoJT6xQjfdpAA==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "fail pass", "FP", nullptr},
    {"six signatures, the sixth not looked at",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/simple; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=rsa; t=1797209895; h=from : to : subject;\r\n "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=2kXdt6Enw0G41yR8Umzvn8SqkBtOipo3fBdNk0RiXmr8yiRA2/NISgvprB5+/a6LUEgB7\r\n "
     "JRI9lBSzhWWkFpbUI9Pp4hJYvOcdnZ8cuuHJ3Wx7qcLUy0r73BEmpT6pMH7KDV2Foenda9G\r\n "
     "W1ZclwP0yq8O5iGV96aZ2Yo5vNyJRtg=\r\nDKIM-Signature: v=1; a=ed25519-sha256; c=simple/simple; "
     "d=example.org;\r\n i=@example.org; q=dns/txt; s=ed; t=1797209895; h=from : to : subject;\r\n "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=/ilMfldxI6IB8tfM+aRWhD59jFtKkovvbtHfSQiWBGYWOFIAY30xmMimy11yfYVn6t0qM\r\n "
     "zt7W5hawAvnhdFTCg==\r\nDKIM-Signature: v=1; a=rsa-sha256; c=relaxed/simple; "
     "d=example.org;\r\n i=@example.org; l=45; q=dns/txt; s=rsa; t=1797209895; h=from : to :\r\n "
     "subject; bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=yK04tcm9esSyqT/84cGUrds2Q9i8Q73k4bOYgj9CYYv+Lxi6jst2TnqRDNTjC9wB1+iiV\r\n "
     "tDEOP+VZabrWUWjRKQlZBBXzPmeUYRt38vfYyKYldWJPKdaWjl/kV7uSppCVwE6lOUw5ImF\r\n "
     "d62mv+BA6u+SIbS/4VOlclURC0xb36o=\r\nDKIM-Signature: v=1; a=ed25519-sha256; c=simple/simple; "
     "d=example.org;\r\n i=@example.org; q=dns/txt; s=ed; t=1797209895; h=from : to : subject;\r\n "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=/ilMfldxI6IB8tfM+aRWhD59jFtKkovvbtHfSQiWBGYWOFIAY30xmMimy11yfYVn6t0qM\r\n "
     "zt7W5hawAvnhdFTCg==\r\nDKIM-Signature: v=1; a=rsa-sha256; c=relaxed/simple; "
     "d=example.org;\r\n i=@example.org; q=dns/txt; s=rsa; t=1797209895; h=from : to : "
     "subject;\r\n bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=2kXdt6Enw0G41yR8Umzvn8SqkBtOipo3fBdNk0RiXmr8yiRA2/NISgvprB5+/a6LUEgB7\r\n "
     "JRI9lBSzhWWkFpbUI9Pp4hJYvOcdnZ8cuuHJ3Wx7qcLUy0r73BEmpT6pMH7KDV2Foenda9G\r\n "
     "W1ZclwP0yq8O5iGV96aZ2Yo5vNyJRtg=\r\nDKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; "
     "d=example.org;\r\n i=@example.org; q=dns/txt; s=gone; t=1797209895; h=from : to :\r\n "
     "subject; bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=xTogniCCdx5jDB/fcN84zJ+a8JGetNNfBRv0l5rHn+WSgQDX2HPIdhqrfEVvPazeNeNJK\r\n "
     "bE49jk04ZMZF1SKMI/4Y7I8Onp0RDJ3TDdU55Ix00zEJcDJ7HRFnxdOCivb0gTLIfXTYP22\r\n "
     "1XJUQwFpCSeGErpRldCGLHQzW9KWwns=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass pass pass pass pass", "PPPPPF", nullptr},
};
