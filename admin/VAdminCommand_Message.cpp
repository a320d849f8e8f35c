// "VAdminCommand (Message)": the sender checks the server makes of a stranger's message, for
// an administrator who asks why a message was marked or refused: SPF, DKIM and DMARC through
// the server's name servers and settings, printed as the results field the server would add.

#include "admin/VAdminCommand.h"

#include <ctime>
#include <ostream>

#include "core/VFiles.h"
#include "core/VIPAddress.h"
#include "core/VServer.h"
#include "core/VSettings.h"
#include "dns/VDNR.h"
#include "mailauth/VDNSQuestions.h"
#include "mailauth/VSenderAuthentication.h"
#include "smtp/VSMTP.h"

namespace {

// Larger messages are not read into the tool's memory.
constexpr std::size_t kMessageFileMax = 64 * 1024 * 1024;

// The message with CR LF line ends, as the server stores it.
std::string WithNetworkLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      out += "\r\n";
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
        ++i;
      }
    } else {
      out += c;
    }
  }
  return out;
}

struct MessageOptions {
  std::string file;
  std::string ip;
  std::string helo;
  std::string mailFrom;
};

// FILE --ip IP --helo NAME [--mail-from ADDR], the options in any order.
std::optional<MessageOptions> ReadMessageOptions(const std::vector<std::string>& args) {
  MessageOptions options;
  options.file = args[0];
  for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
    std::string* target = args[i] == "--ip"          ? &options.ip
                          : args[i] == "--helo"      ? &options.helo
                          : args[i] == "--mail-from" ? &options.mailFrom
                                                     : nullptr;
    if (target == nullptr) {
      return std::nullopt;
    }
    *target = args[i + 1];
  }
  if (args.size() % 2 != 1 || options.ip.empty() || options.helo.empty()) {
    return std::nullopt;
  }
  if (options.mailFrom.size() >= 2 && options.mailFrom.front() == '<' &&
      options.mailFrom.back() == '>') {
    options.mailFrom = options.mailFrom.substr(1, options.mailFrom.size() - 2);
  }
  return options;
}

}  // namespace

void VAdminCommand::useStoredSenderChecks() {
  if (live_) {
    return;  // the server's own settings are in force
  }
  const std::string path = JoinPath(JoinPath(base_, "Settings"),
                                    std::string(VSMTP::tModuleName) + "." + settingsExtension);
  if (FileExists(path)) {
    VResult<VSettings> stored = LoadSettingsFile(path);
    if (stored.ok()) {
      (void)VSenderAuthentication::setSettings(&stored.value());
    }
  }
}

int VAdminCommand::checkMessage(const std::vector<std::string>& args) {
  const std::optional<MessageOptions> options = ReadMessageOptions(args);
  if (!options) {
    return refuseCommandLine("check-message needs FILE --ip IP --helo NAME [--mail-from ADDR]");
  }
  if (!VIPAddress::Parse(options->ip)) {
    return refuseCommandLine("not an IPv4 or IPv6 address: '" + options->ip + "'");
  }
  const std::optional<std::string> text = ReadWholeFile(options->file, kMessageFileMax);
  if (!text) {
    return fail("cannot read the message file '" + options->file + "'");
  }
  useStoredSenderChecks();
  const bool ownResolver = startOwnResolver();
  if (!VDNR::isRunning()) {
    return fail("the DNS resolver is not running");
  }
  const std::string message = WithNetworkLineEnds(*text);
  const std::size_t blankLine = message.starts_with("\r\n") ? 0 : message.find("\r\n\r\n");
  const std::size_t bodyStart = blankLine == std::string::npos ? message.size()
                                : blankLine == 0               ? 0
                                                               : blankLine + 4;
  VSenderAuthentication checks(
      ServerDomainName,
      {VDNSQuestions::ForSPF(), &VDNSQuestions::TXT, &VDMARC::RandomPercent,
       [] { return static_cast<std::int64_t>(std::time(nullptr)); }},
      VSenderAuthentication::enforcesDMARC());
  const VSPFCheck::Verdict spf = checks.checkSender(options->ip, options->helo, options->mailFrom);
  (void)checks.takeHeaderBlock(std::string_view(message).substr(0, bodyStart));
  checks.addBody(std::string_view(message).substr(bodyStart));
  const VSenderAuthentication::Verdict verdict = checks.finish();
  if (ownResolver) {
    VDNR::close();
  }
  out_ << checks.headerText();
  if (spf.result == VSPFResult::kFail && VSenderAuthentication::rejectsSPFFail()) {
    out_ << "The server refuses MAIL FROM: 550 5.7.23\n";
  } else if (verdict == VSenderAuthentication::Verdict::kReject) {
    out_ << "The server refuses the message: 550 5.7.1 " << checks.verdictText() << "\n";
  } else if (verdict == VSenderAuthentication::Verdict::kTryLater) {
    out_ << "The server defers the message: 451 4.7.5 " << checks.verdictText() << "\n";
  }
  return kOK;
}
