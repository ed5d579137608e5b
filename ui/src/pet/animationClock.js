// The drawings' animations in the pet and floor windows, played at a few
// frames a second. These windows are transparent and always on screen, and
// where the web engine draws in software (virtual machines, remote
// desktops) every frame of a moving tail or a blink costs a redraw of the
// whole window: at the browser's 60 frames a second an idle pet kept most of
// a core busy. The style sheet holds every animation of these windows still
// (root class pet-window); this clock moves them all on together, each from
// where it began, so a pose still plays at its own pace.

/**
 * Six frames a second while something moves: a walk's legs still take
 * turns, a wave still waves.
 */
export const kAnimationFrameMs = 166;
/** Three a second for a pet at rest: a breath, a blink, a slow wag. */
export const kRestingFrameMs = 333;

/**
 * Moves every CSS animation below `root` to the time it has run, now and
 * then again after `frameMs()` milliseconds on `timers`, over and over;
 * `now()` in milliseconds. Transitions are left to run on their own: they
 * are short. Returns the stop function.
 */
export function startAnimationClock(root, timers, now, frameMs = () => kAnimationFrameMs) {
  const begun = new WeakMap();
  let id = null;
  const step = () => {
    const at = now();
    for (const a of root.getAnimations({ subtree: true })) {
      if (typeof CSSAnimation !== 'undefined' && !(a instanceof CSSAnimation)) continue;
      if (!begun.has(a)) begun.set(a, at - (Number(a.currentTime) || 0));
      a.currentTime = at - begun.get(a);
    }
    id = timers.setTimeout(step, frameMs());
  };
  step();
  return () => timers.clearTimeout(id);
}
