// The first nearby request another device sent to this one: accept (and open
// the group the two now share) or decline. It cannot be dismissed otherwise;
// the request leaves with the snapshot once answered or expired.
import { useState } from 'react';
import { NativeBridge } from '../bridge/index.js';
import { useI18n } from '../i18n/index.js';

export function NearbyAskDialog({ state, onMessage, onOpen }) {
  const { t } = useI18n();
  const [busy, setBusy] = useState(false);
  const asks = Array.isArray(state?.nearby_asks) ? state.nearby_asks : [];
  const ask = asks[0];
  if (!ask) return null;

  const answer = async (accept) => {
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
  };

  return (
    <div className="dialog-backdrop">
      <div className="dialog" role="dialog">
        <div className="dialog-title">{'📡 ' + t('nearbyAskTitle')}</div>
        <div>{t('nearbyAskText', { name: String(ask.name ?? '') })}</div>
        <div className="row dialog-actions">
          <button type="button" className="btn" disabled={busy} onClick={() => answer(false)}>{t('nearbyDecline')}</button>
          <button type="button" className="btn primary" disabled={busy} onClick={() => answer(true)}>
            {t(busy ? 'nearbyJoining' : 'nearbyConnect')}
          </button>
        </div>
      </div>
    </div>
  );
}
