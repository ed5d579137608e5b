// The device-link QR code as SVG markup: smallest version that holds the
// text, level M, one byte-mode segment, 5 units a module and a 2-unit margin,
// in the scalable form (a view box, no fixed size). Only this encoder output
// is ever inserted into the page as markup.
import qrcode from 'qrcode-generator';

export function qrSvg(text) {
  const qr = qrcode(0, 'M');
  qr.addData(String(text), 'Byte');
  qr.make();
  return qr.createSvgTag({ cellSize: 5, margin: 2, scalable: true });
}
