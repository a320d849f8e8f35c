#pragma once
// Messages signed by dkimpy (made by tests/support/make_dkim_fixtures.py); do not edit.

struct VDKIMFixture {
  const char* message;  // the signed message, its DKIM-Signature first
  const char* record;   // the key's TXT record
};

inline constexpr VDKIMFixture kDKIMFixtures[] = {
    {"DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=rsa; t=1797205222; h=from : to : subject\r\n : date; "
     "bh=qhoJ+psZWWwGBFo47vMkZ+rqMzSRnateL1Q1CLX3aAM=;\r\n "
     "b=aMy0mUPDgk3NTOrcbwE4lqZpGXMv+EKUBql7nrw3u/+2N5ByMNoz66AQKepipjA6Lxgd8\r\n "
     "3eRciKRcY2N/wIShwCqYuM0YaLU9gIqOMZOlKjulOmfuS/Yzgwa55EmofSOW2TrAs0nsaD9\r\n "
     "ncxWfDIb3UJSPIv3U1ur3vSly1xsnes=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\r\n\r\n",
     "v=DKIM1; k=rsa; "
     "p="
     "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQCoUH1tpXgjpmmgLri7SIYSTIT6hjfFPSIDkcMilZRjyaBm75GBPHVG2"
     "TvpUOtrvcfK+zRvSXE6zHVspmlLokxseguY0BQFnMkJvoIOat0pggvx0Cb9y36rdpLGlbHZoCd/"
     "tOyZJQyogeeilLWN0IzhCXuQfHLpEXY+VXkSGS/FeQIDAQAB"},
    {"DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=ed; t=1797205222; h=from : to : subject :\r\n date; "
     "bh=qhoJ+psZWWwGBFo47vMkZ+rqMzSRnateL1Q1CLX3aAM=;\r\n "
     "b=KVRmiflDaHshI/GE7Cbxst9KeAg46MpcdsuWTFm12WDSymThEl6iRrL3dN2ivXmZg9J6I\r\n "
     "R2XMYR+9zobKjJtCg==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\r\n\r\n",
     "v=DKIM1; k=ed25519; p=7KeEyLVPSvwK1/4RLKgCwBnH1EK+gUbTNdwa/5g3hJc="},
    {"DKIM-Signature: v=1; a=rsa-sha256; c=simple/simple; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=rsa; t=1797205222; h=from : to : subject\r\n : date; "
     "bh=FKQsTzG+wEPZsdwT/BviPTxsSNEGa2NqTlJa9C7gTNA=;\r\n "
     "b=bOEsYbskDD5TK56d0oD1XrzlmtHywxcVIAUBgJ17Ck/1F3AjdWXq2AHtR8X3J+lby2uft\r\n "
     "dBkfP6LlXB/IirLEomdYfGRzVb/OMCyMQql6q83mS3NPjIazy+OTg4JjkhuQoVjwwZczkbl\r\n "
     "FRRbMJUFsQP1Ed3QsZIa0YLPJIoE4Ck=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\r\n\r\n",
     "v=DKIM1; k=rsa; "
     "p="
     "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQCoUH1tpXgjpmmgLri7SIYSTIT6hjfFPSIDkcMilZRjyaBm75GBPHVG2"
     "TvpUOtrvcfK+zRvSXE6zHVspmlLokxseguY0BQFnMkJvoIOat0pggvx0Cb9y36rdpLGlbHZoCd/"
     "tOyZJQyogeeilLWN0IzhCXuQfHLpEXY+VXkSGS/FeQIDAQAB"},
    {"DKIM-Signature: v=1; a=ed25519-sha256; c=simple/simple; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=ed; t=1797205222; h=from : to : subject :\r\n date; "
     "bh=FKQsTzG+wEPZsdwT/BviPTxsSNEGa2NqTlJa9C7gTNA=;\r\n "
     "b=QuVUSzY+JhzibYIsjSc1IKdjSx9jiiiTFjIux+MhmqYuxVjJj/vcPaA7mK/476DWlwndK\r\n "
     "t0tETddOZjZyTxIBQ==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\r\n\r\n",
     "v=DKIM1; k=ed25519; p=7KeEyLVPSvwK1/4RLKgCwBnH1EK+gUbTNdwa/5g3hJc="},
    {"DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/simple; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=rsa; t=1797205222; h=from : to : subject\r\n : date; "
     "bh=FKQsTzG+wEPZsdwT/BviPTxsSNEGa2NqTlJa9C7gTNA=;\r\n "
     "b=ZCLWDtVVzPOizn9nF9QEOp5QwNQVbFN7WiOZ2c5xz5CXFDgZ25dfSjOPw+1wRaLS2J1R9\r\n "
     "9JNEG1SzDMA6LMzEkeP87QibuXO0LLioe99Hx0kg1+7X0ZK7lCnVgLQC4tU74pqGAKImT23\r\n "
     "GHJPnISfVVuQ2wZtGIt/FjgxjElgzgA=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\r\n\r\n",
     "v=DKIM1; k=rsa; "
     "p="
     "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQCoUH1tpXgjpmmgLri7SIYSTIT6hjfFPSIDkcMilZRjyaBm75GBPHVG2"
     "TvpUOtrvcfK+zRvSXE6zHVspmlLokxseguY0BQFnMkJvoIOat0pggvx0Cb9y36rdpLGlbHZoCd/"
     "tOyZJQyogeeilLWN0IzhCXuQfHLpEXY+VXkSGS/FeQIDAQAB"},
    {"DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/simple; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=ed; t=1797205222; h=from : to : subject :\r\n date; "
     "bh=FKQsTzG+wEPZsdwT/BviPTxsSNEGa2NqTlJa9C7gTNA=;\r\n "
     "b=PEPbEjke1ogzoV6msiJNCjgl3PU05qoC1Y3x9Nm6IoDsRVsJuGWI4QgChKKWrx7k+wVmo\r\n "
     "aTKyg1GVXIhrjlIDg==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\r\n\r\n",
     "v=DKIM1; k=ed25519; p=7KeEyLVPSvwK1/4RLKgCwBnH1EK+gUbTNdwa/5g3hJc="},
    {"DKIM-Signature: v=1; a=rsa-sha256; c=simple/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=rsa; t=1797205222; h=from : to : subject\r\n : date; "
     "bh=qhoJ+psZWWwGBFo47vMkZ+rqMzSRnateL1Q1CLX3aAM=;\r\n "
     "b=Dr3TaI63gKnjUTq4kHiELwufiLTWi7kJf1Onka+byWbI0s+BVfrE+pZ9zoE242dFN32R5\r\n "
     "x0xAlrDi0kSTW65zZ/MxlawkLjmXpxxO/OjxsKPlBMfcRSyL3eLrAmcfJiwE0e2pDkCik1O\r\n "
     "lUnW+S9iF0OiivAuneK8PJ4/wHsVhV0=\r\nFrom: Ann <ann@example.org>\r\nTo: "
     "bob@example.net\r\nSubject:  folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 "
     "+0000\r\n\r\nHello  there \r\n\r\n\r\n",
     "v=DKIM1; k=rsa; "
     "p="
     "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQCoUH1tpXgjpmmgLri7SIYSTIT6hjfFPSIDkcMilZRjyaBm75GBPHVG2"
     "TvpUOtrvcfK+zRvSXE6zHVspmlLokxseguY0BQFnMkJvoIOat0pggvx0Cb9y36rdpLGlbHZoCd/"
     "tOyZJQyogeeilLWN0IzhCXuQfHLpEXY+VXkSGS/FeQIDAQAB"},
    {"DKIM-Signature: v=1; a=ed25519-sha256; c=simple/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=ed; t=1797205222; h=from : to : subject :\r\n date; "
     "bh=qhoJ+psZWWwGBFo47vMkZ+rqMzSRnateL1Q1CLX3aAM=;\r\n "
     "b=kjOADYBFyAJfUIPVb8E77/FQNasQTw+lM4s4Zr+r36497P3KIigvLoIjx4b86b/vhhMzF\r\n "
     "idM6snBlyd9zsc9BQ==\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  "
     "folded\r\n\tsubject  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there "
     "\r\n\r\n\r\n",
     "v=DKIM1; k=ed25519; p=7KeEyLVPSvwK1/4RLKgCwBnH1EK+gUbTNdwa/5g3hJc="},
    {"DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=rsa; t=1797205222; h=from : to : subject\r\n : date; "
     "bh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;\r\n "
     "b=BFPhgn+JRZ7OD2EWlv2nyk1tamsPfslLEAS7/asbGimT1n8tqOR3FxzymczirKlPgkWFn\r\n "
     "Dna1G9qrRIySFAUEvi9L62g7m8lbuRJoKYn9U0CGGPTJWXG9g8uIzggFqNZJ3TdyyeW7yYE\r\n "
     "W2mRCiRwvR2g12fbU/XViKEj3RvpPnM=\r\nFrom: ann@example.org\r\nTO: x@example.net\r\nTo: "
     "y@example.net\r\nSubject: empty\r\n\r\n",
     "v=DKIM1; k=rsa; "
     "p="
     "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQCoUH1tpXgjpmmgLri7SIYSTIT6hjfFPSIDkcMilZRjyaBm75GBPHVG2"
     "TvpUOtrvcfK+zRvSXE6zHVspmlLokxseguY0BQFnMkJvoIOat0pggvx0Cb9y36rdpLGlbHZoCd/"
     "tOyZJQyogeeilLWN0IzhCXuQfHLpEXY+VXkSGS/FeQIDAQAB"},
    {"DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=ed; t=1797205222; h=from : to : subject :\r\n date; "
     "bh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;\r\n "
     "b=7hQbqiWkIcdzxPj3jMzsrr3Y3EfN4VaIy6qrsl1gFVN2vuWyIpmyu+57BzbdO9wH6pdUo\r\n "
     "dwBYQwuWH5s85FrAA==\r\nFrom: ann@example.org\r\nTO: x@example.net\r\nTo: "
     "y@example.net\r\nSubject: empty\r\n\r\n",
     "v=DKIM1; k=ed25519; p=7KeEyLVPSvwK1/4RLKgCwBnH1EK+gUbTNdwa/5g3hJc="},
    {"DKIM-Signature: v=1; a=rsa-sha256; c=simple/simple; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=rsa; t=1797205222; h=from : to : subject\r\n : date; "
     "bh=frcCV1k9oG9oKj3dpUqdJg1PxRT2RSN/XKdLCPjaYaY=;\r\n "
     "b=LpZFZsg46Pt6f4k/zrf3klACEoWk+BZUnRiE2verNRf4MzGA3Dc5hFowixymxzV8USf6V\r\n "
     "ErtGUz5bUXyTuC7YMjw2PXNCZ6QeBauxgcjUpjpB5lwvMt44BXxVYDIlnIjiD6ZiJRtGE7+\r\n "
     "d8HcvPbW+0SIR041fBCl/f31Z4+2HcY=\r\nFrom: ann@example.org\r\nTO: x@example.net\r\nTo: "
     "y@example.net\r\nSubject: empty\r\n\r\n",
     "v=DKIM1; k=rsa; "
     "p="
     "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQCoUH1tpXgjpmmgLri7SIYSTIT6hjfFPSIDkcMilZRjyaBm75GBPHVG2"
     "TvpUOtrvcfK+zRvSXE6zHVspmlLokxseguY0BQFnMkJvoIOat0pggvx0Cb9y36rdpLGlbHZoCd/"
     "tOyZJQyogeeilLWN0IzhCXuQfHLpEXY+VXkSGS/FeQIDAQAB"},
    {"DKIM-Signature: v=1; a=ed25519-sha256; c=simple/simple; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=ed; t=1797205222; h=from : to : subject :\r\n date; "
     "bh=frcCV1k9oG9oKj3dpUqdJg1PxRT2RSN/XKdLCPjaYaY=;\r\n "
     "b=W6OlTkJh/oPgl6hs+bMbUq7267SdE+D0u8Dx9XAD95SEQK4VX38obPsbu7s4K22ISDIni\r\n "
     "XJm4UYQOQGOXQ8dBQ==\r\nFrom: ann@example.org\r\nTO: x@example.net\r\nTo: "
     "y@example.net\r\nSubject: empty\r\n\r\n",
     "v=DKIM1; k=ed25519; p=7KeEyLVPSvwK1/4RLKgCwBnH1EK+gUbTNdwa/5g3hJc="},
    {"DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/simple; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=rsa; t=1797205222; h=from : to : subject\r\n : date; "
     "bh=frcCV1k9oG9oKj3dpUqdJg1PxRT2RSN/XKdLCPjaYaY=;\r\n "
     "b=iuqOgkF2tnrdKl5T7fIdxjdyCnwR2sNLeWmjzcEwBqQ7ZblQ5u70dL2BzFnSz5lBKLeSK\r\n "
     "R/TrQp6I9nNxUOKffXJd1vfSsDRPSTmhq86CJSXHxe4pqZ398rYyLO6zD9iN7z5OcjkIgT0\r\n "
     "8ooJ3dYyQ1N9Fs3NgvVr7qsanAD/W5M=\r\nFrom: ann@example.org\r\nTO: x@example.net\r\nTo: "
     "y@example.net\r\nSubject: empty\r\n\r\n",
     "v=DKIM1; k=rsa; "
     "p="
     "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQCoUH1tpXgjpmmgLri7SIYSTIT6hjfFPSIDkcMilZRjyaBm75GBPHVG2"
     "TvpUOtrvcfK+zRvSXE6zHVspmlLokxseguY0BQFnMkJvoIOat0pggvx0Cb9y36rdpLGlbHZoCd/"
     "tOyZJQyogeeilLWN0IzhCXuQfHLpEXY+VXkSGS/FeQIDAQAB"},
    {"DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/simple; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=ed; t=1797205222; h=from : to : subject :\r\n date; "
     "bh=frcCV1k9oG9oKj3dpUqdJg1PxRT2RSN/XKdLCPjaYaY=;\r\n "
     "b=zwPFL1VE0wWckilV8Cs2iZmyaLOB8kO/qTKWDRNaUjuZ9JSR9s8rAkCDhbNGZLjF7MTmn\r\n "
     "T7nLusyhw8PNEiSDg==\r\nFrom: ann@example.org\r\nTO: x@example.net\r\nTo: "
     "y@example.net\r\nSubject: empty\r\n\r\n",
     "v=DKIM1; k=ed25519; p=7KeEyLVPSvwK1/4RLKgCwBnH1EK+gUbTNdwa/5g3hJc="},
    {"DKIM-Signature: v=1; a=rsa-sha256; c=simple/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=rsa; t=1797205222; h=from : to : subject\r\n : date; "
     "bh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;\r\n "
     "b=WO0mr4JbhFrT2+FCo+v4cfxbbK1nsJb0+s1QEQKEH2qqPoXcY/7S2DcDhqSfBrvN8Z7pt\r\n "
     "MYGKfSoHOZ4tX5YV0tqJ88m26yVyv+foeiWD1BPhUgL3jHs9rZoirFi7OpZIcRwwFJZyeT0\r\n "
     "NULx0tJYLcHfS6JDlG6nEN7kyEGMhpY=\r\nFrom: ann@example.org\r\nTO: x@example.net\r\nTo: "
     "y@example.net\r\nSubject: empty\r\n\r\n",
     "v=DKIM1; k=rsa; "
     "p="
     "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQCoUH1tpXgjpmmgLri7SIYSTIT6hjfFPSIDkcMilZRjyaBm75GBPHVG2"
     "TvpUOtrvcfK+zRvSXE6zHVspmlLokxseguY0BQFnMkJvoIOat0pggvx0Cb9y36rdpLGlbHZoCd/"
     "tOyZJQyogeeilLWN0IzhCXuQfHLpEXY+VXkSGS/FeQIDAQAB"},
    {"DKIM-Signature: v=1; a=ed25519-sha256; c=simple/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=ed; t=1797205222; h=from : to : subject :\r\n date; "
     "bh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;\r\n "
     "b=8mfKv9R90dfsAcSJ6/7XJ6E/xYxZou4iJgH/qT9G4DANL5yzaqfgyzJjCYKoepjTcGqGJ\r\n "
     "1GTste/feeInEUYBg==\r\nFrom: ann@example.org\r\nTO: x@example.net\r\nTo: "
     "y@example.net\r\nSubject: empty\r\n\r\n",
     "v=DKIM1; k=ed25519; p=7KeEyLVPSvwK1/4RLKgCwBnH1EK+gUbTNdwa/5g3hJc="},
    {"DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=rsa; t=1797205222; h=from : to : subject\r\n : date; "
     "bh=RxQ3BKXjLEhfRiljctYYtlKrsvxUBOVxsCCO/jmWnRM=;\r\n "
     "b=S/ch+cf3g9KG0pihdHEjWgTcuqtYX79O3pE9JxrY1R7YRAf5Adeatqo5EmHIuA+MZSU5r\r\n "
     "w5FXAcFn591IVAzWVKdkpUGoyC2Hi0YjIKhxKiJAa4d+szFOJ+7gY2kSUf2VjEbAYQmLsND\r\n "
     "XnGZ727YMh/0imFIJ2iAqWnpf3pJKW0=\r\nfrom: ann@example.org\r\nSubject: dots and 8 "
     "bit\r\n\r\n.leading dot\r\ncaf\xc3"
     "\xa9"
     " \t tab\r\nno final line end",
     "v=DKIM1; k=rsa; "
     "p="
     "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQCoUH1tpXgjpmmgLri7SIYSTIT6hjfFPSIDkcMilZRjyaBm75GBPHVG2"
     "TvpUOtrvcfK+zRvSXE6zHVspmlLokxseguY0BQFnMkJvoIOat0pggvx0Cb9y36rdpLGlbHZoCd/"
     "tOyZJQyogeeilLWN0IzhCXuQfHLpEXY+VXkSGS/FeQIDAQAB"},
    {"DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=ed; t=1797205222; h=from : to : subject :\r\n date; "
     "bh=RxQ3BKXjLEhfRiljctYYtlKrsvxUBOVxsCCO/jmWnRM=;\r\n "
     "b=jJo4pxmQgE1pDk2AAS3t1GiDfs/BQ6rLQSJRReyt8hojjpSkj16gSU1Nafi1V73lo5DEh\r\n "
     "o2WdtZNQOZ/ej2YBg==\r\nfrom: ann@example.org\r\nSubject: dots and 8 bit\r\n\r\n.leading "
     "dot\r\ncaf\xc3"
     "\xa9"
     " \t tab\r\nno final line end",
     "v=DKIM1; k=ed25519; p=7KeEyLVPSvwK1/4RLKgCwBnH1EK+gUbTNdwa/5g3hJc="},
    {"DKIM-Signature: v=1; a=rsa-sha256; c=simple/simple; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=rsa; t=1797205222; h=from : to : subject\r\n : date; "
     "bh=dfQLCqnWZv3DCKS6Uv2ZjyvY3+mdeIoVN9K8EZ7zyiI=;\r\n "
     "b=KeuL7cifGl+VA38qVfXEvH9OulXL7dqh6vO6iXLusn+6o+NSXymWMwVz/LB0L+cImzDmZ\r\n "
     "0HOl6Xm2OZKhAjlkzbihE3X/FeXJdDllzjosl2DZQV4aKmKXzOdursmZJsWQF+IkhriHxCj\r\n "
     "dqsFymc54HTXYQgVkObc1F52Uy5xlQw=\r\nfrom: ann@example.org\r\nSubject: dots and 8 "
     "bit\r\n\r\n.leading dot\r\ncaf\xc3"
     "\xa9"
     " \t tab\r\nno final line end",
     "v=DKIM1; k=rsa; "
     "p="
     "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQCoUH1tpXgjpmmgLri7SIYSTIT6hjfFPSIDkcMilZRjyaBm75GBPHVG2"
     "TvpUOtrvcfK+zRvSXE6zHVspmlLokxseguY0BQFnMkJvoIOat0pggvx0Cb9y36rdpLGlbHZoCd/"
     "tOyZJQyogeeilLWN0IzhCXuQfHLpEXY+VXkSGS/FeQIDAQAB"},
    {"DKIM-Signature: v=1; a=ed25519-sha256; c=simple/simple; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=ed; t=1797205222; h=from : to : subject :\r\n date; "
     "bh=dfQLCqnWZv3DCKS6Uv2ZjyvY3+mdeIoVN9K8EZ7zyiI=;\r\n "
     "b=PUpiVSUb+7P6ZhAn19q5hkoMiDuDPunVEMOG6sBs0uKBjjr2IB+XMeKOKjNXdnlosiJsO\r\n "
     "/0PrdQG2G30AdlvDg==\r\nfrom: ann@example.org\r\nSubject: dots and 8 bit\r\n\r\n.leading "
     "dot\r\ncaf\xc3"
     "\xa9"
     " \t tab\r\nno final line end",
     "v=DKIM1; k=ed25519; p=7KeEyLVPSvwK1/4RLKgCwBnH1EK+gUbTNdwa/5g3hJc="},
    {"DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/simple; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=rsa; t=1797205222; h=from : to : subject\r\n : date; "
     "bh=dfQLCqnWZv3DCKS6Uv2ZjyvY3+mdeIoVN9K8EZ7zyiI=;\r\n "
     "b=Dy7Tb5gx+u80exHPDnBakbyC5/uMzprz+yJqsCpEr1WuP/IHwaepXNJm0i+ocCNK3DBUI\r\n "
     "aN80+X3LaC8suj5Krm0uL2m8yQ0KYxUB+GPE5EVV6YDhobCQJt94rIsEVQEgfqE/ODFZlWA\r\n "
     "7DwWD6zDl8Q/yeWhdHMVmfEqjkaBdVc=\r\nfrom: ann@example.org\r\nSubject: dots and 8 "
     "bit\r\n\r\n.leading dot\r\ncaf\xc3"
     "\xa9"
     " \t tab\r\nno final line end",
     "v=DKIM1; k=rsa; "
     "p="
     "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQCoUH1tpXgjpmmgLri7SIYSTIT6hjfFPSIDkcMilZRjyaBm75GBPHVG2"
     "TvpUOtrvcfK+zRvSXE6zHVspmlLokxseguY0BQFnMkJvoIOat0pggvx0Cb9y36rdpLGlbHZoCd/"
     "tOyZJQyogeeilLWN0IzhCXuQfHLpEXY+VXkSGS/FeQIDAQAB"},
    {"DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/simple; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=ed; t=1797205222; h=from : to : subject :\r\n date; "
     "bh=dfQLCqnWZv3DCKS6Uv2ZjyvY3+mdeIoVN9K8EZ7zyiI=;\r\n "
     "b=XAe9etgMPCLmvubf0w1CtNxCJYzxgy8Thr1RlFCKL1u/ujPD8/5osoDNQQVRq/48px9um\r\n "
     "lypuMPRrQnE2BHZCA==\r\nfrom: ann@example.org\r\nSubject: dots and 8 bit\r\n\r\n.leading "
     "dot\r\ncaf\xc3"
     "\xa9"
     " \t tab\r\nno final line end",
     "v=DKIM1; k=ed25519; p=7KeEyLVPSvwK1/4RLKgCwBnH1EK+gUbTNdwa/5g3hJc="},
    {"DKIM-Signature: v=1; a=rsa-sha256; c=simple/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=rsa; t=1797205222; h=from : to : subject\r\n : date; "
     "bh=RxQ3BKXjLEhfRiljctYYtlKrsvxUBOVxsCCO/jmWnRM=;\r\n "
     "b=pm9bcRh24QYoZYBpxTyLrHb8WCKKdqVBlpS29vHaUEtCj5lAflKXKkmDWUXdR1nEw0gVi\r\n "
     "Gzn/KY38IuIKTCOh/E2pa4yOL767sIhCSO+pp++1nnUtGhxNamnn+Q29cbfTho3uziuglPv\r\n "
     "3+ViTd63EVOgUMTx4aCkj3unNoI6SB0=\r\nfrom: ann@example.org\r\nSubject: dots and 8 "
     "bit\r\n\r\n.leading dot\r\ncaf\xc3"
     "\xa9"
     " \t tab\r\nno final line end",
     "v=DKIM1; k=rsa; "
     "p="
     "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQCoUH1tpXgjpmmgLri7SIYSTIT6hjfFPSIDkcMilZRjyaBm75GBPHVG2"
     "TvpUOtrvcfK+zRvSXE6zHVspmlLokxseguY0BQFnMkJvoIOat0pggvx0Cb9y36rdpLGlbHZoCd/"
     "tOyZJQyogeeilLWN0IzhCXuQfHLpEXY+VXkSGS/FeQIDAQAB"},
    {"DKIM-Signature: v=1; a=ed25519-sha256; c=simple/relaxed; d=example.org;\r\n i=@example.org; "
     "q=dns/txt; s=ed; t=1797205222; h=from : to : subject :\r\n date; "
     "bh=RxQ3BKXjLEhfRiljctYYtlKrsvxUBOVxsCCO/jmWnRM=;\r\n "
     "b=K+2ugmMXi/9nLh+R8d4PTjGkJ8R9PhgRDGCVch7heeZQwbMpAnlN4mHc8JvhXKIGv6Tbj\r\n "
     "UwEKalRH+pNtvp9Ag==\r\nfrom: ann@example.org\r\nSubject: dots and 8 bit\r\n\r\n.leading "
     "dot\r\ncaf\xc3"
     "\xa9"
     " \t tab\r\nno final line end",
     "v=DKIM1; k=ed25519; p=7KeEyLVPSvwK1/4RLKgCwBnH1EK+gUbTNdwa/5g3hJc="},
};
