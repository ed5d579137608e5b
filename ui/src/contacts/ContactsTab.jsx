// The contacts tab: the nick part on top (own nick, add by nick, requests,
// nick chats), then every device met in the groups and personal chats with
// write and call buttons. ContactPanel is the settings panel of an open nick
// chat; DeviceChooser ticks which own devices carry a nick chat.
import { useEffect, useRef, useState } from 'react';
import { NativeBridge } from '../bridge/bridge.js';
import { errorText } from '../bridge/shell.js';
import { requestCall } from '../call/requestCall.js';
import { MemberMenu } from '../chat/MemberMenu.jsx';
import { theirDevices } from '../groups/chatList.js';
import { useI18n } from '../i18n/I18nProvider.jsx';
import { Avatar } from '../i18n/components.jsx';
import { platformLabel } from '../i18n/format.js';
import { Icon } from '../shell/Icon.jsx';
import { nickLongEnough, peopleFromGroups, typedNick } from './nickLogic.js';

export const kSearchAbove = 5;
export const kRequestMaxChars = 300;

const noTyping = { autoCapitalize: 'off', autoCorrect: 'off', spellCheck: false };
const deviceIds = (account) => (Array.isArray(account?.devices) ? account.devices.map((d) => d.id) : []);
const sortedKey = (ids) => [...ids].sort().join(',');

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

export function ContactRequestRow({ request, account, onMessage, onOpenChat }) {
  const { t } = useI18n();
  const [chosen, setChosen] = useState(() => deviceIds(account));
  const [chooser, setChooser] = useState(false);
  const incoming = request.dir === 'in';
  const several = deviceIds(account).length > 1;
  const answer = (accept) => {
    NativeBridge.contactAnswer(request.id, accept, chosen).then((groupId) => {
      if (typeof groupId === 'string' && groupId !== '') onOpenChat(groupId);
    }, (e) => onMessage(errorText(e)));
  };
  const accept = () => {
    if (several && !chooser) setChooser(true);
    else answer(true);
  };
  const block = () => {
    NativeBridge.contactBlock(request.their_nick, true).catch((e) => onMessage(errorText(e)));
  };
  return (
    <div className="request-row stack-sm">
      <div className="row">
        <Avatar id={request.their_nick} label={request.their_nick} size={36} />
        <div className="grow">
          {incoming ? <div>{t('incomingFrom', { nick: request.their_nick })}</div> : <b>{'@' + request.their_nick}</b>}
          {request.text ? <div className="small">{'“' + request.text + '”'}</div> : null}
          {incoming ? null : <div className="muted small">{t('requestsOut')}</div>}
        </div>
        {incoming ? (
          <>
            <button type="button" className="btn small primary" onClick={accept}>{t('accept')}</button>
            <button type="button" className="btn small" onClick={() => answer(false)}>{t('decline')}</button>
            <button type="button" className="link small danger" title={t('blockHelp')} onClick={block}>{t('blockNick')}</button>
          </>
        ) : (
          <button type="button" className="link small" onClick={() => answer(false)}>{t('cancelRequest')}</button>
        )}
      </div>
      {chooser ? (
        <div className="indent stack-sm">
          <div className="muted small">{t('chooseMyDevices')}</div>
          <DeviceChooser account={account} value={chosen} onChange={setChosen} />
          <button type="button" className="btn small primary" disabled={chosen.length === 0} onClick={() => answer(true)}>
            {t('accept')}
          </button>
        </div>
      ) : null}
    </div>
  );
}

export function AddContactCard({ account, onMessage, onDone }) {
  const { t } = useI18n();
  const [text, setText] = useState('');
  const [found, setFound] = useState(null);
  const [chosen, setChosen] = useState(() => deviceIds(account));
  const [message, setMessage] = useState('');
  const [busy, setBusy] = useState(false);
  const field = useRef(null);
  useEffect(() => { field.current?.focus(); }, []);

  const find = async () => {
    setBusy(true);
    try {
      const result = await NativeBridge.nickLookup(text);
      if (result && result.found === true) setFound(result);
      else onMessage(t('nickNotFound'));
    } catch (e) {
      onMessage(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const send = async () => {
    setBusy(true);
    try {
      await NativeBridge.contactRequest(found.nick, chosen, message);
      onMessage(t('requestSent', { nick: found.nick }));
      onDone();
    } catch (e) {
      onMessage(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="card stack-sm add-contact">
      <div className="row">
        <span className="nick-at">@</span>
        <input ref={field} className="input grow" placeholder={t('nickPh')} value={text} {...noTyping}
          onChange={(e) => { setText(typedNick(e.target.value)); setFound(null); }}
          onKeyDown={(e) => { if (e.key === 'Enter' && !busy) find(); }} />
        {found ? null : (
          <button type="button" className="btn primary" disabled={busy || !nickLongEnough(text)} onClick={find}>
            {busy ? '…' : t('find')}
          </button>
        )}
      </div>
      {found ? (
        <>
          <div>{'✓ ' + t('nickFound', { nick: found.nick })}</div>
          {found.inactive === true ? <div className="small err-text">{t('nickInactive')}</div> : null}
          {deviceIds(account).length > 1 ? (
            <>
              <div className="muted small">{t('chooseMyDevices')}</div>
              <DeviceChooser account={account} value={chosen} onChange={setChosen} />
            </>
          ) : null}
          <input className="input" placeholder={t('requestText')} maxLength={kRequestMaxChars} value={message}
            onChange={(e) => setMessage(e.target.value)} />
          <button type="button" className="btn primary" disabled={busy || chosen.length === 0} onClick={send}>
            {busy ? '…' : t('sendRequest')}
          </button>
        </>
      ) : null}
    </div>
  );
}

export function NickContactsCard({ state, onOpenChat, onMessage, onSettings }) {
  const { t } = useI18n();
  const [adding, setAdding] = useState(false);
  const account = state?.account ?? null;
  if (!account) {
    return (
      <div className="card stack-sm">
        <div className="muted small">{t('needNick')}</div>
        <button type="button" className="btn small primary" onClick={onSettings}>{'@ ' + t('createNickNow')}</button>
      </div>
    );
  }
  const requests = Array.isArray(state.contact_requests) ? state.contact_requests : [];
  const incoming = requests.filter((r) => r?.dir === 'in');
  const outgoing = requests.filter((r) => r?.dir === 'out');
  const groups = Array.isArray(state.groups) ? state.groups : [];
  const contacts = groups.filter((g) => g?.contact).sort((a, b) => String(a.name ?? '').localeCompare(String(b.name ?? '')));
  const row = (r) => <ContactRequestRow key={r.id} request={r} account={account} onMessage={onMessage} onOpenChat={onOpenChat} />;
  return (
    <div className="stack-sm nick-contacts">
      <div className="row">
        <span className="muted small">{t('nickYou')}</span>
        <b>{'@' + account.nick}</b>
        <div className="grow" />
        <button type="button" className={adding ? 'btn small' : 'btn small primary'} onClick={() => setAdding((a) => !a)}>
          <Icon name={adding ? 'close' : 'plus'} size={14} />{' ' + t(adding ? 'cancel' : 'addByNick')}
        </button>
      </div>
      {adding ? <AddContactCard account={account} onMessage={onMessage} onDone={() => setAdding(false)} /> : null}
      {incoming.length > 0 ? (
        <div className="card stack-sm requests-in">
          <div className="list-heading">{t('requestsIn')}</div>
          {incoming.map(row)}
        </div>
      ) : null}
      {outgoing.length > 0 ? <div className="card stack-sm requests-out">{outgoing.map(row)}</div> : null}
      {contacts.length > 0 ? (
        <div className="card contact-list nick-chats">
          {contacts.map((g) => {
            const online = theirDevices(g).some((m) => m?.online === true);
            return (
              <div key={g.id} className="list-row contact-row" onClick={() => onOpenChat(g.id)}>
                <Avatar id={g.contact.their_nick} label={g.contact.their_nick} size={40} online={online} />
                <div className="grow contact-main">
                  <b>{g.name}</b>
                  <div className={online ? 'small ok-text' : 'small muted'}>{t(online ? 'online' : 'offline')}</div>
                </div>
                <Icon name="chat" size={18} />
              </div>
            );
          })}
        </div>
      ) : null}
    </div>
  );
}

export function ContactsTab({ state, onOpenChat, onMessage, onSettings }) {
  const { t } = useI18n();
  const [search, setSearch] = useState('');
  const [menu, setMenu] = useState(null);
  const people = peopleFromGroups(state);
  const query = search.trim().toLowerCase();
  const shown = query === '' ? people : people.filter((p) =>
    `${p.member.name ?? ''} ${p.member.device_name ?? ''} ${p.groups.join(' ')}`.toLowerCase().includes(query));

  const write = (member) => {
    NativeBridge.openDirect(member.id).then((id) => onOpenChat(id), (e) => onMessage(errorText(e)));
  };
  const call = (entry, video) => requestCall(entry.callGroup, entry.member.id, entry.member.name, video);
  const stop = (fn) => (e) => {
    e.stopPropagation();
    fn();
  };

  return (
    <div className="stack contacts-tab">
      <NickContactsCard state={state} onOpenChat={onOpenChat} onMessage={onMessage} onSettings={onSettings} />
      {people.length === 0 ? (
        <div className="hero">
          <div className="hero-title">{'👥 ' + t('tabContacts')}</div>
          <p>{t('contactsEmpty')}</p>
        </div>
      ) : (
        <>
          <div className="list-heading">{t('devicesHeading')}</div>
          {people.length > kSearchAbove ? (
            <input className="input" type="search" placeholder={t('contactsSearch')} value={search}
              onChange={(e) => setSearch(e.target.value)} />
          ) : null}
          <div className="muted small">{t('contactsHint')}</div>
          <div className="card contact-list people">
            {shown.length === 0 ? <div className="muted small">{t('contactsNone')}</div> : shown.map((p) => {
              const m = p.member;
              const online = m.online === true;
              return (
                <div key={m.id} className="list-row contact-row"
                  onClick={(e) => setMenu({ entry: p, member: m, x: e.clientX, y: e.clientY })}>
                  <Avatar id={m.id} label={m.name} size={40} online={online} />
                  <div className="grow contact-main">
                    <div>
                      <b>{m.name}</b>
                      {m.has_alias === true ? <span className="muted small">{' · ' + (m.device_name ?? '')}</span> : null}
                    </div>
                    <div className="muted small">
                      <span className={online ? 'ok-text' : undefined}>{t(online ? 'online' : 'offline')}</span>
                      {' · ' + platformLabel(m.platform) + (p.groups.length > 0 ? ' · ' + p.groups.join(', ') : '')}
                    </div>
                  </div>
                  <button type="button" className="icon-btn" title={t('dmWrite')} onClick={stop(() => write(m))}>
                    <Icon name="chat" size={18} />
                  </button>
                  <button type="button" className="icon-btn" title={t('callAudio')} onClick={stop(() => call(p, false))}>
                    <Icon name="phone" size={18} />
                  </button>
                </div>
              );
            })}
          </div>
        </>
      )}
      {menu ? (
        <MemberMenu at={menu} onClose={() => setMenu(null)} onWrite={() => write(menu.member)}
          onCall={(video) => call(menu.entry, video)} />
      ) : null}
    </div>
  );
}

/** The settings panel of an open nick chat. */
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
