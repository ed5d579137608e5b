// Draws public/logo.png: a 128 x 128 RGB picture (no alpha channel) of a
// quill feather on the brand gradient. Run by hand with `node scripts/make-logo.mjs`
// when the logo changes; the output is committed.
import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';

const N = 128, SS = 4;
const lerp = (a, b, t) => a + (b - a) * t;
const mix = (c1, c2, t) => c1.map((v, i) => lerp(v, c2[i], t));
const bg = [0x12, 0x08, 0x2a], violet = [0x6c, 0x5c, 0xff], pink = [0xff, 0x5f, 0xa2], white = [255, 255, 255];

function sample(x, y) {
  // Rounded-square badge with the brand gradient at 135 degrees.
  const r = 26, m = 6, lo = m, hi = N - m;
  const cx = Math.min(Math.max(x, lo + r), hi - r), cy = Math.min(Math.max(y, lo + r), hi - r);
  if (Math.hypot(x - cx, y - cy) > r) return bg;
  let c = mix(violet, pink, Math.min(1, Math.max(0, (x + y - 2 * m) / (2 * (hi - lo)))));
  // Feather: an ellipse leaning 45 degrees, with a spine and two notches.
  const u = ((x - 66) + (y - 62)) / Math.SQRT2, v = ((x - 66) - (y - 62)) / Math.SQRT2;
  const inFeather = (u * u) / (44 * 44) + (v * v) / (15 * 15) <= 1 && u > -40;
  const notch = (Math.abs(u + 8) < 1.6 && v > 2) || (Math.abs(u - 12) < 1.6 && v < -2);
  if (inFeather && !notch) c = mix(white, c, 0.08 + 0.1 * (v + 15) / 30);
  if (Math.abs(v) < 1.4 && u > -54 && u < 38) c = mix(c, violet, 0.75);
  return c;
}

const raw = Buffer.alloc((N * 3 + 1) * N);
for (let y = 0; y < N; y++) {
  raw[y * (N * 3 + 1)] = 0;
  for (let x = 0; x < N; x++) {
    const acc = [0, 0, 0];
    for (let sy = 0; sy < SS; sy++) for (let sx = 0; sx < SS; sx++) {
      const c = sample(x + (sx + 0.5) / SS, y + (sy + 0.5) / SS);
      acc[0] += c[0]; acc[1] += c[1]; acc[2] += c[2];
    }
    const o = y * (N * 3 + 1) + 1 + x * 3;
    for (let i = 0; i < 3; i++) raw[o + i] = Math.round(acc[i] / (SS * SS));
  }
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (buf) => {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};
const chunk = (type, data) => {
  const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4); crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
};
const ihdr = Buffer.alloc(13);
ihdr.writeUInt32BE(N, 0); ihdr.writeUInt32BE(N, 4);
ihdr[8] = 8; ihdr[9] = 2; ihdr[10] = 0; ihdr[11] = 0; ihdr[12] = 0;
const png = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk('IHDR', ihdr),
  chunk('sRGB', Buffer.from([0])),
  chunk('IDAT', deflateSync(raw, { level: 9 })),
  chunk('IEND', Buffer.alloc(0)),
]);
writeFileSync(new URL('../public/logo.png', import.meta.url), png);
console.log(`public/logo.png: ${png.length} bytes`);
