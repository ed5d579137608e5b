// Pictures made in the page for tests. Each function runs inside the page
// (pass it to page.evaluate), so it must not reference anything outside itself.

/**
 * A picture of random noise, which JPEG compresses badly: its PNG data URL
 * and the length of its JPEG data URL at quality 0.78.
 */
export function noisePicture({ width, height, seed = 7 }) {
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const g = canvas.getContext('2d');
  const img = g.createImageData(width, height);
  let s = seed;
  for (let i = 0; i < img.data.length; i++) {
    s = (s * 1103515245 + 12345) >>> 0;
    img.data[i] = i % 4 === 3 ? 255 : s >>> 24;
  }
  g.putImageData(img, 0, 0);
  return { png: canvas.toDataURL('image/png'), jpegLength: canvas.toDataURL('image/jpeg', 0.78).length };
}
