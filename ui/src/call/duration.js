/** Elapsed call time as minutes (no leading zero) and two-digit seconds: 75:03. */
export function formatCallDuration(ms) {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}
