// Stand-in until the nearby-devices screen is built: shows nothing.
export function NearbyAskDialog() {
  return null;
}
