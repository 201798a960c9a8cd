#!/usr/bin/env bash
# Builds tollmar and runs it in the foreground on 127.0.0.1:1110 with a demo
# login (user "demo", password "demo") whose maildrop holds two messages.
# Try it from another terminal:
#   curl pop3://demo:demo@127.0.0.1:1110/      (list)
#   curl pop3://demo:demo@127.0.0.1:1110/1     (retrieve message 1)
# Every start lays the demo maildrop anew. Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLLMAR_TESTS=OFF -DTOLLMAR_BENCH=OFF >/dev/null
cmake --build build -j"$(nproc)" --target tollmar >/dev/null

demo=/var/tmp/tollmar-demo
port=${PORT:-1110}
rm -rf "$demo"
mkdir -p "$demo/mail" "$demo/spool"
# The maildrop's folder belongs to the account, as a home folder would.
chown nobody:mail "$demo/mail"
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
chown nobody:mail "$demo/mail/demo"
chmod 0600 "$demo/mail/demo"

# login:password:account:maildrop
echo "demo:demo:nobody:$demo/mail/demo" >"$demo/auth"
chmod 0600 "$demo/auth"

echo "tollmar listening on 127.0.0.1:$port (login demo / demo); Ctrl-C stops it"
echo "  try: curl pop3://demo:demo@127.0.0.1:$port/1"
exec build/tollmar -l 127.0.0.1 -p "$port" -a "$demo/auth" -x "$demo/spool"
