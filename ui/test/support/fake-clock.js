// A fake clock for the page's loops under node: timers, animation frames
// (every 16 ms) and "now" that move only when a test advances them. Each
// timer that fires is followed by a turn of the event loop, so the promise
// chains it started (awaited shell calls) settle before the next one fires.
export const kFrameMs = 16;

const settle = () => new Promise((resolve) => setImmediate(resolve));

export function fakeClock(start = Date.UTC(2026, 2, 2, 10, 0, 0)) {
  let now = start;
  let seq = 0;
  const tasks = new Map();
  const add = (fn, ms, every) => {
    const id = ++seq;
    tasks.set(id, { at: now + Math.max(0, ms), fn, every });
    return id;
  };
  const timers = {
    setTimeout: (fn, ms) => add(fn, ms, 0),
    clearTimeout: (id) => { tasks.delete(id); },
    setInterval: (fn, ms) => add(fn, ms, Math.max(1, ms)),
    clearInterval: (id) => { tasks.delete(id); },
    requestFrame: (fn) => add(fn, kFrameMs, 0),
    cancelFrame: (id) => { tasks.delete(id); },
  };

  /** Runs every timer due within `ms`, in time order (ties in creation order). */
  async function advance(ms) {
    const end = now + ms;
    for (;;) {
      let next = null;
      for (const [id, task] of tasks) {
        if (task.at <= end && (!next || task.at < next.task.at || (task.at === next.task.at && id < next.id))) next = { id, task };
      }
      if (!next) break;
      now = next.task.at;
      if (next.task.every) next.task.at += next.task.every;
      else tasks.delete(next.id);
      next.task.fn();
      await settle();
    }
    now = end;
    await settle();
  }

  return { timers, now: () => now, advance, settle, pending: () => tasks.size };
}
