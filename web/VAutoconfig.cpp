#include "web/VAutoconfig.h"

#include <algorithm>

#include "web/VTemplate.h"

namespace {

// One way in: a service of the listeners and how the connection is secured.
struct Endpoint {
  std::string_view kind;  // "imap", "pop3", "smtp"
  std::uint16_t port = 0;
  bool implicitTLS = false;
};

// The endpoints of `kind` that are on, implicit TLS first (RFC 8314 prefers it).
std::vector<Endpoint> Endpoints(const VClientSetup& setup, std::string_view kind) {
  struct Name {
    std::string_view kind;
    std::string_view service;
    bool implicitTLS;
  };
  static constexpr Name kNames[] = {
      {"imap", "_imaps._tcp", true},       {"imap", "_imap._tcp", false},
      {"pop3", "_pop3s._tcp", true},       {"pop3", "_pop3._tcp", false},
      {"smtp", "_submissions._tcp", true}, {"smtp", "_submission._tcp", false},
  };
  std::vector<Endpoint> found;
  for (const Name& name : kNames) {
    if (name.kind != kind) {
      continue;
    }
    for (const VMailService& service : setup.services) {
      if (service.service == name.service && service.port != 0) {
        found.push_back({name.kind, service.port, name.implicitTLS});
      }
    }
  }
  return found;
}

std::string Escaped(std::string_view text) {
  return EscapeHTML(text);
}

std::string Element(std::string_view name, std::string_view value) {
  return "<" + std::string(name) + ">" + Escaped(value) + "</" + std::string(name) + ">";
}

std::string MozillaServer(const VClientSetup& setup, const Endpoint& endpoint,
                          std::string_view element) {
  return "    <" + std::string(element) + " type=\"" + std::string(endpoint.kind) + "\">\n" +
         "      " + Element("hostname", setup.hostName) + "\n" + "      " +
         Element("port", std::to_string(endpoint.port)) + "\n" + "      " +
         Element("socketType", endpoint.implicitTLS ? "SSL" : "STARTTLS") + "\n" +
         "      <authentication>password-cleartext</authentication>\n" +
         "      <username>%EMAILADDRESS%</username>\n" + "    </" + std::string(element) + ">\n";
}

std::string OutlookProtocol(const VClientSetup& setup, std::string_view type,
                            const Endpoint& endpoint) {
  std::string text = "      <Protocol>\n";
  const std::pair<std::string_view, std::string> fields[] = {
      {"Type", std::string(type)},
      {"Server", setup.hostName},
      {"Port", std::to_string(endpoint.port)},
      {"DomainRequired", "off"},
      {"LoginName", setup.address},
      {"SPA", "off"},
      {"SSL", "on"},
      {"Encryption", endpoint.implicitTLS ? "SSL" : "TLS"},
      {"AuthRequired", "on"}};
  for (const auto& [name, value] : fields) {
    if (!(name == "LoginName" && value.empty())) {
      text += "        " + Element(name, value) + "\n";
    }
  }
  return text + "      </Protocol>\n";
}

// The entries of a property list dictionary, at one indentation.
struct PropertyList {
  std::string_view indent;
  std::string text;
  void add(std::string_view key, std::string_view value) {
    entry(key, "<string>" + Escaped(value) + "</string>");
  }
  void add(std::string_view key, const char* value) { add(key, std::string_view(value)); }
  void add(std::string_view key, const std::string& value) { add(key, std::string_view(value)); }
  void add(std::string_view key, std::uint16_t number) {
    entry(key, "<integer>" + std::to_string(number) + "</integer>");
  }
  void add(std::string_view key, bool truth) { entry(key, truth ? "<true/>" : "<false/>"); }
  void entry(std::string_view key, const std::string& value) {
    text += std::string(indent) + "<key>" + std::string(key) + "</key>" + value + "\n";
  }
};

}  // namespace

std::string MozillaAutoconfig(const VClientSetup& setup) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<clientConfig version=\"1.1\">\n"
      "  <emailProvider id=\"" +
      Escaped(setup.domain) + "\">\n    " + Element("domain", setup.domain) + "\n    " +
      Element("displayName", setup.domain) + "\n    " + Element("displayShortName", setup.domain) +
      "\n";
  for (const std::string_view kind : {"imap", "pop3"}) {
    for (const Endpoint& endpoint : Endpoints(setup, kind)) {
      text += MozillaServer(setup, endpoint, "incomingServer");
    }
  }
  for (const Endpoint& endpoint : Endpoints(setup, "smtp")) {
    text += MozillaServer(setup, endpoint, "outgoingServer");
  }
  return text + "  </emailProvider>\n</clientConfig>\n";
}

std::string OutlookAutodiscover(const VClientSetup& setup) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<Autodiscover xmlns=\"http://schemas.microsoft.com/exchange/autodiscover/"
      "responseschema/2006\">\n"
      "  <Response xmlns=\"http://schemas.microsoft.com/exchange/autodiscover/outlook/"
      "responseschema/2006a\">\n"
      "    <Account>\n      <AccountType>email</AccountType>\n      <Action>settings</Action>\n";
  const std::pair<std::string_view, std::string_view> types[] = {
      {"IMAP", "imap"}, {"POP3", "pop3"}, {"SMTP", "smtp"}};
  for (const auto& [type, kind] : types) {
    const std::vector<Endpoint> endpoints = Endpoints(setup, kind);
    if (!endpoints.empty()) {
      text += OutlookProtocol(setup, type, endpoints.front());
    }
  }
  return text + "    </Account>\n  </Response>\n</Autodiscover>\n";
}

std::string AppleMailProfile(const VClientSetup& setup, const std::string& profileUUID,
                             const std::string& accountUUID) {
  std::vector<Endpoint> incoming = Endpoints(setup, "imap");
  const bool imap = !incoming.empty();
  if (!imap) {
    incoming = Endpoints(setup, "pop3");
  }
  const std::vector<Endpoint> outgoing = Endpoints(setup, "smtp");
  if (incoming.empty() || outgoing.empty()) {
    return {};
  }
  std::string reversed;  // the profile's identifier, in reverse DNS order as profiles use
  std::string_view host = setup.hostName;
  while (!host.empty()) {
    const std::size_t dot = host.rfind('.');
    reversed += std::string(dot == std::string_view::npos ? host : host.substr(dot + 1)) + ".";
    host = dot == std::string_view::npos ? std::string_view() : host.substr(0, dot);
  }
  PropertyList account{"      ", {}};
  account.add("EmailAccountDescription", setup.address);
  account.add("EmailAccountType", imap ? "EmailTypeIMAP" : "EmailTypePOP");
  account.add("EmailAddress", setup.address);
  account.add("IncomingMailServerAuthentication", "EmailAuthPassword");
  account.add("IncomingMailServerHostName", setup.hostName);
  account.add("IncomingMailServerPortNumber", incoming.front().port);
  account.add("IncomingMailServerUseSSL", true);
  account.add("IncomingMailServerUsername", setup.address);
  account.add("OutgoingMailServerAuthentication", "EmailAuthPassword");
  account.add("OutgoingMailServerHostName", setup.hostName);
  account.add("OutgoingMailServerPortNumber", outgoing.front().port);
  account.add("OutgoingMailServerUseSSL", true);
  account.add("OutgoingMailServerUsername", setup.address);
  account.add("OutgoingPasswordSameAsIncomingPassword", true);
  account.add("PayloadDisplayName", setup.address);
  account.add("PayloadIdentifier", reversed + "mail.account");
  account.add("PayloadType", "com.apple.mail.managed");
  account.add("PayloadUUID", accountUUID);
  account.add("PayloadVersion", std::uint16_t{1});
  PropertyList profile{"  ", {}};
  profile.add("PayloadDisplayName", "Mail of " + setup.domain);
  profile.add("PayloadIdentifier", reversed + "mail");
  profile.add("PayloadType", "Configuration");
  profile.add("PayloadUUID", profileUUID);
  profile.add("PayloadVersion", std::uint16_t{1});
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD "
         "PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n  <key>PayloadContent</key>\n  <array>\n    <dict>\n" +
         account.text + "    </dict>\n  </array>\n" + profile.text + "</dict>\n</plist>\n";
}

std::optional<std::string> AutodiscoverRequestAddress(std::string_view body) {
  constexpr std::string_view kOpen = "<EMailAddress>";
  constexpr std::string_view kClose = "</EMailAddress>";
  const std::size_t start = body.find(kOpen);
  if (start == std::string_view::npos) {
    return std::nullopt;
  }
  const std::size_t from = start + kOpen.size();
  const std::size_t end = body.find(kClose, from);
  if (end == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view address = body.substr(from, end - from);
  while (!address.empty() && (address.front() == ' ' || address.front() == '\n' ||
                              address.front() == '\r' || address.front() == '\t')) {
    address.remove_prefix(1);
  }
  while (!address.empty() && (address.back() == ' ' || address.back() == '\n' ||
                              address.back() == '\r' || address.back() == '\t')) {
    address.remove_suffix(1);
  }
  if (!IsSetupAddress(address)) {
    return std::nullopt;
  }
  return std::string(address);
}

bool IsSetupAddress(std::string_view address) {
  const std::size_t at = address.rfind('@');
  if (address.size() > 254 || at == std::string_view::npos || at == 0 || at + 1 == address.size()) {
    return false;
  }
  return std::all_of(address.begin(), address.end(), [](char c) {
    return c > ' ' && c < 127 && c != '<' && c != '>' && c != '&' && c != '"' && c != '\'' &&
           c != '\\';
  });
}
