// Cameras for the scan card. installFakeCamera runs inside the page (an
// `init` script of openPage): it replaces getUserMedia with a canvas stream
// that shows whatever QR matrix a test hands it, and counts the scan loop's
// ticks and frame reads. writeQrY4m writes a video file of a rendered QR code
// for Chromium's own fake camera.
import { writeFileSync } from 'node:fs';
import qrcode from 'qrcode-generator';

/** The dark modules of the QR code of `text` (level M, byte mode), row by row. */
export function qrMatrix(text) {
  const qr = qrcode(0, 'M');
  qr.addData(text, 'Byte');
  qr.make();
  const n = qr.getModuleCount();
  return Array.from({ length: n }, (_, r) => Array.from({ length: n }, (_, c) => qr.isDark(r, c)));
}

// mode: "grant" answers at once, "refuse" rejects, "pending" waits for
// __cam.answer(). __cam.show(matrix) draws a QR code (null: a blank frame).
export function installFakeCamera(mode) {
  const cam = { mode, asked: 0, constraints: null, streams: [], ticks: 0, reads: 0, matrix: null };
  window.__cam = cam;
  const width = Object.getOwnPropertyDescriptor(HTMLVideoElement.prototype, 'videoWidth');
  Object.defineProperty(HTMLVideoElement.prototype, 'videoWidth', {
    configurable: true,
    get() { cam.ticks += 1; return width.get.call(this); },
  });
  const read = CanvasRenderingContext2D.prototype.getImageData;
  CanvasRenderingContext2D.prototype.getImageData = function (...args) {
    cam.reads += 1;
    return read.apply(this, args);
  };
  let canvas = null;
  const draw = () => {
    const ctx = canvas.getContext('2d');
    ctx.fillStyle = '#fff';
    ctx.fillRect(0, 0, canvas.width, canvas.height);
    const m = cam.matrix;
    if (!m) return;
    const cell = Math.floor(canvas.width / (m.length + 8));
    const off = Math.floor((canvas.width - cell * m.length) / 2);
    ctx.fillStyle = '#000';
    m.forEach((row, r) => row.forEach((dark, c) => { if (dark) ctx.fillRect(off + c * cell, off + r * cell, cell, cell); }));
  };
  const make = () => {
    if (!canvas) {
      canvas = document.createElement('canvas');
      canvas.width = 360;
      canvas.height = 360;
      draw();
      // A canvas stream only carries frames when the canvas is painted.
      setInterval(draw, 100);
    }
    const stream = canvas.captureStream(10);
    cam.streams.push(stream);
    return stream;
  };
  cam.show = (matrix) => { cam.matrix = matrix; if (canvas) draw(); };
  cam.stopped = () => cam.streams.length > 0 && cam.streams.every((s) => s.getTracks().every((t) => t.readyState === 'ended'));
  const media = navigator.mediaDevices;
  media.getUserMedia = (constraints) => {
    cam.asked += 1;
    cam.constraints = constraints;
    if (cam.mode === 'refuse') return Promise.reject(new DOMException('Permission denied', 'NotAllowedError'));
    if (cam.mode === 'pending') return new Promise((resolve) => { cam.answer = () => resolve(make()); });
    return Promise.resolve(make());
  };
}

/** A Y4M (I420) file of a few identical frames showing the QR code of `text`. */
export function writeQrY4m(path, text, size = 320) {
  const m = qrMatrix(text);
  const cell = Math.floor(size / (m.length + 8));
  const off = Math.floor((size - cell * m.length) / 2);
  const y = Buffer.alloc(size * size, 235);
  for (let r = 0; r < m.length; r++) {
    for (let c = 0; c < m.length; c++) {
      if (!m[r][c]) continue;
      for (let dy = 0; dy < cell; dy++) y.fill(16, (off + r * cell + dy) * size + off + c * cell, (off + r * cell + dy) * size + off + (c + 1) * cell);
    }
  }
  const chroma = Buffer.alloc((size / 2) * (size / 2) * 2, 128);
  const frame = Buffer.concat([Buffer.from('FRAME\n'), y, chroma]);
  const header = Buffer.from(`YUV4MPEG2 W${size} H${size} F10:1 Ip A1:1 C420jpeg\n`);
  writeFileSync(path, Buffer.concat([header, frame, frame, frame, frame, frame]));
}
