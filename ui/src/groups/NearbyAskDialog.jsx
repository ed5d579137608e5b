// The first nearby request another device sent to this one: accept (and open
// the group the two now share) or decline; Escape declines too. "Connect"
// answers only once the request has been shown for kConnectDelayMs, so a
// click meant for what was under the dialog when it appeared accepts
// nothing. The request leaves with the snapshot once answered or expired.
import { useCallback, useEffect, useState } from 'react';
import { NativeBridge } from '../bridge/index.js';
import { useI18n } from '../i18n/index.js';
import { useEscapeKey } from '../widgets/index.js';

/** How long a request shows before "Connect" answers. */
export const kConnectDelayMs = 1000;

export function NearbyAskDialog({ state, onMessage, onOpen }) {
  const { t } = useI18n();
  const [busy, setBusy] = useState(false);
  const asks = Array.isArray(state?.nearby_asks) ? state.nearby_asks : [];
  const ask = asks[0];
  // Another request, or the same device under another name, is another
  // thing to read: the wait starts again.
  const shown = ask ? `${ask.id}\n${ask.name}` : null;
  const [ready, setReady] = useState(null);
  const [seen, setSeen] = useState(shown);
  if (seen !== shown) {
    // Forgotten in this very render, so no frame shows a new request ready.
    setSeen(shown);
    setReady(null);
  }
  useEffect(() => {
    if (shown === null) return undefined;
    const timer = setTimeout(() => setReady(shown), kConnectDelayMs);
    return () => clearTimeout(timer);
  }, [shown]);

  const answer = useCallback(async (accept) => {
    setBusy(true);
    try {
      const name = await NativeBridge.nearbyAnswer(ask.id, accept);
      if (typeof name === 'string' && name !== '') {
        onMessage(t('nearbyJoined', { name }));
        let fresh = null;
        try {
          fresh = await NativeBridge.getState();
        } catch {
          // Without a fresh snapshot there is nothing to open; the group shows up with the next one.
        }
        const groups = Array.isArray(fresh?.groups) ? fresh.groups : [];
        const group = groups.find((g) => g?.name === name);
        if (group) onOpen(group.id);
      }
    } catch (e) {
      onMessage(e);
    } finally {
      setBusy(false);
    }
  }, [ask, onMessage, onOpen, t]);

  useEscapeKey(useCallback(() => {
    if (ask && !busy) answer(false);
  }, [ask, busy, answer]));

  if (!ask) return null;
  const connectable = ready !== null && ready === shown;

  return (
    <div className="dialog-backdrop">
      <div className="dialog" role="dialog">
        <div className="dialog-title">{'📡 ' + t('nearbyAskTitle')}</div>
        <div>{t('nearbyAskText', { name: String(ask.name ?? '') })}</div>
        <div className="row dialog-actions">
          <button type="button" className="btn" disabled={busy} onClick={() => answer(false)}>{t('nearbyDecline')}</button>
          <button type="button" className="btn primary" disabled={busy || !connectable} onClick={() => answer(true)}>
            {t(busy ? 'nearbyJoining' : 'nearbyConnect')}
          </button>
        </div>
      </div>
    </div>
  );
}
