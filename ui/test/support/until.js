// The one poll of the page and end-to-end tests: it waits for a positive
// sign, and its deadline bounds only failure.

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/**
 * Polls `fn` every 100 ms until it gives a true value (returned), or fails
 * after `ms`. `what` names the awaited sign; a function is called at the
 * failure to describe what was seen instead.
 */
export async function until(what, fn, ms = 30000) {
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
