import { useEffect, useState } from 'react';
import { createPortal } from 'react-dom';
import {
  NativeBridge, errorText, KEYS, readText, removeKey, writeText, PAGE_EVENTS, mobileHost,
} from '../bridge/index.js';
import { useI18n } from '../i18n/index.js';
import { pickUpdateNotes, updateSizeText } from './updateNotes.js';

const isOffer = (info) => !!info && typeof info === 'object' && typeof info.version === 'string';

/** The release notes and the button that installs the offered version. */
export function UpdateDialog({ info, onClose, onMessage }) {
  const { t, lang } = useI18n();
  const [installing, setInstalling] = useState(false);
  const notes = pickUpdateNotes(info.notes, lang) || '—';
  const install = async () => {
    setInstalling(true);
    try {
      const answer = await NativeBridge.installUpdate();
      if (typeof answer === 'string' && answer !== '') {
        // A mobile host downloaded the package; it opens the installer itself.
        const hostAnswer = mobileHost.openFile(answer);
        if (hostAnswer && hostAnswer !== '') onMessage(`${t('updateFailed')}: ${hostAnswer}`);
        else onMessage(t('updateAndroidHint'));
        onClose(false);
      }
    } catch (e) {
      onMessage(`${t('updateFailed')}: ${errorText(e)}`);
    } finally {
      setInstalling(false);
    }
  };
  return createPortal(
    <div className="dialog-backdrop" onMouseDown={(e) => { if (e.target === e.currentTarget && !installing) onClose(false); }}>
      <div className="dialog update-dialog">
        <div className="dialog-title">⬆️ Quillfern {info.version}</div>
        <div className="muted small">{t('updateCurrent', { v: info.current })} · {updateSizeText(info.size)}</div>
        <div className="update-notes">{notes}</div>
        <div className="dialog-actions">
          <button type="button" className="btn" disabled={installing} onClick={() => onClose(true)}>{t('updateLater')}</button>
          <button type="button" className="btn primary" disabled={installing} onClick={install}>
            {installing ? t('updateDownloading') : t('updateNow')}
          </button>
        </div>
      </div>
    </div>,
    document.body,
  );
}

/** The banner under the tabs that announces an offered version. */
export function UpdateBanner({ onMessage }) {
  const { t } = useI18n();
  const [offer, setOffer] = useState(null);
  const [open, setOpen] = useState(false);
  const [, redraw] = useState(0);

  useEffect(() => {
    let live = true;
    NativeBridge.getUpdate().then((info) => { if (live && isOffer(info)) setOffer(info); }, () => {});
    const sub = NativeBridge.onUpdateAvailable((info) => { if (isOffer(info)) setOffer(info); });
    const onShow = (e) => {
      if (!isOffer(e.detail)) return;
      setOffer(e.detail);
      setOpen(true);
    };
    window.addEventListener(PAGE_EVENTS.showUpdate, onShow);
    return () => {
      live = false;
      sub.then((off) => off(), () => {});
      window.removeEventListener(PAGE_EVENTS.showUpdate, onShow);
    };
  }, []);

  if (!offer) return null;
  const close = (later) => {
    if (later) writeText(KEYS.updateDismissed, offer.version);
    setOpen(false);
    redraw((n) => n + 1);
  };
  if (open) return <UpdateDialog info={offer} onClose={close} onMessage={onMessage} />;
  const dismissed = readText(KEYS.updateDismissed) ?? '';
  if (offer.version === dismissed) return null;
  return (
    <button type="button" className="update-banner" onClick={() => setOpen(true)}>
      <span>⬆️</span>
      <span className="grow ellipsis">{t('updateAvailable', { v: offer.version })}</span>
      <span className="update-link">{t('updateWhatsNew')} ›</span>
    </button>
  );
}

/** "Check for updates": asks the native side now and opens the dialog on an offer. */
export function UpdateCheckButton({ onMessage }) {
  const { t } = useI18n();
  const [checking, setChecking] = useState(false);
  const [offer, setOffer] = useState(null);
  const check = async () => {
    setChecking(true);
    try {
      const info = await NativeBridge.checkUpdate();
      if (isOffer(info)) {
        removeKey(KEYS.updateDismissed);
        setOffer(info);
      } else {
        onMessage(t('updateLatest'));
      }
    } catch (e) {
      onMessage(errorText(e));
    } finally {
      setChecking(false);
    }
  };
  return (
    <>
      <button type="button" className="btn small" disabled={checking} onClick={check}>
        {checking ? '…' : t('updateCheck')}
      </button>
      {offer ? <UpdateDialog info={offer} onClose={() => setOffer(null)} onMessage={onMessage} /> : null}
    </>
  );
}
