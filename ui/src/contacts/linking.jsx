// Putting the nick on a further own device: LinkShowCard shows a short-lived
// offer (QR code and six digits) on the device that has the nick, and
// LinkScanCard takes it on the new device, from the camera or typed.
import { useEffect, useMemo, useRef, useState } from 'react';
import jsQR from 'jsqr';
import { NativeBridge, errorText, listen } from '../bridge/index.js';
import { countdownText, remainingSeconds, splitCode } from '../widgets/index.js';
import { useI18n } from '../i18n/index.js';
import { LinkJoinGate, hasLinkCode } from './nickLogic.js';
import { qrSvg } from './qr.js';

export const kLinkTickMs = 1000;
export const kScanTickMs = 300;

/** The offer on the device that has the nick; withdrawn whenever the card goes away. */
export function LinkShowCard({ onClose, onMessage }) {
  const { t } = useI18n();
  const [offer, setOffer] = useState(null);
  const [now, setNow] = useState(() => Date.now());
  const live = useRef(true);
  const close = useRef(onClose);
  close.current = onClose;
  const toast = useRef(onMessage);
  toast.current = onMessage;

  const open = () => {
    NativeBridge.nickLinkOpen().then(
      (o) => {
        if (!live.current || !o || typeof o !== 'object') return;
        setOffer(o);
        setNow(Date.now());
      },
      (e) => {
        if (!live.current) return;
        toast.current(errorText(e));
        close.current();
      },
    );
  };

  useEffect(() => {
    live.current = true;
    open();
    const timer = setInterval(() => setNow(Date.now()), kLinkTickMs);
    // Not a NativeBridge event: only this card listens to it.
    const sub = listen('nick-linked', () => {
      if (!live.current) return;
      toast.current(t('linkDone'));
      close.current();
    });
    return () => {
      live.current = false;
      clearInterval(timer);
      sub.then((off) => off(), () => {});
      NativeBridge.nickLinkClose().catch(() => {});
    };
  }, []); // the offer belongs to this mounting of the card alone

  const qr = offer?.qr;
  const svg = useMemo(() => (typeof qr === 'string' && qr !== '' ? qrSvg(qr) : ''), [qr]);
  if (!offer) return <div className="muted small">…</div>;
  const seconds = remainingSeconds(offer.expires_at, now);
  return (
    <div className="stack-sm link-show">
      <div className="muted small">{t('linkShowHelp')}</div>
      {seconds > 0 ? (
        <>
          <div className="qr-box" dangerouslySetInnerHTML={{ __html: svg }} />
          <div className="code">{splitCode(offer.code)}</div>
          <div className="muted small">{t('linkExpires', { time: countdownText(seconds) })}</div>
        </>
      ) : (
        <button type="button" className="btn small primary" onClick={open}>{t('linkNew')}</button>
      )}
    </div>
  );
}

function stopStream(stream) {
  try {
    for (const track of stream.getTracks()) track.stop();
  } catch {
    // A stream without tracks has nothing to stop.
  }
}

/** The new device's side: the camera reads the QR code, or the six digits are typed. */
export function LinkScanCard({ onCancel, onMessage }) {
  const { t } = useI18n();
  const [code, setCode] = useState('');
  const [busy, setBusy] = useState(false);
  const [camera, setCamera] = useState(true);
  const video = useRef(null);
  const gate = useRef(null);
  if (!gate.current) gate.current = new LinkJoinGate();
  const live = useRef(true);
  const toast = useRef(onMessage);
  toast.current = onMessage;

  const join = (text, fromCamera) => {
    if (!gate.current.begin()) return;
    setBusy(true);
    NativeBridge.nickLinkJoin(text).then(
      () => { if (live.current) toast.current(t('linkDone')); },
      (e) => {
        gate.current.failed(text, fromCamera);
        if (live.current) toast.current(errorText(e));
      },
    ).finally(() => { if (live.current) setBusy(false); });
  };
  const joinRef = useRef(join);
  joinRef.current = join;

  useEffect(() => {
    live.current = true;
    let stream = null;
    let timer = 0;
    const canvas = document.createElement('canvas');
    const tick = () => {
      const v = video.current;
      if (!v || !v.videoWidth || !v.videoHeight || gate.current.inFlight) return;
      canvas.width = v.videoWidth;
      canvas.height = v.videoHeight;
      const ctx = canvas.getContext('2d', { willReadFrequently: true });
      if (!ctx) return;
      ctx.drawImage(v, 0, 0);
      const frame = ctx.getImageData(0, 0, canvas.width, canvas.height);
      const found = jsQR(frame.data, frame.width, frame.height, { inversionAttempts: 'dontInvert' });
      const text = found?.data;
      if (typeof text === 'string' && gate.current.scanned(text)) joinRef.current(text, true);
    };
    const media = typeof navigator !== 'undefined' ? navigator.mediaDevices : undefined;
    if (!media || typeof media.getUserMedia !== 'function') {
      setCamera(false);
    } else {
      Promise.resolve()
        .then(() => media.getUserMedia({ video: { facingMode: 'environment' }, audio: false }))
        .then(
          (s) => {
            // A camera that answers after the card closed is stopped at once.
            if (!live.current) {
              stopStream(s);
              return;
            }
            stream = s;
            const v = video.current;
            if (v) {
              v.srcObject = s;
              const playing = v.play();
              if (playing && typeof playing.catch === 'function') playing.catch(() => {});
            }
            timer = setInterval(tick, kScanTickMs);
          },
          () => { if (live.current) setCamera(false); },
        );
    }
    return () => {
      live.current = false;
      clearInterval(timer);
      if (stream) stopStream(stream);
    };
  }, []);

  const ready = !busy && hasLinkCode(code);
  return (
    <div className="stack-sm">
      <div className="muted small">{t('linkScanHelp')}</div>
      {camera
        ? <video ref={video} className="qr-video" muted playsInline />
        : <div className="muted small">{t('linkNoCamera')}</div>}
      <div className="row">
        <input className="input grow" inputMode="numeric" placeholder={t('linkCodePh')} value={code}
          onChange={(e) => setCode(e.target.value)}
          onKeyDown={(e) => { if (e.key === 'Enter' && !busy) join(code, false); }} />
        <button type="button" className="btn primary" disabled={!ready} onClick={() => join(code, false)}>
          {busy ? '…' : t('join')}
        </button>
      </div>
      <button type="button" className="btn small" onClick={onCancel}>{t('cancel')}</button>
    </div>
  );
}
