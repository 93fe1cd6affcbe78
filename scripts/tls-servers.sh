#!/usr/bin/env bash
# Real mail servers with TLS and OAuth 2.0 for the TLS tests, on 127.0.0.1
# only, next to (and independent of) those of mail-servers.sh: a Postfix
# and a Dovecot of their own, a test CA and its certificates (made by
# make-test-certs.sh), and a token introspection endpoint for Dovecot's
# oauth2 passdb, a few lines of Python's http.server answering from a local
# token file. Runs as root; the packages come from "mail-servers.sh install".
#
#   tls-servers.sh start DIR    writes everything into DIR, starts the servers,
#                               waits for every port, writes DIR/servers.env
#   tls-servers.sh stop DIR     stops them
#
# Ports (moved up by 100 together while one is taken; ZEM_PORT_OFFSET=N forces):
#   11130 POP3 with STLS          11131 POP3S (implicit TLS)
#   2540  SMTP with STARTTLS, AUTH only after it
#   2541  SMTP implicit TLS       2542 SMTP without STARTTLS (AUTH in clear)
#   2543  implicit TLS with a certificate for another host name
#   2544  implicit TLS with an expired certificate
#   2545  implicit TLS with a self-signed certificate
#   2546  the token introspection endpoint (HTTP)
# Every message Postfix accepts lands in the POP3 mailbox of the first user.
# Logins: testuser/testpass (PLAIN, LOGIN), or XOAUTH2/OAUTHBEARER with a
# token listed in DIR/oauth/tokens ("TOKEN USER" lines; ZEM_OAUTH_TOKEN in
# servers.env is valid for testuser).
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
SELF_TLS=$HERE/$(basename "$0")
# shellcheck source=mail-servers.sh
source "$HERE/mail-servers.sh"
OAUTH_TOKEN=zem-test-token-4f1d6c2a9b

choose_tls_ports() {
    find_port_offset 11130 11131 2540 2541 2542 2543 2544 2545 2546
    POP3_STLS_PORT=$((11130 + PORT_OFFSET))
    POP3S_PORT=$((11131 + PORT_OFFSET))
    SMTP_STARTTLS_PORT=$((2540 + PORT_OFFSET))
    SMTPS_PORT=$((2541 + PORT_OFFSET))
    SMTP_NO_TLS_PORT=$((2542 + PORT_OFFSET))
    SMTPS_WRONGHOST_PORT=$((2543 + PORT_OFFSET))
    SMTPS_EXPIRED_PORT=$((2544 + PORT_OFFSET))
    SMTPS_SELFSIGNED_PORT=$((2545 + PORT_OFFSET))
    INTROSPECT_PORT=$((2546 + PORT_OFFSET))
}

write_tls_dovecot_config() {
    local d=$DIR/dovecot
    rm -rf "$d/run"
    mkdir -p "$d/state"
    chmod 755 "$d"
    cat >"$d/users" <<CONF
$POP3_USER:{PLAIN}$POP3_PASSWORD:$MAIL_UID:$MAIL_GID::$DIR/pop3/home/$POP3_USER::
CONF
    chmod 644 "$d/users"
    cat >"$d/oauth2.conf" <<CONF
introspection_mode = post
introspection_url = http://127.0.0.1:$INTROSPECT_PORT/introspect
force_introspection = yes
username_attribute = username
active_attribute = active
active_value = true
CONF
    cat >"$d/dovecot.conf" <<CONF
# POP3 with STLS and POP3S, and the logins behind Postfix's AUTH
protocols = pop3
listen = 127.0.0.1
instance_name = zem-tls-$POP3S_PORT
base_dir = $d/run
state_dir = $d/state
log_path = $d/dovecot.log
ssl = yes
ssl_cert = <$DIR/certs/valid.pem
ssl_key = <$DIR/certs/valid.key
ssl_min_protocol = TLSv1.2
disable_plaintext_auth = no
auth_mechanisms = plain login xoauth2 oauthbearer
auth_failure_delay = 0
auth_verbose = yes
default_internal_user = dovecot
default_login_user = dovenull
first_valid_uid = 1
passdb {
  driver = oauth2
  mechanisms = xoauth2 oauthbearer
  args = $d/oauth2.conf
}
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $d/users
}
userdb {
  driver = passwd-file
  args = username_format=%u $d/users
}
mail_location = maildir:~/Maildir
pop3_uidl_format = %f
pop3_no_flag_updates = yes
service pop3-login {
  inet_listener pop3 {
    address = 127.0.0.1
    port = $POP3_STLS_PORT
  }
  inet_listener pop3s {
    address = 127.0.0.1
    port = $POP3S_PORT
    ssl = yes
  }
}
service imap-login {
  inet_listener imap {
    port = 0
  }
  inet_listener imaps {
    port = 0
  }
}
service auth {
  unix_listener auth-client-smtp {
    mode = 0666
  }
}
service anvil {
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
CONF
}

write_tls_postfix_config() {
    local p=$DIR/postfix c=$DIR/certs
    mkdir -p "$p/etc" "$p/spool"
    cat >"$p/etc/main.cf" <<CONF
# SMTP with STARTTLS and implicit TLS; everything accepted goes into the
# first POP3 user's mailbox
compatibility_level = 3.6
myhostname = zem-tls.localdomain
queue_directory = $p/spool
data_directory = $p/data
maillog_file = $p/maillog
maillog_file_prefixes = $DIR
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mydestination =
relay_domains =
mynetworks = 127.0.0.1/32
alias_maps =
alias_database =
biff = no
default_transport = virtual
relay_transport = virtual
virtual_mailbox_base = $DIR/pop3/home
virtual_mailbox_maps = static:$POP3_USER/Maildir/
virtual_uid_maps = static:$MAIL_UID
virtual_gid_maps = static:$MAIL_GID
virtual_minimum_uid = 1
virtual_mailbox_limit = 0
message_size_limit = 104857600
message_drop_headers =
local_header_rewrite_clients =
smtpd_sasl_type = dovecot
smtpd_sasl_path = $DIR/dovecot/run/auth-client-smtp
smtpd_sasl_auth_enable = yes
smtpd_sasl_security_options = noanonymous
smtpd_relay_restrictions = permit_sasl_authenticated,reject
smtpd_tls_cert_file = $c/valid.pem
smtpd_tls_key_file = $c/valid.key
smtpd_tls_security_level = may
smtpd_tls_auth_only = yes
smtpd_tls_protocols = >=TLSv1.2
smtpd_tls_mandatory_protocols = >=TLSv1.2
smtpd_tls_received_header = yes
smtpd_tls_loglevel = 1
smtpd_error_sleep_time = 0
smtpd_soft_error_limit = 1000
smtpd_hard_error_limit = 1000
in_flow_delay = 0
CONF
    local implicit="-o smtpd_tls_wrappermode=yes -o smtpd_tls_security_level=encrypt"
    cat >"$p/etc/master.cf" <<CONF
127.0.0.1:$SMTP_STARTTLS_PORT inet n - n - - smtpd -o syslog_name=postfix/starttls
127.0.0.1:$SMTPS_PORT inet n - n - - smtpd -o syslog_name=postfix/smtps $implicit
127.0.0.1:$SMTP_NO_TLS_PORT inet n - n - - smtpd -o syslog_name=postfix/notls -o smtpd_tls_security_level=none -o smtpd_tls_auth_only=no
127.0.0.1:$SMTPS_WRONGHOST_PORT inet n - n - - smtpd -o syslog_name=postfix/wronghost $implicit -o smtpd_tls_cert_file=$c/wronghost.pem -o smtpd_tls_key_file=$c/wronghost.key
127.0.0.1:$SMTPS_EXPIRED_PORT inet n - n - - smtpd -o syslog_name=postfix/expired $implicit -o smtpd_tls_cert_file=$c/expired.pem -o smtpd_tls_key_file=$c/expired.key
127.0.0.1:$SMTPS_SELFSIGNED_PORT inet n - n - - smtpd -o syslog_name=postfix/selfsigned $implicit -o smtpd_tls_cert_file=$c/selfsigned.pem -o smtpd_tls_key_file=$c/selfsigned.key
pickup unix n - n 60 1 pickup
cleanup unix n - n - 0 cleanup
qmgr unix n - n 300 1 qmgr
rewrite unix - - n - - trivial-rewrite
bounce unix - - n - 0 bounce
defer unix - - n - 0 bounce
trace unix - - n - 0 bounce
verify unix - - n - 1 verify
flush unix n - n 1000? 0 flush
proxymap unix - - n - - proxymap
proxywrite unix - - n - 1 proxymap
showq unix n - n - - showq
error unix - - n - - error
retry unix - - n - - error
discard unix - - n - - discard
virtual unix - n n - - virtual
anvil unix - - n - 1 anvil
scache unix - - n - 1 scache
tlsmgr unix - - n 1000? 1 tlsmgr
postlog unix-dgram n - n - 1 postlogd
CONF
}

# the introspection endpoint: POST token=... answers whether it is active
write_introspection() {
    mkdir -p "$DIR/oauth"
    echo "$OAUTH_TOKEN $POP3_USER" >"$DIR/oauth/tokens"
    cat >"$DIR/oauth/introspect.py" <<'PY'
import http.server, json, sys, urllib.parse
port, tokens_file = int(sys.argv[1]), sys.argv[2]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        token = urllib.parse.parse_qs(body).get("token", [""])[0]
        users = dict(line.split() for line in open(tokens_file) if len(line.split()) == 2)
        answer = {"active": True, "username": users[token], "scope": "mail"} if token in users else {"active": False}
        data = json.dumps(answer).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", port), Handler).serve_forever()
PY
    nohup python3 "$DIR/oauth/introspect.py" "$INTROSPECT_PORT" "$DIR/oauth/tokens" </dev/null \
        >"$DIR/oauth/introspect.log" 2>&1 &
    echo $! >"$DIR/oauth/introspect.pid"
}

stop_introspection() {
    local pid
    [ -f "$DIR/oauth/introspect.pid" ] || return 0
    pid=$(tr -dc '0-9' <"$DIR/oauth/introspect.pid")
    if [ -n "$pid" ] && alive "$pid" && grep -q introspect.py "/proc/$pid/cmdline" 2>/dev/null; then
        kill -TERM "$pid" 2>/dev/null || true
        wait_gone "$pid" 5 || kill -KILL "$pid" 2>/dev/null || true
    fi
    rm -f "$DIR/oauth/introspect.pid"
}

tls_start_failed() {
    echo "tls-servers: $*" >&2
    diagnose
    stop_introspection
    stop_servers || true
    exit 1
}

write_tls_env() {
    local tmp=$DIR/servers.env.tmp
    cat >"$tmp" <<ENV
ZEM_SERVER_HOST=127.0.0.1
ZEM_POP3_STLS_PORT=$POP3_STLS_PORT
ZEM_POP3S_PORT=$POP3S_PORT
ZEM_SMTP_STARTTLS_PORT=$SMTP_STARTTLS_PORT
ZEM_SMTPS_PORT=$SMTPS_PORT
ZEM_SMTP_NO_TLS_PORT=$SMTP_NO_TLS_PORT
ZEM_SMTPS_WRONGHOST_PORT=$SMTPS_WRONGHOST_PORT
ZEM_SMTPS_EXPIRED_PORT=$SMTPS_EXPIRED_PORT
ZEM_SMTPS_SELFSIGNED_PORT=$SMTPS_SELFSIGNED_PORT
ZEM_INTROSPECT_PORT=$INTROSPECT_PORT
ZEM_MAIL_USER=$POP3_USER
ZEM_MAIL_PASSWORD=$POP3_PASSWORD
ZEM_OAUTH_TOKEN=$OAUTH_TOKEN
ZEM_TLS_CA_FILE=$DIR/certs/ca.pem
ZEM_TLS_CA_DIR=$DIR/certs/cadir
ZEM_POP3_MAILDIR=$DIR/pop3/home/$POP3_USER/Maildir
ZEM_SMTP_MAILLOG=$DIR/postfix/maillog
ZEM_DOVECOT_LOG=$DIR/dovecot/dovecot.log
ZEM_SERVERS_DIR=$DIR
ZEM_MAIL_SERVERS_SCRIPT=$HERE/mail-servers.sh
ENV
    chmod 644 "$tmp"
    mv "$tmp" "$DIR/servers.env"
}

cmd_tls_start() {
    set_dir "$@"
    [ "$(id -u)" -eq 0 ] || die "starting needs root"
    command -v dovecot >/dev/null && command -v postfix >/dev/null || die "run 'mail-servers.sh install' first"
    mkdir -p "$DIR"
    chmod 755 "$DIR"
    check_reachable
    stop_introspection
    stop_servers
    rm -f "$DIR/servers.env"
    bash "$HERE/make-test-certs.sh" "$DIR/certs"
    choose_tls_ports
    write_tls_dovecot_config
    make_mailbox "$POP3_USER"
    write_tls_postfix_config
    write_introspection
    dovecot -c "$DIR/dovecot/dovecot.conf" </dev/null >"$DIR/dovecot/start.out" 2>&1 ||
        tls_start_failed "dovecot did not start: $(cat "$DIR/dovecot/start.out")"
    timeout 60 postfix -c "$DIR/postfix/etc" start </dev/null >"$DIR/postfix/start.out" 2>&1 ||
        tls_start_failed "postfix did not start: $(cat "$DIR/postfix/start.out")"
    local deadline=$((SECONDS + START_TIMEOUT)) port want line
    for port in $POP3_STLS_PORT $SMTP_STARTTLS_PORT $SMTP_NO_TLS_PORT; do
        want=220
        [ "$port" = "$POP3_STLS_PORT" ] && want=+OK
        while :; do
            line=$(greeting "$port")
            [[ $line == "$want"* ]] && break
            [ $SECONDS -lt $deadline ] || tls_start_failed "no greeting on 127.0.0.1:$port (got '${line}')"
            sleep 0.2
        done
    done
    # the implicit TLS ports and the endpoint: accepting connections is enough
    for port in $POP3S_PORT $SMTPS_PORT $SMTPS_WRONGHOST_PORT $SMTPS_EXPIRED_PORT $SMTPS_SELFSIGNED_PORT $INTROSPECT_PORT; do
        until port_taken "$port"; do
            [ $SECONDS -lt $deadline ] || tls_start_failed "nothing listens on 127.0.0.1:$port"
            sleep 0.2
        done
    done
    write_tls_env
    note "TLS servers in $DIR: POP3 STLS $POP3_STLS_PORT, POP3S $POP3S_PORT, SMTP STARTTLS $SMTP_STARTTLS_PORT, SMTPS $SMTPS_PORT"
}

cmd_tls_stop() {
    set_dir "$@"
    [ -d "$DIR" ] || return 0
    stop_introspection
    stop_servers
}

case "${1:-}" in
start) shift; cmd_tls_start "$@" ;;
stop) shift; cmd_tls_stop "$@" ;;
*)
    sed -n '2,/^set -euo/p' "$SELF_TLS" | sed '$d' | sed 's/^# \{0,1\}//' >&2
    exit 2
    ;;
esac
