// The settings panel of an open nick chat, shown by the chat screen: the
// contact's devices, which own devices carry the chat, the safety code and
// deleting the contact.
import { useEffect, useState } from 'react';
import { NativeBridge, errorText } from '../bridge/index.js';
import { theirDevices } from '../groups/index.js';
import { useI18n, platformLabel } from '../i18n/index.js';
import { Avatar } from '../widgets/index.js';
import { DeviceChooser, deviceIds } from './DeviceChooser.jsx';

const sortedKey = (ids) => [...ids].sort().join(',');

export function ContactPanel({ group, state, onMessage }) {
  const { t } = useI18n();
  const account = state?.account ?? null;
  const mine = Array.isArray(group?.contact?.my_devices) ? group.contact.my_devices : [];
  const mineKey = mine.join(',');
  const [chosen, setChosen] = useState(mine);
  useEffect(() => setChosen(mineKey === '' ? [] : mineKey.split(',')), [mineKey]);
  const [code, setCode] = useState(null);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const nick = group?.contact?.their_nick ?? '';
  const changed = sortedKey(chosen) !== sortedKey(mine);

  const save = () => {
    NativeBridge.contactSetDevices(group.id, chosen).then(() => onMessage(t('devicesSaved')), (e) => onMessage(errorText(e)));
  };
  const showCode = () => {
    NativeBridge.contactSafetyCode(group.id).then((c) => setCode(String(c ?? '')), (e) => onMessage(errorText(e)));
  };
  const remove = () => {
    NativeBridge.contactRemove(group.id).catch((e) => onMessage(errorText(e)));
  };

  return (
    <div className="panel stack-sm contact-panel">
      <div className="muted small">{t('contactTheirDevices', { nick })}</div>
      {theirDevices(group).map((m) => (
        <div key={m.id} className="list-row">
          <Avatar id={m.id} label={m.name} size={28} online={m.online === true} />
          <div className="grow">
            {m.name + ' '}
            <span className="muted small">{'· ' + platformLabel(m.platform)}</span>
            <div className={m.online === true ? 'small ok-text' : 'small muted'}>{t(m.online === true ? 'online' : 'offline')}</div>
          </div>
        </div>
      ))}
      {deviceIds(account).length > 1 ? (
        <div className="stack-sm my-devices">
          <div className="muted small">{t('contactMyDevices')}</div>
          <DeviceChooser account={account} value={chosen} onChange={setChosen} />
          {changed ? (
            <button type="button" className="btn small primary" disabled={chosen.length === 0} onClick={save}>{t('saveDevices')}</button>
          ) : null}
        </div>
      ) : null}
      {code !== null ? (
        <div className="stack-sm safety">
          <div className="muted small">{t('safetyCode')}</div>
          <div className="safety-code">{code}</div>
          <div className="muted small">{t('safetyHelp', { nick })}</div>
        </div>
      ) : (
        <button type="button" className="btn small" onClick={showCode}>{'🛡 ' + t('safetyShow')}</button>
      )}
      <div className="leave-row">
        {confirmDelete ? (
          <div className="row">
            <div className="muted small grow">{t('contactDeleteConfirm', { nick })}</div>
            <button type="button" className="btn small danger" onClick={remove}>{t('nickYes')}</button>
            <button type="button" className="btn small" onClick={() => setConfirmDelete(false)}>{t('no')}</button>
          </div>
        ) : (
          <button type="button" className="link danger" onClick={() => setConfirmDelete(true)}>{t('contactDelete')}</button>
        )}
      </div>
    </div>
  );
}
