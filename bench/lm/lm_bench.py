#!/usr/bin/env python3
"""Speed and memory of qnl-lm beside the reference Python stack, in one run on one machine.

  PY="$(bash bench/lm/reference_env.sh)"
  "$PY" bench/lm/lm_bench.py [--qnl-lm build/lm/qnl-lm] [--model DIR | --model-id ID]
                             [--threads 2] [--train-steps 5] [--new-tokens 64]

Figures, each for ours (qnl-lm) and the reference (transformers + peft on torch, fp32):
  training step   batch 8 x 128 tokens, LoRA r 8 / alpha 16 on q,k,v,o, AdamW on the adapter;
                  the median step after the first (ours: the gaps between `train`'s step lines)
  first token     after a 200-token prompt, the model already loaded (ours: `serve`, after a
                  warm-up request)
  decoding        tokens/s after the first token, greedy, with the KV cache
  peak RSS        of the training and of the serving process (each side in its own process)
Goals are printed beside. Not a test: it prints figures and exits 0 unless something fails.
"""

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lmref  # noqa: E402

BATCH, SEQ_LEN, RANK, ALPHA = 8, 128, 8, 16
PROMPT_TOKENS = 200
GOALS = {  # figure: (goal, higher is better)
    "step_s": (3.2, False),
    "first_token_s": (0.4, False),
    "decode_tok_s": (20.0, True),
    "train_rss_gb": (3.5, False),
    "serve_rss_gb": (1.0, False),
}

WORDS = ("i you we they it the a an and but so then maybe really just home work week dinner "
         "pasta walk river train late early tomorrow tonight friday weekend coffee tea music "
         "film book garden rain sun cold warm happy tired busy free call text send photo "
         "birthday party meet see come go stay bring make cook eat sleep run drive haha omg "
         "ok yes no thanks please sorry love nice great fine good").split()


def pairs(n, seed=5):
    rng = random.Random(seed)
    out = []
    for _ in range(n):
        prompt = " ".join(rng.choice(WORDS) for _ in range(rng.randint(6, 16))) + "?"
        reply = " ".join(rng.choice(WORDS) for _ in range(rng.randint(10, 30)))
        out.append({"prompt": prompt, "reply": reply})
    return out


def story_request(tok, target):
    """A user message whose chat-rendered prompt is about `target` tokens long."""
    ask = "Please write a long, detailed story that continues from these notes: "
    rng = random.Random(9)
    words = []
    while True:
        text = ask + " ".join(words)
        n = len(tok.apply_chat_template([{"role": "user", "content": text}], tokenize=True,
                                        add_generation_prompt=True))
        if n >= target:
            return text, n
        words.append(rng.choice(WORDS))


def wait_rss(proc):
    """Waits for the child and returns (exit status, its peak RSS in GB)."""
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, usage.ru_maxrss / 1e6  # ru_maxrss is in KiB on Linux


def read_all(f):
    f.seek(0)
    return f.read()


def env_threads(threads):
    env = dict(os.environ)
    env["OMP_NUM_THREADS"] = str(threads)
    return env


# ---- ours -------------------------------------------------------------------------------------

def ours_train(qnl, folder, steps, tmp):
    path = os.path.join(tmp, "pairs.jsonl")
    with open(path, "w") as f:
        for p in pairs(600):
            f.write(json.dumps(p) + "\n")
    argv = qnl.argv("train", "--model", folder, "--pairs", path, "--out",
                    os.path.join(tmp, "adapter"), "--steps", str(steps), "--batch", str(BATCH),
                    "--seq-len", str(SEQ_LEN), "--rank", str(RANK), "--alpha", str(ALPHA),
                    "--eval-every", "100000", "--time-budget", "3600", "--seed", "1")
    err = tempfile.TemporaryFile(mode="w+")
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=err, text=True,
                            env=env_threads(qnl.threads))
    stamps = []
    for line in proc.stdout:
        try:
            event = json.loads(line)
        except ValueError:
            continue
        if event.get("event") == "step":
            stamps.append(time.perf_counter())
    code, rss = wait_rss(proc)
    err = read_all(err)
    if code != 0 or len(stamps) < 2:
        sys.exit(f"qnl-lm train failed ({code}, {len(stamps)} steps): {err.strip()[-300:]}")
    gaps = [b - a for a, b in zip(stamps, stamps[1:])]
    return {"step_s": statistics.median(gaps), "train_rss_gb": rss, "steps": len(stamps)}


def ours_serve(qnl, folder, content, new_tokens):
    err = tempfile.TemporaryFile(mode="w+")
    proc = subprocess.Popen(qnl.argv("serve", "--model", folder), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=err, text=True,
                            bufsize=1, env=env_threads(qnl.threads))

    def ask(rid, max_new):
        req = {"id": rid, "messages": [{"role": "user", "content": content}],
               "max_new": max_new, "temperature": 0}
        t0 = time.perf_counter()
        proc.stdin.write(json.dumps(req) + "\n")
        proc.stdin.flush()
        stamps = []
        for line in proc.stdout:
            msg = json.loads(line)
            if msg.get("id") != rid:
                continue
            if "error" in msg:
                sys.exit(f"qnl-lm serve: {msg['error']}")
            if "token" in msg:
                stamps.append(time.perf_counter())
            if msg.get("done"):
                return t0, stamps
        proc.wait()
        sys.exit("qnl-lm serve ended early: " + read_all(err).strip()[-300:])

    ask("warm-up", 2)
    t0, stamps = ask("timed", new_tokens)
    proc.stdin.close()
    code, rss = wait_rss(proc)
    err = read_all(err)
    if code != 0 or len(stamps) < 2:
        sys.exit(f"qnl-lm serve failed ({code}, {len(stamps)} tokens): {err.strip()[-300:]}")
    return {"first_token_s": stamps[0] - t0,
            "decode_tok_s": (len(stamps) - 1) / (stamps[-1] - stamps[0]),
            "serve_rss_gb": rss, "new_tokens": len(stamps)}


# ---- the reference, each part in a child process of its own (for its own peak RSS) -------------

def child_train(folder, threads, steps):
    torch, transformers, peft = lmref.reference_stack(threads)
    model = transformers.AutoModelForCausalLM.from_pretrained(
        folder, torch_dtype=torch.float32, attn_implementation="eager")
    tok = transformers.AutoTokenizer.from_pretrained(folder)
    config = peft.LoraConfig(r=RANK, lora_alpha=ALPHA, lora_dropout=0.05, bias="none",
                             target_modules=["q_proj", "k_proj", "v_proj", "o_proj"],
                             task_type="CAUSAL_LM")
    model = peft.get_peft_model(model, config)
    model.train()
    text = "\n".join(p["prompt"] + "\n" + p["reply"] for p in pairs(600))
    ids = tok(text, add_special_tokens=False)["input_ids"]
    opt = torch.optim.AdamW([p for p in model.parameters() if p.requires_grad], lr=2e-4)
    times = []
    for s in range(steps):
        start = (s * BATCH * SEQ_LEN) % (len(ids) - BATCH * SEQ_LEN)
        x = torch.tensor(ids[start:start + BATCH * SEQ_LEN]).view(BATCH, SEQ_LEN)
        t0 = time.perf_counter()
        loss = model(input_ids=x, labels=x).loss
        loss.backward()
        opt.step()
        opt.zero_grad(set_to_none=True)
        times.append(time.perf_counter() - t0)
    return {"step_s": statistics.median(times[1:]) if len(times) > 1 else times[0]}


def child_serve(folder, threads, new_tokens):
    torch, transformers, _ = lmref.reference_stack(threads)
    model = transformers.AutoModelForCausalLM.from_pretrained(
        folder, torch_dtype=torch.float32, attn_implementation="eager")
    model.eval()
    tok = transformers.AutoTokenizer.from_pretrained(folder)
    content, _ = story_request(tok, PROMPT_TOKENS)
    ids = tok.apply_chat_template([{"role": "user", "content": content}], tokenize=True,
                                  add_generation_prompt=True)

    def run(max_new):
        stamps, past = [], None
        t0 = time.perf_counter()
        with torch.no_grad():
            inp = torch.tensor([ids])
            for _ in range(max_new):
                out = model(inp, past_key_values=past, use_cache=True)
                past = out.past_key_values
                nxt = int(out.logits[0, -1].argmax())
                stamps.append(time.perf_counter())
                inp = torch.tensor([[nxt]])
        return t0, stamps

    run(2)
    t0, stamps = run(new_tokens)
    return {"first_token_s": stamps[0] - t0,
            "decode_tok_s": (len(stamps) - 1) / (stamps[-1] - stamps[0])}


def reference(kind, folder, threads, count):
    argv = [sys.executable, os.path.abspath(__file__), "--child", kind, "--model", folder,
            "--threads", str(threads), "--train-steps", str(count), "--new-tokens", str(count)]
    err = tempfile.TemporaryFile(mode="w+")
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=err, text=True,
                            env=env_threads(threads))
    out = proc.stdout.read()
    code, rss = wait_rss(proc)
    err = read_all(err)
    if code != 0:
        sys.exit(f"reference {kind} failed: {err.strip()[-500:]}")
    figures = json.loads(out.strip().splitlines()[-1])
    figures["train_rss_gb" if kind == "train" else "serve_rss_gb"] = rss
    return figures


# ---- the table --------------------------------------------------------------------------------

def print_table(ours, ref, notes):
    rows = [("training step (8x128, LoRA r8 q,k,v,o)", "step_s", "s"),
            (f"first token after {PROMPT_TOKENS}-token prompt", "first_token_s", "s"),
            ("decoding", "decode_tok_s", "tok/s"),
            ("peak RSS, training", "train_rss_gb", "GB"),
            ("peak RSS, serving", "serve_rss_gb", "GB")]
    head = f"{'figure':42} {'goal':>12} {'ours':>9} {'meets':>5} {'reference':>10} {'ours/ref':>9}"
    print(head)
    print("-" * len(head))
    for label, key, unit in rows:
        goal, higher = GOALS[key]
        o, r = ours.get(key), ref.get(key)
        meets = "" if o is None else ("yes" if (o >= goal if higher else o <= goal) else "NO")
        goal_s = f"{'>=' if higher else '<='} {goal:g} {unit}"
        fmt = (lambda v: "-" if v is None else f"{v:.3f}" if v < 10 else f"{v:.1f}")
        ratio = "-" if o is None or r is None or r == 0 else f"{o / r:.2f}"
        print(f"{label:42} {goal_s:>12} {fmt(o):>9} {meets:>5} {fmt(r):>10} {ratio:>9}")
    if ours and ref:
        faster = lambda k, higher: ("yes" if (ours[k] >= ref[k] if higher else ours[k] <= ref[k])
                                    else "NO")
        print(f"\nours at least as fast as the reference: training step "
              f"{faster('step_s', False)}, decoding {faster('decode_tok_s', True)}")
    print("ours/ref: below 1 is better for seconds and GB, above 1 for tok/s")
    for n in notes:
        print(n)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--qnl-lm")
    ap.add_argument("--model")
    ap.add_argument("--model-id", default=lmref.DEFAULT_MODEL_ID)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--train-steps", type=int, default=5)
    ap.add_argument("--new-tokens", type=int, default=64)
    ap.add_argument("--reference-only", action="store_true",
                    help="measure the reference stack alone (no qnl-lm needed)")
    ap.add_argument("--child", choices=["train", "serve"], help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.child == "train":
        print(json.dumps(child_train(args.model, args.threads, args.train_steps)))
        return 0
    if args.child == "serve":
        print(json.dumps(child_serve(args.model, args.threads, args.new_tokens)))
        return 0

    qnl = None if args.reference_only else lmref.QnlLm(lmref.find_qnl_lm(args.qnl_lm),
                                                       args.threads)
    folder = lmref.model_folder(args, qnl)
    torch, transformers, _ = lmref.reference_stack(args.threads)
    tok = transformers.AutoTokenizer.from_pretrained(folder)
    content, n_prompt = story_request(tok, PROMPT_TOKENS)
    print(f"model folder: {folder}; threads {args.threads}; cores {os.cpu_count()}")
    print(f"reference: {lmref.versions()}")

    ours = {}
    if qnl is not None:
        with tempfile.TemporaryDirectory(prefix="qnl-bench-") as tmp:
            ours.update(ours_train(qnl, folder, args.train_steps + 1, tmp))
        ours.update(ours_serve(qnl, folder, content, args.new_tokens))
    ref = {}
    ref.update(reference("train", folder, args.threads, args.train_steps + 1))
    ref.update(reference("serve", folder, args.threads, args.new_tokens))

    notes = [f"\nprompt: {n_prompt} tokens in the model's own chat template (ours renders it "
             f"with its own system line, so a few tokens differ); {args.new_tokens} new tokens "
             f"asked, greedy",
             f"training: median of {args.train_steps} steps after a first one; reference is "
             f"plain peft (no activation checkpointing), fp32"]
    if qnl is not None and ours.get("new_tokens", args.new_tokens) < args.new_tokens:
        notes.append(f"ours stopped after {ours['new_tokens']} tokens (end of turn)")
    print()
    print_table(ours, ref, notes)
    return 0


if __name__ == "__main__":
    sys.exit(main())
