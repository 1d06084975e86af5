// Loads a timeline file through Chrome DevTools' trace engine and prints, as JSON, what the engine
// found in it: the threads by name, the slices on each, the flows it bound, and the instants and
// counters among the events it took.
//   node read_timeline.mjs TIMELINE.json        read by the engine's own file loader: strict JSON
//   node read_timeline.mjs --cut TIMELINE.json  a file a killed run left, without its closing bracket
import fs from 'node:fs';

import {analyzeEvents, analyzeTrace} from '@paulirish/trace_engine/analyze-trace.mjs';

// A file written as the run went and cut short lacks the array's closing bracket: a viewer loads it
// as if it were there, and so does this.
function loadCutEvents(path) {
  let text = fs.readFileSync(path, 'utf8').trimEnd();
  if (!text.endsWith(']')) text = text.replace(/,$/, '') + ']';
  return JSON.parse(text);
}

const cut = process.argv[2] === '--cut';
const path = process.argv[cut ? 3 : 2];
const {parsedTrace: parsed} = cut ? await analyzeEvents(loadCutEvents(path)) : await analyzeTrace(path);
const data = parsed.data;

const threads = {};
const slices = [];
for (const process of data.Renderer.processes.values()) {
  for (const [tid, thread] of process.threads) {
    threads[tid] = thread.name ?? null;
    for (const e of thread.entries) {
      if (e.ph === 'X') slices.push({tid, cat: e.cat, name: e.name, ts: e.ts, dur: e.dur, cname: e.cname, args: e.args});
    }
  }
}
const step = e => ({tid: e.tid, cat: e.cat, name: e.name, ts: e.ts, journey: e.args?.journey ?? null});
const flows = data.Flows.flows.map(flow => flow.map(step));
const taken = parsed.traceEvents;
const instants = taken.filter(e => e.ph === 'i' || e.ph === 'I')
                     .map(e => ({tid: e.tid, cat: e.cat, name: e.name, ts: e.ts, s: e.s, args: e.args}));
const counters = taken.filter(e => e.ph === 'C').map(e => ({tid: e.tid, name: e.name, ts: e.ts, args: e.args}));

process.stdout.write(JSON.stringify({threads, slices, flows, instants, counters}));
