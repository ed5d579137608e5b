// The menu of one chat: move it within its list, or remove it after a
// confirmation whose texts depend on the kind of chat.
import { useState } from 'react';
import { NativeBridge } from '../bridge/index.js';
import { useI18n } from '../i18n/index.js';
import { chatKind, chatName, theirNick } from './chatList.js';
import { menuPosition, useEscapeKey } from '../widgets/index.js';

const kDeleteTexts = {
  nick: { item: 'contactDelete', note: 'contactDeleteConfirm', yes: 'nickYes' },
  device: { item: 'dmRemove', note: 'dmRemoveConfirm', yes: 'dmRemoveYes' },
  group: { item: 'leaveGroup', note: 'leaveConfirm', yes: 'yesLeave' },
};

/** `place`: {first, last} of the chat in its full list; `onMove(direction)`. */
export function ChatMenu({ group, x, y, place, onMove, onClose, onMessage }) {
  const { t } = useI18n();
  const [confirming, setConfirming] = useState(false);
  useEscapeKey(onClose);
  if (!group || !place) return null;

  const texts = kDeleteTexts[chatKind(group)];
  const { left, top } = menuPosition(x, y, window.innerWidth, window.innerHeight);
  const act = (fn) => () => {
    onClose();
    fn();
  };
  const leave = () => {
    NativeBridge.leaveGroup(group.id).catch((e) => onMessage(e));
  };
  const close = (e) => {
    e.preventDefault();
    onClose();
  };
  return (
    <div className="menu-backdrop" onPointerDown={close} onContextMenu={close}>
      <div className="member-menu" style={{ left, top }} onPointerDown={(e) => e.stopPropagation()}
        onContextMenu={(e) => { e.preventDefault(); e.stopPropagation(); }}>
        <div className="member-menu-head ellipsis"><b>{chatName(group)}</b></div>
        {place.first ? null : (
          <>
            <button type="button" className="menu-item" onClick={act(() => onMove('top'))}>{'⏫ ' + t('moveTop')}</button>
            <button type="button" className="menu-item" onClick={act(() => onMove('up'))}>{'⬆️ ' + t('moveUp')}</button>
          </>
        )}
        {place.last ? null : (
          <button type="button" className="menu-item" onClick={act(() => onMove('down'))}>{'⬇️ ' + t('moveDown')}</button>
        )}
        {confirming ? (
          <>
            <div className="muted small menu-note">{t(texts.note, { nick: theirNick(group) })}</div>
            <button type="button" className="menu-item danger" onClick={act(leave)}>{'🗑 ' + t(texts.yes)}</button>
          </>
        ) : (
          <button type="button" className="menu-item danger" onClick={() => setConfirming(true)}>{'🗑 ' + t(texts.item)}</button>
        )}
      </div>
    </div>
  );
}
