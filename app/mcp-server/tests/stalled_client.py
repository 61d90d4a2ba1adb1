#!/usr/bin/python3
"""Tries zorvik-mcp with a client that stops reading: sends calls until the server's standard output pipe is full,
then ends it one way and prints how long the process took to end and whether its preview folder is gone.

    ZORVIK_MODEL_DIR=build/test-models/tiny python3 app/mcp-server/tests/stalled_client.py build/bin/zorvik-mcp \
        SIGTERM [photo [tool]]

The end is SIGTERM, SIGINT, SIGHUP or eof (standard input closed). With a photo, a find_objects call on it runs
first (answered while the client still reads), so that the server has a preview folder to remove. With `tool`
after it, the script fills the pipe itself and calls find_objects again, so that the tool runner's answer is the one
held up while the reading thread is free. Gives up waiting for the end after 30 s, and kills the server then; gives
up on the whole run after 5 minutes (an answer that never comes before the client stalls). Leaves nothing behind:
the server is killed if it still runs, and its cache folder (zorvik-stalled-* in TMPDIR) removed.
"""
import fcntl
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time

F_GETPIPE_SZ = 1032


def unread_bytes(fd):
    return int.from_bytes(fcntl.ioctl(fd, termios.FIONREAD, b'\0' * 4), sys.byteorder)


def read_answer(stream):
    while True:
        line = stream.readline()
        if not line:
            sys.exit('the server ended before it answered')
        message = json.loads(line)
        if 'id' in message:
            return message


RUN_LIMIT_S = 300


def give_up(signal_number, frame):
    sys.exit(f'no end within {RUN_LIMIT_S} s: a step waited for an answer that never came')


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    signal.signal(signal.SIGALRM, give_up)
    signal.alarm(RUN_LIMIT_S)
    cache = tempfile.mkdtemp(prefix='zorvik-stalled-')
    started = []
    try:
        try_ends(cache, started)
    finally:
        signal.alarm(0)
        for server in started:
            if server.poll() is None:
                server.kill()
                server.wait()
        shutil.rmtree(cache, ignore_errors=True)


def try_ends(cache, started):
    binary, end = sys.argv[1], sys.argv[2]
    photo = sys.argv[3] if len(sys.argv) > 3 else None
    env = dict(os.environ, XDG_CACHE_HOME=cache, ZORVIK_CPU='1')
    server = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    started.append(server)
    send = lambda message: server.stdin.write((json.dumps(message) + '\n').encode())
    send({'jsonrpc': '2.0', 'id': 0, 'method': 'initialize',
          'params': {'protocolVersion': '2025-06-18', 'capabilities': {}, 'clientInfo': {'name': 'stalled', 'version': '0'}}})
    server.stdin.flush()
    read_answer(server.stdout)
    if photo:
        send({'jsonrpc': '2.0', 'id': 1, 'method': 'tools/call',
              'params': {'name': 'find_objects', 'arguments': {'image': os.path.abspath(photo), 'prompt': 'person'}}})
        server.stdin.flush()
        print('find_objects:', json.dumps(read_answer(server.stdout))[:200])

    # From here on nothing is read. A tools/list answer is a few KiB: a few hundred fill any pipe.
    out = server.stdout.fileno()
    capacity = fcntl.fcntl(out, F_GETPIPE_SZ)
    if len(sys.argv) > 4 and sys.argv[4] == 'tool':
        # A write end of its own (the server's blocks as before) fills the pipe to the brim.
        filler = os.open(f'/proc/self/fd/{out}', os.O_WRONLY | os.O_NONBLOCK)
        try:
            while True:
                os.write(filler, b' ' * 4096)
        except BlockingIOError:
            pass
        send({'jsonrpc': '2.0', 'id': 2, 'method': 'tools/call',
              'params': {'name': 'find_objects', 'arguments': {'image': os.path.abspath(photo), 'prompt': 'person'}}})
        server.stdin.flush()
        time.sleep(2)  # the call takes well under that on an idle machine
    os.set_blocking(server.stdin.fileno(), False)
    pending = b''.join((json.dumps({'jsonrpc': '2.0', 'id': 100 + n, 'method': 'tools/list'}) + '\n').encode()
                       for n in range(0 if len(sys.argv) > 4 else 2000))
    last, steady_since = -1, time.monotonic()
    while time.monotonic() - steady_since < 0.5:
        if pending:
            try:
                pending = pending[os.write(server.stdin.fileno(), pending):]
            except BlockingIOError:
                pass
        now = unread_bytes(out)
        if now != last:
            last, steady_since = now, time.monotonic()
        time.sleep(0.01)
    print(f'stdout pipe: {last} of {capacity} bytes unread; {len(pending)} bytes of calls not taken by the server')

    start = time.monotonic()
    if end == 'eof':
        server.stdin.close()
    else:
        server.send_signal(getattr(signal, end))
    try:
        code = server.wait(timeout=30)
        print(f'{end}: ended after {time.monotonic() - start:.3f} s, status {code}')
    except subprocess.TimeoutExpired:
        print(f'{end}: still running after 30 s; killing it')
        server.kill()
        server.wait()
    previews = os.path.join(cache, 'com.ulvarnest.zorvik', 'mcp-server')
    left = [os.path.relpath(os.path.join(root, name), previews)
            for root, dirs, files in os.walk(previews) for name in dirs + files]
    print('left in mcp-server/:', left or 'nothing')


if __name__ == '__main__':
    main()
