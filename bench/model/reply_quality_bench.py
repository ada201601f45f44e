#!/usr/bin/env python3
"""Reply quality of the personal model, measured through the real service.

Starts qnl-backend on a free port with a fresh data folder, posts a corpus's training batch,
runs training, then asks POST /v1/users/{id}/chat for replies to each held-out situation and
prints a table: the language model (with --lm) and the n-gram model with its ranker against
"nearest own reply" (the user's reply to the most similar training message), "random own
reply", a unigram sampler and the person's real reply.

  reply_quality_bench.py --backend build/backend/qnl-backend --corpus DIR [--sample N]
      [--lm build/lm/qnl-lm [--base-model ID_OR_DIR]] [--embedder PYTHON]
  reply_quality_bench.py --backend … --demo-home build/demo-home

With --embedder (a Python that has sentence-transformers), the table adds the cosine similarity
of sentence embeddings (sentence-transformers/all-MiniLM-L6-v2 from the hub) between each reply
and the person's real reply, and between the reply and the message it answers. "same reply" is
the share of situations whose reply is also given, word for word, to a different situation.

DIR holds train_batch.json (the body of one POST …/sources/items) and test.jsonl (held-out
{situation, reply} pairs). --demo-home reads a home made by qnl-demo-home and holds out a
seeded 10 % of the reply turns the same way. Standard library only.
"""

import argparse
import collections
import http.client
import json
import math
import os
import random
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

STOP_WORDS = set("""
a about above after again against all also am an and any are as at be because been before being
below between both but by can could did do does doing don dont down during each else even ever
few for from further get got had has have having he her here hers him his how i if im in into is
isn it its itself just know let like me more most much must my myself no nor not now of off oh ok
okay on once only or other our ours out over own please really same see she should so some such
than thank thanks that thats the their theirs them then there these they this those through to
too u under until up ur us use very want was we well were what when where which while who whom
why will with would yeah yes yet you your yours yourself
""".split())

WORD = re.compile(r"[\w][\w'.\-/+]*[\w]|[\w]", re.UNICODE)


def words(text):
    return [w.lower() for w in WORD.findall(text)]


def content(text):
    return {w for w in words(text) if w not in STOP_WORDS and not w.isdigit() and len(w) > 1}


def f1(candidate, reference):
    c = collections.Counter(candidate)
    r = collections.Counter(reference)
    overlap = sum((c & r).values())
    if overlap == 0:
        return 0.0
    p = overlap / sum(c.values())
    q = overlap / sum(r.values())
    return 2 * p * q / (p + q)


def rouge_l(candidate, reference):
    if not candidate or not reference:
        return 0.0
    prev = [0] * (len(reference) + 1)
    for a in candidate:
        cur = [0]
        for j, b in enumerate(reference):
            cur.append(prev[j] + 1 if a == b else max(prev[j + 1], cur[j]))
        prev = cur
    lcs = prev[-1]
    if lcs == 0:
        return 0.0
    p = lcs / len(candidate)
    r = lcs / len(reference)
    return 2 * p * r / (p + r)


def relevance(reply, situation):
    """Share of the reply's content words that the situation holds, F1-style on both sides."""
    return f1(sorted(content(reply)), sorted(content(situation)))


def lowercase_start(text):
    for ch in text:
        if ch.isalpha():
            return 1.0 if ch.islower() else 0.0
    return None


def repeats(text):
    w = words(text)
    cw = [x for x in w if x not in STOP_WORDS]
    word_rate = (len(cw) - len(set(cw))) / len(cw) if cw else 0.0
    grams = [tuple(w[i:i + 3]) for i in range(len(w) - 2)]
    gram_rate = (len(grams) - len(set(grams))) / len(grams) if grams else 0.0
    return word_rate, gram_rate


# ---------------------------------------------------------------- corpora

def pairs_from_items(items):
    """(situation, reply) pairs of the user's turns: a run of the user's lines after the other
    side's lines since the user last spoke, per thread in time order."""
    threads = collections.defaultdict(list)
    for item in items:
        threads[item["thread_id"]].append(item)
    pairs = []
    for thread in threads.values():
        thread.sort(key=lambda i: i["timestamp"])
        others, mine = [], []
        for item in thread + [None]:
            if item is None or not item.get("is_user"):
                if mine:
                    if others:
                        pairs.append(("\n".join(others), "\n".join(mine)))
                    others, mine = [], []
                if item is not None:
                    others.append(item["content"])
            else:
                mine.append(item["content"])
    return pairs


def load_corpus(folder):
    with open(os.path.join(folder, "train_batch.json"), encoding="utf-8") as f:
        batch = json.load(f)
    tests = []
    with open(os.path.join(folder, "test.jsonl"), encoding="utf-8") as f:
        for line in f:
            if line.strip():
                tests.append(json.loads(line))
    return batch, tests


def load_demo_home(home, seed):
    """A training batch and held-out pairs from a demo home's Messages database."""
    db = sqlite3.connect(os.path.join(home, "Library", "Messages", "chat.db"))
    rows = db.execute(
        "SELECT m.ROWID, c.chat_identifier, m.text, m.is_from_me, m.date FROM message m "
        "JOIN chat_message_join j ON j.message_id = m.ROWID JOIN chat c ON c.ROWID = j.chat_id "
        "WHERE m.text IS NOT NULL ORDER BY c.chat_identifier, m.date, m.ROWID").fetchall()
    threads = collections.defaultdict(list)
    for rowid, chat, text, mine, date in rows:
        threads[chat].append((rowid, text, bool(mine), date))
    # Units: a run of the user's messages with the other side's messages before it.
    units = []
    for chat, msgs in threads.items():
        others, mine = [], []
        for m in msgs + [None]:
            if m is None or not m[2]:
                if mine and others:
                    units.append((chat, list(others), list(mine)))
                if mine:
                    others, mine = [], []
                if m is not None:
                    others.append(m)
            else:
                mine.append(m)
    rng = random.Random(seed)
    held = set(rng.sample(range(len(units)), max(1, len(units) // 10)))
    dropped = set()
    tests = []
    for k in sorted(held):
        chat, others, mine = units[k]
        tests.append({"id": "d%04d" % k, "situation": "\n".join(m[1] for m in others),
                      "reply": "\n".join(m[1] for m in mine)})
        dropped.update(m[0] for m in others + mine)
    items = []
    for chat, msgs in threads.items():
        for rowid, text, mine, date in msgs:
            if rowid in dropped:
                continue
            stamp = time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime(978307200 + date / 1e9))
            item = {"content": text, "is_user": mine, "source_id": "imessage:%d" % rowid,
                    "source_type": "imessage", "thread_id": "demo:" + chat, "timestamp": stamp}
            if not mine:
                item["author_identifier"] = chat
            items.append(item)
    return {"kind": "imessage", "source_id": "imessage", "items": items}, tests


# ---------------------------------------------------------------- baselines

class Bm25:
    def __init__(self, docs, k1=1.2, b=0.75):
        self.docs = [collections.Counter(words(d)) for d in docs]
        self.lengths = [sum(d.values()) for d in self.docs]
        self.avg = sum(self.lengths) / max(1, len(self.lengths))
        df = collections.Counter()
        for d in self.docs:
            df.update(d.keys())
        n = len(self.docs)
        self.idf = {t: math.log(1 + (n - c + 0.5) / (c + 0.5)) for t, c in df.items()}
        self.postings = collections.defaultdict(list)
        for i, d in enumerate(self.docs):
            for t, c in d.items():
                self.postings[t].append((i, c))
        self.k1, self.b = k1, b

    def best(self, query):
        scores = collections.defaultdict(float)
        for t in set(words(query)):
            for i, c in self.postings.get(t, ()):
                norm = c * (self.k1 + 1) / (c + self.k1 * (1 - self.b + self.b * self.lengths[i] / self.avg))
                scores[i] += self.idf[t] * norm
        if not scores:
            return None
        return max(scores.items(), key=lambda kv: (kv[1], kv[0]))[0]


# ---------------------------------------------------------------- service

class Service:
    def __init__(self, binary, extra=()):
        self.data = tempfile.mkdtemp(prefix="qnl-quality-")
        self.proc = subprocess.Popen([binary, "--port", "0", "--data-dir", self.data, *extra],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        match = re.search(r"http://127\.0\.0\.1:(\d+)", line)
        if not match:
            self.close()
            raise SystemExit("qnl-backend named no address: %r" % line)
        self.port = int(match.group(1))

    def request(self, method, path, body=None, timeout=600):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        data = json.dumps(body).encode() if body is not None else None
        headers = {"Content-Type": "application/json"} if data is not None else {}
        conn.request(method, path, body=data, headers=headers)
        res = conn.getresponse()
        payload = res.read().decode("utf-8", "replace")
        conn.close()
        return res.status, payload

    def train(self, user, batch, deadline_s=1800):
        status, text = self.request("POST", "/v1/users/%s/sources/items" % user, batch)
        if status != 200:
            raise SystemExit("ingest failed: %d %s" % (status, text[:300]))
        status, text = self.request("POST", "/v1/users/%s/runs" % user, {})
        if status != 202:
            raise SystemExit("run failed to start: %d %s" % (status, text[:300]))
        job = json.loads(text)["job_id"]
        started = time.monotonic()
        status, text = self.request("GET", "/v1/users/%s/runs/%s/events" % (user, job), timeout=deadline_s)
        for line in text.splitlines():
            if not line.startswith("data: {"):
                continue
            event = json.loads(line[6:])
            if event.get("event") == "job_finished":
                if event.get("status") != "completed":
                    raise SystemExit("run failed: %s" % json.dumps(event.get("data")))
                return time.monotonic() - started
        raise SystemExit("run events ended without job_finished")

    def chat(self, user, text):
        """The streamed reply, seconds to the first word and to the end."""
        body = {"id": "bench", "trigger": "submit-message",
                "messages": [{"id": "m1", "role": "user", "parts": [{"type": "text", "text": text}]}]}
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        started = time.monotonic()
        conn.request("POST", "/v1/users/%s/chat" % user, body=json.dumps(body).encode(),
                     headers={"Content-Type": "application/json"})
        res = conn.getresponse()
        first = None
        reply = []
        buffer = b""
        while True:
            chunk = res.read1(65536) if hasattr(res, "read1") else res.read(65536)
            if not chunk:
                break
            buffer += chunk
            while b"\n\n" in buffer:
                message, buffer = buffer.split(b"\n\n", 1)
                for line in message.decode("utf-8", "replace").splitlines():
                    if not line.startswith("data: {"):
                        continue
                    event = json.loads(line[6:])
                    if event.get("type") == "text-delta":
                        if first is None:
                            first = time.monotonic() - started
                        reply.append(event["delta"])
        conn.close()
        total = time.monotonic() - started
        return "".join(reply), first if first is not None else total, total

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        shutil.rmtree(self.data, ignore_errors=True)


# ---------------------------------------------------------------- embeddings

EMBED_SCRIPT = r"""
import json, sys
from sentence_transformers import SentenceTransformer
texts = json.load(open(sys.argv[1]))
model = SentenceTransformer("sentence-transformers/all-MiniLM-L6-v2", device="cpu")
vectors = model.encode(texts, batch_size=64, normalize_embeddings=True, show_progress_bar=False)
json.dump([[round(float(x), 6) for x in v] for v in vectors], open(sys.argv[2], "w"))
"""


def embed(python, texts):
    """Unit vectors of `texts` by all-MiniLM-L6-v2, computed by `python` (which has
    sentence-transformers); a dict text -> vector."""
    unique = sorted(set(texts))
    folder = tempfile.mkdtemp(prefix="qnl-embed-")
    try:
        source = os.path.join(folder, "texts.json")
        target = os.path.join(folder, "vectors.json")
        script = os.path.join(folder, "embed.py")
        with open(source, "w") as f:
            json.dump(unique, f)
        with open(script, "w") as f:
            f.write(EMBED_SCRIPT)
        subprocess.run([python, script, source, target], check=True)
        with open(target) as f:
            return dict(zip(unique, json.load(f)))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def cosine(a, b):
    return sum(x * y for x, y in zip(a, b))


# ---------------------------------------------------------------- report

def bootstrap(diffs, rng, rounds=2000):
    n = len(diffs)
    means = sorted(sum(diffs[rng.randrange(n)] for _ in range(n)) / n for _ in range(rounds))
    return sum(diffs) / n, means[int(0.025 * rounds)], means[int(0.975 * rounds) - 1]


def per_situation(replies, test, shuffled_situation, vectors=None):
    real = words(test["reply"])
    rows = []
    for r in replies:
        w = words(r)
        rw, rg = repeats(r)
        row = {"f1": f1(w, real), "rouge": rouge_l(w, real),
               "rel": relevance(r, test["situation"]), "chance": relevance(r, shuffled_situation),
               "words": len(w), "lower": lowercase_start(r), "rep_word": rw, "rep_3gram": rg,
               "sem_real": None, "sem_msg": None}
        if vectors is not None:
            row["sem_real"] = cosine(vectors[r], vectors[test["reply"]])
            row["sem_msg"] = cosine(vectors[r], vectors[test["situation"]])
        rows.append(row)
    out = {}
    for key in rows[0]:
        values = [row[key] for row in rows if row[key] is not None]
        out[key] = sum(values) / len(values) if values else None
    return out


def mean(values):
    values = [v for v in values if v is not None]
    return sum(values) / len(values) if values else float("nan")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--backend", required=True, help="the qnl-backend executable")
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--corpus", help="folder with train_batch.json and test.jsonl")
    source.add_argument("--demo-home", help="a home folder written by qnl-demo-home")
    parser.add_argument("--sample", type=int, default=0, help="held-out situations used (0: all)")
    parser.add_argument("--replies", type=int, default=5, help="model replies per situation")
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--show", type=int, default=0, help="print this many situations with their replies")
    parser.add_argument("--lm", help="qnl-lm: adds the language model as a system")
    parser.add_argument("--base-model", help="hub id or folder of the language model's base model")
    parser.add_argument("--embedder", help="a Python with sentence-transformers, for the semantic measures")
    parser.add_argument("--ask", help="a file of messages (one a line) each engine answers, printed verbatim")
    args = parser.parse_args()

    rng = random.Random(args.seed)
    if args.corpus:
        batch, tests = load_corpus(args.corpus)
    else:
        batch, tests = load_demo_home(args.demo_home, args.seed)
    if args.sample and args.sample < len(tests):
        tests = random.Random(args.seed).sample(tests, args.sample)
    user_items = [i for i in batch["items"] if i.get("is_user")]
    train_pairs = pairs_from_items(batch["items"])
    own_replies = [i["content"] for i in user_items]
    index = Bm25([s for s, _ in train_pairs])
    unigram = collections.Counter(w for r in own_replies for w in words(r))
    vocab, weights = zip(*unigram.items())
    lengths = [len(words(r)) for r in own_replies if words(r)]

    engines = [("n-gram + ranker", ["--engine", "ngram"])]
    if args.lm:
        extra = ["--lm", args.lm] + (["--base-model", args.base_model] if args.base_model else [])
        engines.insert(0, ("language model", extra))
    outputs = collections.defaultdict(list)
    timings = {}
    for name, extra in engines:
        service = Service(args.backend, extra)
        try:
            train_seconds = service.train("bench", batch)
            first_word, per_reply = [], []
            for test in tests:
                model = []
                for _ in range(args.replies):
                    text, first, total = service.chat("bench", test["situation"])
                    model.append(text)
                    first_word.append(first)
                    per_reply.append(total)
                outputs[name].append(model)
            timings[name] = (train_seconds, first_word, per_reply)
            if args.ask:
                with open(args.ask) as f:
                    asked = [line.strip() for line in f if line.strip()]
                print("\n### %s: replies to the asked messages\n" % name)
                print("| message | reply |\n|---|---|")
                for message in asked:
                    text, first, _ = service.chat("bench", message)
                    print("| %s | %s |" % (message, text.replace("\n", " / ").replace("|", "\\|")))
        finally:
            service.close()
    for k, test in enumerate(tests):
        best = index.best(test["situation"])
        nearest = [train_pairs[best][1] if best is not None else rng.choice(own_replies)]
        randoms = [rng.choice(own_replies) for _ in range(args.replies)]
        unigrams = [" ".join(rng.choices(vocab, weights, k=rng.choice(lengths))) for _ in range(args.replies)]
        outputs["nearest own reply"].append(nearest)
        outputs["random own reply"].append(randoms)
        outputs["unigram sampler"].append(unigrams)
        outputs["the person's real reply"].append([test["reply"]])
        if k < args.show:
            print("--- situation: %s\n    real: %s\n    nearest: %s" % (
                test["situation"].replace("\n", " / "), test["reply"], nearest[0]))
            for name, _ in engines:
                for text in outputs[name][k]:
                    print("    %s: %s" % (name, text))

    vectors = None
    if args.embedder:
        texts = [t["situation"] for t in tests] + [t["reply"] for t in tests]
        texts += [r for lists in outputs.values() for replies in lists for r in replies]
        vectors = embed(args.embedder, texts)

    shuffled = [tests[(i + 1 + rng.randrange(len(tests) - 1)) % len(tests)]["situation"] if len(tests) > 1
                else "" for i in range(len(tests))]
    stats = {name: [per_situation(replies, tests[i], shuffled[i], vectors) for i, replies in enumerate(lists)]
             for name, lists in outputs.items()}
    source_name = args.corpus or args.demo_home
    print("\ncorpus: %s; %d held-out situations, %d model replies each; %d training items; training run %s"
          % (source_name, len(tests), args.replies, len(batch["items"]),
             ", ".join("%s %.1f s" % (name, t[0]) for name, t in timings.items())))
    header = ("| system | semantic to real | semantic to message | unigram F1 | ROUGE-L | relevance | chance "
              "| words/reply | lowercase start | repeated words | repeated 3-grams | same reply |")
    print(header)
    print("|" + "---|" * 12)
    sem = lambda rows, key: ("%.3f" % mean(r[key] for r in rows)) if vectors is not None else "n/a"
    for name, rows in stats.items():
        # Situations (distinct messages) whose first reply is also another one's, word for word.
        firsts = [replies[0].strip().lower() for replies in outputs[name]]
        situations = collections.defaultdict(set)
        for test, reply in zip(tests, firsts):
            situations[reply].add(test["situation"])
        same = sum(1 for reply in firsts if len(situations[reply]) > 1) / len(firsts)
        print("| %s | %s | %s | %.3f | %.3f | %.3f | %.3f | %.1f | %.0f %% | %.3f | %.3f | %.0f %% |" % (
            name, sem(rows, "sem_real"), sem(rows, "sem_msg"), mean(r["f1"] for r in rows),
            mean(r["rouge"] for r in rows), mean(r["rel"] for r in rows),
            mean(r["chance"] for r in rows), mean(r["words"] for r in rows),
            100 * mean(r["lower"] for r in rows), mean(r["rep_word"] for r in rows),
            mean(r["rep_3gram"] for r in rows), 100 * same))
    p90 = lambda v: v[min(len(v) - 1, int(0.9 * len(v)))]
    for name, (_, first_word, per_reply) in timings.items():
        first_word.sort()
        per_reply.sort()
        print("\n%s time per reply: median %.1f ms, p90 %.1f ms; first word median %.1f ms, p90 %.1f ms" % (
            name, 1000 * per_reply[len(per_reply) // 2], 1000 * p90(per_reply),
            1000 * first_word[len(first_word) // 2], 1000 * p90(first_word)))
    boot_rng = random.Random(args.seed)
    keys = [("rouge", "ROUGE-L"), ("rel", "relevance"), ("f1", "unigram F1")]
    if vectors is not None:
        keys = [("sem_real", "semantic to real"), ("sem_msg", "semantic to message")] + keys
    for name, _ in engines:
        for other in ("nearest own reply", "n-gram + ranker"):
            if other == name:
                continue
            print("\npaired bootstrap over situations, %s minus %s (mean [95 %% interval]):" % (name, other))
            for key, label in keys:
                diffs = [m[key] - n[key] for m, n in zip(stats[name], stats[other])]
                centre, low, high = bootstrap(diffs, boot_rng)
                print("  %-20s %+.4f [%+.4f, %+.4f]" % (label, centre, low, high))


if __name__ == "__main__":
    main()
