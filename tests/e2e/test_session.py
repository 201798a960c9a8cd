"""Whole sessions end to end: the message commands byte for byte, the maildrop
after QUIT, every other ending, locking between sessions, hostile paths and
real POP3 clients."""

import hashlib
import os
import poplib
import re
import signal
import socket
import ssl
import struct
import subprocess
import syslog
import time

import pytest

from pop3_sandbox import LOG_MAIL, file_mode, read_bytes, write_file
from pop3_server import wait_until

FROM1 = b"From a@example.org Thu Dec 10 09:00:00 2026\n"
# Message 1 covers every kind of line: dots, CR LF, bare LF, empty lines, a CR
# inside a line, a 5000-byte line, a NUL byte.
MSG1 = (FROM1 + b"Subject: one\n\n...\n.\r\nx\r\nx\n\nmid\rdle\n" + b"L" * 5000 + b"\n"
        b"nul\x00byte\n\n")
MSG2 = b"From b@example.org Thu Dec 10 09:01:00 2026\nSubject: two\n\nbody two\n\n"
MSG3 = b"From c@example.org Thu Dec 10 09:02:00 2026\nSubject: three\n\nno final line end"
MBOX = MSG1 + MSG2 + MSG3

# What RETR 1 sends: every stored line after the separator line, as stored,
# the long one whole, each ended by CR LF; two of them dot-stuffed.
RETR1 = [b"Subject: one\r\n", b"\r\n", b"....\r\n", b"..\r\n", b"x\r\n", b"x\r\n", b"\r\n",
         b"mid\rdle\r\n", b"L" * 5000 + b"\r\n", b"nul\x00byte\r\n", b"\r\n"]
RETR3 = [b"Subject: three\r\n", b"\r\n", b"no final line end\r\n"]

# Octets reported for a message: what RETR sends of it before the final ".",
# stuffing dots left out.
SIZE1 = sum(len(line) for line in RETR1) - 2
SIZE2 = len(b"Subject: two\r\n\r\nbody two\r\n\r\n")
SIZE3 = sum(len(line) for line in RETR3)


def unique_id(message):
    """MD5 of the first 255 bytes, as four little-endian words in hex."""
    return "%08x%08x%08x%08x" % struct.unpack("<4I", hashlib.md5(message[:255]).digest())


@pytest.fixture
def alice(sandbox):
    acct = sandbox.add_user("alice", "s3cret")
    sandbox.write_mbox("alice", MBOX)
    return acct


def leftovers(sandbox):
    return sandbox.spool_entries(), sandbox.lock_files()


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_message_commands_byte_for_byte(sandbox, server, alice, tls, serving):
    srv = server.start(*serving, tls=tls)
    with srv.connect() as c:
        assert c.login("alice", "s3cret") == ("+OK", "+OK")
        assert c.cmd("STAT") == "+OK 3 %d" % (SIZE1 + SIZE2 + SIZE3)
        assert c.cmd("stat") == c.cmd("STATUS")
        assert c.multi("LIST") == ("+OK", [b"1 %d\r\n" % SIZE1, b"2 %d\r\n" % SIZE2,
                                           b"3 %d\r\n" % SIZE3])
        assert c.cmd("LIST 2") == "+OK 2 %d" % SIZE2
        for bad in ["LIST 0", "LIST 4", "LIST -1"]:
            assert c.cmd(bad) == "-ERR no such message", bad
        assert c.multi("RETR 1") == ("+OK", RETR1)
        assert c.multi("RETR 3") == ("+OK", RETR3)
        assert c.multi("retr 2abc")[1][0] == b"Subject: two\r\n"
        assert c.cmd("RETR x") == "-ERR invalid arguments"
        assert c.cmd("RETR 0") == "-ERR no such message"
        assert c.cmd("RETR") == "-ERR command not understood"
        assert c.multi("TOP 1 0") == ("+OK", RETR1[:2])
        assert c.multi("TOP 1 2") == ("+OK", RETR1[:4])
        assert c.multi("TOP 1 -1") == ("+OK", RETR1)
        assert c.cmd("TOP 1") == "-ERR invalid arguments"
        assert c.cmd("TOP") == "-ERR command not understood"
        uids = [unique_id(m) for m in (MSG1, MSG2, MSG3)]
        assert c.multi("UIDL") == ("+OK", [b"%d %s\r\n" % (i + 1, u.encode())
                                           for i, u in enumerate(uids)])
        assert c.cmd("UIDL 2x") == "+OK 2 " + uids[1]
        assert c.cmd("UIDL 0") == "-ERR no such message"
        assert c.multi("CAPA")[0] == "+OK Capability list follows"
        assert c.cmd("NOOP") == "+OK"
        for line in ["USER alice", "PASS s3cret", "", "HELP"]:
            assert c.cmd(line) == "-ERR command not understood", line
        assert c.cmd("DELE 2") == "+OK"
        assert c.cmd("DELE 2") == "+OK"
        assert c.cmd("DELE 5") == "-ERR no such message"
        assert c.cmd("LIST 2") == "-ERR no such message"
        assert c.cmd("RETR 2") == "-ERR no such message"
        assert c.multi("LIST")[1] == [b"1 %d\r\n" % SIZE1, b"3 %d\r\n" % SIZE3]
        assert c.cmd("STAT") == "+OK 2 %d" % (SIZE1 + SIZE3)
        assert c.cmd("QUIT") == "+OK"
        assert c.read_all() == b""
    srv.wait_sessions_ended()
    path = sandbox.mbox_path("alice")
    assert read_bytes(path) == MSG1 + MSG3
    assert file_mode(path) == (0o600, alice.uid, 8)
    assert leftovers(sandbox) == ([], [])


@pytest.mark.parametrize("commands,expected", [
    (["DELE 1", "RSET"], MBOX),                       # RSET cancels the update
    (["DELE 1", "RSET", "DELE 2"], MSG1 + MSG3),
    (["DELE 1", "DELE 2", "DELE 3"], b""),            # everything deleted: length 0
    (["DELE 99"], MBOX),                              # a failed DELE rewrites it unchanged
    ([], MBOX),
])
def test_maildrop_after_quit(sandbox, server, alice, commands, expected, serving):
    srv = server.start(*serving)
    with srv.connect() as c:
        c.login("alice", "s3cret")
        for line in commands:
            assert c.cmd(line).startswith(("+OK", "-ERR no such message"))
        assert c.cmd("QUIT") == "+OK"
        assert c.read_all() == b""
    srv.wait_sessions_ended()
    assert read_bytes(sandbox.mbox_path("alice")) == expected
    assert leftovers(sandbox) == ([], [])


SUMMARY = re.compile(r"^session summary: ")


def summary_of(log):
    """The key=value pairs of the session's summary line, once it is logged."""
    line = log.wait_for(SUMMARY)
    assert (line.priority, line.facility) == (syslog.LOG_INFO, LOG_MAIL)
    pairs = [kv.split("=", 1) for kv in SUMMARY.sub("", line.message).split(" ")]
    assert [k for k, _ in pairs] == ["login", "retrieved", "octets", "deleted", "kept", "end"]
    return dict(pairs), line


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_summary_line_counts_what_the_session_did(sandbox, server, alice, log, tls):
    srv = server.start(tls=tls)
    with srv.connect() as c:
        c.login("alice", "s3cret")
        sent = 0
        for command in ["RETR 1", "TOP 2 1"]:
            status, body = c.multi(command)
            assert status == "+OK"
            sent += sum(len(line) for line in body)  # as sent: CR LF, stuffed dots
        assert c.cmd("RETR 9") == "-ERR no such message"  # not a retrieval
        assert c.cmd("DELE 3") == "+OK"
        assert c.cmd("DELE 3") == "+OK"  # the same message counts once
        assert c.cmd("QUIT") == "+OK"
    fields, line = summary_of(log)
    assert fields == {"login": "alice", "retrieved": "2", "octets": str(sent), "deleted": "1",
                      "kept": "2", "end": "quit"}
    # Beside "Connection closed", from the same process; nothing else changed.
    closed = log.wait_for("Connection closed", syslog.LOG_INFO, pid=line.pid)
    assert log.lines.index(closed) < log.lines.index(line)
    assert read_bytes(sandbox.mbox_path("alice")) == MSG1 + MSG2


def test_summary_line_of_a_quit_whose_rewrite_fails(sandbox, server, alice, log):
    # Another user's file in the way of the journal: nothing is removed.
    write_file(sandbox.mbox_path("alice") + ".tollmar-journal.tmp", b"planted", 0o644)
    srv = server.start()
    with srv.connect() as c:
        c.login("alice", "s3cret")
        assert c.cmd("DELE 1") == "+OK"
        assert c.cmd("QUIT") == "-ERR [SYS/TEMP] some deleted messages not removed"
    fields, _ = summary_of(log)
    assert (fields["deleted"], fields["kept"], fields["end"]) == ("0", "3", "quit")


def end_by_timeout(srv, c, log):
    assert c.read_line() == b"-ERR read() timed out.\r\n"
    log.assert_logged("read() timed out.", syslog.LOG_ERR)


def end_by_vanishing(srv, c, log):
    c.close()


def end_by_half_close(srv, c, log):
    c.half_close()
    assert c.read_all() == b""  # no reply once the client has stopped sending


def end_by_sigterm(srv, c, log):
    for pid in srv.connection_pids():
        os.kill(pid, signal.SIGTERM)


@pytest.mark.parametrize("ending,word", [(end_by_timeout, "timeout"), (end_by_vanishing, "broken"),
                                         (end_by_half_close, "broken"), (end_by_sigterm, "signal")])
def test_other_endings_keep_the_maildrop_and_clean_up(sandbox, server, alice, log, ending, word,
                                                      serving):
    srv = server.start("-t", "2", *serving)
    c = srv.connect()
    c.login("alice", "s3cret")
    assert c.multi("RETR 2")[0] == "+OK"
    assert c.cmd("DELE 1") == "+OK"
    copies = 0 if serving else 3
    assert len(sandbox.spool_files()) == copies and sandbox.lock_files() == ["alice.lock"]
    if serving:
        assert sandbox.spool_entries() == []  # not even a folder for the session
    ending(srv, c, log)
    srv.wait_sessions_ended()
    c.close()
    assert read_bytes(sandbox.mbox_path("alice")) == MBOX
    assert leftovers(sandbox) == ([], [])
    fields, _ = summary_of(log)
    assert fields == {"login": "alice", "retrieved": "1", "octets": str(SIZE2), "deleted": "0",
                      "kept": "3", "end": word}
    assert not log.find("Connection closed")


def test_vanished_client_during_replies(sandbox, server, log):
    sandbox.add_user("alice", "s3cret")
    big = FROM1 + b"\n" + (b"y" * 1000 + b"\n") * 4000
    sandbox.write_mbox("alice", big)
    srv = server.start()
    c = srv.connect()
    c.login("alice", "s3cret")
    assert c.cmd("DELE 1") == "+OK"
    # Replies still to write when the connection is reset: the write fails
    # (SIGPIPE, or the reset reported by the write or a later read).
    c.send_raw(b"RETR 1\r\n" + b"NOOP\r\n" * 500)
    c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.close()
    srv.wait_sessions_ended()
    ends = [("caught signal: 13", syslog.LOG_INFO),
            ("write failed - aborting: Connection reset by peer", syslog.LOG_ERR),
            ("read failed - aborting: Connection reset by peer", syslog.LOG_ERR)]
    wait_until(lambda: any(log.find(text, prio) for text, prio in ends),
               "the broken connection to be logged: %r" % log.messages())
    assert summary_of(log)[0]["end"] == "broken"
    assert read_bytes(sandbox.mbox_path("alice")) == big
    assert leftovers(sandbox) == ([], [])


def test_scan_failure(sandbox, server, log):
    sandbox.add_user("alice", "s3cret")
    sandbox.write_mbox("alice", b"not an mbox\nFrom a@b\n")
    srv = server.start()
    with srv.connect() as c:
        assert c.login("alice", "s3cret") == (
            "+OK", "-ERR [SYS/PERM] failed to scan maildrop contents")
        assert c.read_all() == b""
    srv.wait_sessions_ended()
    assert read_bytes(sandbox.mbox_path("alice")) == b"not an mbox\nFrom a@b\n"
    assert leftovers(sandbox) == ([], [])


def test_missing_maildrop_is_created_empty(sandbox, server, alice):
    os.unlink(sandbox.mbox_path("alice"))
    srv = server.start()
    with srv.connect() as c:
        assert c.login("alice", "s3cret") == ("+OK", "+OK")
        assert c.cmd("STAT") == "+OK 0 0"
        assert c.multi("LIST") == ("+OK", [])
        assert c.multi("UIDL") == ("+OK", [])
        assert c.cmd("RETR 1") == "-ERR no such message"
        assert c.cmd("QUIT") == "+OK"
    srv.wait_sessions_ended()
    assert file_mode(sandbox.mbox_path("alice")) == (0o600, alice.uid, 8)


def test_second_session_for_a_locked_maildrop_is_refused(sandbox, server, alice, log):
    srv = server.start()
    first = srv.connect()
    first.login("alice", "s3cret")
    [first_pid] = srv.connection_pids()
    with srv.connect() as second:
        started = time.monotonic()
        assert second.login("alice", "s3cret")[1] == "-ERR [IN-USE] failed to lock maildrop"
        assert time.monotonic() - started >= 4  # five attempts, one second apart
        assert second.read_all() == b""
    srv.wait_sessions_ended(keep=[first_pid])  # the refused session must not take the lock away
    log.assert_logged("failed to lock maildrop: /var/mail/alice: File exists", syslog.LOG_ERR)
    assert sandbox.lock_files() == ["alice.lock"]  # the first session's lock stays
    assert first.cmd("DELE 3") == "+OK"
    assert first.cmd("QUIT") == "+OK"
    first.close()
    srv.wait_sessions_ended()
    assert read_bytes(sandbox.mbox_path("alice")) == MSG1 + MSG2


def test_unknown_account_and_missing_mail_group(sandbox, server, log):
    sandbox.add_user("bob", "unused")
    auth = write_file(os.path.join(sandbox.files_dir, "auth"),
                      "ghost:pw:nobody-here:/var/mail/ghost\n", 0o600)
    srv = server.start("-a", auth)
    with srv.connect() as c:
        assert c.login("ghost", "pw")[1] == "-ERR [SYS/TEMP] user no longer exists"
    log.assert_logged("UID lookup failed: Success", syslog.LOG_ERR)


def test_home_mbox_lock_is_taken_as_the_account(sandbox, server):
    """-L with a folder the user controls: root creates nothing through the user's links."""
    mallory = sandbox.add_user("mallory", "pw")
    os.symlink("/etc", os.path.join(mallory.home, "mail"))
    srv = server.start("-L", "mail/inbox")
    with srv.connect() as c:
        # A link below the home is the user's: refused before any lock.
        assert c.login("mallory", "pw")[1] == "-ERR [SYS/PERM] failed to scan maildrop contents"
    srv.wait_sessions_ended()
    assert not os.path.exists("/etc/inbox.lock")
    assert not os.path.exists("/etc/inbox")

    os.unlink(os.path.join(mallory.home, "mail"))
    sandbox.write_mbox("mallory", MSG2, path=os.path.join(mallory.home, "inbox"))
    srv2 = server.start("-L", "inbox")
    with srv2.connect() as c:
        assert c.login("mallory", "pw") == ("+OK", "+OK")
        assert os.stat(os.path.join(mallory.home, "inbox.lock")).st_uid == mallory.uid
        assert c.cmd("DELE 1") == "+OK"
        assert c.cmd("QUIT") == "+OK"
    srv2.wait_sessions_ended()
    assert sorted(os.listdir(mallory.home)) == ["inbox", "inbox.lock.guard"]
    assert os.stat(os.path.join(mallory.home, "inbox.lock.guard")).st_uid == mallory.uid
    assert read_bytes(os.path.join(mallory.home, "inbox")) == b""


def test_poplib_retrieves_and_deletes(sandbox, server, alice, serving):
    srv = server.start(*serving)
    box = poplib.POP3("127.0.0.1", srv.port, timeout=10)
    box.user("alice")
    box.pass_("s3cret")
    count, octets = box.stat()
    assert (count, octets) == (3, SIZE1 + SIZE2 + SIZE3)
    resp, lines, _ = box.retr(2)
    assert lines == [b"Subject: two", b"", b"body two", b""]
    box.dele(1)
    box.quit()
    srv.wait_sessions_ended()
    assert read_bytes(sandbox.mbox_path("alice")) == MSG2 + MSG3


def test_poplib_over_tls(sandbox, server, alice):
    srv = server.start(tls=True)
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    box = poplib.POP3_SSL("127.0.0.1", srv.port, context=ctx, timeout=10)
    box.user("alice")
    box.pass_("s3cret")
    assert box.uidl(3).split()[-1].decode() == unique_id(MSG3)
    box.quit()


def test_curl_lists_and_retrieves(sandbox, server, alice, serving):
    srv = server.start(*serving)
    url = "pop3://alice:s3cret@127.0.0.1:%d/" % srv.port
    listing = subprocess.run(["curl", "-sS", "--max-time", "20", url], capture_output=True,
                             check=True).stdout
    assert listing == b"1 %d\r\n2 %d\r\n3 %d\r\n" % (SIZE1, SIZE2, SIZE3)
    message = subprocess.run(["curl", "-sS", "--max-time", "20", url + "2"],
                             capture_output=True, check=True).stdout
    assert message == MSG2.split(b"\n", 1)[1].replace(b"\n", b"\r\n")


@pytest.fixture(scope="module")
def fail_identity_lib(tmp_path_factory):
    """A preload library that makes one identity call fail (see fail_identity.c)."""
    out = str(tmp_path_factory.mktemp("preload") / "fail_identity.so")
    src = os.path.join(os.path.dirname(__file__), "fail_identity.c")
    subprocess.run(["cc", "-shared", "-fPIC", "-o", out, src, "-ldl"], check=True)
    os.chmod(os.path.dirname(out), 0o755)
    return out


@pytest.mark.parametrize("call,reply,logged", [
    ("setuid", "-ERR [SYS/TEMP] failed to set user identity",
     "setuid() failed: 2001: Operation not permitted"),
    ("seteuid", "-ERR [SYS/TEMP] failed to set effective user identity",
     "seteuid() failed: 2001: Operation not permitted"),
    ("setgroups", "-ERR [SYS/TEMP] failed to join 'mail' group (setgroups)",
     "setgroups() failed: 8: Operation not permitted"),
    ("setegid", "-ERR [SYS/TEMP] failed to join 'mail' group (setegid)",
     "setegid() failed: 8: Operation not permitted"),
    ("setgid", "-ERR [SYS/TEMP] failed to join 'mail' group (setgid)",
     "setgid() failed: 8: Operation not permitted"),
])
def test_failed_switch_of_identity(sandbox, server, alice, log, fail_identity_lib, call, reply,
                                   logged):
    srv = server.start(env={"LD_PRELOAD": fail_identity_lib, "TOLLMAR_FAIL_CALL": call})
    with srv.connect() as c:
        assert c.login("alice", "s3cret") == ("+OK", reply)
        assert c.read_all() == b""
    log.assert_logged(logged, syslog.LOG_ERR)
    srv.wait_sessions_ended()
    assert read_bytes(sandbox.mbox_path("alice")) == MBOX
    assert leftovers(sandbox) == ([], [])


def test_failed_group_switch_is_ignored_for_a_mapped_user(sandbox, server, alice, log,
                                                          fail_identity_lib):
    auth = write_file(os.path.join(sandbox.files_dir, "auth"),
                      "al:pw:alice:%s\n" % sandbox.mbox_path("alice"), 0o600)
    srv = server.start("-a", auth,
                       env={"LD_PRELOAD": fail_identity_lib, "TOLLMAR_FAIL_CALL": "setgid"})
    with srv.connect() as c:
        assert c.login("al", "pw") == ("+OK", "+OK")
        assert c.cmd("STAT") == "+OK 3 %d" % (SIZE1 + SIZE2 + SIZE3)
        assert c.cmd("QUIT") == "+OK"
    assert not log.find("setgid() failed")


def test_session_runs_as_the_account_with_only_the_mail_group(sandbox, server, alice):
    srv = server.start()
    with srv.connect() as c:
        assert c.login("alice", "s3cret") == ("+OK", "+OK")
        [pid] = srv.connection_pids()
        with open("/proc/%d/status" % pid) as f:
            status = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
        assert status["Uid"].split() == [str(alice.uid)] * 4
        assert status["Gid"].split() == ["8"] * 4
        assert status["Groups"].split() == ["8"]
        assert c.cmd("QUIT") == "+OK"
