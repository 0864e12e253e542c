"""A real SFTP server for the transfer tests, built on asyncssh.

Listens on 127.0.0.1 on a free port and prints "PORT <n>" once it accepts
connections. One user logs in by password; its files live below --root,
which is the login directory. The host key is read from --host-key, or made
there (of --key-type, Ed25519 by default) when the file does not exist yet,
so a test can restart the same server or start one with another key. With
--die-after N the process ends as soon as a file it receives holds N bytes.
"""

import argparse
import asyncio
import os
import signal
import warnings

warnings.filterwarnings("ignore")

import asyncssh  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--host-key", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--stall", action="store_true", help="never answer an open request")
    parser.add_argument("--key-type", default="ssh-ed25519")
    parser.add_argument("--die-after", type=int, default=0)
    args = parser.parse_args()

    if os.path.exists(args.host_key):
        key = asyncssh.read_private_key(args.host_key)
    else:
        key = asyncssh.generate_private_key(args.key_type)
        key.write_private_key(args.host_key)

    root = os.path.abspath(args.root)

    class Server(asyncssh.SSHServer):
        def begin_auth(self, username):
            return True

        def password_auth_supported(self):
            return True

        def validate_password(self, username, password):
            return username == args.user and password == args.password

    class RootedSFTPServer(asyncssh.SFTPServer):
        def __init__(self, chan):
            super().__init__(chan, chroot=root)

        async def _stalled_open(self, path, pflags, attrs):
            await asyncio.Event().wait()  # a server that stops answering

        def _dying_write(self, file_obj, offset, data):
            result = asyncssh.SFTPServer.write(self, file_obj, offset, data)
            if offset + len(data) >= args.die_after:
                file_obj.flush()
                os._exit(1)  # a server that dies in the middle of an upload
            return result

    if args.stall:
        RootedSFTPServer.open = RootedSFTPServer._stalled_open
    if args.die_after > 0:
        RootedSFTPServer.write = RootedSFTPServer._dying_write

    async def start():
        server = await asyncssh.create_server(
            Server,
            "127.0.0.1",
            0,
            server_host_keys=[key],
            sftp_factory=RootedSFTPServer,
            allow_scp=False,
        )
        port = server.sockets[0].getsockname()[1]
        print("PORT %d" % port, flush=True)
        return server

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    loop.run_until_complete(start())
    loop.run_forever()


if __name__ == "__main__":
    main()
