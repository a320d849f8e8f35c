// The server executable: reads its options, starts every layer in a fixed order, idles until
// a stop is requested (a termination signal, or endFlag set after a fatal condition), then
// closes the layers in the reverse order and exits.
//
// Layers still to come have their places marked in StartServer/StopServer, so the order
// stays visible as they are added.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "access/VIMAP.h"
#include "access/VManageSieve.h"
#include "access/VPOP.h"
#include "access/VPWD.h"
#include "accounts/VAccount.h"
#include "accounts/VCertificateNames.h"
#include "accounts/VDNSPublisher.h"
#include "accounts/VDomain.h"
#include "accounts/VDomainSigner.h"
#include "accounts/VLocal.h"
#include "acme/VACMERenewal.h"
#include "admin/VAdminCommand.h"
#include "admin/VControlServer.h"
#include "admin/VMailServices.h"
#include "auth/VIPLists.h"
#include "auth/VLoginThrottle.h"
#include "core/VBaseDirectoryLock.h"
#include "core/VConcreteLog.h"
#include "core/VFiles.h"
#include "core/VGeneralSettings.h"
#include "core/VLock.h"
#include "core/VLog.h"
#include "core/VMailHostName.h"
#include "core/VModule.h"
#include "core/VServer.h"
#include "core/VStartOptions.h"
#include "core/VText.h"
#include "dns/VDANELookup.h"
#include "dns/VDNR.h"
#include "dns/VDNSUpdate.h"
#include "health/VDoctorRunner.h"
#include "health/VDoctorSettings.h"
#include "mailauth/VDMARCReportSender.h"
#include "mailauth/VDMARCReportStore.h"
#include "mailauth/VTLSReportSender.h"
#include "mailauth/VTLSReportStore.h"
#include "mailbox/VClosedMailboxCache.h"
#include "net/VDANEKeys.h"
#include "net/VListener.h"
#include "net/VTLSCertificates.h"
#include "net/VTLSContext.h"
#include "queue/VMessage.h"
#include "queue/VMessageSigner.h"
#include "queue/VQueueFlow.h"
#include "queue/VRouter.h"
#include "queue/VTempFile.h"
#include "smtp/VSMTP.h"
#include "web/VAccessSettings.h"
#include "web/VAccountPages.h"
#include "web/VGeneralSettingsPage.h"
#include "web/VHTTP.h"
#include "web/VIPListsPage.h"
#include "web/VLogPages.h"
#include "web/VMetricsPage.h"
#include "web/VModulePages.h"
#include "web/VObscureSettings.h"
#include "web/VPageRegistries.h"
#include "web/VQueuePages.h"
#include "web/VRouterPage.h"

namespace {

constexpr int kExitFailure = -1;  // 255 as a POSIX parent sees it
constexpr int kIdleSeconds = 5;   // how often the idle loop looks at endFlag on its own
// Used only when the host name cannot be read.
constexpr char kPlaceholderDomainName[] = "localhost.localdomain";
// No POSIX system has a code in the old table of known systems, so the platform's own
// name is always used.
constexpr int kPlatformCode = 100;

// Addresses a secondary domain name may resolve to.
constexpr std::size_t kDomainAddressesMax = 9;
// Seconds a DNS-01 challenge record may be cached: the CA asks for it within minutes.
constexpr std::uint32_t kACMERecordTTL = 60;

// The process log; SystemLog points to it while it runs.
std::unique_ptr<VConcreteLog> theSystemLog;
std::unique_ptr<VLogPages> theLogPages;  // the log's pages of the "Monitor" realm
// zelmora-admin's way in while the server runs; up while the accounts and the queue are.
std::unique_ptr<VControlServer> theControlServer;
// The base had no settings folder when this process started: a new installation (every
// start makes the folder), whose settings files some defaults differ for.
bool theBaseIsNew = false;

// The factory of a module class: T::Create() when its creation can fail (null then),
// otherwise its default constructor.
template <typename T>
std::unique_ptr<VModule> CreateModule() {
  if constexpr (requires { T::Create(); }) {
    return T::Create();
  } else {
    return std::make_unique<T>();
  }
}

// One entry of the table of module classes created at start, in creation order.
struct VModuleClass {
  const char* className;
  std::unique_ptr<VModule> (*create)();  // null until the class exists
};

// Modules are created by class name, in this order. Adding one is one line here:
// {"VSMTP", &CreateModule<VSMTP>}.
constexpr VModuleClass kModuleClasses[] = {
    {"VLocal", &CreateModule<VLocal>},
    {"VSMTP", &CreateModule<VSMTP>},
    {"VPOP", &CreateModule<VPOP>},
    {"VIMAP", &CreateModule<VIMAP>},
    {"VPWD", &CreateModule<VPWD>},
    {"VHTTP", &CreateModule<VHTTP>},
    {"VManageSieve", &CreateModule<VManageSieve>},
};

// Whatever started us may have closed 0, 1 or 2; the next file we open would then take that
// number, and a stray console write would land in a queue file or a mailbox.
void OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // open() returns the lowest free number, which is this one.
      [[maybe_unused]] const int opened = open("/dev/null", O_RDWR);
    }
  }
}

// Writes to a peer that has gone must fail with EPIPE for the session to handle, not end
// the process.
void IgnoreBrokenPipes() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

// SIGTERM, SIGINT and SIGHUP are blocked before any thread exists, so every thread inherits the
// mask and the signals wait until the idle loop takes them with sigtimedwait. No handler runs in
// the middle of some other thread's work, and a second signal during shutdown only stays
// pending: nothing is cut off half done.
sigset_t BlockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);  // reads MailHostName again and reloads the TLS certificate
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

// The folder of the real program file, resolved before the current directory changes, so
// the web folders beside it are found however the program was started.
std::string ProgramDirectory(const char* argument0) {
  std::error_code error;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || program.empty()) {
    program = std::filesystem::absolute(argument0 != nullptr ? argument0 : "", error);
  }
  return program.parent_path().string();
}

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
    return kPlaceholderDomainName;
  }
  std::string result;
  [[maybe_unused]] const bool whole = AssignLimited(result, name, kAddressStringMax);
  return result;
}

std::string PlatformName() {
  struct utsname system {};
  if (uname(&system) != 0) {
    return "POSIX";
  }
  return std::string(system.sysname) + " " + system.release;
}

const char* SignalName(int signal) {
  return signal == SIGINT ? "SIGINT" : "SIGTERM";
}

// Sleeps until endFlag is set. A stop signal wakes it at once; endFlag set by another thread
// (AbendServer) is seen within kIdleSeconds. SIGHUP reads "MailHostName" from Main.settings
// again, then reloads the TLS certificate and key: sessions already in TLS keep theirs.
void IdleUntilEnd(const sigset_t& stopSignals) {
  while (!endFlag.load()) {
    SampleTraffic();  // the traffic overview keeps its minutes from these samples
    const timespec step{kIdleSeconds, 0};
    const int received = sigtimedwait(&stopSignals, nullptr, &step);
    if (received == SIGHUP) {
      ServerLog(kLogMajor, "SIGHUP received: reloading the TLS certificate");
      (void)VGeneralSettings::reloadMailHostName();  // logs a refused name
      (void)VTLSContext::Reload();  // logs its own outcome; a failure keeps the loaded one
      VACMERenewal::Reinstall();    // the CA's certificate, when there is one, comes back
    } else if (received > 0) {
      ServerLog(kLogMajor, "%s received: stopping", SignalName(received));
      endFlag = true;
    }
  }
}

// What the ACME client is given: the names to certify (MailHostName and the domains' own
// names, accounts/VCertificateNames), the certificate set to serve its certificate from (kept
// in Settings/Certificates, so a reload keeps it), and DNS updates for DNS-01 when
// "DNSUpdateServer" is set (without them DNS-01 is refused with a log line).
VACMEHooks MakeACMEHooks() {
  VACMEHooks hooks;
  hooks.namesToCertify = [] { return CertificateNames(); };
  hooks.installCertificate = [](const std::string& name, const std::string& chainPEM,
                                const std::string& keyPEM) {
    VStatus installed =
        VTLSCertificates::InstallCertificate(name, chainPEM, keyPEM, VCertificateSource::kACME);
    if (installed.ok())
      ServerLog(kLogMajor, "ACME: certificate for %s installed", name);
    return installed;
  };
  if (VDNSUpdate::IsEnabled()) {
    hooks.setTXT = [](const std::string& recordName, const std::string& value) {
      const std::string values[] = {value};
      return VDNSUpdate::SetTXT(recordName, kACMERecordTTL, values);
    };
    hooks.deleteTXT = [](const std::string& recordName, const std::string&) {
      return VDNSUpdate::DeleteTXT(recordName);
    };
  }
  hooks.lookUpTLSA = [](const std::string& name) { return VDNR::searchTLSARecords(name); };
  hooks.setNextRenewal = [](const std::string& name, std::time_t when) {
    (void)VTLSCertificates::SetNextRenewal(name, when);  // unknown before the first install
  };
  return hooks;
}

// Answers "--help", "--version" and a refused command line; the exit code then, or none
// when the server is to run.
std::optional<int> AnswerCommandLine(const VStartOptions& options) {
  switch (options.action) {
    case VStartOptions::Action::kRun:
      return std::nullopt;
    case VStartOptions::Action::kShowHelp:
      std::cout << StartOptionsUsage();
      return 0;
    case VStartOptions::Action::kShowVersion:
      std::cout << "zelmora " << serverVersShort << "\n";
      return 0;
    case VStartOptions::Action::kRefuse:
      std::cerr << "zelmora: unknown argument '" << options.unknownArgument << "'\n"
                << StartOptionsUsage();
      return kExitUsage;
  }
  return kExitUsage;
}

// Base directory and process-wide names. Returns false when the process must end (the reason
// is already on the console).
bool PrepareProcess(const VStartOptions& options, const char* argument0,
                    std::optional<VBaseDirectoryLock>& baseLock) {
  DumpLogToConsole = options.logToConsole;
  ApplicationDirectoryName = ProgramDirectory(argument0);
  UpdateLocalTimeDelta();

  std::error_code error;
  const std::string current = std::filesystem::current_path(error).string();
  const std::string base = StandardizeBasePath(
      options.baseDirectory.value_or(std::string(tDefaultBaseDirectory)), error ? "/" : current);
  if (!CheckAndCreateDirectory(base)) {
    return false;
  }
  // Before anything is written into the tree: a second server must find it taken.
  VResult<VBaseDirectoryLock> lock = VBaseDirectoryLock::Acquire(base);
  if (!lock.ok()) {
    ConsoleLine(lock.status().text());
    return false;
  }
  baseLock.emplace(std::move(lock.value()));

  // From here on every path is relative to the base directory.
  BaseDirectoryName = chdir(base.c_str()) == 0 ? std::string() : base + "/";
  SettingsDirectoryName = JoinPath(BaseDirectoryName, "Settings");
  theBaseIsNew = !FileExists(SettingsDirectoryName);
  [[maybe_unused]] const bool settingsReady = CheckAndCreateDirectory(SettingsDirectoryName);

  ServerDomainName = HostName();
  OperatingSystemName = OperatingSystemNameFor(kPlatformCode, PlatformName());
  return true;
}

// Files and folders left by older versions with group rights lose them before anything reads
// the tree: only the server's own user may see the passwords, keys and rights.
void TightenBasePermissions() {
  const VPermissionsWalk walk =
      TightenPermissions(BaseDirectoryName.empty() ? std::string(".") : BaseDirectoryName);
  if (walk.tightened != 0 || walk.failed != 0) {
    ServerLog(kLogMajor, "permissions: %u of %u files and folders tightened, %u failed",
              walk.tightened, walk.visited, walk.failed);
  }
  if (!walk.complete) {
    ServerLog(kLogProblems, "permissions: walk stopped after %u entries or %d levels", walk.visited,
              kPermissionsWalkDepth);
  }
}

void CreateModules() {
  for (const VModuleClass& moduleClass : kModuleClasses) {
    if (moduleClass.create == nullptr) {
      continue;
    }
    // A module that cannot be created (its listener, say) is simply absent.
    if (VModule::Register(moduleClass.create()) == nullptr) {
      ServerLog(kLogCrashesOnly, "failed to create the %s module", moduleClass.className);
    }
  }
}

void StartServer() {
  // The log and its writer thread. Without it the server still runs, silently; the reason
  // is already on the console.
  theSystemLog = VConcreteLog::Create("SystemLogs");
  SystemLog = theSystemLog.get();
  if (theSystemLog) {
    theLogPages = std::make_unique<VLogPages>(*theSystemLog);
    theLogPages->init();
  }
  ServerLog(kLogCrashesOnly, "server %s started under %s", serverVersShort, OperatingSystemName);
  TightenBasePermissions();
  // Message layer init (its locks, the dequeuer thread).
  VMessage::init();
  VMessage::startDequeuer();
  // The queue files' key lives in the main settings, which are read below.
  RegisterMainSettingsKeeper({"TempFiles", &VTempFile::getSettings, &VTempFile::setSettings});
  RegisterMainSettingsKeeper({"QueueFlow", &VQueueFlow::getSettings, &VQueueFlow::setSettings});
  RegisterMainSettingsKeeper({"Sieve", &VLocal::getSieveSettings, &VLocal::setSieveSettings});
  RegisterMainSettingsKeeper(
      {"ClosedMailboxCache", &VClosedMailboxCache::GetSettings, &VClosedMailboxCache::SetSettings});
  RegisterMainSettingsKeeper(
      {"Doctor", &VDoctorSettings::getSettings, &VDoctorSettings::setSettings});
  VDNR::initialize();
  // A new certificate for the mail host is checked against its published TLSA records.
  SetTLSALookup([](const std::string& name) { return VDNR::searchTLSARecords(name); });
  // The dynamic DNS updates' keys live in the main settings too.
  VDNSUpdate::Init();
  // So are the validating resolvers outgoing DANE trusts.
  VDANELookup::Init();
  // IP lists restoreSettings (their own failures are logged).
  (void)VIPLists::restoreSettings();
  VIPListsPage::init();
  // Hosts the lists trust are free of the listeners' limit per address.
  SetTrustedAddressCheck(&VIPLists::isTrustedAddress);
  VModule::Init();
  // The TLS keys live in the main settings as well.
  VTLSContext::Init();
  // And the login throttle's, and the ACME client's.
  VLoginThrottle::Init();
  VACMERenewal::Init();
  VTLSReportSender::Init();
  VDMARCReportSender::Init();
  // General and obscure settings pages init, then:
  VGeneralSettings::init();
  VGeneralSettingsPage::init();
  VObscureSettings::init();
  VGeneralSettings::restoreSettings();
  // Before any listener opens: without a certificate, STARTTLS and the TLS ports are refused
  // and the plain protocols go on.
  (void)VTLSContext::Load();
  // certbot and acme.sh replace the configured files under us: they are looked at every
  // TLSFileCheckInterval seconds, and ending certificates are warned of.
  VTLSContext::StartWatching();
  // A new MailHostName gets a generated certificate of its own at once.
  AddMailHostNameObserver([](const std::string&) { VTLSContext::HostNameChanged(); });
  // On its own thread: a silent name server must not hold up the start.
  VIPLists::updateMainDomainIPAddressesLater();
  // Accounts init: the domains learn their addresses from the IP lists and the resolver.
  VDomain::SetAddressHooks(VDomain::AddressHooks{
      [](std::string_view name) { return VDNR::searchAddress(name, kDomainAddressesMax); },
      &VIPLists::isMainDomainIPAddress,
      [](const VIPAddress& address) { return VIPLists::isLocalIPAddress(address); }});
  // The SRV records a domain should publish name the listeners of the running modules.
  SetMailServicesSource(&LiveMailServices);
  // Its TLSA records name the key MailHostName is served with, and the ACME client's next one.
  SetMailHostKeysSource([] {
    return VMailHostKeys{VTLSCertificates::ServedKeySHA256(MailHostName()),
                         VACMERenewal::NextKeySHA256(MailHostName())};
  });
  if (const VStatus accounts = VAccount::Init(); !accounts.ok()) {
    ServerLog(kLogCrashesOnly, "the accounts could not be started: %s", accounts.text());
    AbendServer();
  }
  // Every domain has a DKIM key (made at its first start), and the queue signs with them.
  VDomain::MakeMissingDKIMKeys();
  VMessageSigner::Install(std::make_shared<VDomainSigner>());
  // Records kept current by dynamic updates, and the DKIM rotations: at start, hourly, and
  // soon after a domain's settings change.
  VDomain::SetOptionsObserver(&VDNSPublisher::Wake);
  VDNSPublisher::Start();
  // Enqueuer initializeEnqueuer.
  VMessage::initializeEnqueuer();
  // Queue-file creator startCreating.
  if (!VTempFile::startCreating()) {
    ServerLog(kLogCrashesOnly, "the queue files could not be started");
    AbendServer();
  }
  // The TLS results of deliveries are kept beside the queue until their daily report leaves.
  VTLSReportStore::Start(VTempFile::queueDirectoryName());
  VTLSReportSender::Start();
  // So are the DMARC evaluations of mail from strangers.
  VDMARCReportStore::Start(VTempFile::queueDirectoryName());
  VDMARCReportSender::Start();
  VAccessSettings::init();
  VAccountPages::init();
  VQueuePages::init();
  // Router: create, then restoreSettings.
  Router = std::make_unique<VRouter>();
  (void)Router->restoreSettings();  // logs its own failures; routing works without rules
  VRouterPage::init(*Router);
  CreateModules();
  VModulePages::init();
  (void)VSMTP::UpgradeSettingsFile(theBaseIsNew);  // logs its own failure
  VModule::RestoreSettings();
  // Enqueuer startEnqueuer.
  VMessage::startEnqueuer();
  // After the listeners: the CA's validation reaches the web server (HTTP-01) or a TLS port
  // (TLS-ALPN-01). Does nothing while "ACMEDirectoryURL" is empty.
  VACMERenewal::Start(MakeACMEHooks());
  // The daily deliverability check asks the resolver and reads the domains and certificates.
  VDoctorRunner::Start(JoinPath(VTempFile::queueDirectoryName(), VDoctorRunner::tFileName));
  // The control socket last: its commands use the accounts and the queue started above.
  theControlServer =
      VControlServer::Start(BaseDirectoryName, [](const VControlRequest& request, uid_t uid) {
        return VAdminCommand::Apply(request, "zelmora-admin (uid " + std::to_string(uid) + ")");
      });
  ServerLog(kLogLowLevel, "server %s initiated", ServerDomainName);
}

void StopServer() {
  ServerLog(kLogLowLevel, "server %s is shutting down", ServerDomainName);
  // First: no command may reach a layer that is closing.
  theControlServer.reset();
  // A request to the CA under way is cut off; the order stays stored for the next start.
  VACMERenewal::Stop();
  VDoctorRunner::Stop();  // its thread is joined once the resolver is closed
  VTLSReportSender::Stop();
  VDMARCReportSender::Stop();
  VDNSPublisher::Stop();
  VDomain::SetOptionsObserver(nullptr);
  // Enqueuer stopEnqueuer.
  VMessage::stopEnqueuer();
  VModulePages::close();  // before the modules go
  VModule::Close();
  // No delivery records a TLS result any more: the last counts go to their day file.
  VTLSReportStore::Stop();
  // No session evaluates DMARC any more.
  VDMARCReportStore::Stop();
  // Message layer close.
  VMessage::closeDequeuer();
  VMessage::close();
  // Queue-file creator stopCreating, then queue files close.
  VTempFile::stopCreating();
  VTempFile::close();
  // Nothing is queued any more: the signer goes before the domains it reads.
  VMessageSigner::Install(nullptr);
  // Accounts close.
  VAccount::Close();
  // The router page out, then the router released.
  VRouterPage::close();  // before the router goes
  if (Router) {
    Router.reset();
  }
  // IP lists close, after the resolver: its waiting lookups then fail at once, and the IP
  // lists wait for their own main-domain lookup.
  VDNR::close();
  VDoctorRunner::Join();
  VIPListsPage::close();
  VIPLists::close();
  VAccessSettings::close();
  VAccountPages::close();
  VQueuePages::close();
  VTLSContext::StopWatching();
  VTLSContext::Close();
  // Obscure and general settings pages close.
  VObscureSettings::close();
  VGeneralSettingsPage::close();
  ServerLog(kLogCrashesOnly, "server %s stopped under %s", serverVersShort, OperatingSystemName);
  theLogPages.reset();  // leaves the page registry before the log goes
  if (theSystemLog) {
    theSystemLog->close();  // drains every line logged so far, then stops the writer
  }
  SystemLog = nullptr;
  theSystemLog.reset();
}

}  // namespace

int main(int argc, char** argv) {
  OpenStandardDescriptors();
  // Before anything else is set up: a mistyped option or "--help" must never start a server.
  const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const VStartOptions options =
      ParseStartOptions(arguments, getenv("ZelmBase"), getenv("LogToConsole"));
  if (const std::optional<int> exitCode = AnswerCommandLine(options)) {
    return *exitCode;
  }
  IgnoreBrokenPipes();
  const sigset_t stopSignals = BlockStopSignals();

  InitVFiles();
  GetMaxNumberOfFiles();  // also raises the open-files soft limit toward OpenFilesLimit
  ServerDomainName = kPlaceholderDomainName;
  // The socket layer needs no initialisation on POSIX systems.
  CreatePageRegistries();

  std::optional<VBaseDirectoryLock> baseLock;
  if (!PrepareProcess(options, argc > 0 ? argv[0] : nullptr, baseLock)) {
    ReleasePageRegistries();
    CloseVFiles();
    return kExitFailure;
  }

  StartServer();
  VListener::CheckOpenFilesLimit();  // every port's channel limit is known now
  IdleUntilEnd(stopSignals);
  StopServer();

  ReleasePageRegistries();
  VLock::Close();
  SettingsDirectoryName.clear();
  BaseDirectoryName.clear();
  ApplicationDirectoryName.clear();
  CloseVFiles();
  baseLock.reset();  // the last thing: until here, this process owns the base directory
  ConsoleLine("Zelmora Server finished OK");
  return 0;
}
