#!/usr/bin/env bash
# Installs the Debian packages the project needs and the machine lacks:
#   scripts/install-packages.sh build   what building and running the server need (./run.sh)
#   scripts/install-packages.sh test    that, and what every test needs (./test.sh)
#   ... --list                           prints the packages of either list, installs nothing
# Daemons among them (postfix, rspamd, haproxy...) are installed but never started as system
# services: the tests start their own on loopback.
set -euo pipefail

what=${1:-build}
case $what in
  build | test) ;;
  *)
    echo "usage: $0 build|test" >&2
    exit 2
    ;;
esac

# Building: the compiler and build tools (ccache keeps a second build short), GoogleTest
# (configured with the server), OpenSSL 3 for TLS and DKIM, libpsl with the system's public
# suffix list for DMARC's organizational domains, libxcrypt (libcrypt-dev) for the stored
# password hashes, ICU for the charsets of encoded words and IMAP's modified UTF-7, and
# nlohmann-json for the JSON of the ACME client and the TLS reports, zlib for their gzip, and
# libxml2 for the XML of the DMARC aggregate reports.
packages=(g++ cmake make pkg-config ccache python3 libgtest-dev libssl-dev libpsl-dev publicsuffix
          libcrypt-dev libicu-dev nlohmann-json3-dev zlib1g-dev libxml2-dev)
if [ "$what" = test ]; then
  # postfix only for its smtp-sink, the scripted remote server of the relaying tests; chromium
  # and selenium for the browser test of the administration pages (with a font to render them);
  # the Prometheus client for its text-format parser, read against the metrics page; testssl.sh
  # and the Perl TLS modules of swaks for the TLS tests.
  packages+=(swaks curl fetchmail mutt isync offlineimap3 getmail6 neomutt clang-format postfix
             chromium chromium-driver python3-selenium fonts-dejavu-core python3-prometheus-client
             testssl.sh libio-socket-ssl-perl libnet-ssleay-perl)
  # dkimpy (with PyNaCl for Ed25519) verifies the server's DKIM signatures.
  packages+=(python3-dkim python3-nacl)
  # The package test: cpack's dependency list (dpkg-dev, file), lintian, systemd-analyze,
  # adduser for the package's own maintainer scripts, and strace for the system calls the
  # installed server makes (they must pass the unit's filter).
  packages+=(dpkg-dev file lintian systemd adduser strace)
  # dnspython reads what the tests' fake name server sends, as a resolver other than ours; the
  # openssl command reads the keys and certificates the server makes.
  packages+=(python3-dnspython openssl)
  # The DANE and MTA-STS tests: python3-cryptography makes certificates that keep a key or end
  # within seconds; mta-sts-query (postfix-mta-sts-resolver) fetches the published policy as a
  # sender, in a private mount namespace (unshare and mount of util-linux and mount).
  packages+=(python3-cryptography postfix-mta-sts-resolver util-linux mount)
  # pyspf evaluates the SPF table of cases the server's own SPF engine is tested with; PyYAML
  # reads RFC 7208's test suite (tests/data/rfc7208-tests.yml).
  packages+=(python3-spf python3-yaml)
  # jsonschema checks the SMTP TLS reports the server sends against the RFC 8460 schema.
  packages+=(python3-jsonschema)
  # The DMARC aggregate reports the server sends are checked against RFC 7489's schema with
  # xmllint (libxml2-utils) and read back by Mail::DMARC's own report parser.
  packages+=(libxml2-utils libmail-dmarc-perl)
  # sievelib parses the table of Sieve scripts the server's own checker is tested with.
  packages+=(python3-sievelib)
  # mkpasswd (whois) makes the crypt(3) hashes an account's password is imported from.
  packages+=(whois)
  # The mail filter tests: python3-milter (libmilter's filter side) for the scripted filters,
  # rspamd (its proxy in milter mode) and OpenDKIM's signing milter as real filters.
  packages+=(python3-milter rspamd opendkim)
  # sieve-connect is one of the two ManageSieve clients the SIEVE module is tested with.
  packages+=(sieve-connect)
  # HAProxy is the load balancer in front of the server in the PROXY protocol tests (started by
  # the test on loopback with a private configuration; the system's service is never started).
  packages+=(haproxy)
  # Knot DNS is the primary name server the dynamic-update tests change records at (knotd
  # started by the test on loopback with a private configuration; kdig reads the records back).
  packages+=(knot knot-dnsutils)
  # The outgoing DANE tests sign their zones with ldns-signzone, serve them with knotd and
  # validate them with unbound (both started by the test on loopback, private configuration).
  packages+=(unbound ldnsutils)
  # pebble, a small ACME CA, and its challenge test server issue the server's certificates in
  # the ACME tests (started by the test on loopback).
  packages+=(pebble)
fi
if [ "${2:-}" = --list ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  if [ "$(id -u)" != 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "these packages are missing; install them as root: ${missing[*]}" >&2
      exit 1
    fi
    exec sudo "$0" "$what"
  fi
  export DEBIAN_FRONTEND=noninteractive
  # The system's postfix stays unconfigured and is not started: only smtp-sink is used.
  echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
  guard=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod +x /usr/sbin/policy-rc.d
    guard=1
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  if [ -n "$guard" ]; then rm -f /usr/sbin/policy-rc.d; fi
fi
