// Times the ONNX export of the speech model with onnxruntime-node: frontend + encoder
// (one session run per window) and greedy TDT decoding (predict and joint sessions per step).
//
//   node run.mjs --dir OUTDIR [--threads 1,4,8,all] [--repeats 3] [--seconds 5,30,120]
//   node run.mjs --dir OUTDIR --check     # agreement with the PyTorch outputs saved at export
//
// OUTDIR is what export_onnx.py (or quantize_onnx.py) wrote. Prints one JSON line per (audio
// length, thread count) and one "best" line per audio length. --seconds picks some of the
// exported audio lengths. A graph whose model.json says "approximate": true (the int8 one)
// reports its agreement with the float32 outputs under --check instead of failing on it.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import ort from 'onnxruntime-node';

const PEER = 'onnxruntime-node';

function parseArgs(argv) {
  const args = { threads: '1,4,8,all', repeats: 3, check: false, seconds: null };
  for (let i = 0; i < argv.length; i++) {
    const key = argv[i];
    if (key === '--check') args.check = true;
    else if (key === '--dir') args.dir = argv[++i];
    else if (key === '--threads') args.threads = argv[++i];
    else if (key === '--repeats') args.repeats = Number(argv[++i]);
    else if (key === '--seconds') args.seconds = argv[++i].split(',').map(Number);
    else throw new Error(`unknown argument ${key}`);
  }
  if (!args.dir) throw new Error('--dir OUTDIR is required');
  return args;
}

function readF32(file) {
  const bytes = fs.readFileSync(file);
  const out = new Float32Array(bytes.length / 4);
  new Uint8Array(out.buffer).set(bytes);
  return out;
}

// Levenshtein distance between two token sequences.
function editDistance(a, b) {
  let previous = Array.from({ length: b.length + 1 }, (_, j) => j);
  for (let i = 1; i <= a.length; i++) {
    const current = [i];
    for (let j = 1; j <= b.length; j++) {
      current[j] = Math.min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (a[i - 1] === b[j - 1] ? 0 : 1));
    }
    previous = current;
  }
  return previous[b.length];
}

function argmax(values, begin, end) {
  let best = begin;
  for (let i = begin + 1; i < end; i++) if (values[i] > values[best]) best = i;
  return best;
}

class Peer {
  static async create(dir, model, threads) {
    const options = { intraOpNumThreads: threads, interOpNumThreads: 1, executionMode: 'sequential',
                      graphOptimizationLevel: 'all' };
    const peer = new Peer();
    peer.model = model;
    peer.encoder = await ort.InferenceSession.create(path.join(dir, 'encoder.onnx'), options);
    // The decoding steps are tiny: one thread avoids waking a pool per step.
    const small = { ...options, intraOpNumThreads: 1 };
    peer.predict = await ort.InferenceSession.create(path.join(dir, 'predict.onnx'), small);
    peer.joint = await ort.InferenceSession.create(path.join(dir, 'joint.onnx'), small);
    return peer;
  }

  async encode(samples) {
    const out = await this.encoder.run({ samples: new ort.Tensor('float32', samples, [samples.length]) });
    return { encoded: out.encoded, projected: out.projected };
  }

  async step(token, state) {
    const m = this.model;
    const dims = [m.pred_layers, 1, m.pred_hidden];
    const out = await this.predict.run({
      token: new ort.Tensor('int64', BigInt64Array.from([BigInt(token)]), [1]),
      h: new ort.Tensor('float32', state.h, dims), c: new ort.Tensor('float32', state.c, dims) });
    state.h = out.h_out.data;
    state.c = out.c_out.data;
    state.pred = out.pred.data;
  }

  async start() {
    const size = this.model.pred_layers * this.model.pred_hidden;
    const state = { h: new Float32Array(size), c: new Float32Array(size), t: 0, last: -1, count: 0, tokens: [] };
    await this.step(this.model.blank, state);  // the blank's embedding row is zero: the start input
    return state;
  }

  // Decodes frames [first, first + length) of a projected window; offset is the global frame of `first`.
  async run(projected, first, length, offset, state) {
    const m = this.model;
    const hidden = projected.dims[1];
    const pred = () => new ort.Tensor('float32', state.pred, [hidden]);
    let t = state.t;
    while (t < length) {
      const row = projected.data.subarray((first + t) * hidden, (first + t + 1) * hidden);
      const z = (await this.joint.run({ projected: new ort.Tensor('float32', row, [hidden]), pred: pred() })).logits.data;
      const k = argmax(z, 0, m.blank + 1);
      const d = m.durations[argmax(z, m.blank + 1, z.length) - m.blank - 1];
      if (k === m.blank) {
        t += Math.max(d, 1);
        continue;
      }
      const frame = offset + t;
      state.tokens.push([k, frame]);
      await this.step(k, state);
      state.count = frame === state.last ? state.count + 1 : 1;
      state.last = frame;
      t += d;
      if (d === 0 && state.count >= m.max_symbols_per_frame) t += 1;
    }
    state.t = t - length;
  }

  async transcribe(samples) {
    const m = this.model;
    const state = await this.start();
    const n = samples.length;
    if (n <= m.chunked_threshold_samples) {
      const { projected } = await this.encode(samples);
      await this.run(projected, 0, projected.dims[0], 0, state);
      return state.tokens;
    }
    const chunkFrames = m.chunk_samples / m.samples_per_encoder_frame;
    let offset = 0;
    for (let start = 0; start < n; start += m.chunk_samples) {
      const end = Math.min(start + m.chunk_samples, n);
      const windowStart = Math.max(0, start - m.chunk_left_samples);
      const windowEnd = Math.min(n, end + m.chunk_right_samples);
      const { projected } = await this.encode(samples.subarray(windowStart, windowEnd));
      const first = (start - windowStart) / m.samples_per_encoder_frame;
      const available = Math.max(0, projected.dims[0] - first);
      const length = end === n ? available : Math.min(chunkFrames, available);
      await this.run(projected, first, length, offset, state);
      offset += length;
    }
    return state.tokens;
  }
}

async function check(dir, model) {
  const peer = await Peer.create(dir, model, os.cpus().length);
  let ok = true;
  for (const c of model.checks) {
    const samples = readF32(path.join(dir, c.audio));
    const expected = readF32(path.join(dir, c.encoded));
    const { encoded } = await peer.encode(samples.subarray(0, Math.min(samples.length, model.chunked_threshold_samples)));
    let peak = 0;
    let error = 0;
    for (let i = 0; i < expected.length; i++) {
      peak = Math.max(peak, Math.abs(expected[i]));
      error = Math.max(error, Math.abs(expected[i] - encoded.data[i]));
    }
    const tokens = await peer.transcribe(samples);
    const same = JSON.stringify(tokens.map(([k]) => k)) === JSON.stringify(c.tokens)
      && JSON.stringify(tokens.map(([, f]) => f)) === JSON.stringify(c.token_frames);
    const shapeOk = JSON.stringify(encoded.dims) === JSON.stringify(c.encoded_shape);
    const relative = error / peak;
    const ids = tokens.map(([k]) => k);
    // 1 − edits / reference length: the share of the float32 tokens reproduced in order.
    const agreement = c.tokens.length ? Math.max(0, 1 - editDistance(ids, c.tokens) / c.tokens.length) : 1;
    console.log(JSON.stringify({ peer: PEER, check: true, weights: model.weights || 'float32', audio: c.audio,
                                 encoder_rel_error: relative, shape_matches: shapeOk, tokens: tokens.length,
                                 reference_tokens: c.tokens.length, token_agreement: Number(agreement.toFixed(4)),
                                 tokens_match_pytorch: same }));
    ok = ok && shapeOk && (model.approximate || (same && relative < 1e-3));
  }
  return ok ? 0 : 1;
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const model = JSON.parse(fs.readFileSync(path.join(args.dir, 'model.json'), 'utf8'));
  if (args.check) return check(args.dir, model);

  const counts = [...new Set(args.threads.split(',').map((s) => (s === 'all' ? os.cpus().length : Number(s))))]
    .sort((a, b) => a - b);
  const results = [];
  for (const threads of counts) {
    const peer = await Peer.create(args.dir, model, threads);
    for (const [seconds, file] of Object.entries(model.audio)) {
      if (args.seconds && !args.seconds.includes(Number(seconds))) continue;
      const samples = readF32(path.join(args.dir, file));
      await peer.transcribe(samples);  // warm-up
      const runs = [];
      let tokens = 0;
      for (let r = 0; r < args.repeats; r++) {
        const start = process.hrtime.bigint();
        tokens = (await peer.transcribe(samples)).length;
        runs.push(Number(process.hrtime.bigint() - start) / 1e9);
      }
      const best = Math.min(...runs);
      const line = { peer: PEER, encoder: model.encoder_artifact, weights: model.weights || 'float32 (dequantised at export)',
                     audio_s: Number(seconds), threads, seconds: Number(best.toFixed(4)),
                     runs: runs.map((r) => Number(r.toFixed(4))), rtfx: Number((Number(seconds) / best).toFixed(2)),
                     tokens };
      if (samples.length <= model.chunked_threshold_samples) {
        // The encoder session alone (frontend included) on the same input: one unchunked window.
        let encoderBest = Infinity;
        for (let r = 0; r < args.repeats; r++) {
          const start = process.hrtime.bigint();
          await peer.encode(samples);
          encoderBest = Math.min(encoderBest, Number(process.hrtime.bigint() - start) / 1e9);
        }
        line.encoder_s = Number(encoderBest.toFixed(4));
      }
      console.log(JSON.stringify(line));
      results.push(line);
    }
  }
  for (const seconds of [...new Set(results.map((r) => r.audio_s))].sort((a, b) => a - b)) {
    const best = results.filter((r) => r.audio_s === seconds).reduce((a, b) => (b.seconds < a.seconds ? b : a));
    console.log(JSON.stringify({ ...best, best: true }));
  }
  return 0;
}

process.exitCode = await main();
