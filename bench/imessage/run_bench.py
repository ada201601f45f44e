#!/usr/bin/env python3
"""ingest_imessage end to end against a local sink, beside the sqlite3 shell's JSON dump.

Usage: python3 bench/imessage/run_bench.py BUILD_DIR [--messages N] [--runs R]

Generates a Messages-like database, then times each program R times as a child process
(best wall time, largest peak RSS) and prints the figures:
  - qnl-desktop invoke ingest_imessage: snapshot copy, query, blob decoding, JSON, one POST;
  - sqlite3 -json on the same file and query, output to /dev/null.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time


def measure(argv, env=None, stdout=subprocess.DEVNULL):
    start = time.perf_counter()
    child = subprocess.Popen(argv, env=env, stdout=stdout, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    err = child.stderr.read().decode(errors="replace")
    if child.returncode != 0:
        sys.exit(f"{argv[0]} failed ({child.returncode}): {err}")
    return elapsed, usage.ru_maxrss * 1024  # ru_maxrss is in KiB on Linux


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--messages", type=int, default=200000)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()

    build = os.path.abspath(args.build_dir)
    generator = os.path.join(build, "bench/imessage/imessage_bench_db")
    sink = os.path.join(build, "bench/imessage/imessage_bench_sink")
    desktop = os.path.join(build, "src/qnl-desktop")
    sqlite3 = shutil.which("sqlite3")
    for path in (generator, sink, desktop):
        if not os.access(path, os.X_OK):
            sys.exit(f"missing {path}: build the targets imessage_bench_db, imessage_bench_sink, qnl-desktop")
    if not sqlite3:
        sys.exit("sqlite3 shell not found (scripts/setup.sh installs it)")

    work = tempfile.mkdtemp(prefix="qnl-imessage-bench-")
    try:
        home = os.path.join(work, "home")
        db = os.path.join(home, "Library/Messages/chat.db")
        tmp = os.path.join(work, "tmp")
        os.makedirs(tmp)
        sizes = os.path.join(work, "sizes")

        t0 = time.perf_counter()
        subprocess.run([generator, db, str(args.messages)], check=True)
        print(f"generated {args.messages} messages in {time.perf_counter() - t0:.1f} s, "
              f"database {os.path.getsize(db) / 1e6:.1f} MB")
        query = subprocess.run([generator, "--query"], check=True, capture_output=True,
                               text=True).stdout

        server = subprocess.Popen([sink, sizes], stdout=subprocess.PIPE, text=True)
        try:
            port = server.stdout.readline().strip()
            env = dict(os.environ, HOME=home, TMPDIR=tmp, QNL_API_URL=f"http://127.0.0.1:{port}")
            ours, ours_rss = [], 0
            for _ in range(args.runs):
                out = os.path.join(work, "answer")
                with open(out, "w") as answer:
                    seconds, rss = measure([desktop, "invoke", "ingest_imessage", '{"userId":"bench"}'],
                                           env=env, stdout=answer)
                ours.append(seconds)
                ours_rss = max(ours_rss, rss)
            answer = open(out).read().strip()
        finally:
            server.terminate()
            server.wait()
        body = int(open(sizes).read().split()[-1])

        shell, shell_rss = [], 0
        for _ in range(args.runs):
            seconds, rss = measure([sqlite3, "-readonly", "-json", db, query])
            shell.append(seconds)
            shell_rss = max(shell_rss, rss)

        best, shell_best = min(ours), min(shell)
        print(f"answer: {answer}")
        print(f"request body: {body / 1e6:.1f} MB")
        print(f"ingest_imessage (copy, query, decode, JSON, POST): best {best:.3f} s "
              f"of {', '.join(f'{s:.3f}' for s in ours)}; peak RSS {ours_rss / 1e6:.1f} MB "
              f"= {ours_rss / body:.2f} x body")
        print(f"sqlite3 -json dump to /dev/null: best {shell_best:.3f} s "
              f"of {', '.join(f'{s:.3f}' for s in shell)}; peak RSS {shell_rss / 1e6:.1f} MB")
        print(f"ratio ingest / sqlite3 shell: {best / shell_best:.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
