// Small number helpers that areas on every floor use; here because the bridge
// is the floor all areas stand on.

/** `v` held within [lo, hi]; lo must not exceed hi. */
export const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
