#!/usr/bin/env python3
"""Turns an ingest batch (train_batch.json: {"items": [...]}) into qnl-lm training pairs.

    python3 bench/lm/corpus_pairs.py train_batch.json > pairs.jsonl

Per thread, in time order: the other side's lines since the user last spoke become the
prompt, and the user's following run of lines (joined by newlines) the reply. A reply with
nothing before it in the thread has no prompt and is left out.
"""

import collections
import json
import sys


def pairs_of(items):
    threads = collections.defaultdict(list)
    for item in items:
        content = (item.get("content") or "").strip()
        if content:
            threads[item.get("thread_id", "")].append((item.get("timestamp", ""), item, content))
    for _, lines in sorted(threads.items()):
        lines.sort(key=lambda entry: entry[0])
        others, mine = [], []
        for _, item, content in lines:
            if item.get("is_user"):
                mine.append(content)
                continue
            if mine:
                if others:
                    yield {"prompt": "\n".join(others), "reply": "\n".join(mine)}
                others, mine = [], []
            others.append(content)
        if mine and others:
            yield {"prompt": "\n".join(others), "reply": "\n".join(mine)}


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip().splitlines()[2].strip())
    with open(sys.argv[1], encoding="utf-8") as f:
        batch = json.load(f)
    count = 0
    for pair in pairs_of(batch["items"]):
        sys.stdout.write(json.dumps(pair, ensure_ascii=False) + "\n")
        count += 1
    print(f"corpus_pairs: {count} pairs", file=sys.stderr)


if __name__ == "__main__":
    main()
