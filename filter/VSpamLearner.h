#pragma once
// VSpamLearner: reports messages a user moved into the Junk folder (spam) or out of it (ham)
// to a spam filter's learning service, such as rspamd's controller ("SpamLearnURL",
// http://HOST:PORT): an HTTP POST of the message to URL/learnspam or URL/learnham. The
// reports go out on a thread of their own, one at a time, so the user's command never waits;
// a failed report is logged and dropped, as is one beyond the 100 waiting.
//
// Threads: report and setURL may be called from any thread; the worker thread starts with
// the first report and ends with the process.

#include <string>
#include <string_view>

#include "core/VStatus.h"

class VSpamLearner {
 public:
  static constexpr std::size_t kWaitingMax = 100;
  static constexpr int kTimeOut = 10;  // seconds for the connection and the whole report

  // Empty: no reports. Anything but "http://HOST[:PORT][/PATH]" is refused.
  static VStatus setURL(std::string_view url);
  static std::string url();
  static bool enabled();
  // Queues the report of one message (its whole text).
  static void report(bool spam, std::string text);
  // Sends one report now and waits for the answer: OK for a 2xx status (for the worker and
  // for tests).
  static VStatus post(std::string_view url, bool spam, std::string_view text);
};
