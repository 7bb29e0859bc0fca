"""Client of the stand-in web engine's control port (desktop/tests/standin_webview).

The stand-in WebView2Loader.dll, put beside qorva-desktop.exe, listens on 127.0.0.1 at the port
named by QV_STANDIN_PORT once the program has created its web view environment. Each command is
one JSON object per line ({"op": ..., ...}); each answer is one JSON object per line, written once
the command ran on the program's UI thread.

    engine = Standin(port)            # waits until the program listens
    engine.call("state")["navigated"]
    engine.call("request", uri="qorva://app/index.html")
    engine.wait_state(lambda s: len(s["posted"]) > 0)
"""

import json
import socket
import time


class StandinError(Exception):
    pass


class Standin:
    def __init__(self, port, host="127.0.0.1", connect_for=60.0, answer_within=60.0):
        """Connects, trying again until the program has started the port (at most connect_for
        seconds). An answer that takes longer than answer_within seconds raises StandinError."""
        self.port = port
        deadline = time.monotonic() + connect_for
        while True:
            try:
                self._sock = socket.create_connection((host, port), timeout=answer_within)
                break
            except OSError as error:
                if time.monotonic() >= deadline:
                    raise StandinError(f"no stand-in control port on {host}:{port}: {error}") from error
                time.sleep(0.2)
        self._pending = b""

    def call(self, op, **args):
        """Sends one command and returns its answer (a dict; {"error": ...} for a refused one)."""
        line = json.dumps({"op": op, **args}) + "\n"
        try:
            self._sock.sendall(line.encode())
            while b"\n" not in self._pending:
                chunk = self._sock.recv(65536)
                if not chunk:
                    raise StandinError(f"the program closed the control port during {op!r}")
                self._pending += chunk
        except OSError as error:
            raise StandinError(f"{op!r}: {error}") from error
        answer, self._pending = self._pending.split(b"\n", 1)
        return json.loads(answer)

    def wait_state(self, predicate, within=30.0, every=0.1):
        """Asks for "state" until predicate(state) holds and returns that state; raises
        StandinError with the last state when it does not hold within the given seconds."""
        deadline = time.monotonic() + within
        while True:
            state = self.call("state")
            if predicate(state):
                return state
            if time.monotonic() >= deadline:
                raise StandinError(f"the state never matched: {json.dumps(state)[:2000]}")
            time.sleep(every)

    def close(self):
        self._sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
