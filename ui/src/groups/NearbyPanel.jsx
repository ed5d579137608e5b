// Devices on this network that share no group with this one: ask one of them
// to connect, add one by its address, forget one. Holds the full connection
// check at its top.
import { useEffect, useRef, useState } from 'react';
import { NativeBridge } from '../bridge/index.js';
import { useI18n, formatAgo, platformLabel } from '../i18n/index.js';
import { Icon, Avatar } from '../widgets/index.js';
import { NetcheckCard } from './NetcheckCard.jsx';

/** How long "Connect" stays disabled after the request was answered. */
export const kNearbyWaitMs = 15000;

export function NearbyPanel({ nearby, onMessage }) {
  const { t } = useI18n();
  const [address, setAddress] = useState('');
  const [adding, setAdding] = useState(false);
  const [waiting, setWaiting] = useState([]);
  const timers = useRef(new Set());
  useEffect(() => () => {
    for (const id of timers.current) clearTimeout(id);
  }, []);
  const list = Array.isArray(nearby) ? nearby : [];

  const add = async () => {
    if (address.trim() === '') return;
    setAdding(true);
    try {
      const peer = await NativeBridge.addPeer(address);
      onMessage(t('found', { name: String(peer?.name ?? '') }));
      setAddress('');
    } catch (e) {
      onMessage(t('failed', { e: String(e) }));
    } finally {
      setAdding(false);
    }
  };

  const ask = async (id) => {
    setWaiting((w) => [...w, id]);
    try {
      const name = await NativeBridge.nearbyAsk(id);
      onMessage(t('nearbyAsked', { name: String(name ?? '') }));
    } catch (e) {
      onMessage(e);
    }
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      setWaiting((w) => w.filter((x) => x !== id));
    }, kNearbyWaitMs);
    timers.current.add(timer);
  };

  return (
    <div className="card stack-sm">
      <NetcheckCard onMessage={onMessage} />
      <p className="muted small">{t('nearbyText')}</p>
      {list.length > 0 ? <p className="muted small">{t('nearbyHint')}</p> : null}
      <div className="form-row">
        <input className="input" value={address} placeholder={t('ipPh')} onChange={(e) => setAddress(e.target.value)}
          onKeyDown={(e) => { if (e.key === 'Enter') add(); }} />
        <button type="button" className="btn" disabled={adding} onClick={add}>{adding ? '…' : t('find')}</button>
      </div>
      {list.map((d) => {
        const addrs = Array.isArray(d.addrs) ? d.addrs : [];
        const line = [platformLabel(d.platform), addrs[0] ?? '', formatAgo(d.last_seen)].join(' · ');
        const wait = waiting.includes(d.id);
        return (
          <div key={d.id} className="list-row">
            <Avatar id={d.id} label={d.name} size={32} />
            <div className="grow">
              <div>{d.name}</div>
              <div className="muted small">{line}</div>
            </div>
            <button type="button" className="btn small primary" disabled={wait} onClick={() => ask(d.id)}>
              {t(wait ? 'nearbyWaiting' : 'nearbyConnect')}
            </button>
            <button type="button" className="icon-btn" title={t('remove')}
              onClick={() => { NativeBridge.removePeer(d.id).catch(() => {}); }}>
              <Icon name="close" size={16} />
            </button>
          </div>
        );
      })}
    </div>
  );
}
