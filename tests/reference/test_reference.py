#!/usr/bin/python3
"""Self-checks of the reference and the model generator.

They check what does not depend on random weights (frontend constants, frame
counts, the quantised layouts, the relative-position indexing, decoding rules
on scripted logits, text assembly) and that a generated tiny model decodes
tokens for sound and none for silence. Run: /usr/bin/python3 test_reference.py
"""

import contextlib
import io
import json
import math
import os
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import make_tiny_model as gen  # noqa: E402
import parakeet_reference as ref  # noqa: E402
import safetensors_io  # noqa: E402

_tiny_folder = None


def tiny_folder():
    """One generated tiny model shared by the tests of this run."""
    global _tiny_folder
    if _tiny_folder is None:
        _tiny_folder = tempfile.TemporaryDirectory(prefix="tiny-model-")
        gen.main(["--out", _tiny_folder.name, "--seed", "1"])
    return _tiny_folder.name


def noise(samples, seed=3, amplitude=0.1):
    return amplitude * np.random.default_rng(seed).standard_normal(samples)


def chirp(samples):
    t = np.arange(samples) / ref.SAMPLE_RATE
    return 0.3 * np.sin(2 * math.pi * (150 + 400 * t) * t)


class FrontendTest(unittest.TestCase):
    def setUp(self):
        self.model = ref.Model(tiny_folder())

    def test_window_is_the_400_point_symmetric_hann(self):
        w = self.model.window
        self.assertEqual(len(w), 400)
        self.assertEqual(w[0], 0.0)
        self.assertAlmostEqual(w[1], 6.1989e-05, delta=1e-8)
        np.testing.assert_allclose(w, w[::-1], atol=1e-7)
        self.assertAlmostEqual(w[199], 0.5 - 0.5 * math.cos(2 * math.pi * 199 / 399), places=6)

    def test_filterbank_matches_its_definition(self):
        fb = self.model.fb
        self.assertEqual(fb.shape, (128, 257))
        self.assertAlmostEqual(fb[0, 1], 0.0284, delta=5e-4)
        self.assertAlmostEqual(float(gen.hz_to_slaney_mel(1000.0)), 15.0)
        self.assertAlmostEqual(float(gen.slaney_mel_to_hz(gen.hz_to_slaney_mel(5000.0))), 5000.0, places=6)
        # Each triangle has unit area in Hz (height 2/width); filters much wider than
        # the 31.25 Hz bin spacing sum to about 1/31.25 over the bins.
        edges = gen.slaney_mel_to_hz(np.linspace(0.0, gen.hz_to_slaney_mel(8000.0), 130))
        wide = np.nonzero((edges[2:] - edges[:-2]) > 4 * 31.25)[0]
        self.assertGreater(len(wide), 40)
        np.testing.assert_allclose(fb[wide].sum(axis=1) * 31.25, 1.0, rtol=0.04)
        # The peak of filter i lies at the bin nearest its centre frequency.
        for i in (10, 64, 120):
            self.assertLessEqual(abs(np.argmax(fb[i]) - edges[i + 1] / 31.25), 1.0)

    def test_frame_counts_of_eleven_seconds(self):
        mel, valid = ref.mel_features(np.zeros(176_000), self.model)
        self.assertEqual(mel.shape, (128, 1101))
        self.assertEqual(valid, 1100)
        self.assertEqual(ref.subsampled_length(valid), 138)
        encoded = ref.encode(mel, valid, self.model)
        self.assertEqual(encoded.shape, (138, 64))
        self.assertEqual(ref.relative_positions(138, 64).shape, (275, 64))

    def test_silent_bins_sit_at_the_log_guard(self):
        features = ref.log_mel(np.zeros(3200), self.model)
        np.testing.assert_allclose(features, math.log(2.0 ** -24), atol=1e-9)
        self.assertAlmostEqual(math.log(2.0 ** -24), -16.6355, places=4)
        mel, valid = ref.mel_features(np.zeros(3200), self.model)
        np.testing.assert_allclose(mel, 0.0, atol=1e-9)

    def test_normalisation_uses_the_valid_frames_and_the_unbiased_std(self):
        samples = noise(8_000)
        raw = ref.log_mel(samples, self.model)
        mel, valid = ref.mel_features(samples, self.model)
        self.assertEqual(valid, 50)
        self.assertTrue(np.all(mel[:, valid:] == 0.0))
        np.testing.assert_allclose(mel[:, :valid].mean(axis=1), 0.0, atol=1e-9)
        std = raw[:, :valid].std(axis=1, ddof=1)
        np.testing.assert_allclose(mel[:, :valid].std(axis=1, ddof=1), std / (std + 1e-5), rtol=1e-9)

    def test_single_valid_frame_has_zero_std(self):
        mel, valid = ref.mel_features(noise(200), self.model)
        self.assertEqual(valid, 1)
        # (x - mean) is 0 and the std is 0 + eps, so the one frame is all zero.
        self.assertTrue(np.all(mel == 0.0))

    def test_preemphasis_and_centred_frames(self):
        # An impulse at sample 1600 lands in the frames whose window covers it:
        # frame t spans samples 160t-200 .. 160t+199.
        samples = np.zeros(4000)
        samples[1600] = 1.0
        raw = ref.log_mel(samples, self.model)
        guard = math.log(2.0 ** -24)
        lit = [t for t in range(raw.shape[1]) if raw[:, t].max() > guard + 1.0]
        self.assertEqual(lit, [9, 10, 11])
        # Frame 10 has the impulse under the window's peak.
        self.assertEqual(int(np.argmax(raw.max(axis=0))), 10)


class RelativePositionTest(unittest.TestCase):
    def test_attention_matches_the_pad_and_reshape_shift(self):
        t, d, heads = 5, 8, 2
        rng = np.random.default_rng(0)
        w = {f"linear_{n}.weight": rng.standard_normal((d, d)) for n in ("q", "k", "v", "out", "pos")}
        w["pos_bias_u"] = rng.standard_normal((heads, d // heads))
        w["pos_bias_v"] = rng.standard_normal((heads, d // heads))
        x = rng.standard_normal((t, d))
        pos_emb = ref.relative_positions(t, d)

        def split(a):
            return a.reshape(a.shape[0], heads, d // heads).transpose(1, 0, 2)

        q, k, v = (split(x @ w[f"linear_{n}.weight"].T) for n in ("q", "k", "v"))
        p = split(pos_emb @ w["linear_pos.weight"].T)
        out = np.empty((heads, t, d // heads))
        for h in range(heads):
            content = (q[h] + w["pos_bias_u"][h]) @ k[h].T
            full = (q[h] + w["pos_bias_v"][h]) @ p[h].T            # [T, 2T-1]
            # Pad a zero column on the left, view (T, 2T) as (2T, T), drop the first
            # row, view back and keep the first T columns.
            padded = np.concatenate([np.zeros((t, 1)), full], axis=1)
            shifted = padded.reshape(2 * t, t)[1:].reshape(t, 2 * t - 1)[:, :t]
            scores = (content + shifted) / math.sqrt(d // heads)
            attn = np.exp(scores - scores.max(axis=1, keepdims=True))
            out[h] = (attn / attn.sum(axis=1, keepdims=True)) @ v[h]
        expected = out.transpose(1, 0, 2).reshape(t, d) @ w["linear_out.weight"].T
        np.testing.assert_allclose(ref.self_attention(x, pos_emb, w, "", heads), expected, rtol=1e-10, atol=1e-12)

    def test_bf16_rounds_to_nearest_even_and_stays_near_the_float_attention(self):
        one = 1.0
        # bf16 keeps 7 stored bits of mantissa: steps of 2^-7 above 1.
        cases = [(one + 2**-8, one),                  # halfway, to even (down)
                 (one + 3 * 2**-8, one + 2**-6),      # halfway, to even (up)
                 (one + 2**-8 + 2**-20, one + 2**-7),  # past halfway
                 (-(one + 2**-9), -one), (0.0, 0.0), (2.0**-100, 2.0**-100)]
        for value, rounded in cases:
            self.assertEqual(ref.round_bf16(np.array([value]))[0], rounded, value)
        t, d, heads = 7, 16, 2
        rng = np.random.default_rng(1)
        w = {f"linear_{n}.weight": rng.standard_normal((d, d)) * 0.3 for n in ("q", "k", "v", "out", "pos")}
        w["pos_bias_u"] = rng.standard_normal((heads, d // heads))
        w["pos_bias_v"] = rng.standard_normal((heads, d // heads))
        x = rng.standard_normal((t, d))
        pos_emb = ref.relative_positions(t, d)
        exact = ref.self_attention(x, pos_emb, w, "", heads)
        rounded = ref.self_attention(x, pos_emb, w, "", heads, bf16=True)
        error = np.abs(rounded - exact).max() / np.abs(exact).max()
        self.assertGreater(error, 0)
        self.assertLess(error, 1e-2)

    def test_table_rows_run_from_plus_to_minus(self):
        pe = ref.relative_positions(4, 8)
        self.assertEqual(pe.shape, (7, 8))
        np.testing.assert_allclose(pe[3], [0, 1] * 4, atol=1e-12)         # position 0
        self.assertAlmostEqual(pe[0, 0], math.sin(3.0))                   # position +3
        self.assertAlmostEqual(pe[6, 0], math.sin(-3.0))                  # position -3
        self.assertAlmostEqual(pe[0, 3], math.cos(3.0 * math.exp(-2 * math.log(10000.0) / 8)))


class ConvolutionModuleTest(unittest.TestCase):
    def test_glu_halves_depthwise_taps_and_batch_norm(self):
        t, d, kernel = 7, 3, 9
        rng = np.random.default_rng(1)
        x = rng.standard_normal((t, d))
        gate = rng.standard_normal((d, d))
        w = {"pointwise_conv1.weight": np.concatenate([np.eye(d), gate])[:, :, None],
             "depthwise_conv.weight": np.zeros((d, 1, kernel)),
             "pointwise_conv2.weight": np.eye(d)[:, :, None],
             "batch_norm.running_mean": np.array([0.5, -1.0, 0.0]),
             "batch_norm.running_var": np.array([4.0, 0.25, 1.0]),
             "batch_norm.weight": np.array([2.0, 1.0, -1.0]),
             "batch_norm.bias": np.array([0.0, 0.5, 1.0])}
        # Tap 0 of a cross-correlation with 4 zeros of padding on each side reads
        # four frames back; channel 2 uses the last tap and reads four ahead.
        w["depthwise_conv.weight"][0:2, 0, 0] = 1.0
        w["depthwise_conv.weight"][2, 0, kernel - 1] = 1.0
        glu = x * ref.sigmoid(x @ gate.T)  # the first half passes, the second gates
        moved = np.zeros((t, d))
        moved[4:, 0:2] = glu[:-4, 0:2]
        moved[:-4, 2] = glu[4:, 2]
        normed = (moved - w["batch_norm.running_mean"]) / np.sqrt(w["batch_norm.running_var"] + 1e-5) \
            * w["batch_norm.weight"] + w["batch_norm.bias"]
        np.testing.assert_allclose(ref.convolution_module(x, w, ""), ref.silu(normed), rtol=1e-12, atol=1e-12)


class DecoderQuantisationTest(unittest.TestCase):
    """The rule the engine's Int8RowMatrix follows; its C++ test holds the same cases."""

    def test_rows_round_half_to_even_under_a_float32_scale(self):
        w = np.array([[127.0, 0.5, -1.5, 2.5, -127.0],
                      [0.0, 0.0, 0.0, 0.0, 0.0],
                      [-0.3, 0.1, 0.2, 0.0, 0.15]], dtype=np.float32)
        q = ref.quantize_decoder_rows(w)
        np.testing.assert_array_equal(q[0], [127.0, 0.0, -2.0, 2.0, -127.0])
        np.testing.assert_array_equal(q[1], np.zeros(5))
        scale = np.float32(0.3) / np.float32(127)
        # In float32 0.1 / scale is 42.33, 0.2 / scale 84.67 and 0.15 / scale 63.500004.
        steps = [-127, 42, 85, 0, 64]
        np.testing.assert_array_equal(q[2], np.array(steps, dtype=np.float64) * np.float64(scale))


class PredictionNetworkTest(unittest.TestCase):
    def test_gate_order_is_input_forget_cell_output(self):
        model = StubModel()
        model.pred_layers, model.pred_hidden = 2, 1
        p = "decoder.prediction.dec_rnn.lstm."
        model.dec = {"decoder.prediction.embed.weight": np.array([[0.0], [2.0], [0.0], [0.0]])}
        gates = {0: np.array([0.3, -0.7, 1.1, 2.0]), 1: np.array([-0.4, 0.9, -1.3, 0.6])}
        for layer in (0, 1):
            # 127/256: int8 per row (quantize_decoder_rows) holds it exactly.
            model.dec[f"{p}weight_ih_l{layer}"] = np.array([[127 / 256], [0.0], [0.0], [0.0]])
            model.dec[f"{p}weight_hh_l{layer}"] = np.zeros((4, 1))
            model.dec[f"{p}bias_ih_l{layer}"] = gates[layer]
            model.dec[f"{p}bias_hh_l{layer}"] = np.zeros(4)
        state = [(np.array([0.0]), np.array([0.5])), (np.array([0.0]), np.array([-0.25]))]
        output, new_state = ref.predict(model, 1, state)

        def sig(v):
            return 1 / (1 + math.exp(-v))

        x = 2.0
        for layer in (0, 1):
            i, f, g, o = gates[layer] + np.array([127 / 256 * x, 0, 0, 0])
            c = sig(f) * state[layer][1][0] + sig(i) * math.tanh(g)
            h = sig(o) * math.tanh(c)
            self.assertAlmostEqual(new_state[layer][1][0], c, places=12)
            self.assertAlmostEqual(new_state[layer][0][0], h, places=12)
            x = h  # the input of the next layer is this layer's output
        self.assertAlmostEqual(output[0], x, places=12)


class QuantizationTest(unittest.TestCase):
    def weights(self):
        rng = np.random.default_rng(7)
        w = rng.standard_normal((6, 64, 1)).astype(np.float32)
        w[2] = 0.0
        return w

    def test_int8_round_trip_is_within_half_a_step(self):
        w = self.weights()
        q, scale = gen.quantize_int8(w)
        self.assertEqual(q.dtype, np.int8)
        self.assertEqual(q.shape, w.shape)
        self.assertEqual(scale[2], 1.0)
        self.assertTrue(np.all(q[2] == 0))
        self.assertLessEqual(int(np.abs(q.astype(np.int32)).max()), 127)
        back = ref.dequantize({"w": q, "w.scale": scale}, "w", "int8", 32)
        bound = scale.astype(np.float64)[:, None, None] / 2 + 1e-7
        self.assertTrue(np.all(np.abs(back - w) <= bound))

    def test_int4_round_trip_is_within_half_a_step_of_its_group(self):
        w = self.weights()
        packed, scale = gen.quantize_int4(w)
        self.assertEqual(packed.shape, (6, 32))
        self.assertEqual(scale.shape, (6, 2))
        self.assertTrue(np.all(scale[2] == 1.0))
        self.assertTrue(np.all(packed[2] == 0))
        back = ref.dequantize({"w": packed, "w.scale": scale}, "w", "int4", 32)
        bound = np.repeat(scale.astype(np.float64), 32, axis=1) / 2 + 1e-7
        self.assertTrue(np.all(np.abs(back - w.reshape(6, 64)) <= bound))

    def test_int4_nibble_order_and_sign(self):
        # Group peak 7 gives scale 1: q equals the weight. Element 2j is the low nibble.
        row = np.zeros(32, dtype=np.float32)
        row[:4] = [7.0, -8.0, -1.0, 2.5]
        packed, scale = gen.quantize_int4(row[None, :])
        self.assertAlmostEqual(float(scale[0, 0]), 8.0 / 7.0, places=6)
        row[:4] = [7.0, -7.0, -1.0, 3.5]
        packed, scale = gen.quantize_int4(row[None, :])
        self.assertEqual(float(scale[0, 0]), 1.0)
        # 3.5 rounds away from zero to 4; -7 is 0x9, -1 is 0xF.
        self.assertEqual(list(packed[0, :2]), [0x97, 0x4F])

    def test_int8_rounds_half_away_from_zero(self):
        row = np.array([[127.0, 0.5, -0.5, 1.5, -2.5]], dtype=np.float32)
        q, scale = gen.quantize_int8(row)
        self.assertEqual(float(scale[0]), 1.0)
        self.assertEqual(list(q[0]), [127, 1, -1, 2, -3])

    def test_activation_rows_round_half_to_even_around_their_zero_point(self):
        # Range [-128, 127]: scale 1, zero 128, so q = x + 128 with ties to even; a row of zeros
        # has scale 1 and zero 0; an all-negative row puts 0 at 255.
        x = np.array([[-128.0, 127.0, 0.5, 1.5, -2.5, 3.0],
                      [0.0, 0.0, 0.0, 0.0, 0.0, 0.0],
                      [-2.55, -1.0, -0.0, -2.55, -0.01, -0.02]], dtype=np.float32)
        q, scale, zero = ref.quantize_rows(x)
        self.assertEqual(list(q[0]), [0, 255, 128, 130, 126, 131])
        self.assertEqual((float(scale[0]), int(zero[0])), (1.0, 128))
        self.assertEqual((list(q[1]), float(scale[1]), int(zero[1])), ([0] * 6, 1.0, 0))
        self.assertEqual(int(zero[2]), 255)
        self.assertEqual(int(q[2][0]), 0)

    def test_quantised_product_is_the_integer_sum_times_the_scales(self):
        x = np.array([[-128.0, 127.0, 5.0, -7.0]], dtype=np.float32)  # scale 1, zero 128
        w = ref.QuantizedWeight(np.array([[1, -2, 3, -128], [127, 0, 0, 1]], dtype=np.int8),
                                np.array([0.5, 2.0]), None, (2, 4), np.float64)
        self.assertEqual(list(ref.linear(x, w)[0]), [0.5 * (-128 - 254 + 15 + 896), 2.0 * (-16256 - 7)])

    def test_quantised_set_is_the_matrices_and_pointwise_convolutions(self):
        cases = [("encoder.pre_encode.out.weight", True),
                 ("encoder.layers.0.feed_forward2.linear1.weight", True),
                 ("encoder.layers.3.self_attn.linear_pos.weight", True),
                 ("encoder.layers.1.conv.pointwise_conv2.weight", True),
                 ("encoder.layers.1.conv.depthwise_conv.weight", False),
                 ("encoder.pre_encode.conv.3.weight", False),
                 ("encoder.layers.0.self_attn.pos_bias_u", False),
                 ("encoder.layers.0.norm_out.weight", False)]
        for name, expected in cases:
            with self.subTest(name=name):
                self.assertEqual(gen.is_quantized(name), expected)


class SafetensorsTest(unittest.TestCase):
    def test_round_trip_of_every_dtype_with_metadata(self):
        tensors = {
            "a": np.arange(6, dtype=np.float32).reshape(2, 3),
            "b": np.array([1.5, -2.25], dtype=np.float16),
            "c": np.array([-128, 0, 127], dtype=np.int8),
            "d": np.array([[0, 255]], dtype=np.uint8),
            "e": np.zeros((0,), dtype=np.float32),
        }
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "t.safetensors")
            safetensors_io.save(path, tensors, {"k": "v"})
            loaded, metadata = safetensors_io.load(path)
            self.assertEqual(metadata, {"k": "v"})
            for name, array in tensors.items():
                np.testing.assert_array_equal(loaded[name], array)
                self.assertEqual(loaded[name].dtype, array.dtype)
            # The data section is tiled exactly and starts 8-byte aligned.
            header, _, start = safetensors_io.read_header(path)
            self.assertEqual(start % 8, 0)
            ranges = sorted(tuple(info["data_offsets"]) for info in header.values())
            self.assertEqual(ranges[0][0], 0)
            for (_, end), (begin, _) in zip(ranges, ranges[1:]):
                self.assertEqual(end, begin)
            self.assertEqual(start + ranges[-1][1], os.path.getsize(path))
            with open(path, "rb") as f:
                (length,) = struct.unpack("<Q", f.read(8))
            self.assertEqual(length + 8, start)

    def test_writer_refuses_an_undeclared_order_and_leaves_no_file(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "t.safetensors")
            writer = safetensors_io.Writer(path, [("x", "F32", (2,)), ("y", "I8", (1,))])
            with self.assertRaises(safetensors_io.SafetensorsError):
                writer.write("y", np.zeros(1, dtype=np.int8))
            with self.assertRaises(safetensors_io.SafetensorsError):
                writer.close()
            self.assertEqual(os.listdir(folder), [])


class StubModel:
    """Just what the decoding loop reads from a model."""

    def __init__(self, vocab_size=3):
        self.blank = vocab_size
        self.durations = [0, 1, 2, 3, 4]
        self.pred_hidden = 1
        self.pred_layers = 1
        self.vocab = [chr(ord("a") + i) for i in range(vocab_size)]


class ScriptedDecodingTest(unittest.TestCase):
    """The decoding loop with a joint that returns scripted decisions.

    Each decision is (label, duration); the stub predictor counts its calls so
    the tests see when the state advances.
    """

    def run_script(self, script, chunk_lengths):
        model = StubModel()
        calls = {"joint": [], "predict": []}
        decisions = iter(script)

        def joint(_, frame, pred_output):
            calls["joint"].append((float(frame[0]), float(pred_output[0])))
            label, duration = next(decisions)
            z = np.zeros(model.blank + 1 + len(model.durations))
            z[label] = 5.0
            z[model.blank + 1 + model.durations.index(duration)] = 5.0
            return z

        def predict(_, token, state):
            calls["predict"].append(token)
            return np.array([float(len(calls["predict"]))]), state

        saved = ref.joint, ref.predict
        ref.joint, ref.predict = joint, predict
        try:
            decoder = ref.GreedyTdtDecoder(model)
            offset = 0
            for length in chunk_lengths:
                frames = (offset + np.arange(length, dtype=np.float64))[:, None]
                decoder.run(frames, offset)
                offset += length
        finally:
            ref.joint, ref.predict = saved
        return decoder, calls

    def test_cases(self):
        b = 3  # blank
        cases = [
            # name, script, chunk lengths, tokens, frames, frames the joint saw
            ("blank of duration 0 advances one frame", [(b, 0), (b, 0), (b, 0)], [3], [], [], [0, 1, 2]),
            ("blank skips by its duration", [(b, 2), (b, 4)], [5], [], [], [0, 2]),
            ("token with duration 0 stays on its frame", [(1, 0), (2, 1), (b, 1)], [2], [1, 2], [0, 0], [0, 0, 1]),
            ("token skips by its duration", [(0, 3), (b, 1)], [4], [0], [0], [0, 3]),
            ("ten symbols on one frame force a step",
             [(1, 0)] * 10 + [(2, 0), (b, 1)], [2], [1] * 10 + [2], [0] * 10 + [1], [0] * 10 + [1, 1]),
            ("a duration past the chunk end carries into the next chunk",
             [(b, 1), (0, 4), (b, 1), (b, 1)], [3, 3], [0], [1], [0, 1, 5]),
            ("overshoot of a blank carries too", [(b, 4), (b, 1), (b, 1)], [2, 4], [], [], [0, 4, 5]),
        ]
        for name, script, chunks, tokens, frames, seen in cases:
            with self.subTest(name):
                decoder, calls = self.run_script(script + [(b, 1)] * 4, chunks)
                self.assertEqual(decoder.tokens, tokens)
                self.assertEqual(decoder.token_frames, frames)
                self.assertEqual([int(f) for f, _ in calls["joint"]], seen)
                # The predictor runs once for the start and once per emitted token.
                self.assertEqual(calls["predict"], [None] + tokens)

    def test_predictor_output_changes_only_after_tokens(self):
        b = 3
        _, calls = self.run_script([(b, 1), (2, 1), (b, 1), (b, 1)], [4])
        self.assertEqual([p for _, p in calls["joint"]], [1.0, 1.0, 2.0, 2.0])

    def test_confidence_is_the_mean_probability_of_the_chosen_tokens(self):
        decoder, _ = self.run_script([(0, 1), (1, 1), (3, 1)], [3])
        # Label logits: 5 for the chosen one and 0 for the other three.
        p = math.exp(5) / (math.exp(5) + 3)
        self.assertAlmostEqual(decoder.confidence(), p)
        empty, _ = self.run_script([(3, 1)] * 3, [3])
        self.assertEqual(empty.confidence(), 0.0)


class TextTest(unittest.TestCase):
    def test_cases(self):
        model = StubModel()
        model.vocab = ["<unk>", "▁Hello", "▁wor", "ld", "<0xC3>", "<0xA9>", "<s>", "▁", ",", "<0xFF>", "<pad>", "▁é"]
        model.blank = len(model.vocab)
        cases = [
            ([1, 2, 3], "Hello world"),
            ([2, 3, 8, 1], "world, Hello"),
            ([0, 1], " \u2047  Hello"),
            ([1, 0, 3], "Hello \u2047 ld"),
            ([6, 1], "Hello"),
            # The dummy prefix goes from the first piece that yields text.
            ([7, 1], "Hello"),
            ([3, 4, 5, 2], "ldé wor"),
            ([1, 9, 3], "Hello\ufffdld"),
            ([11, 10, 11], "é é"),
            ([1, model.blank, 3], "Hellold"),
            ([], ""),
        ]
        for tokens, text in cases:
            with self.subTest(tokens=tokens):
                self.assertEqual(ref.tokens_to_text(model, tokens), text)

    def test_shared_fixture(self):
        """The cases the engine's tests read too: punctuation and the first piece's rules."""
        with open(os.path.join(HERE, "fixtures", "text_assembly.json"), encoding="utf-8") as f:
            fixture = json.load(f)
        model = StubModel()
        model.vocab = fixture["pieces"]
        model.blank = len(model.vocab)
        self.assertEqual(sorted(ref.vocabulary_punctuation(model.vocab)), fixture["punctuation"])
        for case in fixture["cases"]:
            with self.subTest(case["name"]):
                self.assertEqual(ref.tokens_to_text(model, case["ids"]), case["text"])


class QwenFormatTest(unittest.TestCase):
    """The MLX 4-bit layout and the language-model reference's building blocks."""

    def test_packing_puts_element_j_in_nibble_j_mod_8_lowest_first(self):
        import make_tiny_qwen as qgen
        q = np.arange(16, dtype=np.uint32).reshape(1, 16) % 16
        words = qgen.pack(q)
        self.assertEqual(words.shape, (1, 2))
        self.assertEqual(int(words[0, 0]), 0x76543210)
        self.assertEqual(int(words[0, 1]), 0xFEDCBA98)

    def test_quantised_weights_dequantise_within_a_step(self):
        import make_tiny_qwen as qgen
        import qwen_reference as qref
        rng = np.random.default_rng(3)
        w = rng.standard_normal((5, 128)).astype(np.float32)
        words, scales, biases = qgen.quantize(w)
        s = safetensors_io.bf16_to_f32(scales).astype(np.float64)
        q = np.stack([(words >> np.uint32(4 * j)) & np.uint32(0xF) for j in range(8)], axis=2).reshape(5, 128)
        deq = s[:, np.arange(128) // 64] * q + safetensors_io.bf16_to_f32(biases)[:, np.arange(128) // 64]
        step = np.abs(s)[:, np.arange(128) // 64]
        # Half a step, except where the refined scale leaves the group's far end clipped.
        self.assertTrue(np.all(np.abs(deq - w) <= step + 1e-2 * np.abs(w) + 1e-6))
        with tempfile.TemporaryDirectory() as folder:
            qgen.main(["--out", folder, "--seed", "2"])
            f = qref.Folder(folder)
            e = f.linear("embed_tokens")
            self.assertEqual(e.shape, (f.c["vocab_size"], f.c["hidden_size"]))

    def test_bf16_round_trip_rounds_to_nearest_even(self):
        values = np.array([1.0, 1.0 + 2 ** -8, 1.0 + 3 * 2 ** -8, -2.5], dtype=np.float32)
        back = safetensors_io.bf16_to_f32(safetensors_io.f32_to_bf16(values))
        self.assertEqual(back.tolist(), [1.0, 1.0, 1.0 + 2 ** -6, -2.5])

    def test_tokenizer_round_trips_and_renders_chatml(self):
        import make_tiny_qwen as qgen
        import qwen_reference as qref
        with tempfile.TemporaryDirectory() as folder:
            qgen.main(["--out", folder, "--seed", "2"])
            tok = qref.BpeTokenizer(folder)
            inverse = {v: k for k, v in tok.vocab.items()}
            byte_of = {c: b for b, c in tok.byte_char.items()}
            for text in ["hello world", "Привет, 10:30!", "a\n\nb"]:
                ids = tok.encode(text)
                decoded = bytes(byte_of[c] for i in ids for c in inverse[i]).decode("utf-8")
                self.assertEqual(decoded, text)
            ids = tok.chat("S", "U")
            self.assertEqual(ids[0], tok.added["<|im_start|>"])
            tail = [tok.added["<think>"]] + tok.encode("\n\n") + [tok.added["</think>"]] + tok.encode("\n\n")
            self.assertEqual(ids[-len(tail):], tail)


class TinyModelTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tiny_folder()

    def test_folder_holds_every_artifact_with_its_config(self):
        kinds = {"Preprocessor.mlmodelc": "preprocessor", "Encoder.mlmodelc": "encoder",
                 "EncoderInt4.mlmodelc": "encoder", "EncoderFloat.mlmodelc": "encoder",
                 "Decoder.mlmodelc": "decoder", "JointDecisionv3.mlmodelc": "joint"}
        required = {"preprocessor": ["sample_rate", "n_fft", "window_size", "window_stride", "features",
                                     "preemph", "log_zero_guard", "normalize"],
                    "encoder": ["quantization", "group_size", "d_model", "n_layers", "n_heads", "ff_dim",
                                "conv_kernel_size", "subsampling_factor", "subsampling_conv_channels",
                                "n_mels", "xscaling"],
                    "decoder": ["pred_hidden", "pred_rnn_layers", "vocab_size", "blank_id"],
                    "joint": ["joint_hidden", "num_classes", "durations"]}
        for folder, kind in kinds.items():
            with self.subTest(folder):
                with open(os.path.join(self.folder, folder, "config.json"), encoding="utf-8") as f:
                    config = json.load(f)
                self.assertEqual((config["format"], config["version"], config["kind"]),
                                 ("murmly-parakeet", 1, kind))
                for key in required[kind]:
                    self.assertIn(key, config)
                tensors, _ = safetensors_io.load(os.path.join(self.folder, folder, "model.safetensors"))
                self.assertFalse(any(name.endswith("num_batches_tracked") for name in tensors))
        with open(os.path.join(self.folder, "parakeet_vocab.json"), encoding="utf-8") as f:
            vocab = json.load(f)
        self.assertEqual(sorted(vocab, key=int), [str(i) for i in range(40)])
        self.assertEqual(vocab["0"], "<unk>")

    def test_quantised_encoders_store_the_layouts(self):
        name = "encoder.layers.1.conv.pointwise_conv1.weight"
        cases = [("EncoderFloat.mlmodelc", np.float32, (128, 64, 1), None),
                 ("Encoder.mlmodelc", np.int8, (128, 64, 1), (128,)),
                 ("EncoderInt4.mlmodelc", np.uint8, (128, 32), (128, 2))]
        for folder, dtype, shape, scale_shape in cases:
            with self.subTest(folder):
                tensors, _ = safetensors_io.load(os.path.join(self.folder, folder, "model.safetensors"))
                self.assertEqual(tensors[name].dtype, dtype)
                self.assertEqual(tensors[name].shape, shape)
                if scale_shape is None:
                    self.assertNotIn(name + ".scale", tensors)
                else:
                    self.assertEqual(tensors[name + ".scale"].shape, scale_shape)
                self.assertEqual(tensors["encoder.pre_encode.conv.3.weight"].dtype, np.float32)

    def test_embedding_row_of_blank_is_zero(self):
        model = ref.Model(self.folder)
        self.assertTrue(np.all(model.dec["decoder.prediction.embed.weight"][model.blank] == 0.0))

    def test_quantised_encoders_stay_close_to_the_float_one(self):
        samples = chirp(24_000)
        outputs = {}
        for folder in ("EncoderFloat.mlmodelc", "Encoder.mlmodelc", "EncoderInt4.mlmodelc"):
            model = ref.Model(self.folder, folder)
            mel, valid = ref.mel_features(samples, model)
            outputs[folder] = ref.encode(mel, valid, model)
        reference = outputs["EncoderFloat.mlmodelc"]
        for folder, bound in (("Encoder.mlmodelc", 0.05), ("EncoderInt4.mlmodelc", 0.5)):
            with self.subTest(folder):
                error = np.abs(outputs[folder] - reference).max() / np.abs(reference).max()
                self.assertLess(error, bound)
                self.assertGreater(error, 0.0)

    def test_sound_emits_tokens_and_silence_none(self):
        for folder in ("EncoderFloat.mlmodelc", "Encoder.mlmodelc", "EncoderInt4.mlmodelc"):
            model = ref.Model(self.folder, folder)
            with self.subTest(folder):
                for n in (4_800, 16_000, 48_000):
                    self.assertEqual(ref.transcribe(np.zeros(n), model)["tokens"], [])
                emitted = [len(ref.transcribe(s, model)["tokens"])
                           for s in (noise(32_000, seed=3, amplitude=0.5), noise(32_000, seed=4), chirp(48_000))]
                self.assertGreaterEqual(sum(emitted), 5)

    def test_generation_is_seeded(self):
        with tempfile.TemporaryDirectory() as other:
            gen.main(["--out", other, "--seed", "1"])
            for folder in ("Encoder.mlmodelc", "JointDecisionv3.mlmodelc", "Decoder.mlmodelc"):
                with open(os.path.join(self.folder, folder, "model.safetensors"), "rb") as a, \
                        open(os.path.join(other, folder, "model.safetensors"), "rb") as b:
                    self.assertEqual(a.read(), b.read(), folder)


    def test_float16_variant_keeps_the_scales_in_float32(self):
        with tempfile.TemporaryDirectory() as other:
            gen.main(["--out", other, "--seed", "1", "--float16"])
            tensors, _ = safetensors_io.load(os.path.join(other, "Encoder.mlmodelc", "model.safetensors"))
            self.assertEqual(tensors["encoder.layers.0.norm_out.weight"].dtype, np.float16)
            self.assertEqual(tensors["encoder.pre_encode.out.weight"].dtype, np.int8)
            self.assertEqual(tensors["encoder.pre_encode.out.weight.scale"].dtype, np.float32)
            model = ref.Model(other, "Encoder.mlmodelc")
            self.assertEqual(ref.transcribe(np.zeros(16_000), model)["tokens"], [])
            self.assertTrue(ref.transcribe(noise(32_000, seed=3, amplitude=0.5), model)["tokens"])


class DecisiveModelTest(unittest.TestCase):
    """The tiny model with the decisive joint: the encoder decides only whether a frame sounds,
    with a margin wide enough that float32 and float64 cannot part on it."""

    @classmethod
    def setUpClass(cls):
        cls._folder = tempfile.TemporaryDirectory(prefix="tiny-decisive-")
        cls.folder = cls._folder.name
        with contextlib.redirect_stdout(io.StringIO()) as printed:
            gen.main(["--out", cls.folder, "--seed", "1", "--decisive"])
        cls.figures = json.loads(printed.getvalue())

    @classmethod
    def tearDownClass(cls):
        cls._folder.cleanup()

    def test_only_the_joint_differs_from_the_random_model(self):
        for name in ("Preprocessor.mlmodelc", "Encoder.mlmodelc", "EncoderInt4.mlmodelc", "EncoderFloat.mlmodelc",
                     "Decoder.mlmodelc"):
            with open(os.path.join(tiny_folder(), name, "model.safetensors"), "rb") as a, \
                    open(os.path.join(self.folder, name, "model.safetensors"), "rb") as b:
                self.assertEqual(a.read(), b.read(), name)

    def test_the_encoder_reaches_only_the_blank_logit(self):
        tensors, _ = safetensors_io.load(os.path.join(self.folder, "JointDecisionv3.mlmodelc", "model.safetensors"))
        enc, pred, out = (tensors[n] for n in ("joint.enc.weight", "joint.pred.weight", "joint.joint_net.2.weight"))
        blank = gen.TINY["vocab_size"]
        self.assertTrue(np.all(enc[2:] == 0) and np.all(pred[:2] == 0))
        self.assertTrue(np.all(out[:, :2][np.arange(out.shape[0]) != blank] == 0))
        self.assertTrue(np.all(out[blank, 2:] == 0))
        np.testing.assert_array_equal(enc[0], -enc[1])

    def test_sound_emits_on_every_frame_and_silence_like_input_never(self):
        t = np.arange(80_000) / ref.SAMPLE_RATE
        silence_like = [np.zeros(80_000), 0.5 * np.sin(2 * math.pi * 440 * t), 0.2 * np.sin(2 * math.pi * 300 * t),
                        0.05 + 1e-5 * noise(80_000, seed=21, amplitude=1.0)]
        sound = [noise(80_000, seed=22), noise(80_000, seed=23, amplitude=1e-5), noise(16_000, seed=24), chirp(80_000)]
        walk = None
        for encoder in ("EncoderFloat.mlmodelc", "Encoder.mlmodelc", "EncoderInt4.mlmodelc"):
            model = ref.Model(self.folder, encoder)
            for i, samples in enumerate(silence_like + sound):
                with self.subTest(encoder=encoder, input=i):
                    result = ref.transcribe(samples, model)
                    self.assertGreaterEqual(result["min_blank_margin"], 4.0)
                    if i < len(silence_like):
                        self.assertEqual(result["tokens"], [])
                        continue
                    # No frame that a duration does not skip goes without a token: each step is
                    # the last token's duration, or one after the ten tokens a frame may take.
                    frames, durations = result["token_frames"], result["token_durations"]
                    self.assertEqual(frames[0], 0)
                    for k in range(1, len(frames)):
                        step, duration = frames[k] - frames[k - 1], durations[k - 1]
                        guard = duration == 0 and step == 1 and frames[max(0, k - 10):k] == [frames[k - 1]] * 10
                        self.assertTrue(step == duration or guard, (k, step, duration))
                    # What is emitted is one walk of the prediction network.
                    if walk is None or len(result["tokens"]) > len(walk):
                        walk = result["tokens"]
                    self.assertEqual(result["tokens"], walk[:len(result["tokens"])])
        self.assertGreaterEqual(len(set(walk)), 20)

    def test_the_walk_is_varied_and_decided_by_wide_margins(self):
        f = self.figures
        self.assertGreaterEqual(f["distinct_tokens"], gen.TINY["vocab_size"] // 2)
        self.assertTrue(f["period"] is None or f["period"] >= 50)
        self.assertGreaterEqual(min(f["min_token_margin"], f["min_duration_margin"]), gen.DECISIVE_WALK_MARGIN)
        self.assertGreaterEqual(f["blank_margin"], 4.0)


def torch_available():
    try:
        import torch  # noqa: F401
    except ImportError:
        return False
    return True


@unittest.skipUnless(torch_available(), "python3-torch is not installed (benchmark machines only)")
class TorchAgreementTest(unittest.TestCase):
    """The PyTorch benchmark peer, built from standard modules, agrees with this reference."""

    def test_each_encoder(self):
        peer = os.path.join(HERE, "..", "..", "bench", "peers", "torch_peer.py")
        for encoder in ("EncoderFloat.mlmodelc", "Encoder.mlmodelc", "EncoderInt4.mlmodelc"):
            with self.subTest(encoder):
                done = subprocess.run([sys.executable, peer, "--model", tiny_folder(), "--encoder", encoder,
                                       "--check"], capture_output=True, text=True,
                                      env=dict(os.environ, OMP_NUM_THREADS="2", OPENBLAS_NUM_THREADS="1"))
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)


class LongAudioTest(unittest.TestCase):
    def test_windows_cover_the_audio_in_whole_chunks(self):
        n = 35 * 16_000 + 100
        windows = ref.chunk_windows(n)
        self.assertEqual([w[2] for w in windows], [0, 160_000, 320_000, 480_000])
        self.assertEqual(windows[-1][3], n)
        self.assertEqual(windows[1], (0, 400_000, 160_000, 320_000))
        self.assertEqual(windows[2], (160_000, 560_000, 320_000, 480_000))
        self.assertEqual(windows[3], (320_000, n, 480_000, n))

    def test_chunked_frames_line_up_with_the_whole_signal(self):
        model = ref.Model(tiny_folder(), "Encoder.mlmodelc")
        for n in (480_001, 35 * 16_000 + 700):
            with self.subTest(n=n):
                result = ref.transcribe(noise(n), model)
                self.assertTrue(result["chunked"])
                self.assertEqual(result["encoder_frames"], ref.subsampled_length(n // 160))
                self.assertEqual([c["first_frame"] for c in result["chunks"]],
                                 [125 * k for k in range(len(result["chunks"]))])
                self.assertTrue(result["tokens"])
                self.assertEqual(result["token_frames"], sorted(result["token_frames"]))
                self.assertLess(result["token_frames"][-1], result["encoder_frames"])
        self.assertFalse(ref.transcribe(noise(480_000), model)["chunked"])

    def test_chunks_see_only_their_own_window(self):
        # The first chunk's frames depend on the first 15 s only.
        model = ref.Model(tiny_folder(), "Encoder.mlmodelc")
        base = noise(40 * 16_000)
        changed = base.copy()
        changed[16_000 * 20:] = noise(20 * 16_000, seed=9)
        traces = []
        for samples in (base, changed):
            trace = {}
            ref.transcribe(samples, model, trace)
            traces.append(trace["encoder"])
        np.testing.assert_array_equal(traces[0][:125], traces[1][:125])
        self.assertFalse(np.array_equal(traces[0][125:250], traces[1][125:250]))


class CommandLineTest(unittest.TestCase):
    def run_reference(self, folder, samples, encoder):
        audio = os.path.join(folder, "in.f32")
        np.asarray(samples, dtype="<f4").tofile(audio)
        dump = os.path.join(folder, "dump")
        subprocess.run([sys.executable, os.path.join(HERE, "parakeet_reference.py"), "--model", tiny_folder(),
                        "--encoder", encoder, "--audio", audio, "--dump", dump], check=True)
        with open(os.path.join(dump, "manifest.json"), encoding="utf-8") as f:
            manifest = json.load(f)
        tensors = {}
        for name, info in manifest["tensors"].items():
            tensors[name] = np.fromfile(os.path.join(dump, info["file"]), dtype="<f4").reshape(info["shape"])
        return manifest, tensors

    def test_dump_of_a_short_input(self):
        with tempfile.TemporaryDirectory() as folder:
            samples = noise(24_000, seed=5, amplitude=0.5)
            manifest, tensors = self.run_reference(folder, samples, "EncoderInt4.mlmodelc")
            self.assertFalse(manifest["chunked"])
            self.assertEqual((manifest["mel_frames"], manifest["valid_mel_frames"], manifest["encoder_frames"]),
                             (151, 150, 19))
            self.assertEqual(sorted(tensors), ["encoder", "layer.0", "layer.1", "mel", "subsampling"])
            self.assertEqual(tensors["mel"].shape, (128, 151))
            for name in ("subsampling", "layer.0", "layer.1", "encoder"):
                self.assertEqual(tensors[name].shape, (19, 64))
            np.testing.assert_array_equal(tensors["layer.1"], tensors["encoder"])
            direct = ref.transcribe(np.asarray(samples, dtype=np.float32), ref.Model(tiny_folder(),
                                                                                      "EncoderInt4.mlmodelc"))
            self.assertEqual(manifest["tokens"], direct["tokens"])
            self.assertEqual(manifest["text"], direct["text"])
            self.assertEqual(len(manifest["token_frames"]), len(manifest["tokens"]))

    def test_dump_of_a_long_input_has_no_layer_tensors(self):
        with tempfile.TemporaryDirectory() as folder:
            manifest, tensors = self.run_reference(folder, noise(500_000), "Encoder.mlmodelc")
            self.assertTrue(manifest["chunked"])
            self.assertEqual(sorted(tensors), ["encoder", "mel"])
            self.assertEqual(tensors["encoder"].shape, (manifest["encoder_frames"], 64))

    def test_bad_inputs_are_reported(self):
        with tempfile.TemporaryDirectory() as folder:
            good = os.path.join(folder, "in.f32")
            np.zeros(100, dtype="<f4").tofile(good)
            ragged = os.path.join(folder, "ragged.f32")
            with open(ragged, "wb") as f:
                f.write(b"\0" * 401)
            cases = [(folder, good, "Preprocessor.mlmodelc"),
                     (tiny_folder(), ragged, "401 bytes"),
                     (tiny_folder(), os.path.join(folder, "missing.f32"), "missing.f32")]
            for model, audio, message in cases:
                with self.subTest(message):
                    done = subprocess.run([sys.executable, os.path.join(HERE, "parakeet_reference.py"),
                                           "--model", model, "--audio", audio, "--dump", os.path.join(folder, "d")],
                                          capture_output=True, text=True)
                    self.assertEqual(done.returncode, 2)
                    self.assertIn(message, done.stderr)
                    self.assertFalse(os.path.exists(os.path.join(folder, "d")))


if __name__ == "__main__":
    unittest.main()
