#!/usr/bin/python3
"""Writes the models the engine suite and the engine benchmark run on the real servers.

Both models have random weights and a vocabulary of our own; nothing is downloaded. Random weights
alone would decode for minutes, so the output layers are set so that each model answers one fixed
word and stops:

- whisper (GGML format of whisper.cpp): the decoder's final layer norm has zero weight and a bias
  along one axis, so every step yields the same logits: end-of-text first, the fixed word second.
  whisper.cpp never lets a transcript start with end-of-text, so it writes the word, then stops.
  Among the language tokens Vietnamese scores highest, so "auto" detects Vietnamese.
- Gemma 3 (GGUF, written with gguf-py): the layers' post-norms are near zero, so the residual stream
  is the scaled embedding of the last token, and only the first two axes reach the output (the
  output norm is zero elsewhere; the output matrix is the embedding, as in the published model).
  After any ordinary token the fixed word wins; after the word, <end_of_turn> does.

Sizes: "test" is tiny and loads in a moment; "base" (whisper) and "1b" (Gemma) have the published
models' dimensions and quantised weights, for timing.

Usage: make_models.py --gguf-py DIR (--whisper FILE --whisper-size test|base)
                                    (--gemma FILE --gemma-size test|1b)
"""
import argparse
import struct
import sys

import numpy as np

WHISPER_WORD = " xin chào"   # what the whisper model hears in any clip
GEMMA_WORD = "▁Hello"        # what the Gemma model answers to any prompt (SentencePiece piece)

# --------------------------------------------------------------------------------------------------
# whisper.cpp GGML model

WHISPER_DIMS = {
    # n_audio_ctx stays 1500: the encoder always sees 30 s of audio.
    "test": dict(n_state=64, n_head=2, n_layer=1, n_text_ctx=448),
    "base": dict(n_state=512, n_head=8, n_layer=6, n_text_ctx=448),
}
N_VOCAB_MULTILINGUAL = 51865      # 99 languages
TOKEN_EOT = 50257                 # token ids of a multilingual vocabulary
TOKEN_SOT = 50258
LANG_VI = 19                      # whisper's language index of Vietnamese
GGML_FILE_MAGIC = 0x67676D6C
GGML_QNT_VERSION = 2
GGML_QNT_VERSION_FACTOR = 1000
FTYPE_F16 = 1
FTYPE_Q5_1 = 9
TYPE_F32, TYPE_F16, TYPE_Q5_1 = 0, 1, 7


def whisper_vocab():
    """Our own vocabulary: the 256 single bytes (so any prompt tokenises), the fixed word, then
    fillers up to the end-of-text id; whisper.cpp names the special tokens after it itself."""
    words = [bytes([b]) for b in range(256)]
    word_id = len(words)
    words.append(WHISPER_WORD.encode("utf-8"))
    while len(words) < TOKEN_EOT:
        words.append(b"<w%d>" % len(words))
    return words, word_id


def mel_filters(n_mel=80, n_fft=201):
    """Triangular filters over the FFT bins; their exact shape does not matter to random weights."""
    f = np.zeros((n_mel, n_fft), dtype=np.float32)
    centers = np.linspace(0, n_fft - 1, n_mel + 2)
    bins = np.arange(n_fft)
    for m in range(n_mel):
        lo, mid, hi = centers[m], centers[m + 1], centers[m + 2]
        up = (bins - lo) / max(mid - lo, 1e-6)
        down = (hi - bins) / max(hi - mid, 1e-6)
        f[m] = np.clip(np.minimum(up, down), 0, None)
    return f


def write_whisper(path, size, gguf):
    d = WHISPER_DIMS[size]
    n, heads, layers, text_ctx = d["n_state"], d["n_head"], d["n_layer"], d["n_text_ctx"]
    quantised = size != "test"
    rng = np.random.default_rng(1)
    words, word_id = whisper_vocab()

    def rand(*shape):
        return (rng.standard_normal(shape, dtype=np.float32) * 0.02).astype(np.float32)

    out = open(path, "wb")
    ftype = FTYPE_Q5_1 + GGML_QNT_VERSION * GGML_QNT_VERSION_FACTOR if quantised else FTYPE_F16
    out.write(struct.pack("<I", GGML_FILE_MAGIC))
    out.write(struct.pack("<11i", N_VOCAB_MULTILINGUAL, 1500, n, heads, layers, text_ctx, n, heads, layers, 80,
                          ftype))
    filters = mel_filters()
    out.write(struct.pack("<2i", *filters.shape))
    out.write(filters.tobytes())
    out.write(struct.pack("<i", len(words)))
    for w in words:
        out.write(struct.pack("<I", len(w)))
        out.write(w)

    def tensor(name, data, kind):
        """kind: "f32", "conv" (f16) or "w" (the big matrices: f16, or Q5_1 in the quantised model)."""
        if kind == "f32":
            raw, ttype = data.astype(np.float32), TYPE_F32
        elif kind == "w" and quantised:
            raw, ttype = gguf.quants.quantize(data.astype(np.float32), gguf.GGMLQuantizationType.Q5_1), TYPE_Q5_1
        else:
            raw, ttype = data.astype(np.float16), TYPE_F16
        name_b = name.encode()
        out.write(struct.pack("<3i", data.ndim, len(name_b), ttype))
        for dim in reversed(data.shape):
            out.write(struct.pack("<i", dim))
        out.write(name_b)
        out.write(np.ascontiguousarray(raw).tobytes())

    def block(prefix, cross):
        tensor(prefix + "mlp_ln.weight", np.ones(n), "f32")
        tensor(prefix + "mlp_ln.bias", np.zeros(n), "f32")
        tensor(prefix + "mlp.0.weight", rand(4 * n, n), "w")
        tensor(prefix + "mlp.0.bias", np.zeros(4 * n), "f32")
        tensor(prefix + "mlp.2.weight", rand(n, 4 * n), "w")
        tensor(prefix + "mlp.2.bias", np.zeros(n), "f32")
        for att in ["attn"] + (["cross_attn"] if cross else []):
            tensor(f"{prefix}{att}_ln.weight", np.ones(n), "f32")
            tensor(f"{prefix}{att}_ln.bias", np.zeros(n), "f32")
            tensor(f"{prefix}{att}.query.weight", rand(n, n), "w")
            tensor(f"{prefix}{att}.query.bias", np.zeros(n), "f32")
            tensor(f"{prefix}{att}.key.weight", rand(n, n), "w")
            tensor(f"{prefix}{att}.value.weight", rand(n, n), "w")
            tensor(f"{prefix}{att}.value.bias", np.zeros(n), "f32")
            tensor(f"{prefix}{att}.out.weight", rand(n, n), "w")
            tensor(f"{prefix}{att}.out.bias", np.zeros(n), "f32")

    tensor("encoder.positional_embedding", rand(1500, n), "f32")
    tensor("encoder.conv1.weight", rand(n, 80, 3), "conv")
    tensor("encoder.conv1.bias", np.zeros((n, 1)), "f32")
    tensor("encoder.conv2.weight", rand(n, n, 3), "conv")
    tensor("encoder.conv2.bias", np.zeros((n, 1)), "f32")
    tensor("encoder.ln_post.weight", np.ones(n), "f32")
    tensor("encoder.ln_post.bias", np.zeros(n), "f32")
    for i in range(layers):
        block(f"encoder.blocks.{i}.", cross=False)

    # The logits are token_embedding · (final norm output) = token_embedding[:, 0] * 1 for every
    # step: axis 0 of the embedding decides.
    embedding = rand(N_VOCAB_MULTILINGUAL, n)
    embedding[:, 0] = 0.0
    embedding[TOKEN_EOT, 0] = 30.0
    embedding[word_id, 0] = 20.0
    embedding[TOKEN_SOT + 1:TOKEN_SOT + 100, 0] = 1.0
    embedding[TOKEN_SOT + 1 + LANG_VI, 0] = 10.0
    tensor("decoder.positional_embedding", rand(text_ctx, n), "f32")
    tensor("decoder.token_embedding.weight", embedding, "w")
    ln_bias = np.zeros(n, dtype=np.float32)
    ln_bias[0] = 1.0
    tensor("decoder.ln.weight", np.zeros(n), "f32")
    tensor("decoder.ln.bias", ln_bias, "f32")
    for i in range(layers):
        block(f"decoder.blocks.{i}.", cross=True)
    out.close()


# --------------------------------------------------------------------------------------------------
# Gemma 3 GGUF model

GEMMA_DIMS = {
    "test": dict(n_embd=64, n_layer=2, n_head=2, n_head_kv=1, head_dim=32, n_ff=128, n_vocab=None),
    "1b": dict(n_embd=1152, n_layer=26, n_head=4, n_head_kv=1, head_dim=256, n_ff=6912, n_vocab=262144),
}

CHAT_TEMPLATE = (
    "{{ bos_token }}"
    "{% for message in messages %}"
    "{% if message['role'] == 'assistant' %}{% set role = 'model' %}{% else %}{% set role = 'user' %}{% endif %}"
    "<start_of_turn>{{ role }}\n{{ message['content'] | trim }}<end_of_turn>\n"
    "{% endfor %}"
    "{% if add_generation_prompt %}<start_of_turn>model\n{% endif %}"
)


def gemma_vocab(n_vocab):
    """SentencePiece vocabulary of our own: control tokens, byte fallback, the printable ASCII
    characters with and without the word-start mark, the fixed word, fillers up to n_vocab."""
    NORMAL, UNKNOWN, CONTROL, BYTE, UNUSED = 1, 2, 3, 6, 5
    tokens, types = [], []

    def add(text, kind):
        tokens.append(text)
        types.append(kind)
        return len(tokens) - 1

    ids = {}
    ids["pad"] = add("<pad>", CONTROL)
    ids["eos"] = add("<eos>", CONTROL)
    ids["bos"] = add("<bos>", CONTROL)
    ids["unk"] = add("<unk>", UNKNOWN)
    ids["start"] = add("<start_of_turn>", CONTROL)
    ids["end"] = add("<end_of_turn>", CONTROL)
    for b in range(256):
        add(f"<0x{b:02X}>", BYTE)
    add("▁", NORMAL)
    for c in range(0x21, 0x7F):
        add(chr(c), NORMAL)
        add("▁" + chr(c), NORMAL)
    ids["word"] = add(GEMMA_WORD, NORMAL)
    target = n_vocab or len(tokens)
    while len(tokens) < target:
        add(f"<unused{len(tokens)}>", UNUSED)
    # Scores only order the merges; single characters are all the tokeniser needs.
    scores = [0.0] * len(tokens)
    return tokens, scores, types, ids


def write_gemma(path, size, gguf):
    d = GEMMA_DIMS[size]
    n, layers, heads, heads_kv, hd, n_ff = d["n_embd"], d["n_layer"], d["n_head"], d["n_head_kv"], d["head_dim"], d["n_ff"]
    quantised = size != "test"
    tokens, scores, types, ids = gemma_vocab(d["n_vocab"])
    n_vocab = len(tokens)
    rng = np.random.default_rng(2)

    w = gguf.GGUFWriter(path, "gemma3")
    w.add_context_length(32768)
    w.add_embedding_length(n)
    w.add_block_count(layers)
    w.add_feed_forward_length(n_ff)
    w.add_head_count(heads)
    w.add_head_count_kv(heads_kv)
    w.add_key_length(hd)
    w.add_value_length(hd)
    w.add_layer_norm_rms_eps(1e-6)
    w.add_rope_freq_base(1000000.0)
    w.add_sliding_window(512)
    w.add_file_type(gguf.LlamaFileType.MOSTLY_Q4_0 if quantised else gguf.LlamaFileType.ALL_F32)
    w.add_tokenizer_model("llama")
    w.add_tokenizer_pre("default")
    w.add_token_list(tokens)
    w.add_token_scores(scores)
    w.add_token_types(types)
    w.add_bos_token_id(ids["bos"])
    w.add_eos_token_id(ids["eos"])
    w.add_eot_token_id(ids["end"])
    w.add_unk_token_id(ids["unk"])
    w.add_pad_token_id(ids["pad"])
    w.add_add_bos_token(True)
    w.add_add_eos_token(False)
    w.add_add_space_prefix(False)
    w.add_chat_template(CHAT_TEMPLATE)

    def rand_rows(rows, cols):
        # Random rows, repeated: the compute cost is that of a full random matrix, and the large
        # models are written in seconds instead of minutes.
        block = min(rows, 256)
        base = rng.standard_normal((block, cols), dtype=np.float32) * 0.02
        return base, rows

    def matrix(name, rows, cols, data=None):
        if data is None:
            base, _ = rand_rows(rows, cols)
            if quantised:
                q = gguf.quants.quantize(base, gguf.GGMLQuantizationType.Q4_0)
                reps = -(-rows // base.shape[0])
                w.add_tensor(name, np.tile(q, (reps, 1))[:rows], raw_dtype=gguf.GGMLQuantizationType.Q4_0)
            else:
                reps = -(-rows // base.shape[0])
                w.add_tensor(name, np.tile(base, (reps, 1))[:rows])
            return
        if quantised:
            w.add_tensor(name, gguf.quants.quantize(data, gguf.GGMLQuantizationType.Q4_0),
                         raw_dtype=gguf.GGMLQuantizationType.Q4_0)
        else:
            w.add_tensor(name, data)

    def vector(name, value, length):
        w.add_tensor(name, np.full(length, value, dtype=np.float32))

    # Embedding: axes 0 and 1 carry the answer, every other axis is random and never reaches the
    # output. Ordinary tokens point along (1, 0); the word along (3, -2); <end_of_turn> along (2, -8),
    # so after an ordinary token the word scores highest (3 against 2 and 1), and after the word
    # <end_of_turn> does (22 against 13 and 3).
    if quantised:
        base = rng.standard_normal((256, n), dtype=np.float32) * 0.02
        embd = np.tile(base, (-(-n_vocab // 256), 1))[:n_vocab].copy()
    else:
        embd = rng.standard_normal((n_vocab, n), dtype=np.float32) * 0.02
    embd[:, 0] = 1.0
    embd[:, 1] = 0.0
    embd[ids["word"], 0:2] = (3.0, -2.0)
    embd[ids["end"], 0:2] = (2.0, -8.0)
    matrix("token_embd.weight", n_vocab, n, embd)
    out_norm = np.zeros(n, dtype=np.float32)
    out_norm[0:2] = 1.0
    w.add_tensor("output_norm.weight", out_norm)
    for i in range(layers):
        p = f"blk.{i}."
        vector(p + "attn_norm.weight", 1.0, n)
        matrix(p + "attn_q.weight", heads * hd, n)
        matrix(p + "attn_k.weight", heads_kv * hd, n)
        matrix(p + "attn_v.weight", heads_kv * hd, n)
        matrix(p + "attn_output.weight", n, heads * hd)
        vector(p + "attn_q_norm.weight", 1.0, hd)
        vector(p + "attn_k_norm.weight", 1.0, hd)
        # Near-zero post-norms keep each layer's random output from drowning the answer axes.
        vector(p + "post_attention_norm.weight", 1e-4, n)
        vector(p + "ffn_norm.weight", 1.0, n)
        matrix(p + "ffn_gate.weight", n_ff, n)
        matrix(p + "ffn_up.weight", n_ff, n)
        matrix(p + "ffn_down.weight", n, n_ff)
        vector(p + "post_ffw_norm.weight", 1e-4, n)

    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gguf-py", required=True)
    ap.add_argument("--whisper")
    ap.add_argument("--whisper-size", default="test", choices=sorted(WHISPER_DIMS))
    ap.add_argument("--gemma")
    ap.add_argument("--gemma-size", default="test", choices=sorted(GEMMA_DIMS))
    a = ap.parse_args()
    sys.path.insert(0, a.gguf_py)
    import gguf  # noqa: E402  (from the llama.cpp source the servers were built from)
    import gguf.quants  # noqa: E402
    if a.whisper:
        write_whisper(a.whisper, a.whisper_size, gguf)
    if a.gemma:
        write_gemma(a.gemma, a.gemma_size, gguf)


if __name__ == "__main__":
    main()
