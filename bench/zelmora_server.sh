# Shell functions shared by the comparison scripts: free loopback ports, waiting for a port,
# and one Zelmora instance on a fresh temporary base with a loopback name server and one
# account. Source it after setting root (the repository) and build (the build folder).

free_port() {  # [ADDRESS]
  python3 -c 'import socket, sys; s = socket.socket(); s.bind((sys.argv[1], 0)); print(s.getsockname()[1])' \
    "${1:-127.0.0.1}"
}

# wait_port PORT [ADDRESS]: until something accepts there (at most 30 s).
wait_port() {
  for _ in $(seq 1 300); do
    (exec 3<>"/dev/tcp/${2:-127.0.0.1}/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

zelmora_work="" zelmora_pid="" zelmora_dns_pid=""

# start_zelmora USER PASSWORD DOMAIN "SMTP-PORT POP-PORT IMAP-PORT" EXTRA-LISTENER-KEYS [LOG-KEYS]:
# sets zelmora_base and zelmora_pid; the console goes to $zelmora_work/console.txt.
# The TLS listeners get the ports in zelmora_tls_ports ("SUBMISSION SUBMISSIONS POP3S IMAPS
# HTTPS-ADMIN HTTPS-USER"), free ones when it is empty, so that no run takes 465 or 993;
# zelmora_tls_files ("CERTIFICATE KEY") names the certificate when set.
zelmora_tls_ports="" zelmora_tls_files=""
start_zelmora() {
  local user=$1 password=$2 domain=$3 extra=$5 log_keys=${6:-}
  local submission submissions pop3s imaps admin_tls user_tls certificate key tls_main=""
  read -r submission submissions pop3s imaps admin_tls user_tls <<<"${zelmora_tls_ports:-}"
  read -r certificate key <<<"${zelmora_tls_files:-}"
  [ -z "${certificate:-}" ] ||
    tls_main="TLSCertificateFile = \"$certificate\"; TLSPrivateKeyFile = \"$key\"; "
  local smtp pop imap
  read -r smtp pop imap <<<"$4"
  zelmora_work=$(mktemp -d "${TMPDIR:-/tmp}/zelmora-bench-XXXXXX")
  zelmora_base="$zelmora_work/base"
  mkdir -p "$zelmora_base/Settings"
  python3 "$root/bench/loopback_dns.py" >"$zelmora_work/dns.port" &
  zelmora_dns_pid=$!
  for _ in $(seq 1 100); do
    [ -s "$zelmora_work/dns.port" ] && break
    sleep 0.05
  done
  "$build/zelmora-admin" --ZelmBase "$zelmora_base" account-create "$user" >/dev/null
  echo "$password" | "$build/zelmora-admin" --ZelmBase "$zelmora_base" account-password "$user" >/dev/null
  local settings="$zelmora_base/Settings"
  printf '{ DomainName = %s; DNSServers = ("127.0.0.1:%s"); %s}\n' "$domain" \
    "$(cat "$zelmora_work/dns.port")" "$tls_main" >"$settings/Main.settings"
  local -A tls=(
    [SMTP]="SubmissionListener = { PortNumber = ${submission:-$(free_port)}; Address = 127.0.0.1; $extra}; SubmissionsListener = { PortNumber = ${submissions:-$(free_port)}; Address = 127.0.0.1; $extra}; "
    [POP]="TLSListener = { PortNumber = ${pop3s:-$(free_port)}; Address = 127.0.0.1; $extra}; "
    [IMAP]="TLSListener = { PortNumber = ${imaps:-$(free_port)}; Address = 127.0.0.1; $extra}; "
    [PWD]="")
  local name port
  for name in SMTP:$smtp POP:$pop IMAP:$imap PWD:$(free_port); do
    port=${name#*:} name=${name%%:*}
    printf '{ %sListener = { PortNumber = %s; Address = 127.0.0.1; %s}; %s}\n' \
      "$log_keys" "$port" "$extra" "${tls[$name]}" >"$settings/$name.settings"
  done
  printf '{ %sAdminListener = { PortNumber = %s; Address = 127.0.0.1; }; UserListener = { PortNumber = %s; Address = 127.0.0.1; }; AdminTLSListener = { PortNumber = %s; Address = 127.0.0.1; }; UserTLSListener = { PortNumber = %s; Address = 127.0.0.1; }; }\n' \
    "$log_keys" "$(free_port)" "$(free_port)" "${admin_tls:-$(free_port)}" \
    "${user_tls:-$(free_port)}" >"$settings/HTTP.settings"
  "$build/zelmora" --ZelmBase "$zelmora_base" >"$zelmora_work/console.txt" 2>&1 &
  zelmora_pid=$!
  if ! wait_port "$smtp" || ! wait_port "$pop" || ! wait_port "$imap"; then
    echo "zelmora did not start:" >&2
    cat "$zelmora_work/console.txt" >&2
    return 1
  fi
  echo "zelmora: up, pid $zelmora_pid, SMTP $smtp, POP3 $pop, IMAP $imap, base $zelmora_base" >&2
}

stop_zelmora() {
  if [ -n "$zelmora_pid" ] && kill -0 "$zelmora_pid" 2>/dev/null; then
    kill -TERM "$zelmora_pid"
    for _ in $(seq 1 300); do
      kill -0 "$zelmora_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$zelmora_pid" 2>/dev/null || true
    wait "$zelmora_pid" 2>/dev/null || true
  fi
  zelmora_pid=""
  if [ -n "$zelmora_dns_pid" ]; then
    kill -TERM "$zelmora_dns_pid" 2>/dev/null || true
    wait "$zelmora_dns_pid" 2>/dev/null || true
  fi
  zelmora_dns_pid=""
  [ -z "$zelmora_work" ] || rm -rf "$zelmora_work"
  zelmora_work=""
}
