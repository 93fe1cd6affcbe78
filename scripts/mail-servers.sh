#!/usr/bin/env bash
# Real mail servers for the integration tests, listening on 127.0.0.1 only:
# Dovecot for POP3 (it also checks the SMTP passwords for Postfix) and
# Postfix for SMTP. Each run keeps its configuration, queue, mailboxes and
# logs in one directory, and nothing of the system's own mail setup is used
# or changed. Runs as root; no systemd or terminal needed.
#
#   mail-servers.sh install
#       installs dovecot-core, dovecot-pop3d and postfix when missing
#       (no daemon is started by the installation)
#   mail-servers.sh start DIR
#       writes the configurations into DIR (a directory under /tmp, made
#       mode 755), starts both servers, waits until every port greets, and
#       writes DIR/servers.env for the tests: KEY=value lines with the
#       ports, the users and passwords, the Maildirs, DIR itself and the
#       path of this script (for fill and clear)
#   mail-servers.sh stop DIR
#       stops both servers of DIR
#   mail-servers.sh fill DIR [-u USER] FILE...
#       appends messages (LF line ends) to a POP3 mailbox, in the given order
#   mail-servers.sh clear DIR [-u USER]
#       empties a POP3 mailbox
#
# Ports: POP3 11110; SMTP 2525 (AUTH required to relay, offers CRAM-MD5,
# LOGIN and PLAIN), 2526 (no AUTH, relays for 127.0.0.1), 2527 (AUTH, offers
# LOGIN and PLAIN only), 2528 (AUTH, offers PLAIN only). When one of them is
# taken (another run on the same machine), start moves the whole group up by
# 100 until it finds a free one; ZEM_PORT_OFFSET=N forces an offset. Every
# message Postfix accepts lands in one Maildir, whatever the recipient.
set -euo pipefail

SELF=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
POP3_USER=testuser
POP3_PASSWORD=testpass
POP3_USER2=otheruser
POP3_PASSWORD2=otherpass
MAIL_UID=65534 # nobody: Dovecot will not run mailboxes as root
MAIL_GID=65534
START_TIMEOUT=30 # seconds for all ports to greet
STOP_TIMEOUT=15  # seconds for each server to go away

die() {
    echo "mail-servers: $*" >&2
    exit 1
}

note() { echo "mail-servers: $*"; }

# ---------------------------------------------------------------- install

package_installed() {
    [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]
}

cmd_install() {
    local missing=() p
    for p in dovecot-core dovecot-pop3d postfix; do
        package_installed "$p" || missing+=("$p")
    done
    if [ ${#missing[@]} -eq 0 ]; then
        return 0
    fi
    note "installing: ${missing[*]}"
    [ "$(id -u)" -eq 0 ] || die "installing needs root"
    export DEBIAN_FRONTEND=noninteractive
    # no /etc/postfix/main.cf: start brings its own configuration
    echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
    # the packages must not start their daemons on the system's ports
    local policy=/usr/sbin/policy-rc.d own_policy=0
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' >"$policy"
        chmod 755 "$policy"
        own_policy=1
        # shellcheck disable=SC2064
        trap "rm -f '$policy'" EXIT
        trap "exit 1" INT TERM
    fi
    apt-get -o DPkg::Lock::Timeout=600 update -qq
    apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
    if [ $own_policy -eq 1 ]; then
        rm -f "$policy"
        trap - EXIT INT TERM
    fi
    for p in "${missing[@]}"; do
        package_installed "$p" || die "$p did not install"
    done
}

# ---------------------------------------------------------------- processes

# state letter of a process ("" when there is none); the daemons end up as
# children of PID 1, which may reap them late, so a zombie counts as gone
proc_state() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
    stat=${stat##*) }
    echo "${stat%% *}"
}

alive() {
    local s
    s=$(proc_state "$1")
    [ -n "$s" ] && [ "$s" != Z ]
}

# pid from a pid file when that process is still the given program
pid_of() {
    local file=$1 exe=$2 pid
    [ -f "$file" ] || return 1
    pid=$(tr -dc '0-9' <"$file")
    [ -n "$pid" ] || return 1
    alive "$pid" || return 1
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$exe" ] || return 1
    echo "$pid"
}

wait_gone() {
    local pid=$1 seconds=$2 i
    for ((i = 0; i < seconds * 10; i++)); do
        alive "$pid" || return 0
        sleep 0.1
    done
    return 1
}

postfix_exe() {
    local d
    d=$(postconf -c "$DIR/postfix/etc" -h daemon_directory 2>/dev/null) || d=/usr/lib/postfix/sbin
    echo "$d/master"
}

dovecot_pid() { pid_of "$DIR/dovecot/run/master.pid" "$(command -v dovecot || echo /usr/sbin/dovecot)"; }
postfix_pid() { pid_of "$DIR/postfix/spool/pid/master.pid" "$(postfix_exe)"; }

stop_servers() {
    local pid failed=0
    if pid=$(postfix_pid); then
        timeout "$STOP_TIMEOUT" postfix -c "$DIR/postfix/etc" stop >/dev/null 2>&1 || kill -TERM "$pid" 2>/dev/null || true
        if ! wait_gone "$pid" "$STOP_TIMEOUT"; then
            note "postfix master $pid did not stop, killing it"
            kill -KILL "$pid" 2>/dev/null || true
            wait_gone "$pid" 5 || failed=1
        fi
    fi
    if pid=$(dovecot_pid); then
        kill -TERM "$pid" 2>/dev/null || true
        if ! wait_gone "$pid" "$STOP_TIMEOUT"; then
            note "dovecot $pid did not stop, killing it"
            kill -KILL "$pid" 2>/dev/null || true
            wait_gone "$pid" 5 || failed=1
        fi
    fi
    [ $failed -eq 0 ] || die "could not stop the servers of $DIR"
}

# ---------------------------------------------------------------- network

# true when something accepts connections on 127.0.0.1:port
port_taken() {
    timeout 3 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null
}

# the first line a server sends on 127.0.0.1:port, empty when none
greeting() {
    # shellcheck disable=SC2016 # $1 and $line belong to the inner shell
    timeout 5 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1" && IFS= read -r -t 4 line <&3 &&
        printf "QUIT\r\n" >&3 && printf "%s\n" "$line"' _ "$1" 2>/dev/null | tr -d '\r' || true
}

# the first offset (ZEM_PORT_OFFSET when set, else 0, 100, ... 900) at which
# every port given is free on 127.0.0.1, in PORT_OFFSET
find_port_offset() {
    local offsets offset p taken
    if [ -n "${ZEM_PORT_OFFSET:-}" ]; then
        offsets=("$ZEM_PORT_OFFSET")
    else
        offsets=(0 100 200 300 400 500 600 700 800 900)
    fi
    for offset in "${offsets[@]}"; do
        taken=0
        for p in "$@"; do
            if port_taken $((p + offset)); then
                taken=1
                break
            fi
        done
        if [ $taken -eq 0 ]; then
            PORT_OFFSET=$offset
            return 0
        fi
        note "port $((p + offset)) is taken, trying other ports"
    done
    die "no free group of ports on 127.0.0.1"
}

choose_ports() {
    find_port_offset 11110 2525 2526 2527 2528
    POP3_PORT=$((11110 + PORT_OFFSET))
    SMTP_AUTH_PORT=$((2525 + PORT_OFFSET))
    SMTP_PORT=$((2526 + PORT_OFFSET))
    SMTP_AUTH_LOGIN_PORT=$((2527 + PORT_OFFSET))
    SMTP_AUTH_PLAIN_PORT=$((2528 + PORT_OFFSET))
}

# ---------------------------------------------------------------- configuration

set_dir() {
    [ $# -ge 1 ] || die "a directory is needed"
    DIR=$1
    # Postfix and Dovecot put sockets in here, and their paths must stay short;
    # the paths also go unquoted into the configurations and servers.env
    [[ $DIR =~ ^/[A-Za-z0-9._/-]+$ ]] || die "$DIR: use an absolute path of letters, digits and ._-/"
    [ ${#DIR} -le 60 ] || die "$DIR: path too long for the sockets"
    DIR=${DIR%/}
}

# the mail user (nobody) must reach the mailboxes, so every directory on
# the way to DIR must be searchable by others (/tmp is, /root is not)
check_reachable() {
    local d=$DIR perm
    while [ "$d" != / ] && [ -n "$d" ]; do
        if [ -d "$d" ]; then
            perm=$(stat -c '%A' "$d")
            case ${perm:9:1} in
            x | t) ;;
            *) die "$d is not searchable by others; put the directory under /tmp" ;;
            esac
        fi
        d=$(dirname "$d")
    done
}

write_dovecot_config() {
    local d=$DIR/dovecot
    rm -rf "$d/run" # a stale pid file there makes Dovecot refuse to start
    mkdir -p "$d/state"
    chmod 755 "$d"
    cat >"$d/users" <<EOF
$POP3_USER:{PLAIN}$POP3_PASSWORD:$MAIL_UID:$MAIL_GID::$DIR/pop3/home/$POP3_USER::
$POP3_USER2:{PLAIN}$POP3_PASSWORD2:$MAIL_UID:$MAIL_GID::$DIR/pop3/home/$POP3_USER2::
EOF
    chmod 644 "$d/users"
    cat >"$d/dovecot.conf" <<EOF
# POP3 for the integration tests, and the password check behind Postfix's AUTH
protocols = pop3
listen = 127.0.0.1
base_dir = $d/run
state_dir = $d/state
log_path = $d/dovecot.log
ssl = no
disable_plaintext_auth = no
# apop makes the greeting carry a time stamp; it is not offered over SMTP
auth_mechanisms = plain login cram-md5 apop
auth_failure_delay = 0
auth_verbose = yes
default_internal_user = dovecot
default_login_user = dovenull
first_valid_uid = 1
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $d/users
}
userdb {
  driver = passwd-file
  args = username_format=%u $d/users
}
mail_location = maildir:~/Maildir
# UIDL is the Maildir file name, so it stays the same across refills
pop3_uidl_format = %f
pop3_no_flag_updates = yes
service pop3-login {
  inet_listener pop3 {
    address = 127.0.0.1
    port = $POP3_PORT
  }
  inet_listener pop3s {
    port = 0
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
# without this, one failed login from 127.0.0.1 delays every later login
# (POP3 and SMTP alike) by 2 s and more
service anvil {
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
EOF
}

make_mailbox() {
    local home=$DIR/pop3/home/$1
    mkdir -p "$home/Maildir/cur" "$home/Maildir/new" "$home/Maildir/tmp"
    chown -R "$MAIL_UID:$MAIL_GID" "$home"
    chmod 700 "$home" "$home/Maildir"
}

write_postfix_config() {
    local p=$DIR/postfix
    mkdir -p "$p/etc" "$p/spool" # Postfix makes data/ itself, owned by postfix
    mkdir -p "$DIR/smtp/maildir/new" "$DIR/smtp/maildir/cur" "$DIR/smtp/maildir/tmp"
    chown -R "$MAIL_UID:$MAIL_GID" "$DIR/smtp"
    chmod 755 "$p" "$DIR/smtp" "$DIR/smtp/maildir" "$DIR/smtp/maildir/new"
    cat >"$p/etc/main.cf" <<EOF
# SMTP for the integration tests: nothing leaves this machine, everything
# that is accepted goes into one Maildir
compatibility_level = 3.6
myhostname = zem-test.localdomain
queue_directory = $p/spool
data_directory = $p/data
maillog_file = $p/maillog
# must cover maillog_file, or Postfix refuses to start without a word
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
virtual_mailbox_base = $DIR/smtp
virtual_mailbox_maps = static:maildir/
virtual_uid_maps = static:$MAIL_UID
virtual_gid_maps = static:$MAIL_GID
virtual_minimum_uid = 1
virtual_mailbox_limit = 0
message_size_limit = 104857600
# keep the message as sent: no dropped Bcc:, no added Date/Message-ID/From
message_drop_headers =
local_header_rewrite_clients =
# a bare LF in a message is refused, from 127.0.0.1 too
smtpd_forbid_bare_newline = reject
smtpd_forbid_bare_newline_exclusions =
smtpd_sasl_type = dovecot
smtpd_sasl_path = $DIR/dovecot/run/auth-client-smtp
# plaintext mechanisms without TLS
smtpd_sasl_security_options = noanonymous
smtpd_error_sleep_time = 0
smtpd_soft_error_limit = 1000
smtpd_hard_error_limit = 1000
smtpd_junk_command_limit = 10000
in_flow_delay = 0
EOF
    # the relay restrictions must end in reject, or Postfix drops each
    # connection and then throttles the service for a minute
    cat >"$p/etc/master.cf" <<EOF
# service type private unpriv chroot wakeup maxproc command
127.0.0.1:$SMTP_AUTH_PORT inet n - n - - smtpd -o syslog_name=postfix/auth -o smtpd_sasl_auth_enable=yes -o smtpd_relay_restrictions=permit_sasl_authenticated,reject
127.0.0.1:$SMTP_PORT inet n - n - - smtpd -o syslog_name=postfix/open -o smtpd_sasl_auth_enable=no -o smtpd_relay_restrictions=permit_mynetworks,reject
127.0.0.1:$SMTP_AUTH_LOGIN_PORT inet n - n - - smtpd -o syslog_name=postfix/auth-login -o smtpd_sasl_auth_enable=yes -o smtpd_sasl_mechanism_filter=login,plain -o smtpd_relay_restrictions=permit_sasl_authenticated,reject
127.0.0.1:$SMTP_AUTH_PLAIN_PORT inet n - n - - smtpd -o syslog_name=postfix/auth-plain -o smtpd_sasl_auth_enable=yes -o smtpd_sasl_mechanism_filter=plain -o smtpd_relay_restrictions=permit_sasl_authenticated,reject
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
postlog unix-dgram n - n - 1 postlogd
EOF
}

write_env() {
    local tmp=$DIR/servers.env.tmp
    cat >"$tmp" <<EOF
ZEM_SERVER_HOST=127.0.0.1
ZEM_POP3_PORT=$POP3_PORT
ZEM_SMTP_AUTH_PORT=$SMTP_AUTH_PORT
ZEM_SMTP_PORT=$SMTP_PORT
ZEM_SMTP_AUTH_LOGIN_PORT=$SMTP_AUTH_LOGIN_PORT
ZEM_SMTP_AUTH_PLAIN_PORT=$SMTP_AUTH_PLAIN_PORT
ZEM_MAIL_USER=$POP3_USER
ZEM_MAIL_PASSWORD=$POP3_PASSWORD
ZEM_MAIL_USER2=$POP3_USER2
ZEM_MAIL_PASSWORD2=$POP3_PASSWORD2
ZEM_SMTP_MAILDIR=$DIR/smtp/maildir
ZEM_POP3_MAILDIR=$DIR/pop3/home/$POP3_USER/Maildir
ZEM_POP3_MAILDIR2=$DIR/pop3/home/$POP3_USER2/Maildir
ZEM_SMTP_MAILLOG=$DIR/postfix/maillog
ZEM_DOVECOT_LOG=$DIR/dovecot/dovecot.log
ZEM_SERVERS_DIR=$DIR
ZEM_MAIL_SERVERS_SCRIPT=$SELF
EOF
    chmod 644 "$tmp"
    mv "$tmp" "$DIR/servers.env"
}

diagnose() {
    echo "---- postfix check" >&2
    # Postfix writes its complaints only to a terminal
    script -qc "postfix -c '$DIR/postfix/etc' check" /dev/null </dev/null >&2 2>&1 || true
    echo "---- $DIR/postfix/maillog" >&2
    tail -n 40 "$DIR/postfix/maillog" >&2 2>/dev/null || true
    echo "---- $DIR/dovecot/dovecot.log" >&2
    tail -n 40 "$DIR/dovecot/dovecot.log" >&2 2>/dev/null || true
}

start_failed() {
    echo "mail-servers: $*" >&2
    diagnose
    stop_servers || true
    exit 1
}

cmd_start() {
    set_dir "$@"
    [ "$(id -u)" -eq 0 ] || die "starting needs root"
    if ! command -v dovecot >/dev/null || ! command -v postfix >/dev/null; then
        die "run '$0 install' first"
    fi
    mkdir -p "$DIR"
    chmod 755 "$DIR"
    check_reachable
    # a second start in the same directory replaces the first
    stop_servers
    rm -f "$DIR/servers.env"
    choose_ports
    write_dovecot_config
    make_mailbox "$POP3_USER"
    make_mailbox "$POP3_USER2"
    write_postfix_config

    # their output goes to files: the daemons keep a captured stdout open
    dovecot -c "$DIR/dovecot/dovecot.conf" </dev/null >"$DIR/dovecot/start.out" 2>&1 ||
        start_failed "dovecot did not start: $(cat "$DIR/dovecot/start.out")"
    timeout 60 postfix -c "$DIR/postfix/etc" start </dev/null >"$DIR/postfix/start.out" 2>&1 ||
        start_failed "postfix did not start: $(cat "$DIR/postfix/start.out")"

    local deadline=$((SECONDS + START_TIMEOUT)) port want line
    for port in $POP3_PORT $SMTP_AUTH_PORT $SMTP_PORT $SMTP_AUTH_LOGIN_PORT $SMTP_AUTH_PLAIN_PORT; do
        want=220
        [ "$port" = "$POP3_PORT" ] && want=+OK
        while :; do
            line=$(greeting "$port")
            [[ $line == "$want"* ]] && break
            [ $SECONDS -lt $deadline ] || start_failed "no greeting on 127.0.0.1:$port within ${START_TIMEOUT} s (got '${line}')"
            sleep 0.2
        done
    done
    write_env
    note "running in $DIR: POP3 $POP3_PORT, SMTP $SMTP_AUTH_PORT (AUTH) $SMTP_PORT (open) $SMTP_AUTH_LOGIN_PORT (AUTH LOGIN/PLAIN) $SMTP_AUTH_PLAIN_PORT (AUTH PLAIN)"
}

cmd_stop() {
    set_dir "$@"
    [ -d "$DIR" ] || return 0
    stop_servers
}

# fill/clear: [-u USER] after DIR; sets MAILDIR and leaves the rest in ARGS
mailbox_args() {
    set_dir "$@"
    shift
    local user=$POP3_USER
    if [ "${1:-}" = -u ]; then
        [ $# -ge 2 ] || die "-u needs a user name"
        user=$2
        shift 2
    fi
    MAILDIR=$DIR/pop3/home/$user/Maildir
    [ -d "$MAILDIR/cur" ] || die "$MAILDIR: no such mailbox (start the servers first)"
    ARGS=("$@")
}

cmd_fill() {
    mailbox_args "$@"
    [ ${#ARGS[@]} -gt 0 ] || die "no message files given"
    # names are a running number, so they sort in the order given, after
    # what is in the mailbox already; Dovecot numbers new messages in that
    # order. The number is never used twice in a mailbox, not even after a
    # clear, since Dovecot keeps what it knows about a file by its name.
    local counter=$MAILDIR/../fill.last last=0 f name
    [ -f "$counter" ] && last=$(tr -dc '0-9' <"$counter")
    last=$((10#${last:-0}))
    for f in "${ARGS[@]}"; do
        [ -f "$f" ] || die "$f: no such file"
        last=$((last + 1))
        name=$(printf '%010d.zem.localdomain:2,' "$last")
        # written in tmp/ and moved, so no reader sees half a message
        install -o "$MAIL_UID" -g "$MAIL_GID" -m 600 "$f" "$MAILDIR/tmp/$name"
        mv "$MAILDIR/tmp/$name" "$MAILDIR/cur/$name"
        echo "$last" >"$counter"
    done
}

cmd_clear() {
    mailbox_args "$@"
    find "$MAILDIR/cur" "$MAILDIR/new" "$MAILDIR/tmp" -mindepth 1 -maxdepth 1 -type f -delete
}

# sourced (by tls-servers.sh): the functions only
if [ "${BASH_SOURCE[0]}" != "$0" ]; then
    return 0
fi

case "${1:-}" in
install) shift; cmd_install "$@" ;;
start) shift; cmd_start "$@" ;;
stop) shift; cmd_stop "$@" ;;
fill) shift; cmd_fill "$@" ;;
clear) shift; cmd_clear "$@" ;;
*)
    sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' >&2
    exit 2
    ;;
esac
