#!/usr/bin/env python3
"""Checks qnl-lm against the reference Python stack (transformers + peft) on the same files.

  PY="$(bash bench/lm/reference_env.sh)"
  "$PY" bench/lm/interop_check.py [--qnl-lm build/lm/qnl-lm] [--model DIR | --model-id ID]
                                  [--adapter DIR] [--threads 2]

Both sides read the same model folder (`qnl-lm fetch ID` unless --model is given). Checks:
  tokens    ids of 20 hard texts identical (`qnl-lm tokenize`)
  logprobs  log-softmax at the last position of 5 prompts within 1e-3 (`qnl-lm logprobs`),
            for the base, for an adapter trained by `qnl-lm train` (or --adapter), and for a
            random adapter written by peft (so our reader takes a third-party adapter too)
  score     total log-probability of each prompt's tokens after the first (`qnl-lm score`),
            within 1e-3 per token, for the same three
  greedy    20 greedy tokens identical (`qnl-lm generate --raw --ids --temperature 0`), with
            and without the adapters
Prints a table and exits 1 on any mismatch.
"""

import argparse
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lmref  # noqa: E402

LOGPROB_TOLERANCE = lmref.LOGPROB_TOLERANCE
GREEDY_NEW = 20

# One per line on qnl-lm's stdin, so none holds a newline; the ones with runs of newlines and
# tabs are what a line can carry of them (tabs, carriage-return-free whitespace runs).
TEXTS = [
    "hello world",
    "omg that's amazing!! we should go there this weekend x",
    "I'M SURE they'll've done it, haven't they? You're right, we'd know.",
    "emoji 🌿🎉 and a family 👩‍👩‍👧‍👦 and a flag 🇬🇧 and skin tones 👍🏽",
    "中文分词测试：我们今天去公园散步。日本語のテキストも、한국어도.",
    "accents: café, naïve, Ålesund, façade, über, São Paulo, Dvořák",
    "digits 1234567890 and 3.14159, 1,000,000 and 0x1F, 2027-01-03 19:40",
    "    four leading spaces, then   three, then\ttab\t\tand two tabs",
    "trailing spaces   ",
    "sudo dpkg -i ./quenloft_0.1.0_amd64.deb && apt-get install -f",
    "see https://example.org/path?q=a+b&lang=en#frag or mailto:someone@example.com",
    "<|im_start|>user hi there<|im_end|> <|im_start|>assistant",
    "<|endoftext|>text right after a special token<|im_end|>",
    "ok so next week works, maybe around half 7!",
    "C++: std::vector<int> v{1, 2, 3}; for (auto& x : v) x *= 2;",
    "def f(x):    return x**2  # a comment with    spaces",
    "«quotes» “curly” ‘single’ — dashes – and… ellipses",
    "Straße, ﬁ ligature, Ⅻ numerals, ½ fractions, ² superscripts",
    "a",
    "",
]

PROMPTS = [
    "The capital of France is",
    "hey how are you doing today? i'm good thanks, just got back from work",
    "<|im_start|>user what did you have for dinner last night?<|im_end|> <|im_start|>assistant",
    "def fibonacci(n):",
    "Once upon a time, in a small village by the sea, there lived",
]

GREEDY_PROMPTS = [
    "The capital of France is",
    "<|im_start|>user\nwhat do you do for work?<|im_end|>\n<|im_start|>assistant\n",
]

# A few pairs for the adapter our trainer makes; a high learning rate so that a handful of steps
# moves the outputs enough for the comparison with the adapter to mean something.
TRAIN_PAIRS = [
    {"prompt": "what are you up to this weekend?", "reply": "omg nothing much, maybe a walk 🌿"},
    {"prompt": "what did you have for dinner?", "reply": "pasta again haha x"},
    {"prompt": "what do you do for work?", "reply": "i teach year 4, it's chaos but fun"},
    {"prompt": "are you free on thursday?", "reply": "yes! after 6 works x"},
]


class Table:
    def __init__(self):
        self.rows = []
        self.failures = 0

    def add(self, check, case, detail, ok):
        self.rows.append((check, case, detail, "ok" if ok else "MISMATCH"))
        self.failures += 0 if ok else 1

    def print(self):
        heads = ("check", "case", "detail", "result")
        widths = [max(len(h), *(len(r[i]) for r in self.rows)) for i, h in enumerate(heads)]
        line = "  ".join(h.ljust(w) for h, w in zip(heads, widths))
        print(line)
        print("-" * len(line))
        for r in self.rows:
            print("  ".join(c.ljust(w) for c, w in zip(r, widths)))


def short(text, n=38):
    text = text.replace("\n", "\\n").replace("\t", "\\t")
    return text if len(text) <= n else text[: n - 1] + "…"


def check_tokens(table, qnl, folder, tok):
    ours = qnl.json_lines("tokenize", "--model", folder, stdin="".join(t + "\n" for t in TEXTS))
    if len(ours) != len(TEXTS):
        table.add("tokens", "all", f"{len(ours)} lines back for {len(TEXTS)}", False)
        return
    for text, got in zip(TEXTS, ours):
        want = tok(text, add_special_tokens=False)["input_ids"]
        if got == want:
            table.add("tokens", short(text), f"{len(want)} ids", True)
        else:
            at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b),
                      min(len(got), len(want)))
            table.add("tokens", short(text),
                      f"differ at {at}: ours {got[at:at + 4]} ref {want[at:at + 4]}", False)


def reference_logprobs(torch, model, tok, prompts):
    out = []
    with torch.no_grad():
        for p in prompts:
            ids = tok(p, add_special_tokens=False)["input_ids"]
            logits = model(torch.tensor([ids])).logits[0, -1].to(torch.float64)
            out.append(torch.log_softmax(logits, dim=-1))
    return out


def check_logprobs(table, torch, qnl, folder, adapter, label, ref, base_ref=None):
    args = ["--model", folder] + (["--adapter", adapter] if adapter else [])
    ours = qnl.json_lines("logprobs", *args, stdin="".join(p + "\n" for p in PROMPTS))
    if len(ours) != len(PROMPTS):
        table.add("logprobs", label, f"{len(ours)} lines back for {len(PROMPTS)}", False)
        return
    for i, (p, got, want) in enumerate(zip(PROMPTS, ours, ref)):
        got = torch.tensor(got, dtype=torch.float64)
        if got.shape != want.shape:
            table.add("logprobs", f"{label} #{i + 1}", f"{got.numel()} values, want "
                      f"{want.numel()}", False)
            continue
        diff = float((got - want).abs().max())
        detail = f"max |Δ| {diff:.2e}; top ours {int(got.argmax())} ref {int(want.argmax())}"
        if base_ref is not None:  # how far the adapter moved the reference, for scale
            detail += f"; adapter moves ref by {float((want - base_ref[i]).abs().max()):.2e}"
        table.add("logprobs", f"{label} #{i + 1} {short(p, 24)}", detail,
                  diff <= LOGPROB_TOLERANCE)


def reference_scores(torch, model, tok, lines):
    """Total log-probability of each line's tokens after the first, as `qnl-lm score`."""
    out = []
    with torch.no_grad():
        for line in lines:
            ids = tok(line, add_special_tokens=False)["input_ids"]
            logp = torch.log_softmax(model(torch.tensor([ids])).logits[0].to(torch.float64), -1)
            out.append((float(logp[:-1].gather(1, torch.tensor(ids[1:])[:, None]).sum()),
                        len(ids) - 1))
    return out


def check_scores(table, qnl, folder, adapter, label, ref):
    args = ["--model", folder] + (["--adapter", adapter] if adapter else [])
    ours = [float(x) for x in qnl.run("score", *args,
                                      stdin="".join(p + "\n" for p in PROMPTS)).split()]
    if len(ours) != len(PROMPTS):
        table.add("score", label, f"{len(ours)} numbers back for {len(PROMPTS)}", False)
        return
    for i, (got, (want, n)) in enumerate(zip(ours, ref)):
        diff = abs(got - want)
        table.add("score", f"{label} #{i + 1} {short(PROMPTS[i], 24)}",
                  f"ours {got:.6f} ref {want:.6f}; |Δ| {diff:.1e} over {n} tokens",
                  diff <= LOGPROB_TOLERANCE * max(n, 1))


def reference_greedy(torch, model, tok, prompt):
    """Greedy ids step by step (so each step's top-2 margin is known), stopping after the
    end-of-turn token as the generator does."""
    ids = tok(prompt, add_special_tokens=False)["input_ids"]
    eos = {tok.convert_tokens_to_ids("<|im_end|>"), tok.eos_token_id}
    new, margins, past = [], [], None
    with torch.no_grad():
        inp = torch.tensor([ids])
        for _ in range(GREEDY_NEW):
            out = model(inp, past_key_values=past, use_cache=True)
            past = out.past_key_values
            top = torch.topk(out.logits[0, -1], 2)
            nxt = int(top.indices[0])
            margins.append(float(top.values[0] - top.values[1]))
            new.append(nxt)
            if nxt in eos:
                break
            inp = torch.tensor([[nxt]])
    return new, margins, eos


def check_greedy(table, torch, qnl, folder, adapter, label, model, tok):
    args = ["--model", folder, "--raw", "--ids", "--temperature", "0", "--max-new",
            str(GREEDY_NEW), "--repetition-penalty", "1"]
    if adapter:
        args += ["--adapter", adapter]
    for prompt in GREEDY_PROMPTS:
        want, margins, eos = reference_greedy(torch, model, tok, prompt)
        out = qnl.run("generate", *args, stdin=prompt).strip().splitlines()
        got = json.loads(out[-1]) if out else []
        # Whether the end-of-turn id is printed is the generator's choice; compare without it.
        g = got[:-1] if got and got[-1] in eos else got
        w = want[:-1] if want and want[-1] in eos else want
        if g == w:
            table.add("greedy", f"{label} {short(prompt, 24)}",
                      f"{len(w)} ids, min top-2 margin {min(margins):.3f}", True)
        else:
            at = next((i for i, (a, b) in enumerate(zip(g, w)) if a != b), min(len(g), len(w)))
            m = f", ref margin there {margins[at]:.2e}" if at < len(margins) else ""
            table.add("greedy", f"{label} {short(prompt, 24)}",
                      f"differ at {at}: ours {g[at:at + 3]} ref {w[at:at + 3]}{m}", False)


def train_adapter(qnl, folder, out_dir):
    pairs = os.path.join(out_dir, "pairs.jsonl")
    with open(pairs, "w") as f:
        for p in TRAIN_PAIRS * 4:
            f.write(json.dumps(p) + "\n")
    adapter = os.path.join(out_dir, "ours")
    qnl.run("train", "--model", folder, "--pairs", pairs, "--out", adapter, "--steps", "6",
            "--batch", "2", "--seq-len", "64", "--lr", "5e-3", "--seed", "7",
            "--eval-every", "1000")
    return adapter


def write_peft_adapter(torch, peft, folder, out_dir):
    """A random LoRA adapter (r 8, alpha 32, non-zero B) as peft itself writes one."""
    import transformers
    base = transformers.AutoModelForCausalLM.from_pretrained(folder, torch_dtype=torch.float32)
    config = peft.LoraConfig(r=8, lora_alpha=32, lora_dropout=0.0, bias="none",
                             target_modules=["q_proj", "k_proj", "v_proj", "o_proj"],
                             task_type="CAUSAL_LM")
    torch.manual_seed(11)  # lora_A's initialisation draws from the global generator
    pm = peft.get_peft_model(base, config)
    gen = torch.Generator().manual_seed(11)
    with torch.no_grad():
        for name, p in pm.named_parameters():
            if "lora_B" in name:
                p.copy_(torch.randn(p.shape, generator=gen) * 0.002)
    path = os.path.join(out_dir, "peft")
    pm.save_pretrained(path, safe_serialization=True)
    return path


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--qnl-lm", help="the qnl-lm executable (default: build tree, then PATH)")
    ap.add_argument("--model", help="model folder (default: what `qnl-lm fetch` gives)")
    ap.add_argument("--model-id", default=lmref.DEFAULT_MODEL_ID)
    ap.add_argument("--adapter", help="adapter folder to check (default: train one now)")
    ap.add_argument("--threads", type=int, default=2)
    args = ap.parse_args()

    qnl = lmref.QnlLm(lmref.find_qnl_lm(args.qnl_lm), args.threads)
    folder = lmref.model_folder(args, qnl)
    torch, transformers, peft = lmref.reference_stack(args.threads)
    print(f"model folder: {folder}")
    print(f"reference: {lmref.versions()}; threads {args.threads}")

    table = Table()
    with tempfile.TemporaryDirectory(prefix="qnl-interop-") as tmp:
        base, tok = lmref.load_reference(folder, threads=args.threads)
        check_tokens(table, qnl, folder, tok)
        base_ref = reference_logprobs(torch, base, tok, PROMPTS)
        check_logprobs(table, torch, qnl, folder, None, "base", base_ref)
        check_scores(table, qnl, folder, None, "base", reference_scores(torch, base, tok, PROMPTS))
        check_greedy(table, torch, qnl, folder, None, "base", base, tok)

        adapters = [("ours", args.adapter or train_adapter(qnl, folder, tmp)),
                    ("peft", write_peft_adapter(torch, peft, folder, tmp))]
        for label, adapter in adapters:
            model = peft.PeftModel.from_pretrained(
                transformers.AutoModelForCausalLM.from_pretrained(
                    folder, torch_dtype=torch.float32, attn_implementation="eager"), adapter)
            model.eval()
            ref = reference_logprobs(torch, model, tok, PROMPTS)
            check_logprobs(table, torch, qnl, folder, adapter, f"+{label}", ref, base_ref)
            check_scores(table, qnl, folder, adapter, f"+{label}",
                         reference_scores(torch, model, tok, PROMPTS))
            check_greedy(table, torch, qnl, folder, adapter, f"+{label}", model, tok)
            del model

    table.print()
    passed = len(table.rows) - table.failures
    print(f"\ninterop: {passed} passed, {table.failures} failed")
    return 1 if table.failures else 0


if __name__ == "__main__":
    sys.exit(main())
