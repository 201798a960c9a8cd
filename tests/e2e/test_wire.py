"""What a client receives of a stored message: every stored line as one line
however long it is, never the mbox separator line, and sizes that are the
octets sent; checked with Python's own mail parser and with s-nail reading a
POP3 folder."""

import email
import email.policy
import mailbox
import os
import subprocess

import pytest

PIECE = 4095  # the length of the pieces in which the maildrop is read


def stored_form(message):
    """A stored message as its own text: without its separator line."""
    return message.split(b"\n", 1)[1] if message.startswith(b"From ") else message


def unstuffed(lines):
    """RETR's body lines as one text, stuffing dots and the final "." gone."""
    return b"".join(line[1:] if line.startswith(b".") else line for line in lines)


def parsed(text):
    return email.message_from_bytes(text, policy=email.policy.compat32)


def retrieve_all(srv, user, password):
    """(STAT reply, LIST sizes, RETR bodies, TOP n 0 bodies) of one session."""
    with srv.connect() as c:
        assert c.login(user, password) == ("+OK", "+OK")
        stat = c.cmd("STAT")
        status, listing = c.multi("LIST")
        assert status == "+OK"
        sizes = [int(line.split()[1]) for line in listing]
        bodies, tops = [], []
        for n in range(1, len(sizes) + 1):
            status, lines = c.multi("RETR %d" % n)
            assert status == "+OK"
            bodies.append(lines)
            status, lines = c.multi("TOP %d 0" % n)
            assert status == "+OK"
            tops.append(lines)
        assert c.cmd("QUIT") == "+OK"
    return stat, sizes, bodies, tops


# A header padded so that, cut into pieces, a forged field would begin a line
# of its own right after it.
PAD = b"X-Pad: " + b"p" * (PIECE - len(b"X-Pad: "))
FORGED_FIELD = b"Authentication-Results: mx.example.org; dkim=pass header.d=bank.example"
FORGED_HEADER = (b"From mallory@example.net Thu Dec 10 09:00:00 2026\n"
                 b"Received: from mx.example.net by mx.example.org; Thu, 10 Dec 2026 09:00:00\n"
                 b"From: Bank <service@bank.example>\nSubject: Your account\n" +
                 PAD + FORGED_FIELD + b" " * (10000 - len(PAD) - len(FORGED_FIELD)) +
                 b"\n\nPlease log in.\n")

# A 9,000-byte body line whose pieces would be a boundary and a part header.
BOUNDARY_PIECE = b"--frontier" + b" " * (PIECE - len(b"--frontier"))
PART_PIECE = b"Content-Type: application/x-msdownload; name=\"setup.exe\"; x="
FORGED_PART = (b"From mallory@example.net Thu Dec 10 09:01:00 2026\n"
               b"From: mallory@example.net\nSubject: invoice\nMIME-Version: 1.0\n"
               b'Content-Type: multipart/mixed; boundary="frontier"\n\n'
               b"--frontier\nContent-Type: text/plain\n\n" +
               b"a" * PIECE + BOUNDARY_PIECE + PART_PIECE +
               b"b" * (9000 - 2 * PIECE - len(PART_PIECE)) + b"\n\nMZ\n--frontier--\n")


def test_long_lines_forge_no_header_and_no_part(sandbox, server):
    sandbox.add_user("alice", "s3cret")
    sandbox.write_mbox("alice", FORGED_HEADER + FORGED_PART)
    _, sizes, bodies, tops = retrieve_all(server.start(), "alice", "s3cret")
    assert len(bodies) == 2

    header = parsed(unstuffed(bodies[0]))
    assert header.keys() == parsed(stored_form(FORGED_HEADER)).keys()
    assert header.keys() == ["Received", "From", "Subject", "X-Pad"]
    assert bodies[0][3] == FORGED_HEADER.split(b"\n")[4] + b"\r\n"  # one 10,000-byte line
    assert tops[0] == bodies[0][:5]

    parts = [p.get_content_type() for p in parsed(unstuffed(bodies[1])).walk()]
    assert parts == [p.get_content_type() for p in parsed(stored_form(FORGED_PART)).walk()]
    assert parts == ["multipart/mixed", "text/plain"]
    assert [len(line) for line in bodies[1]].count(9002) == 1
    assert sizes == [len(unstuffed(b)) for b in bodies]


MAILDROPS = {
    "lf": (b"From a@example.org Thu Dec 10 09:00:00 2026\nSubject: one\n\nbody\n\n"
           b"From b@example.org Thu Dec 10 09:01:00 2026\nSubject: two\n\n.\n..\n"),
    "crlf": (b"From a@example.org Thu Dec 10 09:00:00 2026\r\nSubject: one\r\n\r\nbody\r\n\r\n"
             b"From b@example.org Thu Dec 10 09:01:00 2026\r\nSubject: two\r\n\r\n.\r\n"),
    "long lines": (b"From a@example.org Thu Dec 10 09:00:00 2026\nX-Long: " + b"h" * 10000 +
                   b"\n\n" + b"b" * 9000 + b"\n"),
    "dot at a piece boundary": (b"From a@example.org Thu Dec 10 09:00:00 2026\nSubject: dots\n\n" +
                                b"d" * PIECE + b".\n." + b"e" * PIECE + b"\n"),
    "no final line end": b"From a@example.org Thu Dec 10 09:00:00 2026\nSubject: end\n\nlast",
    "empty body": b"From a@example.org Thu Dec 10 09:00:00 2026\nSubject: nothing\n\n",
    "bare cr and nul": (b"From a@example.org Thu Dec 10 09:00:00 2026\nSubject: bytes\n\n"
                        b"a\rb\nnul\x00byte\n\xe9t\xe9\n"),
}


@pytest.mark.parametrize("name", list(MAILDROPS))
def test_sizes_are_the_octets_sent(sandbox, server, name):
    sandbox.add_user("alice", "s3cret")
    sandbox.write_mbox("alice", MAILDROPS[name])
    stat, sizes, bodies, tops = retrieve_all(server.start(), "alice", "s3cret")
    sent = [len(unstuffed(b)) for b in bodies]
    assert sizes == sent
    assert stat == "+OK %d %d" % (len(sent), sum(sent))
    messages = [b"From " + m for m in MAILDROPS[name].split(b"\nFrom ")]
    messages = [m if i == len(messages) - 1 else m + b"\n" for i, m in enumerate(messages)]
    for stored, lines, top in zip(messages, bodies, tops):
        # Each stored line once, as stored but for its line end.
        assert [line[:-2] for line in lines] == [
            b"." + line if line.startswith(b".") else line
            for line in stored_form(stored).replace(b"\r\n", b"\n").split(b"\n")
        ][:len(lines)]
        assert all(line.endswith(b"\r\n") for line in lines)
        assert lines[0].startswith(b"Subject: ") or lines[0].startswith(b"X-Long: ")
        assert top[0] == lines[0]


def test_s_nail_shows_the_stored_sender_and_subject(sandbox, server):
    stored = [
        b"From alice@example.org Thu Dec 10 09:00:00 2026\nFrom: Alice <alice@example.org>\n"
        b"Subject: lunch\nDate: Thu, 10 Dec 2026 09:00:00 +0000\n\nAt noon?\n\n",
        b"From bob@example.org Thu Dec 10 09:05:00 2026\r\nFrom: bob@example.org\r\n"
        b"Subject: minutes\r\nDate: Thu, 10 Dec 2026 09:05:00 +0000\r\n\r\nAttached.\r\n\r\n",
        b"From carol@example.org Thu Dec 10 09:10:00 2026\nFrom: carol@example.org\n"
        b"Subject: long\nX-Long: " + b"l" * 9000 + b"\n\n" + b"w" * 9000 + b"\n",
    ]
    sandbox.add_user("alice", "s3cret")
    sandbox.write_mbox("alice", b"".join(stored))
    srv = server.start()
    saved = os.path.join(sandbox.base, "saved")
    env = {"PATH": "/usr/bin:/bin", "HOME": sandbox.base, "MAILRC": "/dev/null", "LC_ALL": "C"}
    done = subprocess.run(
        ["s-nail", "-#", "-n", "-N", "-S", "v15-compat", "-S", "pop3-no-apop",
         "-f", "pop3://alice:s3cret@127.0.0.1:%d" % srv.port],
        input=b"headers\ncopy * %s\nquit\n" % saved.encode(), capture_output=True, env=env,
        timeout=60)
    assert done.returncode == 0, done.stderr
    summary = done.stdout.decode("latin-1")
    for who, subject in [("alice@example.org", "lunch"), ("bob@example.org", "minutes"),
                         ("carol@example.org", "long")]:
        assert any(who in line and subject in line for line in summary.splitlines()), summary
    got = list(mailbox.mbox(saved))
    assert len(got) == len(stored)
    for message, original in zip(got, stored):
        want = parsed(stored_form(original))
        assert (message["From"], message["Subject"]) == (want["From"], want["Subject"])
        assert message.items() == want.items()
        # The saved folder keeps the body; the blank line before the next
        # separator line is the folder's own.
        body = message.get_payload().replace("\r\n", "\n").rstrip("\n")
        assert body == want.get_payload().replace("\r\n", "\n").rstrip("\n")
