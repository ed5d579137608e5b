// The contacts tab: the nick part on top (own nick, add by nick, requests,
// nick chats), then every device met in the groups and personal chats with
// write and call buttons.
import { useEffect, useRef, useState } from 'react';
import { NativeBridge, errorText } from '../bridge/index.js';
import { requestCall } from '../call/index.js';
import { MemberMenu, Icon, Avatar } from '../widgets/index.js';
import { theirDevices } from '../groups/index.js';
import { useI18n, platformLabel } from '../i18n/index.js';
import { DeviceChooser, deviceIds } from './DeviceChooser.jsx';
import { nickLongEnough, peopleFromGroups, typedNick } from './nickLogic.js';

export const kSearchAbove = 5;
export const kRequestMaxChars = 300;

const noTyping = { autoCapitalize: 'off', autoCorrect: 'off', spellCheck: false };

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
      <div className="row nick-row">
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
