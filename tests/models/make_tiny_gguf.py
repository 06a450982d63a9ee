#!/usr/bin/python3
"""Writes a tiny llama-architecture model with random weights as GGUF, for tests that start the
real llama-server: one layer, 64-wide, a byte-fallback vocabulary (every text has tokens), a
chat template. Its answers mean nothing; under a grammar they still follow the grammar.

usage: make_tiny_gguf.py GGUF_PY_DIR OUT_FILE
"""
import sys

import numpy as np

sys.path.insert(0, sys.argv[1])
import gguf  # noqa: E402

N_EMBD, N_FF, N_HEAD, N_LAYER, N_CTX = 64, 128, 4, 1, 2048
TEMPLATE = (
    "{% for message in messages %}<|im_start|>{{ message['role'] }}\n{{ message['content'] }}<|im_end|>\n"
    "{% endfor %}{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}"
)

tokens = [b"<unk>", b"<s>", b"</s>"] + [f"<0x{b:02X}>".encode() for b in range(256)] + ["\u2581".encode()]
types = [gguf.TokenType.UNKNOWN, gguf.TokenType.CONTROL, gguf.TokenType.CONTROL] + [gguf.TokenType.BYTE] * 256 + [
    gguf.TokenType.NORMAL
]
scores = [0.0] * len(tokens)
n_vocab = len(tokens)

w = gguf.GGUFWriter(sys.argv[2], "llama")
w.add_name("tiny random test model")
w.add_context_length(N_CTX)
w.add_embedding_length(N_EMBD)
w.add_block_count(N_LAYER)
w.add_feed_forward_length(N_FF)
w.add_head_count(N_HEAD)
w.add_head_count_kv(N_HEAD)
w.add_rope_dimension_count(N_EMBD // N_HEAD)
w.add_layer_norm_rms_eps(1e-5)
w.add_file_type(gguf.LlamaFileType.ALL_F32)
w.add_tokenizer_model("llama")
w.add_token_list(tokens)
w.add_token_types(types)
w.add_token_scores(scores)
w.add_bos_token_id(1)
w.add_eos_token_id(2)
w.add_unk_token_id(0)
w.add_add_bos_token(True)
w.add_chat_template(TEMPLATE)

rng = np.random.default_rng(7)


def rand(*shape):
    return (rng.standard_normal(shape) * 0.02).astype(np.float32)


w.add_tensor("token_embd.weight", rand(n_vocab, N_EMBD))
w.add_tensor("output_norm.weight", np.ones(N_EMBD, dtype=np.float32))
w.add_tensor("output.weight", rand(n_vocab, N_EMBD))
for i in range(N_LAYER):
    w.add_tensor(f"blk.{i}.attn_norm.weight", np.ones(N_EMBD, dtype=np.float32))
    for name in ("attn_q", "attn_k", "attn_v", "attn_output"):
        w.add_tensor(f"blk.{i}.{name}.weight", rand(N_EMBD, N_EMBD))
    w.add_tensor(f"blk.{i}.ffn_norm.weight", np.ones(N_EMBD, dtype=np.float32))
    w.add_tensor(f"blk.{i}.ffn_gate.weight", rand(N_FF, N_EMBD))
    w.add_tensor(f"blk.{i}.ffn_up.weight", rand(N_FF, N_EMBD))
    w.add_tensor(f"blk.{i}.ffn_down.weight", rand(N_EMBD, N_FF))

w.write_header_to_file()
w.write_kv_data_to_file()
w.write_tensors_to_file()
w.close()
