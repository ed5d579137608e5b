// The groups tab: the connection warning, create and join forms, search, the
// group chats and personal chats in the stored order with their menus, and
// the nearby-devices panel. Its only own data are the chat order and the
// list style in local storage; everything else comes from the snapshot.
import { useCallback, useEffect, useRef, useState } from 'react';
import { NativeBridge, PAGE_EVENTS, readChatOrder, readListStyle, writeChatOrder } from '../bridge/index.js';
import { useI18n, BoldText } from '../i18n/index.js';
import { Icon } from '../widgets/index.js';
import { ChatMenu } from './ChatMenu.jsx';
import { GroupCard, PersonalChatCard } from './cards.jsx';
import { listOf, matchesQuery, moveChat, orderChats, placeOf, searchQuery } from './chatList.js';
import { NearbyPanel } from './NearbyPanel.jsx';
import { NetcheckCard } from './NetcheckCard.jsx';
import { noteOpenedCard } from './openedCard.js';

/** The chat-list style, read at mount and again on every "quillfern-list" event. */
export function useListStyle() {
  const [style, setStyle] = useState(readListStyle);
  useEffect(() => {
    const update = () => setStyle(readListStyle());
    window.addEventListener(PAGE_EVENTS.listStyle, update);
    return () => window.removeEventListener(PAGE_EVENTS.listStyle, update);
  }, []);
  return style;
}

function ChatForm({ form, text, busy, onText, onSubmit }) {
  const { t } = useI18n();
  const input = useRef(null);
  useEffect(() => {
    input.current?.focus();
  }, [form]);
  const create = form === 'create';
  let label = t(create ? 'create' : 'join');
  if (busy) label = create ? '…' : t('searching');
  return (
    <div className="card form-row">
      <input ref={input} className="input" value={text} inputMode={create ? undefined : 'numeric'}
        placeholder={t(create ? 'groupNamePh' : 'codePh')} onChange={(e) => onText(e.target.value)}
        onKeyDown={(e) => { if (e.key === 'Enter' && !busy) onSubmit(); }} />
      <button type="button" className="btn primary" disabled={busy} onClick={onSubmit}>{label}</button>
    </div>
  );
}

export function GroupsTab({ state, onOpen, onMessage, activeId = null, onSettings }) {
  const { t } = useI18n();
  const [form, setForm] = useState('none');
  const [text, setText] = useState('');
  const [busy, setBusy] = useState(false);
  const [nearbyOpen, setNearbyOpen] = useState(false);
  const [search, setSearch] = useState('');
  const [order, setOrder] = useState(readChatOrder);
  const [menu, setMenu] = useState(null);
  const listStyle = useListStyle();

  const lists = orderChats(state.groups, order);
  const query = searchQuery(search);
  const shownGroups = lists.groupChats.filter((g) => matchesQuery(g, query));
  const shownPersonal = lists.personalChats.filter((g) => matchesQuery(g, query));
  const total = lists.groupChats.length + lists.personalChats.length;
  const nearby = Array.isArray(state.nearby) ? state.nearby : [];

  const toggleForm = (which) => {
    setForm((f) => (f === which ? 'none' : which));
    setText('');
  };

  const submit = async () => {
    if (busy) return;
    setBusy(true);
    try {
      if (form === 'create') {
        const id = await NativeBridge.createGroup(text);
        await NativeBridge.inviteToGroup(id);
        onOpen(id);
        onMessage(t('groupCreated'));
      } else {
        const name = await NativeBridge.joinGroup(text);
        onMessage(t('joinedGroup', { name: String(name ?? '') }));
      }
      setText('');
      setForm('none');
    } catch (e) {
      onMessage(e);
    } finally {
      setBusy(false);
    }
  };

  const move = (id, direction) => {
    const list = listOf(lists, id);
    if (!list) return;
    const next = moveChat(list.map((g) => g.id), id, direction, order);
    if (!next) return;
    writeChatOrder(next);
    setOrder(next);
  };

  const closeMenu = useCallback(() => setMenu(null), []);
  const cardProps = (g) => ({
    group: g,
    active: g.id === activeId,
    onOpen: (el) => {
      noteOpenedCard(el);
      onOpen(g.id);
    },
    onMenu: (x, y) => setMenu({ id: g.id, x, y }),
  });
  const container = listStyle === 'tiles' ? 'tile-grid' : 'card-list';
  const menuGroup = menu ? (Array.isArray(state.groups) ? state.groups : []).find((g) => g?.id === menu.id) : null;

  return (
    <div className="stack">
      <NetcheckCard problemsOnly onMessage={onMessage} />
      <div className="action-row">
        <button type="button" className={form === 'create' ? 'btn' : 'btn primary'} onClick={() => toggleForm('create')}>
          <Icon name={form === 'create' ? 'close' : 'plus'} size={16} />
          {t(form === 'create' ? 'cancel' : 'newGroup')}
        </button>
        <button type="button" className="btn" onClick={() => toggleForm('join')}>
          <Icon name={form === 'join' ? 'close' : 'key'} size={16} />
          {t(form === 'join' ? 'cancel' : 'joinByCode')}
        </button>
      </div>
      {form !== 'none' ? <ChatForm form={form} text={text} busy={busy} onText={setText} onSubmit={submit} /> : null}
      {total >= 2 ? (
        <div className="search-row">
          <Icon name="search" size={16} />
          <input className="input" value={search} placeholder={t('searchChats')} onChange={(e) => setSearch(e.target.value)} />
          {search !== '' ? (
            <button type="button" className="icon-btn tiny" title={t('cancel')} onClick={() => setSearch('')}>
              <Icon name="close" size={14} />
            </button>
          ) : null}
        </div>
      ) : null}
      {query !== '' && shownGroups.length === 0 && shownPersonal.length === 0
        ? <div className="muted small">{t('searchNone')}</div> : null}
      {state.account == null && form === 'none' && onSettings ? (
        <div className="card onboard-nick stack-sm">
          <b>{'👋 ' + t('onboardNickTitle')}</b>
          <div className="muted small">{t('onboardNickText')}</div>
          <div><button type="button" className="btn small primary" onClick={onSettings}>{t('linkCreateNick')}</button></div>
        </div>
      ) : null}
      {lists.groupChats.length === 0 && form === 'none' ? (
        <div className="hero">
          <div className="hero-title">{t('heroTitle')}</div>
          <p>{t('heroText')}</p>
          <ol>
            <li><BoldText text={t('heroStep1')} /></li>
            <li><BoldText text={t('heroStep2')} /></li>
          </ol>
        </div>
      ) : null}
      {shownGroups.length > 0 && shownPersonal.length > 0 ? <div className="list-heading">{t('groupsHeading')}</div> : null}
      {shownGroups.length > 0 ? (
        <div className={container}>
          {shownGroups.map((g) => <GroupCard key={g.id} {...cardProps(g)} invite={state.invite} />)}
        </div>
      ) : null}
      {shownPersonal.length > 0 ? (
        <>
          <div className="list-heading">{t('personalChats')}</div>
          <div className={container}>
            {shownPersonal.map((g) => <PersonalChatCard key={g.id} {...cardProps(g)} />)}
          </div>
        </>
      ) : null}
      {menu && menuGroup ? (
        <ChatMenu group={menuGroup} x={menu.x} y={menu.y} place={placeOf(lists, menu.id)}
          onMove={(direction) => move(menu.id, direction)} onClose={closeMenu} onMessage={onMessage} />
      ) : null}
      <button type="button" className="nearby-toggle" onClick={() => setNearbyOpen((o) => !o)}>
        <Icon name="wifi" size={16} />
        <span className="grow">{t('nearbyTitle') + (nearby.length > 0 ? ` · ${nearby.length}` : '')}</span>
        <span className="muted small">{t(nearbyOpen ? 'hide' : 'show')}</span>
      </button>
      {nearbyOpen ? <NearbyPanel nearby={nearby} onMessage={onMessage} /> : null}
    </div>
  );
}
