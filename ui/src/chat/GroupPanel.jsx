// The members-and-settings panel of a group or device chat: this device and
// the members with their state and local names, the invitation with its
// countdown, the clipboard, assistant and agents switches, and leaving.
import { useEffect, useRef, useState } from 'react';
import { NativeBridge } from '../bridge/index.js';
import { useI18n, platformLabel } from '../i18n/index.js';
import { Icon, Switch, countdownText, remainingSeconds, splitCode, Avatar } from '../widgets/index.js';
import { hostOf } from './chatLogic.js';

export const kCountdownTickMs = 1000;
export const kAliasMaxChars = 40;

function MemberRow({ member, ordinary, editing, aliasText, onAliasText, onEdit, onSave, onCancel, onMember }) {
  const { t } = useI18n();
  const input = useRef(null);
  useEffect(() => {
    if (editing) input.current?.focus();
  }, [editing]);
  const online = member.online === true;
  let statusClass = 'small muted';
  if (online) statusClass = member.last_error ? 'small err-text' : 'small ok-text';
  const click = ordinary && !editing ? (e) => onMember(member.id, e) : undefined;
  return (
    <div className={ordinary ? 'list-row member-row' : 'list-row'} onClick={click}>
      <Avatar id={member.id} label={member.name} size={32} online={online} />
      <div className="grow">
        {editing ? (
          <div className="form-row">
            <input ref={input} className="input" maxLength={kAliasMaxChars} placeholder={member.device_name ?? ''}
              value={aliasText} onChange={(e) => onAliasText(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') onSave();
                else if (e.key === 'Escape') onCancel();
              }} />
            <button type="button" className="btn small primary" onClick={onSave}>{t('save')}</button>
          </div>
        ) : (
          <div>
            {member.name}
            <span className="muted small">{' · ' + platformLabel(member.platform)}</span>
            {member.has_alias ? <span className="muted small">{' · ' + (member.device_name ?? '')}</span> : null}
            <button type="button" className="icon-btn tiny inline-edit" title={t('renameHint')}
              onClick={(e) => { e.stopPropagation(); onEdit(); }}>✏️</button>
          </div>
        )}
        <div className={statusClass}>
          {online ? (member.last_error || t('online')) : t('offline')}
          {member.addr ? <span className="muted">{' · ' + hostOf(member.addr)}</span> : null}
        </div>
      </div>
    </div>
  );
}

export function GroupPanel({ group, state, onMessage, onMember }) {
  const { t } = useI18n();
  const [assistant, setAssistant] = useState(null);
  const [now, setNow] = useState(Date.now);
  const [confirming, setConfirming] = useState(false);
  const leaveRow = useRef(null);
  const [editing, setEditing] = useState(null);
  const [aliasText, setAliasText] = useState('');
  const personal = group.direct === true;
  const ordinary = !personal;
  const members = Array.isArray(group.members) ? group.members : [];
  const invite = state.invite && state.invite.group_id === group.id ? state.invite : null;
  const seconds = invite ? remainingSeconds(invite.expires_at, now) : 0;

  useEffect(() => {
    let live = true;
    NativeBridge.getAssistant().then((a) => { if (live) setAssistant(a ?? null); }, () => {});
    return () => { live = false; };
  }, []);

  // The question opens at the panel's end, which scrolls inside the chat:
  // bring it into view, or its buttons stay half hidden below.
  useEffect(() => {
    if (confirming) leaveRow.current?.scrollIntoView({ block: 'nearest' });
  }, [confirming]);

  const hasInvite = invite !== null;
  useEffect(() => {
    if (!hasInvite) return undefined;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), kCountdownTickMs);
    return () => clearInterval(timer);
  }, [hasInvite]);

  const edit = (member) => {
    setEditing(member.id);
    setAliasText(member.has_alias ? member.name : '');
  };
  const save = () => {
    const id = editing;
    setEditing(null);
    NativeBridge.setMemberAlias(id, aliasText).catch((e) => onMessage(e));
  };
  const ready = assistant?.ready === true;
  const setAssistantOn = (on) => {
    if (on && !ready) {
      onMessage(t('assistantNotSet'));
      return;
    }
    NativeBridge.setGroupAssistant(group.id, on).catch((e) => onMessage(e));
  };

  return (
    <div className="panel">
      <div className="list-row">
        <Avatar id={state.me?.id} label={state.me?.name} size={32} online />
        <div className="grow">
          {state.me?.name}
          <span className="muted small">{' · ' + t('thisDevice')}</span>
        </div>
      </div>
      {ordinary && members.length > 0 ? <div className="muted small">{t('membersHint')}</div> : null}
      {members.map((m) => (
        <MemberRow key={m.id} member={m} ordinary={ordinary} editing={editing === m.id} aliasText={aliasText}
          onAliasText={setAliasText} onEdit={() => edit(m)} onSave={save} onCancel={() => setEditing(null)}
          onMember={onMember} />
      ))}
      {ordinary ? (
        invite ? (
          <div className="invite">
            <div className="muted small">{t('inviteCode')}</div>
            <div className="code">{splitCode(invite.code)}</div>
            <div className="muted small">{t('inviteHelp', { time: countdownText(seconds) })}</div>
            <button type="button" className="btn small" onClick={() => { NativeBridge.cancelInvite().catch(() => {}); }}>
              {t('cancel')}
            </button>
          </div>
        ) : (
          <button type="button" className="btn primary"
            onClick={() => { NativeBridge.inviteToGroup(group.id).catch((e) => onMessage(e)); }}>
            <Icon name="plus" size={16} /> {t('inviteDevice')}
          </button>
        )
      ) : null}
      {ordinary ? (
        <div className="list-row setting">
          <div className="grow">
            <div>{t('sharedClipboard')}</div>
            <div className="muted small">{t('sharedClipboardHelp')}</div>
          </div>
          <Switch checked={group.clipboard === true}
            onChange={(on) => { NativeBridge.setGroupClipboard(group.id, on).catch(() => {}); }} />
        </div>
      ) : null}
      <div className="list-row setting">
        <div className="grow">
          <div>{'🤖 ' + t('assistantInChat')}</div>
          <div className="muted small">
            {ready ? t('assistantInChatHelp', { name: assistant.name }) : t('assistantNotSet')}
          </div>
        </div>
        <Switch checked={group.assistant === true} onChange={setAssistantOn} />
      </div>
      <div className="list-row setting">
        <div className="grow">
          <div>{t('agentsInChat')}</div>
          <div className="muted small">{t('agentsInChatHelp')}</div>
        </div>
        <Switch checked={group.agents === true}
          onChange={(on) => { NativeBridge.setGroupAgents(group.id, on).catch(() => {}); }} />
      </div>
      <div className="leave-row" ref={leaveRow}>
        {confirming ? (
          <>
            <div className="muted small">{t(personal ? 'dmRemoveConfirm' : 'leaveConfirm')}</div>
            <button type="button" className="btn danger small"
              onClick={() => { NativeBridge.leaveGroup(group.id).catch(() => {}); }}>
              {t(personal ? 'dmRemoveYes' : 'yesLeave')}
            </button>
            <button type="button" className="btn small" onClick={() => setConfirming(false)}>{t('no')}</button>
          </>
        ) : (
          <button type="button" className="link danger" onClick={() => setConfirming(true)}>
            {t(personal ? 'dmRemove' : 'leaveGroup')}
          </button>
        )}
      </div>
    </div>
  );
}
