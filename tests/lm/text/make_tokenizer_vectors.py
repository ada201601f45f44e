#!/usr/bin/env python3
"""Writes fixtures/tokenizer_vectors.json: the reference library's token ids for hard texts.

The C++ tokenizer must give exactly these ids (tokenizer_vectors_test.cpp). Rerun after
changing the table or the fixture tokenizer:

    python3 -m venv /tmp/tokref && /tmp/tokref/bin/pip install tokenizers
    /tmp/tokref/bin/python tests/lm/text/make_tokenizer_vectors.py

The fixture fixtures/smollm2-135m-instruct.tokenizer.json is the hub file tokenizer.json of
HuggingFaceTB/SmolLM2-135M-Instruct at commit 12fd25f77366fa6b3b4b768ec3050bf629380bac
(Apache-2.0).
"""
import json
import pathlib

import tokenizers

HERE = pathlib.Path(__file__).resolve().parent
TOKENIZER = HERE / "fixtures" / "smollm2-135m-instruct.tokenizer.json"
OUT = HERE / "fixtures" / "tokenizer_vectors.json"

CASES = [
    ("empty", ""),
    ("one space", " "),
    ("plain sentence", "Hello world, how are you today?"),
    ("lowercase chat", "omg haha yes!! see you at half 7 x 🌿"),
    ("contractions", "I'm sure they'll say it's fine, don't you think? WE'RE OK, I'VE been"),
    ("leading and trailing spaces", "   leading and trailing   "),
    ("runs of spaces", "a  b   c    d     e"),
    ("run of 1000 spaces", " " * 1000),
    ("newlines", "line one\nline two\n\n\nline five\n"),
    ("crlf and tabs", "col1\tcol2\r\n\tindented\r\n"),
    ("spaces before newline", "end of line   \n   next"),
    ("unicode spaces", "nbsp\u00a0here ideographic\u3000space em\u2003space"),
    ("line separators", "a\u2028b\u2029c\u0085d\u000be\u000cf"),
    ("mongolian vowel separator", "x\u180ey"),
    ("digits", "1234567890 3.14159 v2.0.1 1,000,000 2027-01-03 12:30"),
    ("digits glued to words", "abc123def 4ever 99problems"),
    ("other numerals", "١٢٣ ४५६ ½ ¾ Ⅻ ① １２３ ²³"),
    ("long number", "1234567890" * 50),
    ("accents precomposed", "café naïve résumé Ångström São Paulo Zürich"),
    ("accents decomposed", "cafe\u0301 nai\u0308ve"),
    ("cjk", "你好，世界！今天天气很好。"),
    ("japanese", "こんにちは、カタカナとひらがな。東京"),
    ("korean", "안녕하세요 세계"),
    ("thai", "สวัสดีครับ"),
    ("arabic and hebrew", "مرحبا بالعالم שלום עולם"),
    ("devanagari", "नमस्ते दुनिया"),
    ("emoji", "😀😃😄 👍🏽 ❤️ 🔥🔥🔥"),
    ("zwj sequences", "👩‍👩‍👧‍👦 👨🏻‍💻 🏳️‍🌈 🧑‍🤝‍🧑"),
    ("flags and keycaps", "🇬🇧🇫🇷🇯🇵 1️⃣ #️⃣"),
    ("dpkg", "sudo dpkg -i package_1.0-1_amd64.deb && apt-get install -f"),
    ("url", "https://example.com/path/to/page?q=1&lang=en#section-2"),
    ("email and handle", "mail me at someone@example.org or @someone_else"),
    ("code", "def f(x):\n    return x**2 + 1  # square\n\nif __name__ == '__main__':\n\tf(3)"),
    ("json", '{"key": [1, 2, {"nested": null}], "b": true}'),
    ("punctuation runs", "wait... what?!?! (really) [yes] {no} <maybe> ~~~ --- ***"),
    ("quotes", "“curly” ‘single’ «guillemets» „low“ 'straight' \"double\""),
    ("apostrophe variants", "it’s rock’n’roll, ’tis y'all's"),
    ("control characters", "a\x00b\x01c\x7fd\x1be"),
    ("special tokens", "<|im_start|>user\nhi there<|im_end|>\n<|im_start|>assistant\n"),
    ("special tokens glued", "abc<|im_end|>def<|endoftext|><|endoftext|>"),
    ("special token with spaces", "  <|im_start|>  x  <|im_end|>  "),
    ("partial special tokens", "<|im_start <|im_end| im_start|> <|endoftext"),
    ("other added tokens", "<filename>main.py<file_sep><gh_stars>10<jupyter_code>"),
    ("very long word", "a" * 5000),
    ("very long mixed word", "Pneumonoultramicroscopicsilicovolcanoconiosis" * 40),
    ("long base64", "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0NTY3ODk=" * 8),
    ("mixed scripts", "Hello мир 世界 🌍 123 café!"),
]


# Other pre-tokenizer sequences that hub files declare, put in place of the fixture's own, so
# that every Split behavior, Digits without individual_digits and ByteLevel's options are
# held to the reference too; likewise ignore_merges and the added tokens' strip flags.
BYTE_LEVEL_PLAIN = {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True,
                    "use_regex": False}
LLAMA3_PATTERN = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}"
                  r"| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+")


def split(pattern, behavior, invert=False, regex=True):
    return {"type": "Split", "pattern": {"Regex" if regex else "String": pattern},
            "behavior": behavior, "invert": invert}


def with_added_token_flags(document):
    """The fixture's added tokens with lstrip, rstrip and single_word set on some."""
    flags = {"<|im_end|>": {"lstrip": True, "rstrip": True},
             "<|im_start|>": {"single_word": True},
             "<|endoftext|>": {"rstrip": True}}
    return [dict(token, **flags.get(token["content"], {})) for token in document["added_tokens"]]


# Each variant changes top-level values of the fixture ("model" entries are merged into it).
VARIANTS = [
    ("llama3-style split", {"pre_tokenizer": {"type": "Sequence", "pretokenizers": [
        split(LLAMA3_PATTERN, "Isolated"), BYTE_LEVEL_PLAIN]}}),
    ("byte level with prefix space", {"pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": True,
                                      "trim_offsets": True, "use_regex": True}}),
    ("digits in runs", {"pre_tokenizer": {"type": "Sequence", "pretokenizers": [
        {"type": "Digits", "individual_digits": False},
        {"type": "ByteLevel", "add_prefix_space": False, "use_regex": True}]}}),
    ("split removed", {"pre_tokenizer": {"type": "Sequence", "pretokenizers": [
        split(r"\s+", "Removed"), BYTE_LEVEL_PLAIN]}}),
    ("split merged with previous", {"pre_tokenizer": {"type": "Sequence", "pretokenizers": [
        split(r"[,.!?]", "MergedWithPrevious"), BYTE_LEVEL_PLAIN]}}),
    ("split merged with next", {"pre_tokenizer": {"type": "Sequence", "pretokenizers": [
        split(" ", "MergedWithNext", regex=False), BYTE_LEVEL_PLAIN]}}),
    ("split contiguous", {"pre_tokenizer": {"type": "Sequence", "pretokenizers": [
        split(r"\p{P}", "Contiguous"), BYTE_LEVEL_PLAIN]}}),
    ("split inverted", {"pre_tokenizer": {"type": "Sequence", "pretokenizers": [
        split(r"\p{L}+", "Isolated", invert=True), BYTE_LEVEL_PLAIN]}}),
    ("split can match empty", {"pre_tokenizer": {"type": "Sequence", "pretokenizers": [
        split(r"x*", "Isolated"), BYTE_LEVEL_PLAIN]}}),
    ("ignore merges", {"pre_tokenizer": {"type": "Sequence", "pretokenizers": [
        split(LLAMA3_PATTERN, "Isolated"), BYTE_LEVEL_PLAIN]},
        "model": {"ignore_merges": True}}),
    ("added tokens that strip and want whole words", {"added_tokens": with_added_token_flags}),
]

VARIANT_TEXTS = [
    "Hello, World! It's 2027... OK?? yes.",
    "  two  spaces,,and\n\nnewlines\r\n end ",
    "12345 and 3.14, café 🌿 <|im_end|> x",
    "xxaxxbx x",
    "a<|im_start|>b <|im_start|> x  <|im_end|>  y\n<|endoftext|>\n\nz<|im_start|>_",
]


def compiled(document):
    tokenizer = tokenizers.Tokenizer.from_str(json.dumps(document))
    # Releases from 1.0 on encode through a compiled tokenizer; older ones directly.
    return tokenizer.compile() if hasattr(tokenizer, "compile") else tokenizer


def main() -> None:
    document = json.loads(TOKENIZER.read_text(encoding="utf-8"))
    tokenizer = compiled(document)
    cases = []
    for name, text in CASES:
        ids = tokenizer.encode(text, add_special_tokens=False).ids
        assert tokenizer.decode(ids, skip_special_tokens=False) == text, name
        cases.append({"name": name, "text": text, "ids": ids})
    variants = []
    for name, changes in VARIANTS:
        changes = {key: value(document) if callable(value) else value
                   for key, value in changes.items()}
        changed = dict(document, **{key: value for key, value in changes.items() if key != "model"})
        changed["model"] = dict(document["model"], **changes.get("model", {}))
        variant = compiled(changed)
        variants.append({"name": name, "changes": changes, "cases": [
            {"text": text, "ids": variant.encode(text, add_special_tokens=False).ids}
            for text in VARIANT_TEXTS]})
    lines = ["{", f' "reference": "tokenizers {tokenizers.__version__}",', ' "cases": [']
    lines += [" " + json.dumps(case) + "," for case in cases]
    lines[-1] = lines[-1].rstrip(",")
    lines += [" ],", ' "variants": [']
    lines += [" " + json.dumps(variant) + "," for variant in variants]
    lines[-1] = lines[-1].rstrip(",")
    lines += [" ]", "}"]
    OUT.write_text("\n".join(lines) + "\n", encoding="utf-8")
    print(f"wrote {len(cases)} cases and {len(variants)} variants to {OUT.name}")


if __name__ == "__main__":
    main()
