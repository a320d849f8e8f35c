#pragma once
// "MailHostName": the name mail programs and other mail servers reach this server by. The SMTP
// greeting and HELO replies, the relay's EHLO, the access servers' greetings, the "by" host of
// our "Received:" lines, the hosts of the autoconfiguration documents, the MX, SRV and
// autoconfiguration records the domains should publish, and the self-signed certificate all
// name it. Unset (empty in Main.settings, the default) it is the main domain's name,
// ServerDomainName, which keeps meaning the domain of the main accounts.
//
// Threads: any thread reads it. The main settings set it (start-up, the General page, SIGHUP).
// The configured value is guarded by a leaf mutex; observers run on the thread that changed
// the name, after the change, with no lock of this file held.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The name in force: the configured one, or ServerDomainName when none is configured.
std::string MailHostName();
// The configured name; empty when the main domain's name stands in (the default).
std::string ConfiguredMailHostName();

// `name` as the setting keeps it: a host name (IsValidHostName) of at most kAddressStringMax
// characters without the trailing dot of a fully qualified name, or empty for the default.
// None when it is not a host name: such a name would go out in every greeting, so it is
// refused whole, never cut.
std::optional<std::string> MailHostNameSetting(std::string_view name);

// Configures the name (empty: the default). False, with the old name kept, when
// MailHostNameSetting refuses it. Announces a change (AnnounceMailHostName).
bool SetMailHostName(std::string_view name);

// Runs the observers when the name in force differs from the one last announced; the code
// that renames the main domain calls it too, since an unset MailHostName follows that name.
void AnnounceMailHostName();

// Observers of the name in force, called with the new name. Returns a number to remove the
// observer with. Any thread.
int AddMailHostNameObserver(std::function<void(const std::string&)> observer);
void RemoveMailHostNameObserver(int id);
