#!/usr/bin/env python3
"""The real vexaro under Xvfb, driven with the keyboard as a user would: started
from the menu with nothing to do it opens an empty window; Ctrl+N with an
address in the clipboard asks for it, a published SHA-256 is typed in, the
server names the file (a ZIP, which no conversion knows: offered as it comes)
and it is saved whole and checked; `vexaro ADDRESS` from a shell joins the
open window; one whose server never answers shows that it waits and stops at
Cancel; a wrong checksum keeps the bytes aside and never takes the name;
the window closes and, started again, shows what ended as history.
Args: the vexaro program, the folder for the screenshots."""
import hashlib
import http.server
import json
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from xsession import Workplace, XSession, serve_loopback  # noqa: E402

VEXARO = sys.argv[1]
PICTURES = sys.argv[2] if len(sys.argv) > 2 else None
MANAGER = "Vexaro Download Manager"
ASK = "New download"
SAVE_AS = "Save file as"


def payload(name, size):
    data = bytearray()
    counter = 0
    while len(data) < size:
        data += hashlib.sha256(name.encode() + counter.to_bytes(8, "little")).digest()
        counter += 1
    return bytes(data[:size])


FILES = {
    # path: (type, Content-Disposition or None, bytes)
    "/get?id=7": ("application/zip", 'attachment; filename="report 2026.zip"', payload("report", 3 * 1024 * 1024)),
    "/pkg/tool.tar.gz": ("application/gzip", None, payload("tool", 1024 * 1024 + 17)),
    "/get?id=8": ("application/octet-stream", "attachment; filename*=UTF-8''other.bin", payload("other", 200000)),
}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, body):
        found = FILES.get(self.path)
        if not found:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        kind, disposition, data = found
        self.send_response(200)
        self.send_header("Content-Type", kind)
        if disposition:
            self.send_header("Content-Disposition", disposition)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if body:
            try:
                self.wfile.write(data)
            except (BrokenPipeError, ConnectionResetError):
                pass

    def do_HEAD(self):
        self.answer(False)

    def do_GET(self):
        self.answer(True)


def shoot(x, name):
    if PICTURES:
        os.makedirs(PICTURES, exist_ok=True)
        x.screenshot(os.path.join(PICTURES, name))


def history(place):
    try:
        with open(place.path("data", "Vexaro", "history.json"), encoding="utf-8") as f:
            return json.load(f)["entries"]
    except (OSError, ValueError, KeyError):
        return []


def window(x, title, what, timeout=60):
    return x.wait_for(lambda: [w for w in x.windows(title) if w[2] >= 50], timeout=timeout, what=what)[0][0]


def main():
    http_server = serve_loopback(Handler)
    base = "http://127.0.0.1:%d" % http_server.server_address[1]
    place = Workplace()
    home = place.path("home")
    downloads = os.path.join(home, "Downloads")
    os.makedirs(downloads)
    try:
        with XSession() as x:
            env = place.env(x.env())
            env["HOME"] = home
            env["XDG_CONFIG_HOME"] = os.path.join(home, ".config")
            err = open(place.path("vexaro.err"), "wb")
            # From the menu: nothing unfinished, an empty window.
            first = subprocess.Popen([VEXARO], env=env, stdout=subprocess.DEVNULL, stderr=err)
            manager = window(x, MANAGER, "the empty manager window")
            shoot(x, "by-hand-empty.png")

            # An address in the clipboard; Ctrl+N asks with it filled in.
            report = FILES["/get?id=7"][2]
            subprocess.run(["xclip", "-selection", "clipboard"], input=(base + "/get?id=7").encode(), env=env,
                           check=True)
            x.keys(manager, "ctrl+n")
            ask = window(x, ASK, "the New download question")
            # The address field has the keyboard; the checksum is next.
            x.keys(ask, "Tab")
            x.xdotool("type", "--delay", "2", "sha256:" + hashlib.sha256(report).hexdigest())
            shoot(x, "by-hand-question.png")
            x.keys(ask, "Return")
            save_as = window(x, SAVE_AS, "the Save-As question for the ZIP")
            shoot(x, "by-hand-save-as.png")
            x.keys(save_as, "Return")
            saved = os.path.join(downloads, "report 2026.zip")
            x.wait_for(lambda: any(e["outcome"] == "done" for e in history(place)), timeout=60,
                       what="the ZIP done in the history")
            with open(saved, "rb") as f:
                assert f.read() == report, "the ZIP is not the served one"

            # `vexaro ADDRESS` from a shell: asked here, shown in the open window.
            second = subprocess.Popen([VEXARO, base + "/pkg/tool.tar.gz"], env=env, stdout=subprocess.DEVNULL,
                                      stderr=open(place.path("second.err"), "wb"))
            x.keys(window(x, SAVE_AS, "the Save-As question of `vexaro ADDRESS`"), "Return")
            assert second.wait(timeout=30) == 0
            x.wait_for(lambda: len(history(place)) == 2, timeout=60, what="the tarball in the history")
            with open(os.path.join(downloads, "tool.tar.gz"), "rb") as f:
                assert f.read() == FILES["/pkg/tool.tar.gz"][2], "the tarball is not the served one"

            # A server that accepts and never answers: the start shows that
            # it waits, with Cancel, and Escape ends it at once.
            silent = socket.socket()
            silent.bind(("127.0.0.1", 0))
            silent.listen(8)
            waiting = subprocess.Popen([VEXARO, "http://127.0.0.1:%d/never" % silent.getsockname()[1]], env=env,
                                       stdout=subprocess.DEVNULL, stderr=open(place.path("silent.err"), "wb"))
            busy = window(x, ASK, "the window that says the server is being asked", timeout=20)
            began = time.monotonic()
            x.keys(busy, "Escape")
            assert waiting.wait(timeout=10) == 0
            assert time.monotonic() - began < 5, "Cancel did not stop the question at once"
            silent.close()

            # A checksum that does not match: the name is never taken.
            subprocess.run(["xclip", "-selection", "clipboard"], input=(base + "/get?id=8").encode(), env=env,
                           check=True)
            x.keys(manager, "ctrl+n")
            ask = window(x, ASK, "the second New download question")
            x.keys(ask, "Tab")
            x.xdotool("type", "--delay", "2", "sha256:" + "0" * 64)
            x.keys(ask, "Return")
            x.keys(window(x, SAVE_AS, "the Save-As question for other.bin"), "Return")
            x.wait_for(lambda: any(e["outcome"] == "failed" for e in history(place)), timeout=60,
                       what="the mismatch in the history")
            assert not os.path.exists(os.path.join(downloads, "other.bin")), "a mismatched file took its name"
            with open(os.path.join(downloads, "other.bin.vxpart"), "rb") as f:
                assert f.read() == FILES["/get?id=8"][2], "the mismatched bytes are not kept whole"
            time.sleep(0.5)
            shoot(x, "by-hand-rows.png")

            # Everything ended: Escape closes without a question, and the
            # file that failed its checksum is still there for the user.
            x.keys(manager, "Escape")
            assert first.wait(timeout=30) == 0
            mode = os.stat(place.path("data", "Vexaro", "history.json")).st_mode & 0o777
            assert mode == 0o600, "history mode %o" % mode
            with open(os.path.join(downloads, "other.bin.vxpart"), "rb") as f:
                assert f.read() == FILES["/get?id=8"][2], "closing the window lost the mismatched bytes"

            # Started again: what ended is shown from the history (the
            # mismatch with Show in folder and Retry), nothing as unfinished.
            assert place.journal_entries() == [], place.journal_entries()
            again = subprocess.Popen([VEXARO], env=env, stdout=subprocess.DEVNULL, stderr=err)
            manager = window(x, MANAGER, "the window after a restart")
            time.sleep(0.5)
            shoot(x, "by-hand-history.png")
            assert len(history(place)) == 3, history(place)
            failed = [e for e in history(place) if e["outcome"] == "failed"]
            assert failed[0]["result"] == os.path.join(downloads, "other.bin.vxpart"), failed
            x.keys(manager, "Escape")
            assert again.wait(timeout=30) == 0
    finally:
        http_server.shutdown()
        place.remove()
    print("by hand: ok")


if __name__ == "__main__":
    main()
