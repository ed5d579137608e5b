// The screen of one chat: header (back, avatar, title and status, call
// buttons, member strip, panel button), the group's panel on demand, the feed,
// the composer, the member menu and the overlay shown while files are dragged
// over the window. It loads the chat on mount and on every "chat-changed" of
// its group, and marks it read only while the page is visible.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { NativeBridge, PAGE_EVENTS, raise, currentWindow, errorText, readListStyle } from '../bridge/index.js';
import { requestCall } from '../call/index.js';
import { ContactPanel } from '../contacts/index.js';
import { chatKind, onlineCount, theirDevices, OpenedCard } from '../groups/index.js';
import { useI18n } from '../i18n/index.js';
import { Icon, MemberMenu, PartsText, Avatar } from '../widgets/index.js';
import { ChatFeed } from './ChatFeed.jsx';
import { Composer } from './Composer.jsx';
import { GroupPanel } from './GroupPanel.jsx';

/** A card click older than this no longer animates the opening. */
export const kOpenAnimationMs = 1500;
export const kStripMembers = 3;

const pageVisible = () => document.visibilityState === 'visible';

/** Grows the screen out of the tile that was clicked, when one was clicked just now. */
function useOpeningAnimation(screen) {
  useLayoutEffect(() => {
    const el = screen.current;
    const tile = OpenedCard.rect;
    if (!el || !tile || Date.now() - OpenedCard.at > kOpenAnimationMs || readListStyle() !== 'tiles') return;
    OpenedCard.rect = null;
    if (window.matchMedia('(prefers-reduced-motion: reduce)').matches) return;
    const box = el.getBoundingClientRect();
    const inset = (v) => `${Math.max(0, v)}px`;
    el.style.setProperty('--ct', inset(tile.top - box.top));
    el.style.setProperty('--cl', inset(tile.left - box.left));
    el.style.setProperty('--cr', inset(box.right - (tile.left + tile.width)));
    el.style.setProperty('--cb', inset(box.bottom - (tile.top + tile.height)));
    el.classList.add('cube-open');
    // The first animation end, the screen's own or one rising from inside it,
    // ends the opening. The element outlives a repeated effect run, so the
    // listener stays with it.
    el.addEventListener('animationend', () => el.classList.remove('cube-open'), { once: true });
  }, [screen]);
}

export function ChatScreen({ group, state, onBack, onMessage, onOpenChat }) {
  const { t } = useI18n();
  const screen = useRef(null);
  const members = Array.isArray(group.members) ? group.members : [];
  const invite = state.invite && state.invite.group_id === group.id ? state.invite : null;
  const kind = chatKind(group);
  const nick = kind === 'nick';
  const peer = kind === 'device' ? (members[0] ?? null) : null;
  const title = peer ? peer.name : group.name;
  const contactDevices = nick ? theirDevices(group) : [];
  const callDevice = contactDevices.find((m) => m?.online === true) ?? contactDevices[0] ?? null;
  const contactOnline = contactDevices.some((m) => m?.online === true);

  const [panelOpen, setPanelOpen] = useState(() => group.direct !== true && (members.length === 0 || invite !== null));
  const [menu, setMenu] = useState(null);
  const [messages, setMessages] = useState([]);
  const [dragging, setDragging] = useState(false);
  const groupId = group.id;

  useOpeningAnimation(screen);

  // Reload on mount and on every "chat-changed" of this group; read marks
  // only while the user can see the page, and once more when it shows again.
  useEffect(() => {
    let live = true;
    const markRead = () => {
      NativeBridge.markChatRead(groupId).catch((e) => console.warn('mark_chat_read:', errorText(e)));
    };
    const reload = () => {
      NativeBridge.getChat(groupId).then(
        (list) => { if (live && Array.isArray(list)) setMessages(list); },
        (e) => console.warn('get_chat:', errorText(e)),
      );
      if (pageVisible()) markRead();
    };
    reload();
    const sub = NativeBridge.onChatChanged((id) => {
      if (id === groupId) reload();
    });
    const onVisibility = () => {
      if (pageVisible()) markRead();
    };
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      live = false;
      document.removeEventListener('visibilitychange', onVisibility);
      sub.then((off) => off(), () => {});
    };
  }, [groupId]);

  // Files dragged over the window: the overlay, then their paths join the composer's strip.
  useEffect(() => {
    const sub = currentWindow.onDragDrop((e) => {
      const type = e?.type;
      if (type === 'enter' || type === 'over') {
        setDragging(true);
      } else if (type === 'leave') {
        setDragging(false);
      } else if (type === 'drop') {
        setDragging(false);
        const paths = Array.isArray(e.paths) ? e.paths.filter((p) => typeof p === 'string') : [];
        if (paths.length > 0) raise(PAGE_EVENTS.composerAttach, paths);
      }
    });
    return () => {
      sub.then((off) => { if (typeof off === 'function') off(); }, () => {});
    };
  }, [groupId, onMessage]);

  const pickMember = useCallback((deviceId, e) => {
    if (kind !== 'group') return;
    const member = members.find((m) => m.id === deviceId);
    if (member) setMenu({ member, x: e.clientX, y: e.clientY });
  }, [kind, members]);
  const closeMenu = useCallback(() => setMenu(null), []);

  const writeTo = (member) => {
    NativeBridge.openDirect(member.id).then((id) => onOpenChat(id), (e) => onMessage(e));
  };

  const { n: online, total } = onlineCount(group);
  let avatar;
  let status;
  if (nick) {
    avatar = <Avatar id={group.contact.their_nick} label={group.contact.their_nick} size={36} online={contactOnline} />;
    status = `${t(contactOnline ? 'online' : 'offline')} · ${t('contactPrivate')}`;
  } else if (peer) {
    avatar = <Avatar id={peer.id} label={peer.name} size={36} online={peer.online === true} />;
    status = `${t(peer.online === true ? 'online' : 'offline')} · ${t('dmPrivate')}`;
  } else {
    avatar = <Avatar id={group.id} label={group.name} size={36} />;
    status = total === 0 ? t('onlyThisDevice') : t('onlineEncrypted', { n: online, total });
  }
  let call = null;
  if (peer) call = { id: peer.id, name: peer.name };
  else if (nick && callDevice) call = { id: callDevice.id, name: group.name };

  return (
    <div className="screen chat" ref={screen}>
      <div className="bg-layer" />
      <header className="chat-top">
        <button type="button" className="icon-btn" title={t('back')} onClick={onBack}><Icon name="back" /></button>
        {avatar}
        <div className="grow chat-title">
          <div className="ellipsis"><b>{title}</b></div>
          {/* One line: the parts that do not fit give way, the last first (see .status-line). */}
          <div className="muted small status-line" title={status}><PartsText text={status} /></div>
        </div>
        {call ? (
          <>
            <button type="button" className="icon-btn" title={t('callAudio')}
              onClick={() => requestCall(group.id, call.id, call.name, false)}><Icon name="phone" /></button>
            <button type="button" className="icon-btn" title={t('callVideo')}
              onClick={() => requestCall(group.id, call.id, call.name, true)}><Icon name="video" /></button>
          </>
        ) : null}
        {kind === 'group' && members.length > 0 ? (
          <div className="header-members" title={t('membersHint')}>
            {members.slice(0, kStripMembers).map((m) => (
              <button key={m.id} type="button" className="header-member" title={m.name} onClick={(e) => pickMember(m.id, e)}>
                <Avatar id={m.id} label={m.name} size={28} online={m.online === true} />
              </button>
            ))}
            {members.length > kStripMembers ? (
              <button type="button" className="header-more" onClick={() => setPanelOpen(true)}>
                {`+${members.length - kStripMembers}`}
              </button>
            ) : null}
          </div>
        ) : null}
        <button type="button" className={panelOpen ? 'icon-btn active' : 'icon-btn'} title={t('membersSettings')}
          onClick={() => setPanelOpen((open) => !open)}><Icon name="settings" /></button>
      </header>
      {panelOpen && !nick ? <GroupPanel group={group} state={state} onMessage={onMessage} onMember={pickMember} /> : null}
      {panelOpen && nick ? <ContactPanel group={group} state={state} onMessage={onMessage} /> : null}
      <ChatFeed group={group} messages={messages} me={state.me?.id} onMessage={onMessage} onMember={pickMember} />
      <Composer group={group} onMessage={onMessage} />
      {menu ? (
        <MemberMenu at={menu} onClose={closeMenu} onWrite={() => writeTo(menu.member)}
          onCall={(video) => requestCall(group.id, menu.member.id, menu.member.name, video)} />
      ) : null}
      {dragging ? (
        <div className="drop-overlay">
          <Icon name="attach" size={34} />
          <div>{t('dropHere', { name: title })}</div>
        </div>
      ) : null}
    </div>
  );
}
