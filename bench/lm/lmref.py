"""Shared pieces of the language-model interop check and benchmark: finding and running
qnl-lm, getting the base model's folder, and loading the reference stack (transformers + peft
on torch) from that same folder."""

import json
import os
import shutil
import subprocess
import sys

DEFAULT_MODEL_ID = "HuggingFaceTB/SmolLM2-135M-Instruct"
# How far qnl-lm's log-probabilities may be from the reference's.
LOGPROB_TOLERANCE = 1e-3
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def find_qnl_lm(given):
    """The qnl-lm executable: the one given, else $QNL_LM, else the build tree, else PATH."""
    candidates = [given, os.environ.get("QNL_LM"),
                  os.path.join(ROOT, "build", "lm", "qnl-lm"),
                  os.path.join(ROOT, "build", "qnl-lm"), shutil.which("qnl-lm")]
    for c in candidates:
        if c and os.path.isfile(c) and os.access(c, os.X_OK):
            return os.path.abspath(c)
    sys.exit("qnl-lm not found: build it (cmake --build build --target qnl-lm) or pass --qnl-lm")


class QnlLm:
    """Runs qnl-lm subcommands; a failure ends the run with qnl-lm's own error line."""

    def __init__(self, exe, threads):
        self.exe = exe
        self.threads = threads

    def argv(self, sub, *args):
        return [self.exe, sub, *args, "--threads", str(self.threads)]

    def try_run(self, sub, *args, stdin=""):
        """(stdout, None) on success, else (None, qnl-lm's last stderr line)."""
        proc = subprocess.run(self.argv(sub, *args), input=stdin.encode("utf-8"),
                              capture_output=True)
        if proc.returncode != 0:
            err = proc.stderr.decode("utf-8", "replace").strip().splitlines()
            return None, f"qnl-lm {sub} failed ({proc.returncode}): {err[-1] if err else ''}"
        return proc.stdout.decode("utf-8"), None

    def run(self, sub, *args, stdin=""):
        out, err = self.try_run(sub, *args, stdin=stdin)
        if err:
            sys.exit(err)
        return out

    def json_lines(self, sub, *args, stdin=""):
        return [json.loads(line) for line in self.run(sub, *args, stdin=stdin).splitlines()
                if line.strip()]


def model_folder(args, qnl):
    """The base model's folder: --model as given, else what `qnl-lm fetch` puts in place (so
    both sides read the very same files)."""
    if args.model:
        return os.path.abspath(args.model)
    if qnl is not None:
        out, err = qnl.try_run("fetch", args.model_id)
        if out and out.strip():
            return out.strip().splitlines()[-1]
        print(f"{err}; downloading {args.model_id} with huggingface_hub instead",
              file=sys.stderr)
    from huggingface_hub import snapshot_download
    return snapshot_download(args.model_id, allow_patterns=[
        "config.json", "generation_config.json", "model.safetensors", "tokenizer.json",
        "tokenizer_config.json", "special_tokens_map.json"])


def reference_stack(threads):
    """Imports torch/transformers/peft with the thread count set before any work."""
    import torch
    torch.set_num_threads(threads)
    import transformers
    import peft
    transformers.logging.set_verbosity_error()
    return torch, transformers, peft


def load_reference(folder, adapter=None, threads=2):
    """The base model in fp32 with plain attention, optionally with a PEFT adapter, in eval
    mode; and its tokenizer."""
    torch, transformers, peft = reference_stack(threads)
    model = transformers.AutoModelForCausalLM.from_pretrained(
        folder, torch_dtype=torch.float32, attn_implementation="eager")
    if adapter:
        model = peft.PeftModel.from_pretrained(model, adapter)
    model.eval()
    tok = transformers.AutoTokenizer.from_pretrained(folder)
    return model, tok


def versions():
    import torch
    import transformers
    import peft
    return f"torch {torch.__version__}, transformers {transformers.__version__}, " \
           f"peft {peft.__version__}"
