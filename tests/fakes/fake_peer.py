#!/usr/bin/python3
"""A scriptable stand-in for the supervised backend, run by the host in place of supervisor.py.

usage: fake_peer.py <received-lines file> [--exit-now=N] [--kill-self] [--ignore-eof]

Every request line is appended to the received-lines file first. The request's "do" member then
says what to answer (anything else gets "{}"):
  reply       write "text" exactly as given (several lines, no line feed, anything)
  reply_hex   write the bytes given in hexadecimal in "hex"
  delay       wait "seconds", write "text", then create the file "done"
  pieces      write each of "parts" separately, flushed, "gap" seconds apart
  big         write a JSON object line of exactly "size" bytes before its line feed
  after_file  wait until the file "release" exists, write "text", then create the file "done"
  none        write nothing
  close_stdout  close standard output and carry on reading
  exit        end at once with status "code", without a reply
  stall       write "text", then stop reading; end when the host closes its end
  env         answer with the command line, the report variable and the open descriptors, and
              write "stderr marker" to standard error
  echo_len    answer {"len": <length of the request line without its line feed>}
At the end of input the fake ends with status 0, unless --ignore-eof was given: then it ignores
SIGTERM and waits forever.
"""
import json
import os
import select
import signal
import sys
import time

received_path = sys.argv[1]
options = sys.argv[2:]


def out(data):
    if isinstance(data, str):
        data = data.encode("utf-8", "surrogateescape")
    while data:
        n = os.write(1, data)
        data = data[n:]


def record(line):
    with open(received_path, "ab") as f:
        f.write(line + b"\n")


for option in options:
    if option.startswith("--exit-now="):
        os._exit(int(option.split("=", 1)[1]))
    if option == "--kill-self":
        os.kill(os.getpid(), signal.SIGKILL)


def answer(line):
    try:
        request = json.loads(line)
    except ValueError:
        request = {}
    if not isinstance(request, dict):
        request = {}
    what = request.get("do")
    if what == "reply":
        out(request["text"])
    elif what == "reply_hex":
        out(bytes.fromhex(request["hex"]))
    elif what == "delay":
        time.sleep(request["seconds"])
        out(request["text"])
        open(request["done"], "w").close()
    elif what == "pieces":
        for part in request["parts"]:
            out(part)
            time.sleep(request.get("gap", 0.05))
    elif what == "big":
        size = request["size"]
        out('{"a":"' + "x" * (size - 8) + '"}\n')
    elif what == "after_file":
        while not os.path.exists(request["release"]):
            time.sleep(0.01)
        out(request["text"])
        open(request["done"], "w").close()
    elif what == "none":
        pass
    elif what == "close_stdout":
        os.close(1)
    elif what == "exit":
        os._exit(request.get("code", 0))
    elif what == "stall":
        out(request.get("text", "{}\n"))
        poller = select.poll()
        poller.register(0, select.POLLHUP)
        while True:
            for _, events in poller.poll():
                if events & (select.POLLHUP | select.POLLERR):
                    os._exit(0)
    elif what == "env":
        sys.stderr.write("stderr marker\n")
        sys.stderr.flush()
        fds = sorted(int(fd) for fd in os.listdir("/proc/self/fd"))
        out(json.dumps({
            "argv": sys.argv,
            "report": os.environ.get("QUARN_SUPERVISOR_REPORT"),
            "mark": os.environ.get("VELLORA_TEST_MARK"),
            "fds": fds,
        }) + "\n")
    elif what == "echo_len":
        out(json.dumps({"len": len(line)}) + "\n")
    else:
        out("{}\n")


buffer = b""
while True:
    chunk = os.read(0, 65536)
    if not chunk:
        break
    buffer += chunk
    while b"\n" in buffer:
        line, buffer = buffer.split(b"\n", 1)
        record(line)
        answer(line)

if "--ignore-eof" in options:
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    while True:
        time.sleep(3600)
os._exit(0)
