#pragma once
// DKIM verification cases signed by dkimpy, with dkimpy's own verdicts (made by
// tests/support/make_dkim_verify_fixtures.py); do not edit.

#include <cstdint>

// The time the cases were made and dkimpy checked them.
inline constexpr std::int64_t kDKIMVerifyTime = 1797210365;

// The key records by selector in example.org; a null record is "no such name",
// "TEMP" a lookup that times out.
struct VDKIMVerifyRecord {
  const char* selector;
  const char* record;
};
inline constexpr VDKIMVerifyRecord kDKIMVerifyRecords[] = {
    {"rsa",
     "v=DKIM1; k=rsa; "
     "p=MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDRrT82O/"
     "oAlPDEdYTPhG5YPUezIYv4emtSUQGF976bXKMYw3lUhaNXU3aQWPOvTtaep6qWjZpLIGIeeus6hLYAOI5Gc08A9Myna2n"
     "DKrii+CrxdD/PfE/6FZA9/x/srFOWZq5HY4m0zDT6rExFDZIeym+lHZOlEOL1x56MewkIkwIDAQAB"},
    {"ed", "v=DKIM1; k=ed25519; p=DGKwjf2HH7rk+boNeLPgZwp4oanU6VBpGuS+G4BhUdM="},
    {"wrong",
     "v=DKIM1; k=rsa; "
     "p=MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDdlWvhZxKxoJ9iYHhUZCWK7TNQwEdiszhZ0LLdkb3eI+RI8N/"
     "o7aRT6ZaDa0EuFpyis4vHKRZV0cq0aZRiFW0FPoffYK2S9hkCKZr4H4AvU3MQ7Idmv/"
     "lnqbWmxn0t+T+DMYC662VEjdxh8BJzfJjHqcxzgv9MBNWdq95F36UmwQIDAQAB"},
    {"revoked", "v=DKIM1; k=rsa; p="},
    {"short",
     "v=DKIM1; k=rsa; "
     "p="
     "MFwwDQYJKoZIhvcNAQEBBQADSwAwSAJBALSg162S1D5E0qTKz9i9NNk4uAnIE8aWM6UenvvMbgKoBuKV195ZrSsZg40AS"
     "q0SDCYoqLlBPtRbZNKWTaFyubMCAwEAAQ=="},
    {"mismatch",
     "v=DKIM1; k=rsa; "
     "p=MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDRrT82O/"
     "oAlPDEdYTPhG5YPUezIYv4emtSUQGF976bXKMYw3lUhaNXU3aQWPOvTtaep6qWjZpLIGIeeus6hLYAOI5Gc08A9Myna2n"
     "DKrii+CrxdD/PfE/6FZA9/x/srFOWZq5HY4m0zDT6rExFDZIeym+lHZOlEOL1x56MewkIkwIDAQAB"},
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
     "q=dns/txt; s=rsa; t=1797210365; h=from : to : subject;\r\n "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=z+/aPPI9FjTUHg2lKhc8uO4snKY8TjXhZEGSgcMXQdShFuP4i0tE9ocbq49nSpxOWALz8\r\n "
     "Qgmx9LO55kcfat796VxwVsH+cvy6v383n0SbSFV/TdeMvkfOH7/G7Y0ffqGwvWM6SlwfDze\r\n "
     "fMGm/RC0tYc5//+9N6E9QXqnrUJNX0g=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"rsa relaxed/relaxed l=",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "l=41; q=dns/txt; s=rsa; t=1797210365; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=Utrc649Fci0AneQqvMJ6z4HBR22F7tqXucIiPB0IB7z3YLrRD4tK1OhWlX8vUIj9OUD2Q\r\n "
     "H8eRFqd/SQt2jQBvRUGTU27FX/dwvXGIGHlqzIp2WemzqShWbjOD3EZAsID6S/dPBoObsFb\r\n "
     "gQ8VhEvvH27feE1A8ecZ58ZXol0d4Wg=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"rsa relaxed/relaxed l= and more text",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "l=41; q=dns/txt; s=rsa; t=1797210365; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=Utrc649Fci0AneQqvMJ6z4HBR22F7tqXucIiPB0IB7z3YLrRD4tK1OhWlX8vUIj9OUD2Q\r\n "
     "H8eRFqd/SQt2jQBvRUGTU27FX/dwvXGIGHlqzIp2WemzqShWbjOD3EZAsID6S/dPBoObsFb\r\n "
     "gQ8VhEvvH27feE1A8ecZ58ZXol0d4Wg=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n-- \r\nappended "
     "by a list\r\n",
     "pass", "P", nullptr},
    {"rsa simple/simple",
     "DKIM-Signature: v=1; a=rsa-sha256; c=simple/simple; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=rsa; t=1797210365; h=from : to : subject;\r\n "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=nmlLeb+xSGG1Yt0w+igZDHMRyj579an2r1bxxAALVaum3qUVMaeod0zbRXlRfkre5VIlc\r\n "
     "OyQnR85bAN4FG5YdUMGBCZ6paxnQSWwPfsRTy7RzNsjgFjsZjLPLg88a6wFAsVpFoSfbFCz\r\n "
     "sRkrXJWYIoXmUkh18f//4csHsuS04l8=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"rsa simple/simple l=",
     "DKIM-Signature: v=1; a=rsa-sha256; c=simple/simple; d=example.org;\r\n i=@example.org; l=45; "
     "q=dns/txt; s=rsa; t=1797210365; h=from : to :\r\n subject; "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=FShSqyP4EpWgeTafcAH6eql/SEAJtJ6/SAAhhR8a7xGBsE8v1QBUHb9SfNQF2jhjyw4kS\r\n "
     "53SM1HNU4duhkRFq4+rqqUZg6Y7eGBGTK25OlbytM5iNyJ/cfVbDtvE34zqnDBPw8/q72Qh\r\n "
     "2IrTQzXHw6NJbyqBI7aZm/nORpTf04k=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"rsa simple/simple l= and more text",
     "DKIM-Signature: v=1; a=rsa-sha256; c=simple/simple; d=example.org;\r\n i=@example.org; l=45; "
     "q=dns/txt; s=rsa; t=1797210365; h=from : to :\r\n subject; "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=FShSqyP4EpWgeTafcAH6eql/SEAJtJ6/SAAhhR8a7xGBsE8v1QBUHb9SfNQF2jhjyw4kS\r\n "
     "53SM1HNU4duhkRFq4+rqqUZg6Y7eGBGTK25OlbytM5iNyJ/cfVbDtvE34zqnDBPw8/q72Qh\r\n "
     "2IrTQzXHw6NJbyqBI7aZm/nORpTf04k=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n-- \r\nappended "
     "by a list\r\n",
     "pass", "P", nullptr},
    {"rsa relaxed/simple",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/simple; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=rsa; t=1797210365; h=from : to : subject;\r\n "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=CP2uADLPBFUP+53qUNrGanMZOu1ytTY11vTU61itd8e9oeuY9JcHUuIZSMivSMLdHotoG\r\n "
     "mnB7Yj1I3iq4naJzi/WiceSsvSKafKUa360p+ovqShhzo3+I+A5AesunovhiMahRmoxYwPx\r\n "
     "GAXBZh7oDTEQnNDbSUXkBmVE1qbupPE=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"rsa relaxed/simple l=",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/simple; d=example.org;\r\n i=@example.org; "
     "l=45; q=dns/txt; s=rsa; t=1797210365; h=from : to :\r\n subject; "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=OLhAmUK2w9FvWJ41nMwMNCUrbYI0xwToco0A7/E9PnsFEmcIxna2gqsu1m8v3/sABkciW\r\n "
     "1WdNX2qwGvEnfKvb0WGbZr2oqNTqg3++fU3mB+VHj8a0cYNLSkQ8GH+ORVhcLGeL8IPjpi9\r\n "
     "PoPqwYmgV0/kA/pL2bp9u3gEIswGnZA=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"rsa relaxed/simple l= and more text",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/simple; d=example.org;\r\n i=@example.org; "
     "l=45; q=dns/txt; s=rsa; t=1797210365; h=from : to :\r\n subject; "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=OLhAmUK2w9FvWJ41nMwMNCUrbYI0xwToco0A7/E9PnsFEmcIxna2gqsu1m8v3/sABkciW\r\n "
     "1WdNX2qwGvEnfKvb0WGbZr2oqNTqg3++fU3mB+VHj8a0cYNLSkQ8GH+ORVhcLGeL8IPjpi9\r\n "
     "PoPqwYmgV0/kA/pL2bp9u3gEIswGnZA=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n-- \r\nappended "
     "by a list\r\n",
     "pass", "P", nullptr},
    {"rsa simple/relaxed",
     "DKIM-Signature: v=1; a=rsa-sha256; c=simple/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=rsa; t=1797210365; h=from : to : subject;\r\n "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=mWjRBRdemAy0ualehr+M/WvffLd7LJrAyDxQFqE+4r0McC7qbce6RGktZZekOUCUs6dHs\r\n "
     "IrB8aEWME6pbVB4FMWv5jLNCxStOwuRfPfwMQRhwxPuIQt5QP9lqIj4/HumrDtecy0ImFSc\r\n "
     "yYYmfubhGUgdtcQWwCv0SLgFuWXsLF4=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"rsa simple/relaxed l=",
     "DKIM-Signature: v=1; a=rsa-sha256; c=simple/relaxed; d=example.org;\r\n i=@example.org; "
     "l=41; q=dns/txt; s=rsa; t=1797210365; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=mTk44vuQOAppCU0nP0P2LNJCaQvai6oMFV3sntJ4dT28d0EKnHitC6jAfnvWxV1ekvPuD\r\n "
     "JZKRskw5GvxQe93wmdegVK9U2dDPcmL5T7SHI6DZZ0NRiZR0thXGMgYN0r/S/nZxM4dfLCB\r\n "
     "kBHL3r++x7LmWbGjwHvdE2r9+MoXIJA=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"rsa simple/relaxed l= and more text",
     "DKIM-Signature: v=1; a=rsa-sha256; c=simple/relaxed; d=example.org;\r\n i=@example.org; "
     "l=41; q=dns/txt; s=rsa; t=1797210365; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=mTk44vuQOAppCU0nP0P2LNJCaQvai6oMFV3sntJ4dT28d0EKnHitC6jAfnvWxV1ekvPuD\r\n "
     "JZKRskw5GvxQe93wmdegVK9U2dDPcmL5T7SHI6DZZ0NRiZR0thXGMgYN0r/S/nZxM4dfLCB\r\n "
     "kBHL3r++x7LmWbGjwHvdE2r9+MoXIJA=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n-- \r\nappended "
     "by a list\r\n",
     "pass", "P", nullptr},
    {"rsa header changed",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=rsa; t=1797210365; h=from : to : subject;\r\n "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=z+/aPPI9FjTUHg2lKhc8uO4snKY8TjXhZEGSgcMXQdShFuP4i0tE9ocbq49nSpxOWALz8\r\n "
     "Qgmx9LO55kcfat796VxwVsH+cvy6v383n0SbSFV/TdeMvkfOH7/G7Y0ffqGwvWM6SlwfDze\r\n "
     "fMGm/RC0tYc5//+9N6E9QXqnrUJNX0g=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  faked\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "fail", "F", nullptr},
    {"rsa body changed",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=rsa; t=1797210365; h=from : to : subject;\r\n "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=z+/aPPI9FjTUHg2lKhc8uO4snKY8TjXhZEGSgcMXQdShFuP4i0tE9ocbq49nSpxOWALz8\r\n "
     "Qgmx9LO55kcfat796VxwVsH+cvy6v383n0SbSFV/TdeMvkfOH7/G7Y0ffqGwvWM6SlwfDze\r\n "
     "fMGm/RC0tYc5//+9N6E9QXqnrUJNX0g=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nfifth line\r\n\r\n\r\n",
     "fail", "F", nullptr},
    {"rsa no such key",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=gone; t=1797210365; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=fUvvQ9l7YldgKFV+NSW6jMH9r15iesS2BOfQLmIuxYGL8lFQ/B46LikZf1EuZoJ7HYaWM\r\n "
     "m4L50quayN4/7LeLbXpJpZ/4J/VPUjO4BhmoUfTsqBBoTj1zWtII1M1TW3FaK5yPkbj7lTq\r\n "
     "Ixlg6YndJd4i/hh12z2qV67HANW3OCM=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "permerror", "F", nullptr},
    {"rsa key lookup times out",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=busy; t=1797210365; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=m3jrORocujavQtxXY8syF18jGQLI7FrAwlza+69Ce+VAbYLnJvpXjh3eHpuBpFuVt7TMw\r\n "
     "/aAPiT4Q4vM7I7ksiOLk4IHnlucR8H/VmRcg42xmePUqBWkWx+kmHJsSXgbUFSvvjHQYUs4\r\n "
     "FQ2c/ZDdhAja0gJ3Zp2H6cx73x44uMs=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "temperror", "F", nullptr},
    {"ed relaxed/relaxed",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=ed; t=1797210365; h=from : to : subject;\r\n "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=Lr2jSaD/IH3uW9FUJ3tLKLxrwhS44/mIvYTUhpU+5vZrtDVxLMKz6aoRgrk2mwbeA7ILR\r\n "
     "qi4UfdgzQu896KhDA==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"ed relaxed/relaxed l=",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "l=41; q=dns/txt; s=ed; t=1797210365; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=BU5u8f2dAfdA/0FxCqv/OXwohBrVIBOSmoTLfDahvgBVKLU22+LFlc9UjI8ASkj4Uev/p\r\n "
     "A35VEdJ91fCwP0nCg==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"ed relaxed/relaxed l= and more text",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "l=41; q=dns/txt; s=ed; t=1797210365; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=BU5u8f2dAfdA/0FxCqv/OXwohBrVIBOSmoTLfDahvgBVKLU22+LFlc9UjI8ASkj4Uev/p\r\n "
     "A35VEdJ91fCwP0nCg==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n-- \r\nappended by a list\r\n",
     "pass", "P", nullptr},
    {"ed simple/simple",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=simple/simple; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=ed; t=1797210365; h=from : to : subject;\r\n "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=gzYx+AALvMFaUpBrJJFF2GN4xIiSWIyCloC0JZ4gZhikemrU9KsCP7xVn/hVFFVrs9Zdo\r\n "
     "2JCZor6T1Umkgc2BQ==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"ed simple/simple l=",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=simple/simple; d=example.org;\r\n i=@example.org; "
     "l=45; q=dns/txt; s=ed; t=1797210365; h=from : to :\r\n subject; "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=8UoKywdpi5a1LLZ9tnPaCemDjfqSJUtipAyfV8qvqPa4MR5ZAFbtdV8nfdzYLamrw5dyd\r\n "
     "yNIfoIY33fuJWAnCQ==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"ed simple/simple l= and more text",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=simple/simple; d=example.org;\r\n i=@example.org; "
     "l=45; q=dns/txt; s=ed; t=1797210365; h=from : to :\r\n subject; "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=8UoKywdpi5a1LLZ9tnPaCemDjfqSJUtipAyfV8qvqPa4MR5ZAFbtdV8nfdzYLamrw5dyd\r\n "
     "yNIfoIY33fuJWAnCQ==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n-- \r\nappended by a list\r\n",
     "pass", "P", nullptr},
    {"ed relaxed/simple",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/simple; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=ed; t=1797210365; h=from : to : subject;\r\n "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=I/37FiUEGmOrne01QLBFiOQ7RVSKmkNeI/MvIdZWfOSH4UzxxafSAQcAHmtGObJ+tLOHz\r\n "
     "5nVoiJnBhiplAX9CA==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"ed relaxed/simple l=",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/simple; d=example.org;\r\n i=@example.org; "
     "l=45; q=dns/txt; s=ed; t=1797210365; h=from : to :\r\n subject; "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=ic0WsywxKoxxk1r9yR8SpUUsTW/Mb/CdUbtWOyu6I0of2k1sIgJdPlbjSY9AllNWl8w9m\r\n "
     "e+g8KQJUY49RZGvBA==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"ed relaxed/simple l= and more text",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/simple; d=example.org;\r\n i=@example.org; "
     "l=45; q=dns/txt; s=ed; t=1797210365; h=from : to :\r\n subject; "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=ic0WsywxKoxxk1r9yR8SpUUsTW/Mb/CdUbtWOyu6I0of2k1sIgJdPlbjSY9AllNWl8w9m\r\n "
     "e+g8KQJUY49RZGvBA==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n-- \r\nappended by a list\r\n",
     "pass", "P", nullptr},
    {"ed simple/relaxed",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=simple/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=ed; t=1797210365; h=from : to : subject;\r\n "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=9nBxqydraaaCDIGusSAox7Ly/LkfYJTREJMM2m8bqDYoe4O+jdqtwrDyWpIIKGguxevtV\r\n "
     "W52fUWuUplvZuR/Bg==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"ed simple/relaxed l=",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=simple/relaxed; d=example.org;\r\n i=@example.org; "
     "l=41; q=dns/txt; s=ed; t=1797210365; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=9wdcRk1fPYxwQnwDv2RPsRvowOjDge07IlW2zk1FrPtQodKujA3VO4bNeqen0u/YozOnF\r\n "
     "vNCddLRVAZWD7t6Dw==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"ed simple/relaxed l= and more text",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=simple/relaxed; d=example.org;\r\n i=@example.org; "
     "l=41; q=dns/txt; s=ed; t=1797210365; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=9wdcRk1fPYxwQnwDv2RPsRvowOjDge07IlW2zk1FrPtQodKujA3VO4bNeqen0u/YozOnF\r\n "
     "vNCddLRVAZWD7t6Dw==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n-- \r\nappended by a list\r\n",
     "pass", "P", nullptr},
    {"ed header changed",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=ed; t=1797210365; h=from : to : subject;\r\n "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=Lr2jSaD/IH3uW9FUJ3tLKLxrwhS44/mIvYTUhpU+5vZrtDVxLMKz6aoRgrk2mwbeA7ILR\r\n "
     "qi4UfdgzQu896KhDA==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "faked\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "fail", "F", nullptr},
    {"ed body changed",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=ed; t=1797210365; h=from : to : subject;\r\n "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=Lr2jSaD/IH3uW9FUJ3tLKLxrwhS44/mIvYTUhpU+5vZrtDVxLMKz6aoRgrk2mwbeA7ILR\r\n "
     "qi4UfdgzQu896KhDA==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nfifth line\r\n\r\n\r\n",
     "fail", "F", nullptr},
    {"ed no such key",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=gone; t=1797210365; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=YIM+iBs+7q49aWp5C2NJ7b+9gYFP0831N6Y9MJjMzs03YlaUKV9qfkCjPaYguvp09baZg\r\n "
     "FYLiuvcpk7dr6DABA==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "permerror", "F", nullptr},
    {"ed key lookup times out",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=busy; t=1797210365; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=rV/kn538PvZWStF0MZFGhgPwWLl3X4VDVcgKdwLDGMQ2IJS1DgpWAJvz8ghQb5z65+/BK\r\n "
     "50dVSUV5HOkar7NDA==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "temperror", "F", nullptr},
    {"i= in a subdomain of d=",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n "
     "i=ann@mail.example.org; q=dns/txt; s=rsa; t=1797210365; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=FBh9SnCFL+HgzLmvbFTt4dKxCNoi29FhE3ZyX/k6CV8rpkiPb6DD/uz/e2ZkA+ibUCInz\r\n "
     "eC+DfoLVzX0cAFj+Kb14+VBFX+4FigquGuuVe3Re3NX/UwaZYWpxRRwQ3p0ylmUHKeQlvf7\r\n "
     "ji8xTIc1YqbXImQVF7MMLzx3p8JnjEo=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass", "P", nullptr},
    {"wrong key",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=wrong; t=1797210365; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=f+8IVr5yFKeSZfX96+Bk4yx1DulsDtSTeHTi0Wp33tBXsTyBeZr95gHaCN2/IpK5uPX11\r\n "
     "GubB041aIeJ3ujZRSUPslr1CHeqGwoW1vCxBwnv2FSnUSrKlW6scdkisR4+2dfVlIgRg2bh\r\n "
     "znBmv89Mo9STbFeL+v3KzzZsKdGJZ6k=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "fail", "F", nullptr},
    {"revoked key",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=revoked; t=1797210365; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=svWDt1tkqP6JVroFa5yj4gLfZMF0/ytCNVOVYQIro68p438iEbRevp73x0va1sBYXiPL+\r\n "
     "MFmVS+SiV0mDZx9VuFOrC6JqJF26R6XEvzZKYtGTslwvJ1H0iz68I9KkDwK5V1Wa36qcGX0\r\n "
     "sng3t42SMvdcutPjnCJ7Cq3VDS/9hjg=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "fail", "F", nullptr},
    {"RSA key of 512 bits",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=short; t=1797210365; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=MWxX7144Nsflm9o+Gli0iEZKERmLkZOFNaai+c4nMHA8Q287GFF+WN0D+zRQrlTL/wK2U\r\n "
     "EbOhxrkbtvxGS+h29wzZZe9n/v/KM5mEuMuuLAaH7He13U3CWxiWKCD+081cjjYPz1UwZrQ\r\n "
     "z9isVKJGtJnzD57/rCS49jZEAHjWRJc=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "policy", "F", nullptr},
    {"ed25519 signature, RSA key",
     "DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=mismatch; t=1797210365; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=ZL6MwkkIp4uJvRT9N+GsD+dI8O2nI2iwy+TFfiRSzDJIUp/xk8zHJ5WrWB3agn93oJgGx\r\n "
     "H1BXs9xKxXSHUuzDQ==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "permerror", "F", nullptr},
    {"body shorter than l=",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "l=41; q=dns/txt; s=rsa; t=1797210365; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=Utrc649Fci0AneQqvMJ6z4HBR22F7tqXucIiPB0IB7z3YLrRD4tK1OhWlX8vUIj9OUD2Q\r\n "
     "H8eRFqd/SQt2jQBvRUGTU27FX/dwvXGIGHlqzIp2WemzqShWbjOD3EZAsID6S/dPBoObsFb\r\n "
     "gQ8VhEvvH27feE1A8ecZ58ZXol0d4Wg=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\n\r\n\r\n",
     "fail", "F", nullptr},
    {"x= in the past",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=rsa; t=1796951165; x=1797037565; h=from :\r\n to : subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=H51ZcdSxtXS752ENBHHzdQ+5txZsC/oqEd07j/0DTqVounrtVKGrRoZwRBqTM8qqaCb5h\r\n "
     "eBiT5I0QW+f7ibwGStbaQijOeoRbacLPxwB9z8fT0w1KQurhnEBgCgNhsGalhi6632sshIq\r\n "
     "TAA1NdYaZwtKfX1V94v4y5dn6kXzSNY=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "policy", "F", nullptr},
    {"t= in the future",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=rsa; t=1797383165; h=from : to : subject;\r\n "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=XpeQhI76CgCke7Q5bEDXNtKiN8YIqbiMOhfb4uBy8sm5vaTu+5kClXeIqKlFXKK/BB3Hh\r\n "
     "wiocEwP/ar8qz1LBVOXQJqX77UiIt0KRYBtYV/LM74Q1EEQ/KKcZ7G56ccuU9cc++hySiqf\r\n "
     "xlaQouqoKDybXQwCFoO2lMQsVVK0MyY=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "permerror", "F", nullptr},
    {"From not in h=",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=rsa; t=1797210365; h=to : subject;\r\n "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=xHfaGX42VN3ZB9TWyC5094Ym2avQePiRtjsAuz5uI1gETQ30rzSEdCOGTd8K4zjxWn1rY\r\n "
     "cTh1za8SAmcxT8tmPTWdyHpJELFvzQ0QE2V/+L2iPnnuKbv1oxI1rz8ljlPYnuMk1a7EWf1\r\n "
     "6U8Zi0TG6Y+LQRWlCPtlcDd7QBhso5w=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "permerror", "P", "dkimpy requires From in h= only when signing"},
    {"a second From added above the signed one",
     "From: ceo@example.org\r\nDKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; "
     "d=example.org;\r\n i=@example.org; q=dns/txt; s=rsa; t=1797210365; h=from : to : "
     "subject;\r\n bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=z+/aPPI9FjTUHg2lKhc8uO4snKY8TjXhZEGSgcMXQdShFuP4i0tE9ocbq49nSpxOWALz8\r\n "
     "Qgmx9LO55kcfat796VxwVsH+cvy6v383n0SbSFV/TdeMvkfOH7/G7Y0ffqGwvWM6SlwfDze\r\n "
     "fMGm/RC0tYc5//+9N6E9QXqnrUJNX0g=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "fail", "F", nullptr},
    {"two signatures, the second bad",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=wrong; t=1797210365; h=from : to :\r\n subject; "
     "bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=f+8IVr5yFKeSZfX96+Bk4yx1DulsDtSTeHTi0Wp33tBXsTyBeZr95gHaCN2/IpK5uPX11\r\n "
     "GubB041aIeJ3ujZRSUPslr1CHeqGwoW1vCxBwnv2FSnUSrKlW6scdkisR4+2dfVlIgRg2bh\r\n "
     "znBmv89Mo9STbFeL+v3KzzZsKdGJZ6k=\r\nDKIM-Signature: v=1; a=ed25519-sha256; "
     "c=relaxed/relaxed; d=example.org;\r\n i=@example.org; q=dns/txt; s=ed; t=1797210365; h=from "
     ": to : subject;\r\n bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=Lr2jSaD/IH3uW9FUJ3tLKLxrwhS44/mIvYTUhpU+5vZrtDVxLMKz6aoRgrk2mwbeA7ILR\r\n "
     "qi4UfdgzQu896KhDA==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "fail pass", "FP", nullptr},
    {"six signatures, the sixth not looked at",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/simple; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=rsa; t=1797210365; h=from : to : subject;\r\n "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=CP2uADLPBFUP+53qUNrGanMZOu1ytTY11vTU61itd8e9oeuY9JcHUuIZSMivSMLdHotoG\r\n "
     "mnB7Yj1I3iq4naJzi/WiceSsvSKafKUa360p+ovqShhzo3+I+A5AesunovhiMahRmoxYwPx\r\n "
     "GAXBZh7oDTEQnNDbSUXkBmVE1qbupPE=\r\nDKIM-Signature: v=1; a=ed25519-sha256; c=simple/simple; "
     "d=example.org;\r\n i=@example.org; q=dns/txt; s=ed; t=1797210365; h=from : to : subject;\r\n "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=gzYx+AALvMFaUpBrJJFF2GN4xIiSWIyCloC0JZ4gZhikemrU9KsCP7xVn/hVFFVrs9Zdo\r\n "
     "2JCZor6T1Umkgc2BQ==\r\nDKIM-Signature: v=1; a=rsa-sha256; c=relaxed/simple; "
     "d=example.org;\r\n i=@example.org; l=45; q=dns/txt; s=rsa; t=1797210365; h=from : to :\r\n "
     "subject; bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=OLhAmUK2w9FvWJ41nMwMNCUrbYI0xwToco0A7/E9PnsFEmcIxna2gqsu1m8v3/sABkciW\r\n "
     "1WdNX2qwGvEnfKvb0WGbZr2oqNTqg3++fU3mB+VHj8a0cYNLSkQ8GH+ORVhcLGeL8IPjpi9\r\n "
     "PoPqwYmgV0/kA/pL2bp9u3gEIswGnZA=\r\nDKIM-Signature: v=1; a=ed25519-sha256; c=simple/simple; "
     "d=example.org;\r\n i=@example.org; q=dns/txt; s=ed; t=1797210365; h=from : to : subject;\r\n "
     "bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=gzYx+AALvMFaUpBrJJFF2GN4xIiSWIyCloC0JZ4gZhikemrU9KsCP7xVn/hVFFVrs9Zdo\r\n "
     "2JCZor6T1Umkgc2BQ==\r\nDKIM-Signature: v=1; a=rsa-sha256; c=relaxed/simple; "
     "d=example.org;\r\n i=@example.org; q=dns/txt; s=rsa; t=1797210365; h=from : to : "
     "subject;\r\n bh=zZolQgufaa7aI8oG1YeMvWFEHTbPoF5FqDJ2bRoH8/0=;\r\n "
     "b=CP2uADLPBFUP+53qUNrGanMZOu1ytTY11vTU61itd8e9oeuY9JcHUuIZSMivSMLdHotoG\r\n "
     "mnB7Yj1I3iq4naJzi/WiceSsvSKafKUa360p+ovqShhzo3+I+A5AesunovhiMahRmoxYwPx\r\n "
     "GAXBZh7oDTEQnNDbSUXkBmVE1qbupPE=\r\nDKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; "
     "d=example.org;\r\n i=@example.org; q=dns/txt; s=gone; t=1797210365; h=from : to :\r\n "
     "subject; bh=Cb8o3jckVpZDJaVLJbGKEyQ7DLBNlag19r5OXHvyXFM=;\r\n "
     "b=fUvvQ9l7YldgKFV+NSW6jMH9r15iesS2BOfQLmIuxYGL8lFQ/B46LikZf1EuZoJ7HYaWM\r\n "
     "m4L50quayN4/7LeLbXpJpZ/4J/VPUjO4BhmoUfTsqBBoTj1zWtII1M1TW3FaK5yPkbj7lTq\r\n "
     "Ixlg6YndJd4i/hh12z2qV67HANW3OCM=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n",
     "pass pass pass pass pass", "PPPPPF", nullptr},
};
