#!/usr/bin/env bash
# Builds tollmar (in build-demo/, apart from the tests' builds) and runs it in
# the foreground on 127.0.0.1:1110 (PORT overrides) with a demo login (user
# "demo", password "demo") whose maildrop holds two messages. Its log lines
# appear in this terminal. Try it from another terminal:
#   curl pop3://demo:demo@127.0.0.1:1110/      (list)
#   curl pop3://demo:demo@127.0.0.1:1110/1     (retrieve message 1)
# Every start lays the demo maildrop anew; a demo that already runs on the
# port is left alone. Ctrl-C stops it. Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."

port=${PORT:-1110}
demo=/var/tmp/tollmar-demo
[ "$port" = 1110 ] || demo=/var/tmp/tollmar-demo-$port

# True when a TCP socket listens on the port (any address, IPv4 or IPv6).
listening() {
    local hex
    hex=$(printf ':%04X' "$1")
    awk -v port="$hex" 'FNR > 1 && $4 == "0A" && substr($2, length($2) - 4) == port { found = 1 }
        END { exit !found }' /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

busy() {
    echo "run-demo: port $port is busy (a demo already runs?); nothing was changed" >&2
    exit 1
}

if [ "$(id -u)" -ne 0 ]; then
    echo "run-demo: run as root (the server switches to the demo account)" >&2
    exit 1
fi
# Held while this demo lives, so a second one started during the build or
# before the server listens is refused as well.
exec 9>"$demo.run-lock"
flock -n 9 || busy
listening "$port" && busy

scripts/setup.sh server
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTOLLMAR_TESTS=OFF -DTOLLMAR_BENCH=OFF -DTOLLMAR_SANITIZE=OFF -DTOLLMAR_FUZZ=OFF
cmake --build build-demo -j"$(nproc)" --target tollmar
# Whatever took the port during the build, the demo folder stays as it is.
listening "$port" && busy

# The demo's mail belongs to an account of its own: the server refuses to
# serve an account that shares its user id with the pre-login processes
# (nobody), which run the client's dialogue before the login.
account=tollmar-demo
id -u "$account" >/dev/null 2>&1 ||
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$account"

rm -rf "$demo"
mkdir -p "$demo/mail" "$demo/spool"
# The maildrop's folder belongs to the account, as a home folder would.
chown "$account":mail "$demo/mail"
chmod 0770 "$demo/mail"
chmod 1777 "$demo/spool"

cat >"$demo/mail/demo" <<'MBOX'
From alice@example.org Thu Dec 10 09:00:00 2026
From: Alice <alice@example.org>
To: demo@localhost
Subject: Welcome to tollmar

Hello! This message was fetched from an mbox maildrop over POP3.
.A line that starts with a dot is sent dot-stuffed.

From bob@example.org Thu Dec 10 09:05:00 2026
From: Bob <bob@example.org>
To: demo@localhost
Subject: A second message

Delete me with DELE 2, then QUIT, and the maildrop is rewritten without me.
MBOX
chown "$account":mail "$demo/mail/demo"
chmod 0600 "$demo/mail/demo"

# login:password:account:maildrop
echo "demo:demo:$account:$demo/mail/demo" >"$demo/auth"
chmod 0600 "$demo/auth"

# -e copies the log lines to standard error: a minimal machine has no syslog
# daemon, and the demo is meant to show its sessions.
build-demo/tollmar -e -l 127.0.0.1 -p "$port" -a "$demo/auth" -x "$demo/spool" 9>&- &
server=$!
# The server stays in the foreground for the user: signals reach it through
# this script, which waits for it and returns its status.
forwarded=
for sig in INT TERM HUP; do
    # shellcheck disable=SC2064  # expanded now: each trap forwards its own signal
    trap "forwarded=1; kill -s $sig $server 2>/dev/null || true" "$sig"
done

deadline=$((SECONDS + 10))
until listening "$port"; do
    if ! kill -0 "$server" 2>/dev/null; then
        status=0
        wait "$server" || status=$?
        echo "run-demo: tollmar ended at start-up (status $status)" >&2
        exit 1
    fi
    if ((SECONDS >= deadline)); then
        echo "run-demo: tollmar does not listen on port $port after 10 s; stopping it" >&2
        kill "$server"
        wait "$server" || true
        exit 1
    fi
    sleep 0.1
done
echo "tollmar listening on 127.0.0.1:$port (login demo / demo); Ctrl-C stops it"
echo "  try: curl pop3://demo:demo@127.0.0.1:$port/1"

# A forwarded signal interrupts wait: wait again for the server's own status.
while :; do
    forwarded=
    status=0
    wait "$server" || status=$?
    [ -n "$forwarded" ] || break
done
exit "$status"
