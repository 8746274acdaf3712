"""A scripted HTTP(S) peer: the module build service, or a backup server's
key endpoint, written from what the setup tool sends and accepts.

    python3 stub.py --port N --script FILE --log FILE
                    [--cert PEM --key KEY [--client-ca PEM]]

With --cert it speaks TLS (and with --client-ca it requires a client
certificate signed by that CA); without, plain HTTP.  It prints "ready"
on standard output once it listens, then serves one connection at a time:
connection i is answered by entry i of the script (a JSON list; the last
entry answers every further connection).  An entry is an object:

  reply         the reply's text (each character one byte, latin-1)
  reply_file    or: the reply's bytes from a file
  attach_file   appended to the reply's bytes: a file's bytes
  fill_to       pad the reply with "x" to this many bytes
  hold_read     seconds to wait before reading the request
  hold          seconds to wait before replying
  segments      send the reply in this many pieces ...
  segment_delay ... this many seconds apart
  close_notify  TLS only: end with a close notification (default true)
  expect_extra  bytes expected after the request's body (waited for up
                to 5 s); bytes that came with the request are kept anyway

For each connection one JSON line is appended to the log, before the
reply goes out: "client_cn" (the client certificate's common name, or
null), "request" (the head and body, latin-1; only the head when the
request is longer than 1 MiB), "request_length", "extra" (bytes after the
body), or "handshake_error" when no request could be read.
"""

import argparse
import json
import select
import socket
import ssl
import sys
import time


# Longer requests are logged as their head (and request_length).
LOGGED_REQUEST_MAX = 1 << 20


def read_request(conn, expect_extra):
    data = bytearray()
    while b"\r\n\r\n" not in data:
        piece = conn.recv(65536)
        if not piece:
            return bytes(data), b""
        data += piece
    head_end = data.index(b"\r\n\r\n") + 4
    length = 0
    for line in bytes(data[:head_end]).split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    while len(data) < head_end + length:
        piece = conn.recv(1 << 20)
        if not piece:
            break
        data += piece
    request, extra = bytes(data[:head_end + length]), bytes(data[head_end + length:])
    deadline = time.monotonic() + 5
    while len(extra) < expect_extra and time.monotonic() < deadline:
        pending = isinstance(conn, ssl.SSLSocket) and conn.pending()
        if not pending and not select.select([conn], [], [], deadline - time.monotonic())[0]:
            break
        piece = conn.recv(65536)
        if not piece:
            break
        extra += piece
    return request, extra


def reply_bytes(entry):
    data = b""
    if "reply_file" in entry:
        with open(entry["reply_file"], "rb") as f:
            data = f.read()
    else:
        data = entry.get("reply", "").encode("latin-1")
    if "attach_file" in entry:
        with open(entry["attach_file"], "rb") as f:
            data += f.read()
    if "fill_to" in entry:
        data += b"x" * (entry["fill_to"] - len(data))
    return data


def send_reply(conn, entry):
    data = reply_bytes(entry)
    if entry.get("hold"):
        time.sleep(entry["hold"])
    segments = max(1, entry.get("segments", 1))
    size = (len(data) + segments - 1) // segments or 1
    for i in range(0, len(data), size):
        if i and entry.get("segment_delay"):
            time.sleep(entry["segment_delay"])
        conn.sendall(data[i:i + size])


def finish(conn, entry):
    if isinstance(conn, ssl.SSLSocket):
        if entry.get("close_notify", True):
            try:
                conn.unwrap().close()
                return
            except (OSError, ssl.SSLError):
                pass
        else:
            socket.socket.shutdown(conn, socket.SHUT_RDWR)
    conn.close()


def client_cn(conn):
    if not isinstance(conn, ssl.SSLSocket):
        return None
    cert = conn.getpeercert()
    for rdn in (cert or {}).get("subject", ()):
        for key, value in rdn:
            if key == "commonName":
                return value
    return None


def serve(args):
    with open(args.script) as f:
        script = json.load(f)
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        if args.client_ca:
            context.verify_mode = ssl.CERT_REQUIRED
            context.load_verify_locations(args.client_ca)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(16)
    print("ready", flush=True)

    index = 0
    while True:
        raw, _ = listener.accept()
        entry = script[min(index, len(script) - 1)]
        index += 1
        record = {"index": index - 1}
        conn = raw
        try:
            if context:
                conn = context.wrap_socket(raw, server_side=True)
            record["client_cn"] = client_cn(conn)
            if entry.get("hold_read"):
                time.sleep(entry["hold_read"])
            request, extra = read_request(conn, entry.get("expect_extra", 0))
            record["request_length"] = len(request)
            if len(request) > LOGGED_REQUEST_MAX:
                request = request[:request.index(b"\r\n\r\n") + 4]
            record["request"] = request.decode("latin-1")
            record["extra"] = extra.decode("latin-1")
        except (OSError, ssl.SSLError) as e:
            record["handshake_error"] = str(e)
            log(args.log, record)
            raw.close()
            continue
        # The record goes out before the reply: a test that has the reply
        # finds the request logged.
        log(args.log, record)
        try:
            send_reply(conn, entry)
            finish(conn, entry)
        except (OSError, ssl.SSLError):
            raw.close()


def log(path, record):
    with open(path, "a") as f:
        f.write(json.dumps(record) + "\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--script", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--client-ca")
    serve(parser.parse_args())


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
