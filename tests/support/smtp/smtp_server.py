#!/usr/bin/python3
"""Loopback SMTP server for the tests (Debian's python3-aiosmtpd), started by smtp_fixture.cpp.

usage: smtp_server.py PORT CERT KEY USER PASSWORD OUTDIR [--plain]

By default STARTTLS is required, and so is AUTH (LOGIN/PLAIN), which is checked and only offered
after TLS.
With --plain no TLS is offered and AUTH works on the plain connection. Recipients whose local
part starts with "refuse" are refused with 550. Each message is saved as OUTDIR/NNN.eml, and as
OUTDIR/NNN.json parsed by Python's own mail parser (envelope, decoded headers and text body).
OUTDIR/events.log gets one line per AUTH, NOOP, RCPT and QUIT. Prints READY when listening.
"""
import email
import email.policy
import email.utils
import json
import logging
import pathlib
import signal
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

port, cert, key, user, password, outdir = sys.argv[1:7]
plain = "--plain" in sys.argv[7:]
logging.getLogger("mail.log").setLevel(logging.ERROR)
out = pathlib.Path(outdir)
out.mkdir(parents=True, exist_ok=True)
lock = threading.Lock()


def event(text):
    with lock, open(out / "events.log", "a") as log:
        log.write(text + "\n")


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = (isinstance(auth_data, LoginPassword) and auth_data.login.decode() == user
          and auth_data.password.decode() == password)
    event(f"AUTH {'ok' if ok else 'fail'} {auth_data.login.decode() if isinstance(auth_data, LoginPassword) else ''}")
    return AuthResult(success=ok, handled=False)


class Handler:
    async def handle_NOOP(self, server, session, envelope, arg):
        event("NOOP")
        return "250 OK"

    async def handle_QUIT(self, server, session, envelope):
        event("QUIT")
        return "221 Bye"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.split("@")[0].startswith("refuse"):
            event(f"RCPT refused {address}")
            return "550 5.1.1 Mailbox unavailable"
        event(f"RCPT accepted {address}")
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        raw = envelope.original_content or envelope.content
        with lock:
            n = len(list(out.glob("*.eml"))) + 1
            (out / f"{n:03d}.eml").write_bytes(raw)
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        body = msg.get_body(preferencelist=("plain",))
        try:
            date_ok = email.utils.parsedate_to_datetime(str(msg["Date"])) is not None
        except (TypeError, ValueError):
            date_ok = False
        parsed = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "authenticated": bool(session.authenticated),
            "tls": session.ssl is not None,
            "content_type": msg.get_content_type(),
            "from": str(msg["From"]),
            "to": str(msg["To"]),
            "to_count": len(msg.get_all("To", [])),
            "subject": str(msg["Subject"]),
            "raw_subject": raw.split(b"Subject:", 1)[1].split(b"\r\n", 1)[0].strip().decode("ascii", "replace"),
            "date_ok": date_ok,
            "message_id": str(msg["Message-ID"] or ""),
            "mime_version": str(msg["MIME-Version"] or ""),
            "body_type": body.get_content_type() if body else "",
            "body_charset": body.get_content_charset() if body else "",
            "body": body.get_content() if body else "",
            "parts": sum(1 for part in msg.walk() if not part.is_multipart()),
        }
        (out / f"{n:03d}.json").write_text(json.dumps(parsed, ensure_ascii=False), encoding="utf-8")
        return "250 OK"


tls = None
if not plain:
    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.load_cert_chain(cert, key)
controller = Controller(Handler(), hostname="127.0.0.1", port=int(port), tls_context=tls,
                        require_starttls=not plain, authenticator=authenticator,
                        auth_require_tls=not plain, auth_required=not plain, decode_data=False)
controller.start()
print(f"READY 127.0.0.1:{port}", flush=True)
stop = threading.Event()
for s in (signal.SIGTERM, signal.SIGINT):
    signal.signal(s, lambda *_: stop.set())
stop.wait()
controller.stop()
