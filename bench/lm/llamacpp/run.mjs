// One measuring run of llama.cpp (node-llama-cpp's prebuilt CPU build) on the benchmark GGUF.
//
//   node run.mjs --model FILE --threads N --cases 128,512,2048 --decode 128 --edit 300:85
//
// Prints one JSON line: for each prompt length the prefill tokens/s and the decode tokens/s of
// the greedy tokens that follow, the seconds of the typical edit (prompt and answer lengths),
// and the process's peak resident memory. Prompts are arrays of token ids (the vocabulary is
// fake), drawn from a fixed seed; the same ids as the runtime's side.
import fs from "node:fs";
import {getLlama} from "node-llama-cpp";

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, v, i, all) => (i % 2 ? pairs : [...pairs, [all[i].replace(/^--/, ""), all[i + 1]]]), []));
const threads = Number(args.threads);
const cases = args.cases.split(",").map(Number);
const decodeTokens = Number(args.decode);
const [editPrompt, editAnswer] = args.edit.split(":").map(Number);

// The same prompt ids as the runtime's benchmark: a 32-bit LCG from a fixed seed.
export function promptIds(count, salt) {
  let x = (0x9e3779b9 ^ salt) >>> 0;
  const ids = [];
  for (let i = 0; i < count; i++) {
    x = (Math.imul(x, 1664525) + 1013904223) >>> 0;
    ids.push(x % 150000);
  }
  return ids;
}

const llama = await getLlama({gpu: false, build: "never", logLevel: "error"});
const model = await llama.loadModel({modelPath: args.model, useMmap: true});
const maxPrompt = Math.max(...cases, editPrompt);
const context = await model.createContext({
  contextSize: maxPrompt + decodeTokens + 64, batchSize: 2048, threads, sequences: 1});
const sequence = context.getSequence();
const now = () => Number(process.hrtime.bigint()) / 1e9;

async function generate(prompt, count) {
  await sequence.clearHistory();
  const start = now();
  await sequence.evaluateWithoutGeneratingNewTokens(prompt);
  const prefilled = now();
  let produced = 0;
  // The first generated token needs one evaluation of the last token, like every later one.
  for await (const token of sequence.evaluate([prompt[prompt.length - 1]], {temperature: 0})) {
    void token;
    if (++produced >= count) break;
  }
  return {prefillSeconds: prefilled - start, decodeSeconds: now() - prefilled, produced};
}

await generate(promptIds(16, 99), 4);  // warm-up: pages the weights in
const result = {side: "llama.cpp", threads, prefill: {}, decode: {}};
for (const n of cases) {
  const r = await generate(promptIds(n, n), decodeTokens);
  result.prefill[n] = n / r.prefillSeconds;
  result.decode[n] = r.produced / r.decodeSeconds;
}
const edit = await generate(promptIds(editPrompt, 1), editAnswer);
result.editSeconds = edit.prefillSeconds + edit.decodeSeconds;
const status = fs.readFileSync("/proc/self/status", "utf8");
result.peakRssMB = Number(/VmHWM:\s+(\d+)/.exec(status)[1]) / 1024;
console.log(JSON.stringify(result));
await context.dispose();
await model.dispose();
