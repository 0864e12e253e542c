"""A real FTP server for the transfer tests, built on pyftpdlib.

Listens on 127.0.0.1 on a free port and prints "PORT <n>" once it accepts
connections. One user, whose home is --root, may do everything. Every command
the server receives is appended to <root>/../ftp-commands.log as one line
(passwords masked), so tests can see STOR, APPE and QUIT. With --die-after N
the process ends as soon as a file it receives holds N bytes: a server that
dies in the middle of an upload.
"""

import argparse
import logging
import os
import signal
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--die-after", type=int, default=0)
    args = parser.parse_args()

    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, args.root, perm="elradfmwMT")

    log_path = args.log

    class RecordingHandler(FTPHandler):
        def pre_process_command(self, line, cmd, arg):
            shown = "PASS ****" if cmd == "PASS" else line
            with open(log_path, "a", encoding="utf-8") as f:
                f.write(shown + "\n")
            return super().pre_process_command(line, cmd, arg)

    class DyingDTPHandler(DTPHandler):
        def handle_read(self):
            super().handle_read()
            if self.receive and self.tot_bytes_received >= args.die_after:
                self.file_obj.flush()
                os._exit(1)

        handle_read_event = handle_read  # the base class calls this alias

    if args.die_after > 0:
        RecordingHandler.dtp_handler = DyingDTPHandler
    RecordingHandler.authorizer = authorizer
    RecordingHandler.timeout = 60
    logging.basicConfig(level=logging.CRITICAL)

    server = FTPServer(("127.0.0.1", 0), RecordingHandler)
    port = server.socket.getsockname()[1]
    signal.signal(signal.SIGTERM, lambda *_: server.close_all() or sys.exit(0))
    print("PORT %d" % port, flush=True)
    server.serve_forever(handle_exit=False)


if __name__ == "__main__":
    main()
