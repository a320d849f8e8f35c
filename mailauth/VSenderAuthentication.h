#pragma once
// VSenderAuthentication: who really sent one message from a stranger. SPF is asked when MAIL
// FROM arrives; the header block gives the DKIM signatures and the "From:" domain; the body
// streams through the DKIM body hashes as it is stored; at the end the keys are looked up,
// DMARC decides, and the outcome becomes the "Authentication-Results:" field the queue file
// set room aside for. With "DMARCEnforce" the DMARC policy also decides the SMTP reply.
//
// The DNS questions go through the functions handed in (the server's resolver, or a table in
// tests). One transaction per object, on its session's thread; the settings are class-wide
// and atomic (the settings page changes them while sessions read them).

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VSettingRule.h"
#include "mailauth/VAuthenticationResults.h"
#include "mailauth/VDKIMVerifier.h"
#include "mailauth/VDMARC.h"
#include "mailauth/VDMARCReportDay.h"
#include "mailauth/VSPF.h"

class VSettings;
class VSPFVerdictCache;

class VSenderAuthentication {
 public:
  static constexpr const char* keySenderChecks = "SenderChecks";
  static constexpr const char* keyDMARCEnforce = "DMARCEnforce";
  static constexpr const char* keySPFRejectFail = "SPFRejectFail";
  static constexpr VSettingRule settingRules[] = {VSettingRule::Switch(keySenderChecks),
                                                  VSettingRule::Switch(keyDMARCEnforce),
                                                  VSettingRule::Switch(keySPFRejectFail)};
  // The field a message marked for the Junk folder carries above its results.
  static constexpr std::string_view tJunkField = "X-Spam: Yes\r\n";

  // What the DNS questions go to.
  struct Lookups {
    VSPFCheck::Lookup spf;
    VDKIMTXTLookup txt;  // DKIM keys and DMARC records
    VDMARC::PercentSource percent;
    std::function<std::int64_t()> now;  // seconds since 1970, for DKIM's t= and x=
  };

  // What becomes of the message once its results are in.
  enum class Verdict {
    kAccept,
    kQuarantine,  // accepted, marked for the Junk folder
    kReject,      // 550 5.7.1: the sender's domain asks for it
    kTryLater,    // 451 4.7.5: the policy could not be learnt (a DNS failure)
  };

  // `authservID`: the server's domain. `enforce`: whether the DMARC policy decides the reply.
  VSenderAuthentication(std::string authservID, Lookups lookups, bool enforce);

  // SPF for this transaction (RFC 7208 2.3, 2.4): the MAIL FROM address ("local@domain", empty
  // for "<>") or, without one, the HELO name. `ip` is the client's address as text. A verdict
  // kept in `sessionVerdicts` or `sharedVerdicts` (either may be null) is taken without a
  // question; a new one is kept in both.
  const VSPFCheck::Verdict& checkSender(std::string_view ip, std::string_view helo,
                                        std::string_view mailFrom,
                                        VSPFVerdictCache* sessionVerdicts = nullptr,
                                        VSPFVerdictCache* sharedVerdicts = nullptr);
  // The explanation the sender's domain gives for an SPF "fail", for the reply that refuses
  // it: asked now (one question), at most VSPFMacros::kExplanationMax characters, and not
  // kept. Empty without a fail or an explanation.
  std::string spfExplanation() const;
  // The message's header block (CR LF line ends, its empty line included when it has one):
  // reads its DKIM signatures and "From:" domains. Returns the block to store: without the
  // results fields that claim to be this server's.
  std::string takeHeaderBlock(std::string_view headerBlock);
  // The next piece of the body, as stored.
  void addBody(std::string_view bytes);
  // The body has ended: looks up the keys and the DMARC policy of each "From:" domain; the
  // worst result stands for the message. Without exactly one "From:" field whose addresses all
  // have domains, the message fails DMARC (RFC 7489 6.6.1): under each domain's policy, or
  // under "reject" when a domain could not be judged at all (no field, an unreadable one).
  // Once.
  Verdict finish();

  // The text that goes in front of the stored header block: the results field, preceded by
  // tJunkField for a quarantined message. Known after finish().
  std::string headerText() const;
  // The most bytes headerText() can have, known once the header block was taken.
  std::size_t headerRoom() const;
  // The reply text of kReject and kTryLater.
  std::string verdictText() const;
  const VAuthenticationReport& report() const { return report_; }
  int removedFields() const { return removedFields_; }

  // ---- Reports (VSenderAuthentication_Report.cpp) ---------------------------------------------
  // What the daily DMARC aggregate reports count of this message: one evaluation per From
  // domain whose record names report addresses ("rua"), with the disposition the verdict
  // applied. None for a message told to try later (it comes again). Known after finish().
  std::vector<VDMARCEvaluation> reportEvaluations() const;

  // "SenderChecks" (YES when not set), "DMARCEnforce" and "SPFRejectFail" (NO when not set), of
  // the SMTP module's settings. setSettings(nullptr) restores the defaults.
  static void getSettings(VSettings& settings);
  static bool setSettings(const VSettings* settings);
  static bool checksOn() { return checksOn_.load(); }
  static bool enforcesDMARC() { return enforceDMARC_.load(); }
  static bool rejectsSPFFail() { return rejectSPFFail_.load(); }

 private:
  void readFromFields(std::string_view headerBlock);
  void checkDMARC();
  Verdict decide() const;
  bool anyTemporaryError() const;

  Lookups lookups_;
  const bool enforce_;
  VAuthenticationReport report_;
  VDKIMVerifier dkim_;
  VSPFCheck::Verdict spf_;
  std::string spfClient_;                 // the client's address SPF checked
  std::string spfDomain_;                 // the domain SPF checked
  std::vector<std::string> fromDomains_;  // distinct, lower case, in the order of the header
  std::string fromFault_;  // why the From field does not stand as one author; empty when it does
  bool fromDomainsKnown_ = false;           // every From domain can be judged (fault or not)
  std::vector<VDMARCResult> dmarcResults_;  // one per From domain, once judged
  int removedFields_ = 0;
  bool finished_ = false;
  Verdict verdict_ = Verdict::kAccept;

  static std::atomic<bool> checksOn_;
  static std::atomic<bool> enforceDMARC_;
  static std::atomic<bool> rejectSPFFail_;
};
