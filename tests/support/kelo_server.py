"""A stand-in Kelo service for the tests: GraphQL over HTTPS on 127.0.0.1.

The schema below holds the fields and arguments the station uses; every
request's document is parsed, validated and executed by graphql-core. Listens
on a free port and prints "PORT <n>" once it accepts connections.

The test steers it through <dir>/script.json, read at every request:
  groups           the pager groups getMutualPagerGroupsList delivers (a
                   member missing from a group is missing from the reply too)
  polling_seconds  the keyValue of getHVKSetting "pollingSeconds"
  alert_id         when present, the _id addAlert answers (else the _id
                   argument, or "alert-<n>")
  replies          answers for the next requests, in order, then `default`:
                   "ok", "slow" (ok after 1 s), "status500", "graphql_error",
                   "invalid_json", "timeout" (no answer), "trickle" (the ok
                   reply, one byte every half second)
  version          a new version restarts the list of replies

Every request is appended to <dir>/requests.jsonl: its headers, document,
operation, top-level fields, the addAlert arguments (names in order, values
except the audio), the audio's length and the answer given. A decoded audio
argument is stored in <dir>/audio-<n>.bin.
"""

import argparse
import base64
import http.server
import itertools
import json
import logging
import os
import ssl
import threading
import time

from graphql import build_ast_schema, graphql, parse
from graphql.language import ast

SCHEMA = """
scalar Any

type PagerGroup {
  _id: Any
  subscriberId: Any
  name: Any
  type: Any
  tone_tolerance: Any
  gaplength: Any
  ignore_after: Any
  record_delay: Any
  record_seconds: Any
  release_time: Any
  playback_during_record: Any
  post_email_command: Any
  alert_command: Any
  atone: Any
  btone: Any
  atonelength: Any
  btonelength: Any
  longtone: Any
  longtonelength: Any
  createDate: Any
}

type HVKSetting {
  keySetting: String
  keyValue: Any
}

type Alert {
  _id: String
  textAlert: String
  pagerGroup: [String]
  audioUrl: String
  subscriberId: String
}

type Query {
  getMutualPagerGroupsList: [PagerGroup]
  getHVKSetting(keySetting: String!): HVKSetting
}

type Mutation {
  addAlert(_id: String, hvkReceivedDate: String!, pagerGroup: [String!]!, audio: String): Alert
}

schema {
  query: Query
  mutation: Mutation
}
"""

_requests = itertools.count(1)
_lock = threading.Lock()


class State:
    def __init__(self, directory, service_key):
        self.directory = directory
        self.service_key = service_key
        self.version = None
        self.replies = []

    def script(self):
        try:
            with open(os.path.join(self.directory, "script.json"), encoding="utf-8") as f:
                return json.load(f)
        except FileNotFoundError:
            return {}

    def next_answer(self, script):
        with _lock:
            if script.get("version") != self.version:
                self.version = script.get("version")
                self.replies = list(script.get("replies", []))
            if self.replies:
                return self.replies.pop(0)
        return script.get("default", "ok")

    def record(self, entry):
        with _lock:
            with open(os.path.join(self.directory, "requests.jsonl"), "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")


def make_schema():
    schema = build_ast_schema(parse(SCHEMA))
    schema.get_type("Any").serialize = lambda value: value
    return schema


def describe(document):
    """Operation, top-level fields and the addAlert arguments in order."""
    out = {"operation": None, "fields": [], "arguments": []}
    try:
        tree = parse(document)
    except Exception:
        return out
    for definition in tree.definitions:
        if isinstance(definition, ast.OperationDefinition):
            out["operation"] = definition.operation
            for selection in definition.selection_set.selections:
                out["fields"].append(selection.name.value)
                if selection.name.value == "addAlert":
                    out["arguments"] = [a.name.value for a in selection.arguments]
    return out


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    schema = None
    state = None

    def log_message(self, *args):
        pass

    def reply(self, status, body, content_type="application/json"):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    def do_POST(self):
        n = next(_requests)
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length)
        state = self.state
        script = state.script()
        entry = {
            "n": n,
            "path": self.path,
            "content_type": self.headers.get("Content-Type"),
            "secret_key": self.headers.get("SecretKey"),
            "authorization": self.headers.get("Authorization"),
            "client_port": self.client_address[1],
            "started": time.time(),
        }
        try:
            body = json.loads(raw.decode("utf-8"))
            document = body["query"]
            entry["body_members"] = sorted(body.keys())
        except Exception as e:
            entry["bad_body"] = str(e)
            state.record(entry)
            self.reply(400, json.dumps({"errors": [{"message": "bad request body"}]}))
            return
        entry["query"] = document
        entry.update(describe(document))

        headers_ok = (
            self.path == "/hvk"
            and entry["content_type"] == "application/json"
            and entry["secret_key"] == state.service_key
            and (entry["authorization"] or "").startswith("HVKApiKey ")
            and len(entry["authorization"]) > len("HVKApiKey ")
        )
        entry["headers_ok"] = headers_ok
        answer = state.next_answer(script) if headers_ok else "unauthorised"
        entry["answer"] = answer
        args = {}

        def add_alert(root, info, **kw):
            args.update(kw)
            given = kw.get("_id")
            alert_id = script["alert_id"] if "alert_id" in script else given or "alert-%d" % n
            return {
                "_id": alert_id,
                "textAlert": "page for " + ", ".join(kw.get("pagerGroup", [])),
                "pagerGroup": kw.get("pagerGroup"),
                "audioUrl": "https://kelo.invalid/audio/%d.mp3" % n if kw.get("audio") else None,
                "subscriberId": "subscriber-1",
            }

        groups = script.get("groups", [])
        if answer == "slow":
            time.sleep(1.0)
        with _lock:  # the schema's resolvers are this request's while it runs
            query_fields = self.schema.get_type("Query").fields
            query_fields["getMutualPagerGroupsList"].resolver = lambda root, info: groups
            query_fields["getHVKSetting"].resolver = lambda root, info, keySetting: {
                "keySetting": keySetting,
                "keyValue": script.get("polling_seconds", 300)
                if keySetting == "pollingSeconds"
                else None,
            }
            self.schema.get_type("Mutation").fields["addAlert"].resolver = add_alert
            result = (
                graphql(self.schema, document) if answer in ("ok", "slow", "trickle") else None
            )
        if result is not None:
            if args:
                audio = args.pop("audio", None)
                entry["args"] = args
                if audio is not None:
                    entry["audio_length"] = len(audio)
                    with open(os.path.join(state.directory, "audio-%d.bin" % n), "wb") as f:
                        f.write(base64.b64decode(audio, validate=True))
            entry["errors"] = [str(e) for e in result.errors or []]
        entry["finished"] = time.time()
        state.record(entry)

        if answer == "unauthorised":
            self.reply(401, json.dumps({"errors": [{"message": "unauthorised"}]}))
        elif answer == "status500":
            self.reply(500, "internal server error", "text/plain")
        elif answer == "graphql_error":
            self.reply(200, json.dumps({"errors": [{"message": "Internal failure"}], "data": None}))
        elif answer == "invalid_json":
            self.reply(200, "<html>not json</html>", "text/html")
        elif answer == "timeout":
            time.sleep(3600)
        else:
            out = {}
            if result.errors:
                out["errors"] = [{"message": str(e)} for e in result.errors]
            data = result.data
            if data and data.get("getMutualPagerGroupsList") is not None:
                # A member the scripted group lacks is missing from the reply.
                data["getMutualPagerGroupsList"] = [
                    {k: v for k, v in got.items() if k in given} if isinstance(given, dict) else got
                    for got, given in zip(data["getMutualPagerGroupsList"], groups)
                ]
            out["data"] = data
            if answer == "trickle":
                self.trickle(json.dumps(out))
            else:
                self.reply(200, json.dumps(out))

    def trickle(self, body):
        data = body.encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.flush()
        for i in range(len(data)):
            self.wfile.write(data[i : i + 1])
            self.wfile.flush()
            time.sleep(0.5)
        self.close_connection = True


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, handler, context):
        super().__init__(address, handler)
        self.context = context

    def get_request(self):
        sock, address = self.socket.accept()
        # The handshake runs in the request's thread, so a client that stalls
        # or refuses the certificate holds up nobody else.
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), address

    def handle_error(self, request, client_address):
        pass


def main():
    logging.disable(logging.CRITICAL)
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--service-key", required=True)
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    Handler.schema = make_schema()
    Handler.state = State(args.dir, args.service_key)
    server = Server(("127.0.0.1", 0), Handler, context)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
