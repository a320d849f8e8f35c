// "VAdminCommand (Control)": both ends of a command applied by a running server. The tool
// sends the command word, its arguments and the input the command reads; the server runs the
// same dispatch on its live objects and sends back what the command printed and its exit code.

#include "admin/VAdminCommand.h"

#include <filesystem>
#include <istream>
#include <ostream>
#include <sstream>

#include "accounts/VAccount.h"
#include "admin/VControlClient.h"
#include "core/VServer.h"

VControlReply VAdminCommand::Apply(const VControlRequest& request, std::string_view who) {
  std::istringstream input(request.input);
  std::ostringstream out;
  std::ostringstream err;
  std::vector<std::string> args = request.arguments;
  VAdminCommand command(args, input, out, err);
  command.live_ = true;
  command.who_ = std::string(who);
  command.base_ = BaseDirectoryName.empty() ? std::string(".") : BaseDirectoryName;
  int code = kUsage;
  if (args.empty()) {
    code = command.refuseCommandLine("no command given");
  } else {
    const std::string word = args.front();
    args.erase(args.begin());
    code = command.dispatch(word, args);
  }
  return VControlReply{code, out.str(), err.str()};
}

int VAdminCommand::runOnServer(const std::vector<std::string>& args) {
  VControlRequest request{args, {}};
  // The server reads the message file itself: from where the tool was started.
  if (args.front() == "check-message" && args.size() > 1) {
    std::error_code error;
    const std::filesystem::path file = std::filesystem::absolute(args[1], error);
    if (!error) {
      request.arguments[1] = file.string();
    }
  }
  // The password is read here, from the tool's own standard input, as without a server.
  if (args.front() == "account-password") {
    std::string line;
    if (std::getline(input_, line)) {
      if (line.size() + 1 > VControlProtocol::kInputMax) {
        return fail("the password must have 1 to 99 characters");
      }
      request.input = line + "\n";
    }
  }
  const VControlAnswer answer = SendControlRequest(base_, request);
  if (!answer.reached) {
    err_ << "zelmora-admin: a server is running on " << base_ << ", but its control socket "
         << JoinPath(base_, VControlProtocol::tSocketName) << " cannot be reached (" << answer.error
         << ")\n";
    return kServerRuns;
  }
  if (!answer.reply) {
    return fail("the server gave no answer (" + answer.error +
                "); the command may or may not have been applied");
  }
  out_ << answer.reply->out;
  err_ << answer.reply->err;
  return answer.reply->exitCode;
}
