#include "core/VServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>

#include "core/VFileDescriptor.h"

std::string BaseDirectoryName;
std::string SettingsDirectoryName;
std::string ApplicationDirectoryName;
std::string ServerDomainName;
std::string OperatingSystemName;

std::atomic<std::int32_t> localTimeDelta{0};
std::atomic<bool> endFlag{false};
std::atomic<bool> DumpLogToConsole{false};
int OpenFilesLimit = 0;
bool OnFaultReturnEntireMessage = false;

namespace {

constexpr int kOpenFilesWanted = 10000;          // when the limit cannot be read
constexpr rlim_t kOpenFilesUnlimited = 1048576;  // the kernel's default fs.nr_open
constexpr std::size_t kOperatingSystemNameMax = 99;
// A port below 1024 that no standard service of ours uses: binding it tells whether the process
// may take the system ports.
constexpr std::uint16_t kProbePort = 1023;

constexpr std::array<const char*, 8> OSNames = {
    "???", "MS-Windows NT", "MS-Windows 95", "Solaris", "HP-Unix", "Mach", "SunOS", "OSF/1"};

bool ProbeSystemPorts() {
  VFileDescriptor probe(::socket(AF_INET, SOCK_STREAM, 0));
  if (!probe.valid()) {
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kProbePort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return true;
  }
  // In use by someone else still means we were allowed to try.
  return errno == EADDRINUSE;
}

}  // namespace

std::int32_t LocalTimeDeltaAt(std::time_t when) {
  std::tm local{};
  if (::localtime_r(&when, &local) == nullptr) {
    return 0;
  }
  return static_cast<std::int32_t>(local.tm_gmtoff);
}

std::int32_t UpdateLocalTimeDelta() {
  const std::int32_t delta = LocalTimeDeltaAt(std::time(nullptr));
  localTimeDelta.store(delta);
  return delta;
}

void AbendServer() {
  ServerLog(0, "Abnormal termination initiated");
  endFlag.store(true);
}

VStatus WriteToFile(int fd, const void* bytes, std::size_t length) {
  const char* next = static_cast<const char*>(bytes);
  while (length > 0) {
    const ssize_t written = ::write(fd, next, length);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return VStatus::Error(std::string("write failed: ") + std::strerror(errno));
    }
    if (written == 0) {
      return VStatus::Error("write failed: nothing written");
    }
    next += written;
    length -= static_cast<std::size_t>(written);
  }
  return VStatus::OK();
}

std::optional<std::string> GetErrorCode(const char* text) {
  if (text == nullptr) {
    return std::nullopt;
  }
  try {
    return std::string(text);
  } catch (const std::bad_alloc&) {
    return std::string("system error");
  }
}

bool CanUseSystemPorts() {
  static std::once_flag probed;
  static bool allowed = false;
  std::call_once(probed, [] { allowed = ProbeSystemPorts(); });
  return allowed;
}

void GetMaxNumberOfFiles() {
  rlimit limits{};
  if (::getrlimit(RLIMIT_NOFILE, &limits) != 0) {
    OpenFilesLimit = kOpenFilesWanted;
    return;
  }
  // Every connection takes a descriptor, and tens of thousands of idle IMAP sessions are
  // allowed: the soft limit goes up to the hard one. An unlimited hard limit stops at the
  // kernel's own cap (setrlimit refuses more than fs.nr_open).
  rlim_t wanted = limits.rlim_max;
  if (wanted == RLIM_INFINITY) {
    wanted = kOpenFilesUnlimited;
  }
  if (limits.rlim_cur != RLIM_INFINITY && limits.rlim_cur < wanted) {
    const rlim_t before = limits.rlim_cur;
    limits.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &limits) != 0) {
      ConsoleLine("failed to raise the open files limit");
      limits.rlim_cur = before;
    }
  }
  const rlim_t now = limits.rlim_cur == RLIM_INFINITY ? kOpenFilesUnlimited : limits.rlim_cur;
  OpenFilesLimit = static_cast<int>(std::min<rlim_t>(now, INT_MAX));
}

std::string OperatingSystemNameFor(int code, std::string_view platformName) {
  if (code >= 0 && static_cast<std::size_t>(code) < OSNames.size()) {
    return OSNames[static_cast<std::size_t>(code)];
  }
  return std::string(platformName.substr(0, kOperatingSystemNameMax));
}

std::string JoinPath(std::string_view directory, std::string_view name) {
  if (directory.empty()) {
    return std::string(name);
  }
  std::string path(directory);
  if (path.back() != '/') {
    path += '/';
  }
  path += name;
  return path;
}

std::string PathInBaseDirectory(std::string_view name) {
  return JoinPath(BaseDirectoryName, name);
}

std::string SettingsFilePath(std::string_view name) {
  std::string fileName(name);
  fileName += '.';
  fileName += settingsExtension;
  return JoinPath(SettingsDirectoryName, fileName);
}

void ConsoleLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  // One write per line, so lines of different threads do not interleave; errors are ignored
  // because there is nowhere left to report them.
  (void)WriteToFile(STDERR_FILENO, line.data(), line.size());
}
