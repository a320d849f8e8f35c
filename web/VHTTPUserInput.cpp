/*
 * Answers document requests for the web interface's special paths, and otherwise serves static
 * files. retrieveFromSite tries the ACME challenge, MTA-STS policy, client autoconfiguration and
 * account page handlers in that order. Each handler returns false when the path is not its own.
 * Otherwise it returns true, usually after setting response_ and the content type through answer,
 * or through answerNotFound, which also sets status 404. The autoconfiguration handlers read the
 * queried address from query_ or body_ and build a VClientSetup through SetupFor.
 */
#include "web/VHTTPUserInput.h"

#include <algorithm>
#include <cstdio>
#include <random>

#include "accounts/VAccount.h"
#include "accounts/VDomain.h"
#include "accounts/VMTASTSPolicy.h"
#include "acme/VACMEChallenges.h"
#include "core/VMailHostName.h"
#include "core/VServer.h"
#include "web/VAutoconfig.h"
#include "web/VUserPage.h"

namespace {

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A random (version 4) UUID: profiles must carry a fresh one, not a secret one.
std::string RandomUUID() {
  // Each thread has its own generator, seeded once from random_device, so threads share no
  // generator state.
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  // Clearing bits 12 to 15 and setting 0x4000 puts the version nibble 4 at the start of the third
  // group. In low, the top two bits become the variant bits 10.
  const std::uint64_t high = (generator() & 0xFFFFFFFFFFFF0FFFull) | 0x4000ull;
  const std::uint64_t low = (generator() & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;
  char text[40];
  // The groups of 8, 4, 4, 4 and 12 upper-case hex digits make 36 characters, which fit the
  // 40-byte buffer with its terminator.
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(high >> 32),
                static_cast<unsigned>((high >> 16) & 0xFFFF), static_cast<unsigned>(high & 0xFFFF),
                static_cast<unsigned>(low >> 48),
                static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFull));
  return text;
}

bool IsAccountPath(std::string_view path) {
  // Both tPath and tPath less its last character match, with case ignored.
  return EqualNoCase(path, VUserPage::tPath) ||
         EqualNoCase(path, VUserPage::tPath.substr(0, VUserPage::tPath.size() - 1));
}

}  // namespace

std::string VHTTPUserInput::directoryName() const {
  return JoinPath(ApplicationDirectoryName, tFolderName);
}

bool VHTTPUserInput::takesPost(std::string_view target) const {
  // The query is cut off first, so only the path decides. POST is accepted only on the
  // Autodiscover and account paths.
  const std::string_view path = target.substr(0, target.find('?'));
  return EqualNoCase(path, tAutodiscoverPath) || IsAccountPath(path);
}

void VHTTPUserInput::retrieveFromSite() {
  std::string_view name = documentName_;
  // A name that does not start with '/' gets no response from here.
  if (name.empty() || name.front() != '/') {
    return;
  }
  // Order matters: an earlier handler claims its path before the later ones. The static file is
  // tried only when all four return false, and its name drops the leading slash.
  if (retrieveACMEChallenge() || retrieveMTASTSPolicy() || retrieveAutoconfig() ||
      retrieveAccountPage()) {
    return;
  }
  retrieveStaticFile(name.substr(1));
}

bool VHTTPUserInput::retrieveAccountPage() {
  if (!IsAccountPath(documentName_)) {
    return false;
  }
  theRealm_ = "Your mail account";
  isRealmPage_ = true;
  setContentType("text/html");
  // Before any password is asked for: a browser never sends one in clear from afar.
  if (userLoginNeedsTLS()) {
    forbidRequest("a login without TLS (AllowUserLoginWithoutTLS)");
    response_ = loadWebFile("NeedsTLS.html", std::nullopt, std::nullopt);
    return true;
  }
  // A false result still returns true, so no other handler or static file serves the account path.
  if (!checkAccessCode("")) {
    return true;
  }
  const bool posted = method() == VHTTPMethod::kPost;
  // A posted form is accepted first, then its fields are loaded from body_ so that
  // VUserPage::Produce can read them. A GET produces the page with posted set to false.
  if (posted) {
    if (!acceptFormPost()) {
      return true;
    }
    useFormFields(body_);
  }
  VResult<VAccountHandle> account = VDomain::OpenAccount(loginName(), &localAddress_);
  if (!account.ok()) {
    log(kLogProblems, "account '%s' no longer opens: %s", loginName(), account.status().text());
    return true;  // the site's "not found" page
  }
  response_ = VUserPage::Produce(*this, *account.value(), posted);
  return true;
}

bool VHTTPUserInput::retrieveACMEChallenge() {
  if (!std::string_view(documentName_).starts_with(VACMEChallenges::tPathPrefix)) {
    return false;
  }
  // The CA's validator asks over plain HTTP, as anyone may: the answer is no secret (the
  // token and the account key's thumbprint), and an unknown token is a plain 404.
  if (std::optional<std::string> answer = VACMEChallenges::AnswerForPath(documentName_)) {
    log(kLogLowLevel, "ACME challenge answered: %s", documentName_);
    this->answer(std::move(*answer), "application/octet-stream");
  } else {
    answerNotFound("no such challenge");
  }
  return true;
}

bool VHTTPUserInput::retrieveMTASTSPolicy() {
  if (documentName_ != kMTASTSPolicyPath) {
    return false;
  }
  // Senders ask https://mta-sts.DOMAIN/...: the Host names the domain, less any port.
  std::string_view host = requestHost();
  // For a Host made of the prefix followed by "example.com.:443", the port and then the trailing
  // dot are removed. The prefix is matched next, leaving "example.com" to look up.
  if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host.ends_with('.')) {
    host.remove_suffix(1);
  }
  // The host must be longer than the prefix, so the prefix alone names no domain. A host without
  // the prefix, or a domain with no policy, gets a 404.
  const bool prefixed = host.size() > kMTASTSHostPrefix.size() &&
                        EqualNoCase(host.substr(0, kMTASTSHostPrefix.size()), kMTASTSHostPrefix);
  const std::shared_ptr<VDomain> domain =
      prefixed ? VDomain::FindDomain(host.substr(kMTASTSHostPrefix.size())) : nullptr;
  std::optional<std::string> policy = domain ? domain->mtaSTSPolicy() : std::nullopt;
  if (!policy) {
    answerNotFound("no MTA-STS policy for this host");
    return true;
  }
  log(kLogLowLevel, "MTA-STS policy sent for %s", std::string(host));
  answer(std::move(*policy), "text/plain");
  return true;
}

bool VHTTPUserInput::retrieveAutoconfig() {
  const std::string_view name = documentName_;
  // The Mozilla paths match exactly. The Autodiscover path below ignores case and reads its
  // address from the posted body_, not from the query.
  if (name == tMozillaPath || name == tWellKnownMozillaPath) {
    if (const std::optional<VClientSetup> setup = SetupFor(queriedAddress())) {
      answer(MozillaAutoconfig(*setup), "application/xml");
    } else {
      answerNotFound("not a domain of this server");
    }
    return true;
  }
  if (EqualNoCase(name, tAutodiscoverPath)) {
    const std::optional<std::string> address = AutodiscoverRequestAddress(body_);
    const std::optional<VClientSetup> setup = SetupFor(address.value_or(std::string()));
    if (!address || !setup) {
      answerNotFound("no address of this server in the request");
    } else {
      answer(OutlookAutodiscover(*setup), "application/xml");
    }
    return true;
  }
  if (name == tAppleProfilePath) {
    const std::string address = queriedAddress();
    // An empty address, whether missing or refused by IsSetupAddress, skips the lookup. Each
    // profile gets two fresh UUIDs, and an empty profile from AppleMailProfile is also answered
    // with a 404.
    const std::optional<VClientSetup> setup = address.empty() ? std::nullopt : SetupFor(address);
    std::string profile =
        setup ? AppleMailProfile(*setup, RandomUUID(), RandomUUID()) : std::string();
    if (profile.empty()) {
      answerNotFound("no address of this server, or no mail service on");
    } else {
      answer(std::move(profile), "application/x-apple-aspen-config");
    }
    return true;
  }
  return false;
}

std::string VHTTPUserInput::queriedAddress() {
  // The query's fields are loaded first so that getParameterText sees them. The first
  // "emailaddress" field is cut to 256 bytes and returned only if IsSetupAddress accepts it;
  // otherwise the result is empty.
  useFormFields(query_);
  const std::optional<std::string> address = getParameterText(256, "emailaddress", 0);
  return address && IsSetupAddress(*address) ? *address : std::string();
}

std::optional<VClientSetup> VHTTPUserInput::SetupFor(const std::string& address) {
  VClientSetup setup;
  setup.address = address;
  const std::size_t at = address.rfind('@');
  const std::string_view domain =
      at == std::string::npos ? std::string_view() : std::string_view(address).substr(at + 1);
  const std::shared_ptr<VDomain> found = VDomain::FindDomain(domain);
  if (found == nullptr) {
    return std::nullopt;
  }
  setup.domain = domain.empty() ? ServerDomainName : std::string(domain);
  // The name mail programs connect to, so the domain's own address need not be the server's.
  setup.hostName = MailHostName();
  setup.services = ConfiguredMailServices();
  return setup;
}

void VHTTPUserInput::answer(std::string text, std::string_view contentType) {
  // The response is replaced whole, so any response_ set earlier is discarded. answerNotFound sets
  // the status first and then calls this with its reason as plain text.
  response_ = VTemplate(std::move(text));
  setContentType(contentType);
}

void VHTTPUserInput::answerNotFound(std::string_view why) {
  resultCode_ = 404;
  resultText_ = "Not found";
  answer(std::string(why) + "\n", "text/plain");
}
