#pragma once
// VMilterChain: the mail filters of one SMTP session, in the order "Milters" lists them, and
// the settings that list them. Each stage of the session goes to every filter that still
// takes part: a filter that accepted leaves the message (or, at CONNECT and HELO, the
// session); the first refusal ends the stage. A filter that fails gives its default action
// and is connected again, with the session's CONNECT and HELO replayed, for its next stage;
// within a transaction, its MAIL and the recipients the filters took are replayed too, so the
// filter never gets a recipient or a message without its sender.
//
// Threads: the settings are an immutable table replaced as a whole (any thread reads it); a
// chain belongs to its session's thread.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VSettingRule.h"
#include "filter/VMilter.h"

class VSettings;

// What the chain makes of a stage.
struct VMilterOutcome {
  enum class Kind { kContinue, kReject, kTempFail, kDiscard };
  Kind kind = Kind::kContinue;
  std::string reply;  // the SMTP reply a filter chose, empty for the server's own text
  // The filter address and reason of a failure that gave the outcome, for the log.
  std::string failure;
};

class VMilterChain {
 public:
  static constexpr const char* keyMilters = "Milters";
  static constexpr const char* keyMiltersForSubmissions = "MiltersForSubmissions";
  static constexpr const char* keyAddress = "Address";
  static constexpr const char* keyConnectTimeOut = "ConnectTimeOut";
  static constexpr const char* keyCommandTimeOut = "CommandTimeOut";
  static constexpr const char* keyEndTimeOut = "EndTimeOut";
  static constexpr const char* keyDefaultAction = "DefaultAction";
  static constexpr VSettingRule ruleMiltersForSubmissions =
      VSettingRule::Switch(keyMiltersForSubmissions);
  static constexpr VSettingRule settingRules[] = {VSettingRule::List(keyMilters),
                                                  ruleMiltersForSubmissions};
  static constexpr std::int32_t kTimeOutMax = 3600;

  // "Milters" and "MiltersForSubmissions" of the SMTP settings; nullptr restores no filters.
  // A malformed entry refuses the whole list (the old one stays) and logs why.
  static bool setSettings(const VSettings* settings);
  static void getSettings(VSettings& settings);
  // The filters configured now.
  static std::shared_ptr<const std::vector<VMilterConfig>> configured();
  static bool forSubmissions();

  // The chain of the filters configured now, or nullptr when there are none.
  static std::unique_ptr<VMilterChain> Create();
  ~VMilterChain();

  // Macros the next stages send ("j", "{client_addr}", ...); an empty value removes one.
  void setMacro(const std::string& name, std::string value);

  VMilterOutcome connect(std::string_view hostName, char family, std::uint16_t port,
                         std::string_view address);
  VMilterOutcome helo(std::string_view name);
  VMilterOutcome mail(const std::vector<std::string>& args);
  VMilterOutcome recipient(const std::vector<std::string>& args);
  VMilterOutcome data();
  VMilterOutcome header(std::string_view name, std::string_view value);
  VMilterOutcome endOfHeaders();
  // Whether a filter still wants body pieces.
  bool wantsBody() const;
  VMilterOutcome body(std::string_view chunk);
  // The changes of every filter, in filter order. `limits` bounds the changes of all filters
  // together: a filter going past what the ones before it left fails (its default action, its
  // changes dropped), as does one making a change that could corrupt the message.
  VMilterOutcome endOfMessage(std::vector<VMilterReply>& changes,
                              const VMilterChangeLimits& limits = {});
  // The message ended early (RSET, a refusal, the session closing).
  void abortMessage();

 private:
  struct Member {
    std::unique_ptr<VMilter> milter;
    bool doneForSession = false;  // accepted at CONNECT or HELO
    bool doneForMessage = false;  // accepted, discarded or refused this message
    bool skipBody = false;
    bool inMessage = false;
  };
  enum class Stage {
    kConnect,
    kHelo,
    kMail,
    kRecipient,
    kData,
    kHeader,
    kEndOfHeaders,
    kBody,
    kEndOfMessage
  };
  // A MAIL or RCPT as it was sent, for a filter connected again in the transaction.
  struct SentStep {
    VMilterMacros macros;
    std::vector<std::string> args;
  };

  explicit VMilterChain(const std::vector<VMilterConfig>& configs);
  VMilterMacros macrosFor(std::initializer_list<const char*> names) const;
  // Opens a member's connection again after a failure, replaying CONNECT, HELO (for a stage
  // after HELO), and the transaction's MAIL and recipients (for a stage after MAIL). False with the
  // verdict of the replay when the filter does not go on with the message.
  bool reopen(Member& member, Stage stage, VMilterVerdict& verdict);
  bool replayTransaction(Member& member, VMilterVerdict& verdict);
  // Runs `call` on every member taking part; the first refusal ends it.
  template <typename Call>
  VMilterOutcome run(Stage stage, Call call);
  static VMilterOutcome outcomeOf(const Member& member, const VMilterVerdict& verdict);

  std::vector<Member> members_;
  std::map<std::string, std::string, std::less<>> macros_;
  bool connected_ = false;
  std::string hostName_;
  char family_ = 'U';
  std::uint16_t port_ = 0;
  std::string address_;
  std::string heloName_;
  std::optional<SentStep> mail_;      // of the transaction under way
  std::vector<SentStep> recipients_;  // the filters took them
};
