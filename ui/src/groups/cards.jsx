// The cards of the chat list: GroupCard for a group chat, PersonalChatCard for
// a chat with one device or with a contact found by nick. Every name and text
// here comes from other devices and is rendered as text only.
import { useI18n, formatClock } from '../i18n/index.js';
import { Avatar } from '../widgets/index.js';
import { chatKind, chatName, onlineCount, personalOnline, theirNick } from './chatList.js';
import { useLongPress } from './longPress.js';

function cardClass(base, active) {
  return active ? `${base} active` : base;
}

function TopLine({ name, chat }) {
  return (
    <div className="row">
      <b className="grow ellipsis">{name}</b>
      {chat?.last_at ? <span className="muted small">{formatClock(chat.last_at)}</span> : null}
    </div>
  );
}

function Unread({ chat }) {
  return chat?.unread > 0 ? <span className="badge-count">{chat.unread}</span> : null;
}

export function GroupCard({ group, invite, active, onOpen, onMenu }) {
  const { t } = useI18n();
  const press = useLongPress(onMenu, onOpen);
  const members = Array.isArray(group.members) ? group.members : [];
  const chat = group.chat ?? {};
  let second;
  if (invite && invite.group_id === group.id) second = t('inviteOpen');
  else if (chat.last_text) second = `${chat.last_from ?? ''}: ${chat.last_text}`;
  else if (members.length === 0) second = t('onlyThisDeviceInvite');
  else second = t('noMessages');
  const { n, total } = onlineCount(group);
  return (
    <button type="button" className={cardClass('card group-card', active)} {...press}>
      <Avatar id={group.id} label={group.name} size={46} />
      <div className="group-card-main grow">
        <TopLine name={group.name} chat={chat} />
        <div className="row">
          <span className="muted small ellipsis grow">{second}</span>
          <Unread chat={chat} />
        </div>
        <div className="member-dots">
          {members.map((m) => (
            <span key={m.id} className={m.online ? 'mini-chip on' : 'mini-chip'} title={t(m.online ? 'online' : 'offline')}>
              <span className="dot" />{m.name}
            </span>
          ))}
          {total > 0 ? <span className="muted small">{t('onlineOf', { n, total })}</span> : null}
          {group.clipboard === false ? <span className="mini-chip warn">{t('clipboardOff')}</span> : null}
          {group.agents === true ? <span className="mini-chip agent">{t('agentsChip')}</span> : null}
        </div>
      </div>
    </button>
  );
}

export function PersonalChatCard({ group, active, onOpen, onMenu }) {
  const { t } = useI18n();
  const press = useLongPress(onMenu, onOpen);
  const name = chatName(group);
  const first = Array.isArray(group.members) ? group.members[0] : undefined;
  const nick = chatKind(group) === 'nick';
  const avatarId = nick ? theirNick(group) : (first?.id ?? group.id);
  const avatarLabel = nick ? theirNick(group) : name;
  const chat = group.chat ?? {};
  return (
    <button type="button" className={cardClass('card group-card direct-card', active)} {...press}>
      <Avatar id={avatarId} label={avatarLabel} size={46} online={personalOnline(group)} />
      <div className="group-card-main grow">
        <TopLine name={name} chat={chat} />
        <div className="row">
          <span className="muted small ellipsis grow">{chat.last_text || t('noMessages')}</span>
          <Unread chat={chat} />
        </div>
      </div>
    </button>
  );
}
