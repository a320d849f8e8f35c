// "VAdminCommand (Queue)": the queue listing, read from the queue files, and the actions on
// queued messages, which only the running server can take: it holds the messages in memory,
// with their hosts' retry times and the delivery threads that may hold them, so changing the
// files behind its back (or before it reads them at start-up) would not be safe.

#include "admin/VAdminCommand.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>

#include "core/VFiles.h"
#include "core/VServer.h"
#include "queue/VEnvelope.h"
#include "queue/VMessage.h"
#include "queue/VTempFile.h"

namespace fs = std::filesystem;

namespace {

// Envelope lines are read from this much of the start of a queue file.
constexpr std::size_t kEnvelopeReadMax = 256 * 1024;

std::optional<std::uint32_t> ReadMessageID(const std::string& text) {
  std::uint32_t id = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (error != std::errc() || end != text.data() + text.size() || id == 0) {
    return std::nullopt;
  }
  return id;
}

}  // namespace

int VAdminCommand::actOnQueue(const std::vector<std::string>& args) {
  const bool remove = args[0] == "delete";
  std::vector<std::uint32_t> ids;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::optional<std::uint32_t> id = ReadMessageID(args[i]);
    if (!id) {
      return refuseValue("not a message ID: '" + args[i] + "'");
    }
    ids.push_back(*id);
  }
  if (!live_) {
    return fail("queue " + args[0] +
                " needs the running server, which holds the queued messages; start it and "
                "run the command again");
  }
  int done = 0;
  bool failed = false;
  for (const std::uint32_t id : ids) {
    const VStatus status =
        remove ? VMessage::DeleteFromQueue(id, who_) : VMessage::RetryNow(id, who_);
    if (status.ok()) {
      ++done;
    } else {
      failed = true;
      err_ << "zelmora-admin: " << id << ": " << status.text() << "\n";
    }
  }
  out_ << (remove ? "Deleted " : "Retrying ") << done << " message(s)\n";
  return failed ? kFailed : kOK;
}

int VAdminCommand::showQueue() {
  const std::string folder = JoinPath(base_, "Queue");
  std::vector<fs::path> files;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
    if (entry.path().extension() == std::string(".") + messageExtension) {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    out_ << file.stem().string() << "\n";
    const std::optional<std::string> text = ReadWholeFile(file.string(), kEnvelopeReadMax);
    std::string_view rest = text ? std::string_view(*text) : std::string_view();
    // The envelope lines come first; the first other line ends them.
    while (!rest.empty()) {
      const std::size_t end = rest.find("\r\n");
      const std::string_view line = rest.substr(0, end);
      const std::optional<VEnvelopeLine> parsed = ReadTextEnvelope(line);
      if (!parsed || (line.front() != 'P' && line.front() != 'R')) {
        if (line.empty() || (line.front() != 'O' && line.front() != 'I' &&
                             line.front() != kOriginalRecipientMarker)) {
          break;
        }
      } else {
        const char status = addressStatusLetters[static_cast<std::size_t>(parsed->status)];
        out_ << "  " << (line.front() == 'P' ? "from " : "to   ") << status << " "
             << parsed->address << "\n";
      }
      if (end == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(end + 2);
    }
  }
  if (files.empty()) {
    out_ << "the queue is empty\n";
  }
  return kOK;
}
