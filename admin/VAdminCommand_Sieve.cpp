// "VAdminCommand (Sieve)": checks a Sieve script as the server checks one before storing it,
// for a user or administrator editing a filter by hand. Needs no base directory.

#include "admin/VAdminCommand.h"

#include <ostream>

#include "core/VFiles.h"
#include "mailbox/VSieveValidator.h"

namespace {

constexpr std::size_t kScriptFileMax = 16 * 1024 * 1024;

}  // namespace

int VAdminCommand::checkSieveScript(const std::string& path) {
  // Read beyond the script limit, so that a large script gets the checker's own message.
  const VResult<std::string> text = LoadWholeFile(path, kScriptFileMax);
  if (!text.ok()) {
    return fail(text.status().text());
  }
  const VResult<VSieveScript> script = VSieveValidator::Compile(text.value());
  if (!script.ok()) {
    out_ << script.status().text() << "\n";
    return kFailed;
  }
  out_ << "ok\n";
  return kOK;
}
