// The verdict of the connection check from the firewall status and the
// connect-back probe, and when its problems-only form shows at all.

/** The probe answered and someone was heard from (either way). */
export function probeConclusive(probe) {
  if (!probe) return false;
  return list(probe.reachable_from).length > 0 || list(probe.blocked_from).length > 0;
}

function list(v) {
  return Array.isArray(v) ? v : [];
}

/**
 * Good when the probe is conclusive and nobody was blocked; without a
 * conclusive probe the firewall status decides.
 */
export function verdictGood(status, probe) {
  if (probeConclusive(probe)) return list(probe.blocked_from).length === 0;
  return status?.ok === true;
}

/**
 * Whether the card draws anything. The full form shows whenever the status is
 * known and supported; the problems-only form waits for the probe and shows
 * only a bad verdict backed by a probe answer or by at least one network.
 */
export function netcheckShown(status, probe, problemsOnly) {
  if (!status || status.supported !== true) return false;
  if (!problemsOnly) return true;
  if (!probe) return false;
  if (verdictGood(status, probe)) return false;
  return probeConclusive(probe) || list(status.networks).length > 0;
}

/** The translation key of a network category. */
export function categoryKey(category) {
  if (category === 'Private') return 'catPrivate';
  if (category === 'Public') return 'catPublic';
  return 'catDomain';
}

/** A probe that failed counts as one in which nobody answered. */
export const kEmptyProbe = Object.freeze({ reachable_from: [], blocked_from: [] });
