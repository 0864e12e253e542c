"""A real SMTP server for the mail tests, built on aiosmtpd.

Listens on 127.0.0.1 on a free port (or --port) and prints "PORT <n>" once it accepts
connections. Every received message is written to <dir>/msg-<n>.json with its
envelope, headers and decoded parts; every command of every connection is
appended to <dir>/events.jsonl as {"conn": id, "event": name} (plus "open" and
"close"), so tests can see EHLO counts, RSET and QUIT.
"""

import argparse
import asyncio
import email
import email.header
import email.policy
import itertools
import json
import logging
import os
import signal
import ssl
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

_connections = itertools.count(1)
_messages = itertools.count(1)


def write_event(directory, conn, event, **extra):
    with open(os.path.join(directory, "events.jsonl"), "a", encoding="utf-8") as f:
        f.write(json.dumps(dict(conn=conn, event=event, **extra)) + "\n")


def decode_header(value):
    return str(email.header.make_header(email.header.decode_header(value)))


def describe_message(raw):
    msg = email.message_from_bytes(raw, policy=email.policy.compat32)
    headers = [[name, decode_header(value)] for name, value in msg.items()]
    parts = []
    for part in msg.walk() if msg.is_multipart() else [msg]:
        if part.is_multipart():
            continue
        payload = part.get_payload(decode=True) or b""
        parts.append(
            {
                "content_type": part.get_content_type(),
                "charset": part.get_content_charset() or "",
                "transfer_encoding": part.get("Content-Transfer-Encoding", ""),
                "disposition": part.get("Content-Disposition", ""),
                "filename": part.get_filename() or "",
                "payload_hex": payload.hex(),
            }
        )
    # Address headers as a reader sees them: (display name, address) pairs,
    # names decoded from MIME encoded words.
    modern = email.message_from_bytes(raw, policy=email.policy.default)
    mailboxes = {}
    for name in ("From", "To"):
        try:
            field = modern[name]
            if field is not None:
                mailboxes[name] = [[a.display_name, a.addr_spec] for a in field.addresses]
        except Exception as e:  # a header no reader could take
            mailboxes[name] = [["unreadable", str(e)]]
    return {
        "content_type": msg.get_content_type(),
        "headers": headers,
        "mailboxes": mailboxes,
        "parts": parts,
    }


class Handler:
    def __init__(self, args):
        self.args = args
        self.stalled = False

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if self.args.refuse and self.args.refuse in address:
            return "550 5.1.1 mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.args.stall_first_message and not self.stalled:
            self.stalled = True
            await asyncio.sleep(3600)  # the end of the first message is never answered
        n = next(_messages)
        raw = envelope.original_content or envelope.content
        record = {
            "conn": server.conn_id,
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "raw": raw.decode("ascii", errors="replace"),
            "eight_bit": any(b > 127 for b in raw),
        }
        record.update(describe_message(raw))
        path = os.path.join(self.args.dir, "msg-%04d.json" % n)
        with open(path + ".tmp", "w", encoding="utf-8") as f:
            json.dump(record, f)
        os.replace(path + ".tmp", path)
        if n == self.args.drop_after:
            server.drop_next = True  # the reply goes out; the next command breaks the connection
        return "250 OK message accepted"


def make_authenticator(args):
    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (
            isinstance(auth_data, LoginPassword)
            and auth_data.login.decode() == args.user
            and auth_data.password.decode() == args.password
        )
        write_event(args.dir, server.conn_id, "AUTH-RESULT", mechanism=mechanism, success=ok)
        return AuthResult(success=ok, handled=False)

    return authenticator


class RecordingSMTP(SMTP):
    def __init__(self, *a, directory, ehlo_once=False, **kw):
        super().__init__(*a, **kw)
        self.directory = directory
        self.ehlo_once = ehlo_once
        self.drop_next = False
        self._identified_tls = None
        self.conn_id = next(_connections)

    def connection_made(self, transport):
        if self._original_transport is None and getattr(self, "transport", None) is None:
            write_event(self.directory, self.conn_id, "open")
        super().connection_made(transport)

    def connection_lost(self, error):
        if not getattr(self, "_closed_logged", False):
            self._closed_logged = True
            write_event(self.directory, self.conn_id, "close")
        super().connection_lost(error)


def _recorded(name):
    async def method(self, arg):
        if self.drop_next:
            self.transport.close()
            return
        write_event(self.directory, self.conn_id, name, arg=arg if name != "AUTH" else "")
        return await getattr(SMTP, "smtp_" + name)(self, arg)

    return method


async def _ehlo_once(self, arg):
    # Like OpenSMTPD: a session says EHLO once, and once more only after TLS began.
    if self.drop_next:
        self.transport.close()
        return
    write_event(self.directory, self.conn_id, "EHLO", arg=arg)
    tls = self._tls_protocol is not None
    if self.ehlo_once and self.session.host_name and self._identified_tls == tls:
        await self.push("503 5.5.1 Already identified")
        return
    self._identified_tls = tls
    return await SMTP.smtp_EHLO(self, arg)


for _name in ("EHLO", "HELO", "STARTTLS", "AUTH", "MAIL", "RCPT", "DATA", "RSET", "QUIT", "NOOP"):
    setattr(RecordingSMTP, "smtp_" + _name, _recorded(_name))
RecordingSMTP.smtp_EHLO = _ehlo_once


async def main():
    # The test output stays readable: aiosmtpd warns about AUTH on plain
    # connections, which these tests use on purpose.
    warnings.filterwarnings("ignore")
    logging.getLogger("mail.log").setLevel(logging.ERROR)
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", choices=["plain", "starttls", "ssl"], default="plain")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--dir", required=True)
    parser.add_argument("--user")
    parser.add_argument("--password")
    parser.add_argument("--auth-exclude", action="append", default=[])
    parser.add_argument("--refuse", help="refuse recipients whose address holds this text")
    parser.add_argument(
        "--ehlo-once", action="store_true", help="refuse a second EHLO unless TLS began since"
    )
    parser.add_argument(
        "--drop-after", type=int, default=0, help="close the connection after the n-th message"
    )
    parser.add_argument(
        "--stall-first-message", action="store_true", help="never answer the first message"
    )
    parser.add_argument("--silent", action="store_true", help="accept connections, never greet")
    parser.add_argument("--port", type=int, default=0, help="listen on this port (0: a free one)")
    args = parser.parse_args()

    context = None
    if args.mode != "plain":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)

    handler = Handler(args)
    auth = bool(args.user)

    def factory():
        return RecordingSMTP(
            handler,
            directory=args.dir,
            ehlo_once=args.ehlo_once,
            hostname="halvik-test-server",
            tls_context=context if args.mode == "starttls" else None,
            require_starttls=args.mode == "starttls",
            authenticator=make_authenticator(args) if auth else None,
            auth_required=auth,
            auth_require_tls=args.mode == "starttls",
            auth_exclude_mechanism=args.auth_exclude,
        )

    loop = asyncio.get_running_loop()
    if args.silent:
        async def silent(reader, writer):
            await asyncio.sleep(3600)

        server = await asyncio.start_server(silent, "127.0.0.1", args.port)
    else:
        server = await loop.create_server(
            factory, "127.0.0.1", args.port, ssl=context if args.mode == "ssl" else None
        )
    stop = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
    await stop.wait()
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
