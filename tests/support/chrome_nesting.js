// chrome_nesting.js MODEL TRACE: each lane (pid, tid) of a trace-event file nested as Chrome's
// trace model nests it (Lighthouse's main-thread tasks, as tracium ships them: a span that starts
// inside another is its child), one line per span, in order: "PID TID DEPTH NESTED NAME", where
// NESTED is "ok" for a span within its parent, or "past" for one that ends after its parent does
// (Chrome's "child cannot end after parent": no nest at all).
'use strict';
const fs = require('fs');
const path = require('path');
const [model, trace] = process.argv.slice(2);
const {MainThreadTasks} = require(path.join(model, 'lib/main-thread-tasks.js'));

const events = JSON.parse(fs.readFileSync(trace, 'utf8')).traceEvents;
const lanes = new Map();
for (const event of events) {
  if (event.ph === 'X' || event.ph === 'B' || event.ph === 'E') {
    const key = `${event.pid} ${event.tid}`;
    if (!lanes.has(key)) lanes.set(key, []);
    lanes.get(key).push(event);
  }
}
const end = Math.max(...events.map((e) => e.ts + (e.dur || 0)));
for (const [key, lane] of lanes) {
  lane.sort((a, b) => a.ts - b.ts); // stable: of the same start, the file's order
  for (const task of MainThreadTasks._createTasksFromEvents(lane, {timers: new Map()}, end)) {
    let depth = 0;
    for (let up = task.parent; up; up = up.parent) depth++;
    const nested = !task.parent || task.endTime <= task.parent.endTime ? 'ok' : 'past';
    console.log(`${key} ${depth} ${nested} ${task.event.name}`);
  }
}
