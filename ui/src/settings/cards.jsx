// Cards of the settings' main page: the device name, the relay, About, and
// the mobile host's background mode.
import { useEffect, useState } from 'react';
import { NativeBridge, appVersion, errorText, mobileHost } from '../bridge/index.js';
import { useI18n } from '../i18n/index.js';
import { UpdateCheckButton } from '../updater/index.js';
import { Switch } from '../widgets/index.js';
import { canSaveDeviceName, relayStatus } from './settingsLogic.js';

export const kDeviceNameMax = 40;

/** The device's name; saving it makes the native side restart the program. */
export function DeviceNameCard({ onMessage }) {
  const { t } = useI18n();
  const [name, setName] = useState('');
  const [saved, setSaved] = useState('');
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    let live = true;
    NativeBridge.getState().then((s) => {
      const current = typeof s?.me?.name === 'string' ? s.me.name : '';
      if (!live) return;
      setName(current);
      setSaved(current);
    }, () => {});
    return () => { live = false; };
  }, []);

  const save = async () => {
    setSaving(true);
    try {
      await NativeBridge.setDeviceName(name);
    } catch (e) {
      onMessage(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="card stack-sm device-name-card">
      <div className="row">
        <input className="input" maxLength={kDeviceNameMax} value={name} onChange={(e) => setName(e.target.value)} />
        <button type="button" className="btn primary small" disabled={saving || !canSaveDeviceName(name, saved)} onClick={save}>
          {t('save')}
        </button>
      </div>
      <div className="muted small">{t('deviceNameHelp')}</div>
    </div>
  );
}

const statusLine = (t, status) => `${t(status.key)}${status.error ? ` — ${status.error}` : ''}`;

/**
 * The relay switch and its status line; the switch shows the snapshot's
 * value. The line keeps its height when the status changes: it takes the
 * room of the tallest of the statuses, the error last seen included (the
 * native side drops the error when the relay goes off), so that the switch
 * does not move under the pointer at the foot of a scrolled page.
 */
export function RelayCard({ relay }) {
  const { t } = useI18n();
  const status = relayStatus(relay);
  const [lastError, setLastError] = useState(null);
  useEffect(() => {
    if (status.error) setLastError(status.error);
  }, [status.error]);
  const toggle = (on) => { NativeBridge.setRelayEnabled(on).catch(() => {}); };
  const room = [
    { key: 'relayOn', error: null },
    { key: 'relayOff', error: status.error ?? lastError },
    { key: 'relayDisabled', error: null },
  ];
  return (
    <div className="card stack-sm relay-card">
      <div className="list-row">
        <div className="grow">
          <div>{t('relaySwitch')}</div>
          <div className="muted small">{t('relayHelp')}</div>
        </div>
        <Switch checked={!!relay?.enabled} onChange={toggle} />
      </div>
      <div className="relay-status-room">
        <div className={`small relay-status ${status.tone}`}>{statusLine(t, status)}</div>
        {room.map((s) => <div key={s.key} className="small" aria-hidden="true">{statusLine(t, s)}</div>)}
      </div>
    </div>
  );
}

/**
 * Product name, version and the update check; the check's messages show as a
 * line under the card instead of toasts.
 */
export function AboutCard() {
  const { t } = useI18n();
  const [version, setVersion] = useState('');
  const [note, setNote] = useState('');
  useEffect(() => {
    let live = true;
    appVersion().then((v) => { if (live) setVersion(typeof v === 'string' ? v : ''); }, () => {});
    return () => { live = false; };
  }, []);
  return (
    <>
      <div className="card about">
        <img className="logo logo-img" src="/logo.png" alt="" />
        <div className="about-text">
          <b>Quillfern</b>{version ? ` · ${t('version', { v: version })}` : ''}
          <div className="muted small">{t('aboutText')}</div>
        </div>
        <UpdateCheckButton onMessage={setNote} />
      </div>
      {note ? <div className="muted small about-note">{note}</div> : null}
    </>
  );
}

/** Background mode of a mobile host; nothing on the desktop. */
export function BackgroundModeCard() {
  const { t } = useI18n();
  const available = mobileHost.hasHostOp('setBackground');
  const [on, setOn] = useState(() => (available ? mobileHost.getBackground() : true));
  if (!available) return null;
  const toggle = (value) => {
    setOn(value);
    mobileHost.setBackground(value);
  };
  return (
    <>
      <h3>{t('bgModeTitle')}</h3>
      <div className="card list-row bg-mode-card">
        <div className="grow">
          <div>{t('bgModeSwitch')}</div>
          <div className="muted small">{t('bgModeHelp')}</div>
        </div>
        <Switch checked={on} onChange={toggle} />
      </div>
    </>
  );
}
