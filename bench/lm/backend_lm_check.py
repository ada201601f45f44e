#!/usr/bin/env python3
"""The service end to end with the real base model: a run trains a LoRA adapter, chat streams a
reply, and the exported bundle's adapter loads in peft and gives qnl-lm's log-probabilities.

  PY="$(bash bench/lm/reference_env.sh)"
  "$PY" bench/lm/backend_lm_check.py --backend build/backend/qnl-backend
                                     [--qnl-lm build/lm/qnl-lm] [--model DIR | --model-id ID]
                                     [--exchanges tests/lm/fixtures/chat_exchanges.json]

Starts qnl-backend on a free port with a fresh data folder and qnl-lm as its language model,
posts a few dozen messages with the person's replies, runs a training (the small set keeps it
to a few steps) and checks its events, one chat reply, and the bundle: manifest.toml read by
tomllib names the base model and the sha256 of its weights, README.txt is there, the adapter
loads with PeftModel.from_pretrained and every tensor of it lands in the model, and qnl-lm with
that adapter gives peft's log-probabilities of a fixed reply. Prints one line of figures; exits 1
with the reason on the first failed check.
"""

import argparse
import hashlib
import http.client
import json
import math
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import tomllib
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lmref  # noqa: E402

USER = "e2e"
FIXTURE = os.path.join(lmref.ROOT, "tests", "lm", "fixtures", "chat_exchanges.json")
BUNDLE_FILES = {"adapter/adapter_config.json", "adapter/adapter_model.safetensors", "audit.log",
                "eval_report.md", "manifest.toml", "README.txt", "style_profile.json"}
# A reply in the chat layout, one line (qnl-lm reads a text per line), cut after each of its
# words so the comparison covers positions inside the reply as well as its end.
FIXED_PROMPT = "<|im_start|>user are you free on thursday?<|im_end|> <|im_start|>assistant"
FIXED_REPLY = " yes! after 6 works, the usual place? x<|im_end|>"


class CheckFailed(Exception):
    pass


def require(ok, message):
    if not ok:
        raise CheckFailed(message)


def fixed_lines():
    words = FIXED_REPLY.split(" ")
    return [FIXED_PROMPT + " ".join(words[:i]) for i in range(2, len(words) + 1)]


def message_batch(path):
    """The exchanges as a Messages batch: each message from a friend, then the person's reply a
    minute later, spread over four threads."""
    with open(path, encoding="utf-8") as f:
        exchanges = json.load(f)
    items = []
    for i, (message, reply) in enumerate(exchanges):
        when = 1_709_280_000 + i * 3600
        thread = "chat-%d" % (i % 4)
        for n, (text, mine, at) in enumerate(((message, False, when), (reply, True, when + 60))):
            item = {"content": text, "is_user": mine, "source_id": "imessage:%d" % (2 * i + n),
                    "source_type": "imessage", "thread_id": thread,
                    "timestamp": time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime(at))}
            if not mine:
                item["author_identifier"] = "friend-%d" % (i % 4)
            items.append(item)
    return {"kind": "imessage", "source_id": "imessage", "items": items}, len(exchanges)


def sse_messages(response):
    """The data lines of a server-sent event stream, as they come."""
    buffer = b""
    while True:
        chunk = response.read1(65536)
        if not chunk:
            break
        buffer += chunk
        while b"\n\n" in buffer:
            message, buffer = buffer.split(b"\n\n", 1)
            data = [line[5:].lstrip() for line in message.decode("utf-8").splitlines()
                    if line.startswith("data:")]
            if data:
                yield "\n".join(data)


class Backend:
    """qnl-backend on a free port with a data folder of its own; its log kept for a failure."""

    def __init__(self, binary, lm, base_model, workdir):
        self.data = os.path.join(workdir, "data")
        self.log_path = os.path.join(workdir, "backend.log")
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(
            [binary, "--port", "0", "--data-dir", self.data, "--lm", lm, "--base-model",
             base_model], stdout=subprocess.PIPE, stderr=self.log, text=True)
        line = self.proc.stdout.readline()
        match = re.search(r"http://127\.0\.0\.1:(\d+)", line)
        if not match:
            self.close()
            raise CheckFailed("qnl-backend named no address: %r; its log: %s"
                              % (line, self.log_tail()))
        self.port = int(match.group(1))

    def open(self, method, path, body=None, timeout=600):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        data = json.dumps(body).encode() if body is not None else None
        headers = {"Content-Type": "application/json"} if data is not None else {}
        conn.request(method, path, body=data, headers=headers)
        return conn.getresponse()

    def call(self, method, path, body=None, want=200):
        res = self.open(method, path, body)
        payload = res.read()
        require(res.status == want, "%s %s answered %d (want %d): %s"
                % (method, path, res.status, want, payload[:300].decode("utf-8", "replace")))
        return payload

    def log_tail(self, lines=15):
        if not self.log.closed:
            self.log.flush()
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return "".join(f.readlines()[-lines:]).strip() or "(empty)"

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def check_run(backend, batch, exchanges):
    """Posts the batch, runs a training and checks its events; the train figures."""
    backend.call("POST", "/v1/users/%s/sources/items" % USER, batch)
    job = json.loads(backend.call("POST", "/v1/users/%s/runs" % USER, {}, want=202))["job_id"]
    started = time.monotonic()
    res = backend.open("GET", "/v1/users/%s/runs/%s/events" % (USER, job))
    require(res.status == 200, "the run's events answered %d" % res.status)
    events = [json.loads(m) for m in sse_messages(res) if m != "[DONE]"]
    seconds = time.monotonic() - started
    named = {}
    for event in events:
        named.setdefault(event.get("event"), event)
    finished = named.get("job_finished")
    require(finished is not None, "the run's events ended without job_finished: %s"
            % [e.get("event") for e in events])
    require(finished.get("status") == "completed",
            "the run ended %s: %s" % (finished.get("status"), json.dumps(finished.get("data"))))
    selected = named.get("engine_selected")
    require(selected is not None and selected["data"].get("engine") == "lora",
            "engine_selected is not lora: %s (base model: %s)"
            % (json.dumps(selected), json.dumps(named.get("base_model_unavailable"))))
    starting = named.get("mlx_train_starting")
    require(starting is not None, "no mlx_train_starting event")
    iters = starting["data"].get("iters")
    require(isinstance(iters, int) and 1 <= iters <= exchanges,
            "mlx_train_starting has no real step count: %s" % json.dumps(starting["data"]))
    steps = [e["data"] for e in events if e.get("event") == "mlx_step"]
    require([s.get("step") for s in steps] == list(range(1, iters + 1)),
            "mlx_step events are not steps 1..%d: %s" % (iters, [s.get("step") for s in steps]))
    finite = lambda x: isinstance(x, (int, float)) and math.isfinite(x) and x > 0  # noqa: E731
    for s in steps:
        require(finite(s.get("train_loss")), "mlx_step has no finite train loss: %s" % s)
        require(s.get("val_loss") is None or finite(s["val_loss"]),
                "mlx_step has a val loss that is not finite: %s" % s)
    val = [s["val_loss"] for s in steps if s.get("val_loss") is not None]
    require(val, "no mlx_step carried a validation loss")
    completed = named.get("mlx_train_completed")
    require(completed is not None, "no mlx_train_completed event")
    status = json.loads(backend.call("GET", "/v1/users/%s/status" % USER)).get("model") or {}
    require(status.get("engine") == "lora" and status.get("job_id") == job,
            "the user's model after the run is %s" % json.dumps(status))
    step_seconds = [s["step_seconds"] for s in steps if isinstance(s.get("step_seconds"), float)]
    return {"job": job, "iters": iters, "train_loss": [s["train_loss"] for s in steps],
            "val_loss": val[-1], "run_seconds": seconds,
            "step_seconds": sorted(step_seconds)[len(step_seconds) // 2] if step_seconds else 0}


def check_chat(backend):
    """One streamed chat reply: some text, a text-delta per word; the text and seconds."""
    body = {"id": "e2echat000000001", "trigger": "submit-message",
            "messages": [{"id": "m1", "role": "user",
                          "parts": [{"type": "text", "text": "want to get pizza tonight?"}]}]}
    started = time.monotonic()
    res = backend.open("POST", "/v1/users/%s/chat" % USER, body)
    if res.status != 200:
        raise CheckFailed("chat answered %d: %s" % (res.status, res.read()[:300]))
    types, deltas = [], []
    for message in sse_messages(res):
        if message == "[DONE]":
            types.append(message)
            continue
        chunk = json.loads(message)
        types.append(chunk.get("type"))
        if chunk.get("type") == "text-delta":
            deltas.append(chunk.get("delta", ""))
        require(chunk.get("type") != "error", "chat streamed an error: %s" % chunk)
    require(types[:1] == ["start"] and types[-2:] == ["finish", "[DONE]"],
            "chat's stream is not start … finish [DONE]: %s" % types)
    text = "".join(deltas)
    require(len(deltas) >= len(text.strip().split(" ")),
            "chat's reply of %d words came in %d text-delta (want one a word at least): %r"
            % (len(text.strip().split(" ")), len(deltas), text))
    require(text.strip(), "chat's reply is empty")
    return text, time.monotonic() - started


def check_bundle(backend, base_dir, base_name, iters, workdir):
    """Exports the bundle, saves it owner-only as the window does and unpacks it; its manifest
    and the adapter's folder."""
    res = backend.open("GET", "/v1/models/%s/export" % USER)
    payload = res.read()
    require(res.status == 200, "export answered %d: %s" % (res.status, payload[:300]))
    path = os.path.join(workdir, "personal_model_bundle.zip")
    with os.fdopen(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
        f.write(payload)
    require(stat.S_IMODE(os.stat(path).st_mode) == 0o600, "the saved bundle is not 0600")
    unpacked = os.path.join(workdir, "bundle")
    with zipfile.ZipFile(path) as z:
        require(z.testzip() is None, "the bundle's zip has a damaged member")
        names = set(z.namelist())
        require(names == BUNDLE_FILES, "the bundle holds %s, want %s"
                % (sorted(names), sorted(BUNDLE_FILES)))
        z.extractall(unpacked)
    with open(os.path.join(unpacked, "manifest.toml"), "rb") as f:
        try:
            manifest = tomllib.load(f)
        except tomllib.TOMLDecodeError as e:
            raise CheckFailed("manifest.toml is not valid TOML: %s" % e)
    model = manifest.get("model", {})
    require(model.get("engine") == "lora", "the manifest's engine is %r" % model.get("engine"))
    require(model.get("base_model") == base_name,
            "the manifest names the base model %r, want %r" % (model.get("base_model"), base_name))
    require(model.get("base_model_revision"), "the manifest names no base model revision")
    with open(os.path.join(base_dir, "model.safetensors"), "rb") as f:
        sha256 = hashlib.file_digest(f, "sha256").hexdigest()
    require(model.get("base_model_sha256") == sha256,
            "the manifest's base_model_sha256 %r is not the weights' %s"
            % (model.get("base_model_sha256"), sha256))
    steps = model.get("training", {}).get("steps")
    require(steps == iters, "the manifest's training steps %r are not the run's %d" % (steps, iters))
    with open(os.path.join(unpacked, "README.txt"), encoding="utf-8") as f:
        require("PeftModel.from_pretrained" in f.read(), "README.txt does not say how to load it")
    return manifest, os.path.join(unpacked, "adapter"), len(payload)


def check_adapter(qnl, base_dir, adapter_dir, threads):
    """The adapter in peft: every tensor of its file lands in the model, and qnl-lm with it
    gives peft's log-probabilities of the fixed reply. The largest difference, and how far the
    adapter moves the base model's, for scale."""
    torch, transformers, peft = lmref.reference_stack(threads)
    from safetensors.torch import load_file
    base, tok = lmref.load_reference(base_dir, threads=threads)
    lines = fixed_lines()
    base_ref = reference_logprobs(torch, base, tok, lines)
    model = peft.PeftModel.from_pretrained(base, adapter_dir)
    model.eval()
    # A tensor under a name peft does not know would be dropped with a warning at most.
    params = {name: p for name, p in model.named_parameters()}
    for key, tensor in load_file(os.path.join(adapter_dir, "adapter_model.safetensors")).items():
        name = re.sub(r"\.(lora_[AB])\.weight$", r".\1.default.weight", key)
        require(name in params, "adapter tensor %s has no place in the peft model" % key)
        require(torch.equal(params[name].detach().to(tensor.dtype), tensor),
                "adapter tensor %s is not what peft loaded" % key)
    ref = reference_logprobs(torch, model, tok, lines)
    ours = qnl.json_lines("logprobs", "--model", base_dir, "--adapter", adapter_dir,
                          stdin="".join(line + "\n" for line in lines))
    require(len(ours) == len(lines), "qnl-lm logprobs gave %d lines for %d" % (len(ours),
                                                                             len(lines)))
    worst, moved = 0.0, 0.0
    for line, got, want, plain in zip(lines, ours, ref, base_ref):
        got = torch.tensor(got, dtype=torch.float64)
        require(got.shape == want.shape, "qnl-lm gave %d log-probabilities, peft %d"
                % (got.numel(), want.numel()))
        diff = float((got - want).abs().max())
        require(diff <= lmref.LOGPROB_TOLERANCE,
                "log-probabilities after %r differ from peft's by %.2e (tolerance %.0e)"
                % (line[len(FIXED_PROMPT):], diff, lmref.LOGPROB_TOLERANCE))
        worst = max(worst, diff)
        moved = max(moved, float((want - plain).abs().max()))
    return worst, moved


def reference_logprobs(torch, model, tok, lines):
    out = []
    with torch.no_grad():
        for line in lines:
            ids = tok(line, add_special_tokens=False)["input_ids"]
            out.append(torch.log_softmax(model(torch.tensor([ids])).logits[0, -1]
                                         .to(torch.float64), dim=-1))
    return out


def find_backend(given):
    for c in (given, os.path.join(lmref.ROOT, "build", "backend", "qnl-backend")):
        if c and os.path.isfile(c) and os.access(c, os.X_OK):
            return os.path.abspath(c)
    sys.exit("qnl-backend not found: build it (cmake --build build --target qnl-backend) or "
             "pass --backend")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--backend", help="the qnl-backend executable (default: build tree)")
    ap.add_argument("--qnl-lm", help="the qnl-lm executable (default: build tree, then PATH)")
    ap.add_argument("--model", help="base model folder (default: what `qnl-lm fetch` gives)")
    ap.add_argument("--model-id", default=lmref.DEFAULT_MODEL_ID)
    ap.add_argument("--exchanges", default=FIXTURE,
                    help="JSON list of [message, reply] pairs (default: the test fixture)")
    ap.add_argument("--threads", type=int, default=2)
    args = ap.parse_args()

    started = time.monotonic()
    backend_exe = find_backend(args.backend)
    qnl = lmref.QnlLm(lmref.find_qnl_lm(args.qnl_lm), args.threads)
    base_dir = lmref.model_folder(args, qnl)
    batch, exchanges = message_batch(args.exchanges)
    workdir = tempfile.mkdtemp(prefix="qnl-backend-lm-")
    backend = None
    try:
        # The hub id, so the service takes the path it takes for a user (`qnl-lm fetch`, which
        # finds the model already in place); a folder given is passed as a folder.
        base_model = os.path.basename(base_dir) if args.model else args.model_id
        backend = Backend(backend_exe, qnl.exe, base_dir if args.model else base_model, workdir)
        run = check_run(backend, batch, exchanges)
        reply, chat_seconds = check_chat(backend)
        manifest, adapter_dir, zip_bytes = check_bundle(backend, base_dir, base_model, run["iters"], workdir)
        backend.close()
        worst, moved = check_adapter(qnl, base_dir, adapter_dir, args.threads)
    except CheckFailed as e:
        log = backend.log_tail() if backend else ""
        print("backend lm check FAILED: %s" % e, file=sys.stderr)
        if log:
            print("qnl-backend's log ends:\n%s" % log, file=sys.stderr)
        return 1
    finally:
        if backend:
            backend.close()
        shutil.rmtree(workdir, ignore_errors=True)
    losses = run["train_loss"]
    print("backend lm check: ok; %d steps, train loss %.3f -> %.3f, val loss %.3f, step %.1f s, "
          "run %.1f s; chat %.1f s %r; bundle %d KiB; adapter vs peft max |Δ| %.1e (adapter moves "
          "%.1e); total %.0f s"
          % (run["iters"], losses[0], losses[-1], run["val_loss"], run["step_seconds"],
             run["run_seconds"], chat_seconds, reply[:40], zip_bytes // 1024, worst, moved,
             time.monotonic() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
