#include "core/VMailHostName.h"

#include <mutex>
#include <utility>
#include <vector>

#include "core/VServer.h"
#include "core/VText.h"
#include "core/VUtilities_Address.h"

namespace {

struct VObserver {
  int id;
  std::function<void(const std::string&)> call;
};

std::mutex theNameMutex;        // a leaf: guards the four below
std::string theConfiguredName;  // "MailHostName"; empty for the main domain's name
std::string theAnnouncedName;   // the name in force the observers were last told of
std::vector<VObserver> theObservers;
int theLastObserverID = 0;

// Called with theNameMutex held.
std::string NameInForce() {
  return theConfiguredName.empty() ? ServerDomainName : theConfiguredName;
}

}  // namespace

std::string MailHostName() {
  std::lock_guard<std::mutex> guard(theNameMutex);
  return NameInForce();
}

std::string ConfiguredMailHostName() {
  std::lock_guard<std::mutex> guard(theNameMutex);
  return theConfiguredName;
}

std::optional<std::string> MailHostNameSetting(std::string_view name) {
  if (name.empty()) {
    return std::string();
  }
  if (!IsValidHostName(name)) {
    return std::nullopt;
  }
  if (name.ends_with('.')) {
    name.remove_suffix(1);  // "host." cannot stand in a HELO
  }
  if (name.empty() || name.size() > kAddressStringMax) {
    return std::nullopt;
  }
  return std::string(name);
}

bool SetMailHostName(std::string_view name) {
  std::optional<std::string> setting = MailHostNameSetting(name);
  if (!setting) {
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(theNameMutex);
    theConfiguredName = std::move(*setting);
  }
  AnnounceMailHostName();
  return true;
}

void AnnounceMailHostName() {
  std::string name;
  std::vector<VObserver> observers;
  {
    std::lock_guard<std::mutex> guard(theNameMutex);
    name = NameInForce();
    if (name == theAnnouncedName) {
      return;
    }
    theAnnouncedName = name;
    observers = theObservers;  // called outside the lock: they may read the name again
  }
  for (const VObserver& observer : observers) {
    observer.call(name);
  }
}

int AddMailHostNameObserver(std::function<void(const std::string&)> observer) {
  std::lock_guard<std::mutex> guard(theNameMutex);
  if (theObservers.empty()) {
    // The first observer is told of changes from the name in force now, not from whatever
    // was announced before anyone listened.
    theAnnouncedName = NameInForce();
  }
  theObservers.push_back({++theLastObserverID, std::move(observer)});
  return theLastObserverID;
}

void RemoveMailHostNameObserver(int id) {
  std::lock_guard<std::mutex> guard(theNameMutex);
  std::erase_if(theObservers, [id](const VObserver& observer) { return observer.id == id; });
}
