// Stand-in until the call layer is built: shows nothing.
export function CallLayer() {
  return null;
}
