// The pop-up at the pointer that offers three ways to reach one member device:
// write to it, call it, video-call it. The host decides what each one does.
import { createPortal } from 'react-dom';
import { useI18n } from '../i18n/index.js';
import { Avatar } from './Avatar.jsx';
import { Icon } from './Icon.jsx';
import { useEscapeKey } from './escapeKey.js';
import { memberMenuPosition } from './popups.js';

/** `at`: {member, x, y}; every item closes the menu before its action runs. */
export function MemberMenu({ at, onClose, onWrite, onCall }) {
  const { t } = useI18n();
  useEscapeKey(onClose);

  const { member } = at;
  const { left, top } = memberMenuPosition(at.x, at.y, window.innerWidth, window.innerHeight);
  const close = (e) => {
    e.preventDefault();
    onClose();
  };
  const act = (fn) => () => {
    onClose();
    fn();
  };
  return createPortal(
    <div className="menu-backdrop" onPointerDown={close} onContextMenu={close}>
      <div className="member-menu" style={{ left, top }} onPointerDown={(e) => e.stopPropagation()}
        onContextMenu={(e) => { e.preventDefault(); e.stopPropagation(); }}>
        <div className="member-menu-head row">
          <Avatar id={member.id} label={member.name} size={36} online={member.online === true} />
          <div className="grow">
            <div className="ellipsis"><b>{member.name}</b></div>
            {member.online === true
              ? <div className="small ok-text">{t('online')}</div>
              : <div className="small muted">{t('offline')}</div>}
          </div>
        </div>
        <button type="button" className="menu-item" onClick={act(onWrite)}>
          <Icon name="chat" size={18} /> {t('dmWrite')}
        </button>
        <button type="button" className="menu-item" onClick={act(() => onCall(false))}>
          <Icon name="phone" size={18} /> {t('callAudio')}
        </button>
        <button type="button" className="menu-item" onClick={act(() => onCall(true))}>
          <Icon name="video" size={18} /> {t('callVideo')}
        </button>
      </div>
    </div>,
    document.body,
  );
}
