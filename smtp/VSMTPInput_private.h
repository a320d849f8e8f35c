#pragma once
// The fixed texts of the SMTP server session, shared by the VSMTPInput files only.

#include <string_view>

#include "smtp/VSMTPRelays.h"

// ^2 is MailHostName: RFC 5321 4.2 wants the server's name first in the greeting.
inline constexpr std::string_view tHelloPrompt =
    "220-^2 Zelmora SMTP Server V.^0 is ready.\r\n220 ESMTP is spoken here.^1\r\n";
inline constexpr std::string_view tGladToSeeYou = " Glad to see you!";
inline constexpr std::string_view tYouAgain = " It's you again :-(";
inline constexpr std::string_view tUnknownPrompt = "Unknown command";
inline constexpr std::string_view tAddressPrompt = "is pleased to meet you";
inline constexpr std::string_view tAddrBufferFull = "too many addresses in the message";
inline constexpr std::string_view tSyntaxError = "syntax error";
inline constexpr std::string_view tBadSequence = "bad sequence of commands";
inline constexpr std::string_view tHelloFirst = "send HELO or EHLO first";
inline constexpr std::string_view tNotImplemented = "command not implemented";
inline constexpr std::string_view tTooManyRecipients = "too many recipients";
inline constexpr std::string_view tMailLoop = "too many hops, mail loop detected";
inline constexpr std::string_view tHelloNeedsName = "HELO and EHLO need a host name";
inline constexpr std::string_view tBadHelloName = "invalid host name";
// Commands of RFC 5321 and its predecessors this server knows but does not offer.
inline constexpr std::string_view tUnimplementedCommands[] = {"EXPN", "TURN", "SEND",
                                                              "SOML", "SAML", "BDAT"};
inline constexpr std::string_view tAddressError = "Incorrect Address Format";
inline constexpr std::string_view tTooLarge = "message exceeds fixed maximum message size";
inline constexpr std::string_view tFileCreatingFailed = "file creating failed";
inline constexpr std::string_view tQueueFullStatus = "4.3.1";
inline constexpr std::string_view tQueueFull = "queue full, try later";
inline constexpr std::string_view tFileWriteFailed = "failed to write the queue file";
inline constexpr std::string_view tEHLOResponse =
    "250-HELP\r\n250-PIPELINING\r\n250-ETRN\r\n250-DSN\r\n250-8BITMIME\r\n250-SIZE^0\r\n"
    "^1250 EHLO\r\n";
// The EHLO lines of the extensions that depend on the connection, put in for ^1.
inline constexpr std::string_view tSTARTTLSLine = "250-STARTTLS\r\n";
inline constexpr std::string_view tAUTHLine = "250-AUTH PLAIN LOGIN\r\n";
inline constexpr std::string_view tHelpResponse =
    "214-Commands Supported are:\r\n"
    "214-HELO EHLO HELP QUIT MAIL NOOP RSET RCPT DATA ETRN VRFY\r\n"
    "214- \r\n"
    "214 End Of Help\r\n";
// The command words of the session: a line after a refused AUTH that starts with none of
// them may be a credential and is not logged.
inline constexpr std::string_view tCommandWords[] = {
    "HELO", "EHLO", "MAIL", "RCPT", "DATA", "RSET", "NOOP", "QUIT",     "HELP", "VRFY",
    "EXPN", "ETRN", "AUTH", "TURN", "SEND", "SOML", "SAML", "STARTTLS", "BDAT"};
// The local-delivery refusal of an unknown account; answered with 550 rather than 551.
inline constexpr std::string_view tUnknownAccountText = "account unknown";
