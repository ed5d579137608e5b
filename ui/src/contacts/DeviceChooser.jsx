// Ticks which of the user's own devices carry a nick chat: in a contact
// request's answer and in the panel of an open nick chat.
import { useI18n, platformLabel } from '../i18n/index.js';

/** The ids of the nick's own devices. */
export const deviceIds = (account) => (Array.isArray(account?.devices) ? account.devices.map((d) => d.id) : []);

/** Ticks own devices of the nick: ticking appends the id, unticking removes it. */
export function DeviceChooser({ account, value, onChange }) {
  const { t } = useI18n();
  const devices = Array.isArray(account?.devices) ? account.devices : [];
  return (
    <div className="stack-sm">
      {devices.map((d) => {
        const on = value.includes(d.id);
        return (
          <label key={d.id} className="check-row">
            <input type="checkbox" checked={on}
              onChange={() => onChange(on ? value.filter((id) => id !== d.id) : [...value, d.id])} />
            <span>
              {d.name + ' '}
              <span className="muted small">{'· ' + platformLabel(d.platform)}</span>
              {d.this === true ? <span className="muted small">{' · ' + t('nickThis')}</span> : null}
            </span>
          </label>
        );
      })}
    </div>
  );
}
