#pragma once
// The state of one SMTP server session (VSMTPInput), kept in two records that are rebuilt
// whole rather than cleared field by field: a session object serves one connection after
// another on its listener's threads, and a field left out of a list of resets carried one
// client's HELO name, filter refusal or login into the next client's session.
//
// VSMTPSessionState lives from the greeting to the end of the connection (and starts again
// after STARTTLS where RFC 3207 says so); VSMTPTransactionState from MAIL (or RSET, HELO,
// EHLO) to the next. Both belong to the session's thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "accounts/VOwnAddresses.h"
#include "queue/VEnvelope.h"

class VMilterChain;
class VMilterFeed;
struct VMilterOutcome;
class VSenderAuthentication;
class VSPFVerdictCache;
class VTempFile;

struct VSMTPSessionState {
  // Who the client is, decided at the greeting.
  bool blackListedHost = false;
  bool clientHost = false;   // this machine or a configured client host: relays, is signed
  bool recentLogin = false;  // a POP3 or IMAP login of late, with "POPBeforeSMTP": relays only
  // What the client said about itself.
  bool helloGiven = false;       // a HELO or EHLO was accepted since the greeting or STARTTLS
  bool extendedService = false;  // that greeting was EHLO
  std::string heloName;          // as the client gave it, for SPF
  std::string fromHostComment;   // at most 63 characters
  // AUTH.
  bool authenticated = false;
  std::string authenticatedUser;  // the login name of an authenticated session
  std::string authMechanism;      // "PLAIN" or "LOGIN" of the last AUTH (for mail filters)
  VOwnAddresses ownAddresses;     // what the logged-in account may send as
  int authLinesToMask = 0;        // lines after a refused AUTH logged as "***"
  // Mail filters: their connection, and a refusal at CONNECT or HELO that stands for every
  // transaction of this session.
  std::unique_ptr<VMilterChain> milters;  // nullptr without "Milters"
  std::unique_ptr<VMilterOutcome> milterSessionRefusal;
  // SPF verdicts of this session's transactions (made at its first check).
  std::unique_ptr<VSPFVerdictCache> spfVerdicts;
  // A session that sends no message ends: command reads wait no longer than the deadline,
  // and the commands that do nothing and the transactions without a message are counted.
  // All three start again after each message received.
  std::chrono::steady_clock::time_point messageDeadline;
  int idleCommands = 0;
  int emptyTransactions = 0;
};

struct VSMTPTransactionState {
  // The address of the command just read (MAIL, RCPT or VRFY): parts, then the router's
  // host and local name, and the address exactly as sent (angle brackets too).
  std::string domainName;
  std::string localName;
  std::string recipientName;
  // MAIL FROM's parameters.
  bool onFaultReturnEntireMessage = false;
  std::string envelopeID;
  std::int64_t estimatedSize = -1;
  // RCPT TO's parameters, of the last RCPT.
  addressOptions recipientOptions;
  std::string originalRecipient;  // the decoded ORCPT, empty when none
  // The recipients taken.
  std::string firstRecipient;  // the first accepted recipient's raw text
  int nTakenAddresses = 0;
  bool relayingRecipient = false;    // the RCPT being handled routes to relaying
  bool anyRelayedRecipient = false;  // an accepted recipient leaves by relaying
  // The queue file from MAIL until it is submitted or discarded.
  std::unique_ptr<VTempFile> tempFile;
  // Mail filters.
  std::unique_ptr<VMilterFeed> milterFeed;  // while the message streams to them
  bool milterDiscard = false;               // a filter discards the message
  std::uint64_t milterEnvelopeSize = 0;     // the queue file's envelope lines
  std::uint64_t milterTextStart = 0;        // where the client's text starts
  // SPF, DKIM and DMARC of a stranger's message.
  std::shared_ptr<VSenderAuthentication> senderChecks;
};
