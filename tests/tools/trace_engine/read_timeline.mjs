// Loads a timeline file through Chrome DevTools' trace engine and prints, as JSON, what the engine
// found in it: the threads by name, the slices on each, the flows it bound, and the instants and
// counters among the events it took.
//   node read_timeline.mjs TIMELINE.json
import fs from 'node:fs';

import * as Trace from '@paulirish/trace_engine/models/trace/trace.js';

// The engine measures boxes as a browser does; in Node it needs the class.
globalThis.DOMRect ??= class DOMRect {
  constructor(x = 0, y = 0, width = 0, height = 0) {
    Object.assign(this, {x, y, width, height});
  }
};

// A file written as the run went may lack the array's closing bracket: a viewer loads it as if it
// were there, and so does this.
function loadEvents(path) {
  let text = fs.readFileSync(path, 'utf8').trimEnd();
  if (!text.endsWith(']')) text = text.replace(/,$/, '') + ']';
  return JSON.parse(text);
}

const model = Trace.TraceModel.Model.createWithAllHandlers();
await model.parse(loadEvents(process.argv[2]));
const parsed = model.parsedTrace();
const data = parsed.data;

const threads = {};
const slices = [];
for (const process of data.Renderer.processes.values()) {
  for (const [tid, thread] of process.threads) {
    threads[tid] = thread.name ?? null;
    for (const e of thread.entries) {
      if (e.ph === 'X') slices.push({tid, cat: e.cat, name: e.name, ts: e.ts, dur: e.dur, args: e.args});
    }
  }
}
const step = e => ({tid: e.tid, cat: e.cat, name: e.name, ts: e.ts, journey: e.args?.journey ?? null});
const flows = data.Flows.flows.map(flow => flow.map(step));
const taken = parsed.traceEvents;
const instants = taken.filter(e => e.ph === 'i' || e.ph === 'I')
                     .map(e => ({tid: e.tid, cat: e.cat, name: e.name, ts: e.ts, args: e.args}));
const counters = taken.filter(e => e.ph === 'C').map(e => ({tid: e.tid, name: e.name, ts: e.ts, args: e.args}));

process.stdout.write(JSON.stringify({threads, slices, flows, instants, counters}));
