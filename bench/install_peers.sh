#!/usr/bin/env bash
# The bench's own install step (run as root; bench/peer_all.sh runs it when something is
# missing): the shared harness's peers/install.sh when Postfix or Dovecot is missing, then the
# Debian packages the sitting's other rows need, none of whose services is started (each row
# runs private instances on loopback ports):
#   opendkim, opendmarc   the milters beside Postfix in the DKIM signing and sender check rows
#   rspamd                the milter in the rspamd row (both servers)
#   dnsmasq-base          the loopback name server of the sender check row
#   python3-dkim          signs that row's mail
#   whois                 mkpasswd, which makes Dovecot's yescrypt hash in the login row
#
#   bench/install_peers.sh [HARNESS]
set -euo pipefail
harness=${1:-}
export PATH="$PATH:/usr/sbin"
if ! command -v postfix >/dev/null || ! command -v dovecot >/dev/null; then
  [ -n "$harness" ] || { echo "Postfix or Dovecot is missing and no HARNESS given" >&2; exit 2; }
  bash "$harness/peers/install.sh"
fi
missing=()
for p in opendkim opendmarc rspamd dnsmasq-base python3-dkim whois; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
((${#missing[@]})) || exit 0
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
guard=""
if [ ! -e /usr/sbin/policy-rc.d ]; then  # the packages' services are never started
  printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
  chmod +x /usr/sbin/policy-rc.d
  guard=1
fi
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
[ -z "$guard" ] || rm -f /usr/sbin/policy-rc.d
