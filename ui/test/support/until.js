// The one poll of the page and end-to-end tests: it waits for a positive
// sign, and its deadline bounds only failure.

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// How long one step (a click, a wait for an element or a sign, a start) may
// take before the test fails. It bounds failure only: on a slow machine
// shared with other work a renderer can be starved for tens of seconds, and
// a step that would succeed must not fail for that.
export const STEP_LIMIT = 120_000;

/**
 * Polls `fn` every 100 ms until it gives a true value (returned), or fails
 * after `ms`. `what` names the awaited sign; a function is called at the
 * failure to describe what was seen instead.
 */
export async function until(what, fn, ms = STEP_LIMIT) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch {}
    if (Date.now() > end) throw new Error(`timed out: ${typeof what === 'function' ? await what() : what}`);
    await sleep(100);
  }
}
