#!/usr/bin/env python3
"""ingest_imessage end to end against a local sink, beside the sqlite3 shell's JSON dump.

Usage: python3 bench/imessage/run_bench.py BUILD_DIR [--messages N] [--runs R]

Generates a Messages-like database, then times each program R times as a child process
(best wall time, best CPU time, largest peak RSS) and prints the figures. On a busy machine
the CPU time (user + system) is the steadier comparison:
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
    cpu = usage.ru_utime + usage.ru_stime
    return elapsed, cpu, usage.ru_maxrss * 1024  # ru_maxrss is in KiB on Linux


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
        runs = {"ingest": [], "shell": [], "startup": []}
        try:
            port = server.stdout.readline().strip()
            env = dict(os.environ, HOME=home, TMPDIR=tmp, QNL_API_URL=f"http://127.0.0.1:{port}")
            out = os.path.join(work, "answer")
            # Interleaved, so that each program sees the same machine load.
            for _ in range(args.runs):
                with open(out, "w") as answer:
                    runs["ingest"].append(measure(
                        [desktop, "invoke", "ingest_imessage", '{"userId":"bench"}'], env=env, stdout=answer))
                runs["shell"].append(measure([sqlite3, "-readonly", "-json", db, query]))
                runs["startup"].append(measure([desktop, "invoke", "ping"], env=env))
            answer = open(out).read().strip()
        finally:
            server.terminate()
            server.wait()
        body = int(open(sizes).read().split()[-1])

        def best(name):
            wall = min(r[0] for r in runs[name])
            cpu = min(r[1] for r in runs[name])
            rss = max(r[2] for r in runs[name])
            walls = ", ".join(f"{r[0]:.3f}" for r in runs[name])
            return wall, cpu, rss, walls

        wall, cpu, rss, walls = best("ingest")
        shell_wall, shell_cpu, shell_rss, shell_walls = best("shell")
        start_wall, start_cpu, start_rss, _ = best("startup")
        print(f"answer: {answer}")
        print(f"request body: {body / 1e6:.1f} MB")
        print(f"qnl-desktop invoke ingest_imessage (copy, query, decode, JSON, POST): wall best "
              f"{wall:.3f} s of {walls}; CPU best {cpu:.3f} s; peak RSS {rss / 1e6:.1f} MB "
              f"= {rss / body:.2f} x body")
        print(f"qnl-desktop invoke ping (process start-up alone): wall {start_wall:.3f} s; "
              f"CPU {start_cpu:.3f} s; peak RSS {start_rss / 1e6:.1f} MB")
        print(f"ingest net of start-up: wall {wall - start_wall:.3f} s; CPU {cpu - start_cpu:.3f} s; "
              f"RSS {(rss - start_rss) / 1e6:.1f} MB = {(rss - start_rss) / body:.2f} x body")
        print(f"sqlite3 -json dump to /dev/null: wall best {shell_wall:.3f} s of {shell_walls}; "
              f"CPU best {shell_cpu:.3f} s; peak RSS {shell_rss / 1e6:.1f} MB")
        print(f"ratio ingest / sqlite3 shell: wall {wall / shell_wall:.2f} "
              f"(net of start-up {(wall - start_wall) / shell_wall:.2f}), CPU {cpu / shell_cpu:.2f} "
              f"(net {(cpu - start_cpu) / shell_cpu:.2f})")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
