#!/usr/bin/env python3
"""Tokenizer speed, ours beside the reference library's, on one text, and whether the ids agree.

    python3 -m venv /tmp/tokref && /tmp/tokref/bin/pip install tokenizers
    /tmp/tokref/bin/python bench/lm/tokenizer_reference_bench.py \\
        --bench build/bench/lm/tokenizer_bench [--tokenizer FILE] [--text FILE] [--megabytes 8]

Without --text the text is this checkout's Markdown and C++ sources plus the tokenizer test
texts, repeated to the size asked. The reference spreads one long text over its threads;
compare CPU time for the work done, wall time for what a caller waits.
"""
import argparse
import json
import pathlib
import subprocess
import sys
import tempfile
import time

import tokenizers

ROOT = pathlib.Path(__file__).resolve().parents[2]
FIXTURES = ROOT / "tests" / "lm" / "text" / "fixtures"


def sample_text(megabytes: float) -> str:
    parts = [case["text"] for case in
             json.loads((FIXTURES / "tokenizer_vectors.json").read_text())["cases"]]
    for pattern in ("*.md", "src/**/*.cpp", "backend/**/*.cpp"):
        for path in sorted(ROOT.glob(pattern)):
            parts.append(path.read_text(encoding="utf-8", errors="replace"))
    text = "\n".join(parts)
    want = int(megabytes * 1e6)
    return (text * (want // max(1, len(text.encode())) + 1))[:want]


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", required=True, help="the tokenizer_bench executable")
    parser.add_argument("--tokenizer", default=str(FIXTURES / "smollm2-135m-instruct.tokenizer.json"))
    parser.add_argument("--text")
    parser.add_argument("--megabytes", type=float, default=8)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as scratch:
        text_path = pathlib.Path(args.text or pathlib.Path(scratch) / "text.txt")
        if not args.text:
            text_path.write_bytes(sample_text(args.megabytes).encode("utf-8"))
        # Bytes as they are: read_text would turn \r\n into \n for one side only.
        text = text_path.read_bytes().decode("utf-8")
        megabytes = len(text.encode()) / 1e6
        ids_path = pathlib.Path(scratch) / "ids.json"
        print("ours:")
        subprocess.run([args.bench, "--tokenizer", args.tokenizer, "--text", str(text_path),
                        "--ids", str(ids_path)], check=True)
        ours = json.loads(ids_path.read_text())
    print(f"reference (tokenizers {tokenizers.__version__}):")
    start = time.perf_counter()
    tokenizer = tokenizers.Tokenizer.from_file(args.tokenizer)
    if hasattr(tokenizer, "compile"):
        tokenizer = tokenizer.compile()
    print(f"load tokenizer.json: {time.perf_counter() - start:.3f} s")
    reference = None
    for number in (1, 2, 3):
        start = time.perf_counter()
        cpu_start = time.process_time()
        ids = tokenizer.encode(text, add_special_tokens=False).ids
        seconds = time.perf_counter() - start
        cpu = time.process_time() - cpu_start
        print(f"encode pass {number}: {megabytes:.2f} MB in {seconds:.3f} s = "
              f"{megabytes / seconds:.1f} MB/s (CPU {cpu:.3f} s = {megabytes / cpu:.1f} MB/s), "
              f"{len(ids)} tokens")
        reference = reference or ids
    same = ours == reference
    print("ids identical" if same else f"ids DIFFER ({len(ours)} ours, {len(reference)} reference)")
    sys.exit(0 if same else 1)


if __name__ == "__main__":
    main()
