import { useCallback, useEffect, useRef, useState } from 'react';
import { NativeBridge, errorText, PAGE_EVENTS, raise, isMobile, mobileHost } from '../bridge/index.js';
import { useI18n } from '../i18n/index.js';
import { GroupsTab, NearbyAskDialog } from '../groups/index.js';
import { ContactsTab, NickShareDialog, DeepLinkAddDialog } from '../contacts/index.js';
import { ChatScreen, leaveDraft } from '../chat/index.js';
import { SettingsScreen } from '../settings/index.js';
import { CallLayer } from '../call/index.js';
import { AgentsTab } from '../agents/index.js';
import { UpdateBanner } from '../updater/index.js';
import { Icon, Switch, TabButton, toastDuration } from '../widgets/index.js';
import { ShareToDialog } from './ShareToDialog.jsx';
import { TitleBar } from './TitleBar.jsx';

export const kStateRefreshMs = 20000;

const wideQuery = () => window.matchMedia('(min-width: 700px)');

/** Two panes only on a mobile host at least 700 px wide; never on the desktop. */
export function wideLayout() {
  return isMobile() && wideQuery().matches;
}

function CloudMark() {
  return (
    <svg width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2"
      strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <path d="M7 18h10a4 4 0 0 0 .5-8A6 6 0 0 0 6 9.5 4.3 4.3 0 0 0 7 18z" />
    </svg>
  );
}

function TopBar({ state, onSettings }) {
  const { t } = useI18n();
  const ip = Array.isArray(state.local_ips) && state.local_ips.length > 0 ? state.local_ips[0] : t('noNetwork');
  return (
    <header className="topbar">
      <div className="brand">
        <img className="logo logo-img" src="/logo.png" alt="" />
        <div className="brand-text">
          <h1>Quillfern</h1>
          {/* The name gives way to the network status, which stays whole. */}
          <div className="device-chip">
            <span className="device-name">{state.me?.name}</span>
            {state.relay?.connected ? <span className="cloud-on" title={t('relayOn')}><CloudMark /></span> : null}
            <span className="device-net">{` · ${ip}`}</span>
          </div>
        </div>
      </div>
      <div className="topbar-actions">
        <div className={state.sync_enabled ? 'sync-pill on' : 'sync-pill'} title={t('syncTitle')}>
          <Switch checked={!!state.sync_enabled}
            onChange={(on) => { NativeBridge.setSyncEnabled(on).catch(() => {}); }} />
          <span>{t('clipboardOn')}</span>
        </div>
        <button type="button" className="icon-btn" title={t('settings')} onClick={onSettings}>
          <Icon name="gear" />
        </button>
      </div>
    </header>
  );
}

/** The root of the main window: the state snapshot, navigation, tabs, overlays and toasts. */
export function AppRoot() {
  const { t } = useI18n();
  const [state, setState] = useState(null);
  const [toast, setToast] = useState(null);
  const [tab, setTab] = useState('groups');
  const [openChat, setOpenChat] = useState(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [shared, setShared] = useState(null);
  const [wide, setWide] = useState(wideLayout);
  const toastTimer = useRef(0);
  const nav = useRef({ openChat: null, settingsOpen: false });
  // Snapshot requests sent and the latest one answered, and the requests
  // sent when the open chat was chosen: a chat opened right after its group
  // was made is missing only from snapshots asked for before that.
  const snapshots = useRef({ asked: 0, answered: 0 });
  const chosenAt = useRef(0);
  const chooseChat = useCallback((id) => {
    chosenAt.current = snapshots.current.asked;
    setOpenChat(id);
  }, []);
  nav.current = { openChat, settingsOpen };

  const showToast = useCallback((text) => {
    setToast(String(text ?? ''));
    clearTimeout(toastTimer.current);
    toastTimer.current = setTimeout(() => setToast(null), toastDuration(text));
  }, []);
  useEffect(() => () => clearTimeout(toastTimer.current), []);

  // The state snapshot: at mount, on every "state-changed" and every 20 s.
  // Answers replace the state as they arrive, so the last to arrive wins.
  useEffect(() => {
    let live = true;
    const refresh = () => {
      const asked = ++snapshots.current.asked;
      NativeBridge.getState().then(
        (s) => {
          if (!live || !s || typeof s !== 'object') return;
          snapshots.current.answered = Math.max(snapshots.current.answered, asked);
          setState(s);
        },
        (e) => console.warn('get_state:', errorText(e)),
      );
    };
    refresh();
    const timer = setInterval(refresh, kStateRefreshMs);
    const subs = [
      NativeBridge.onStateChanged(refresh),
      NativeBridge.onNotice((text) => showToast(typeof text === 'string' ? text : errorText(text))),
    ];
    if (isMobile()) {
      subs.push(NativeBridge.onPlaySound((url) => {
        try {
          new Audio(String(url)).play().catch(() => {});
        } catch {
          // A sound that cannot play is skipped.
        }
      }));
    }
    return () => {
      live = false;
      clearInterval(timer);
      for (const sub of subs) sub.then((off) => off(), () => {});
    };
  }, [showToast]);

  // Navigation: one history entry for the step from the list to a full screen.
  const atList = () => !nav.current.openChat && !nav.current.settingsOpen;
  const openChatScreen = useCallback((id) => {
    if (atList()) window.history.pushState({ screen: 1 }, '');
    chooseChat(id);
  }, [chooseChat]);
  const openSettings = useCallback(() => {
    if (atList()) window.history.pushState({ screen: 1 }, '');
    setSettingsOpen(true);
  }, []);
  const back = useCallback(() => {
    if (window.history.state?.screen) {
      window.history.back();
    } else {
      setOpenChat(null);
      setSettingsOpen(false);
    }
  }, []);
  useEffect(() => {
    const onPop = () => {
      setOpenChat(null);
      setSettingsOpen(false);
    };
    window.addEventListener('popstate', onPop);
    return () => window.removeEventListener('popstate', onPop);
  }, []);

  // A chat whose group left the state closes without a history step; one
  // whose group is not in the snapshot yet waits for a newer one.
  const groups = Array.isArray(state?.groups) ? state.groups : [];
  const openGroup = openChat ? groups.find((g) => g.id === openChat) : undefined;
  useEffect(() => {
    if (state && openChat && !openGroup && snapshots.current.answered > chosenAt.current) setOpenChat(null);
  }, [state, openChat, openGroup]);

  // The wide layout follows resizes and the width query.
  useEffect(() => {
    const update = () => setWide(wideLayout());
    const query = wideQuery();
    window.addEventListener('resize', update);
    query.addEventListener('change', update);
    return () => {
      window.removeEventListener('resize', update);
      query.removeEventListener('change', update);
    };
  }, []);

  // A mobile host: foreground, clipboard check and a ring that waited.
  useEffect(() => {
    if (!isMobile()) return undefined;
    const onForeground = () => {
      const visible = document.visibilityState === 'visible';
      NativeBridge.setForeground(visible).catch(() => {});
      if (!visible) return;
      NativeBridge.checkClipboard().catch(() => {});
      NativeBridge.takePendingRing().then((ring) => {
        if (ring && typeof ring === 'object') raise(PAGE_EVENTS.callSignal, ring);
      }, () => {});
    };
    onForeground();
    document.addEventListener('visibilitychange', onForeground);
    window.addEventListener('focus', onForeground);
    return () => {
      document.removeEventListener('visibilitychange', onForeground);
      window.removeEventListener('focus', onForeground);
    };
  }, []);

  // An item shared through a mobile host waits for a target chat.
  useEffect(() => {
    if (!mobileHost.hasHostOp('takeShared')) return undefined;
    const take = () => {
      const item = mobileHost.takeShared();
      if (item) setShared(item);
    };
    take();
    window.addEventListener(PAGE_EVENTS.share, take);
    return () => window.removeEventListener(PAGE_EVENTS.share, take);
  }, []);

  const pickShareTarget = (group) => {
    setShared(null);
    if (nav.current.openChat !== group.id) openChatScreen(group.id);
    leaveDraft(group.id, { files: shared.files, text: shared.text.trim() });
  };

  if (!state) {
    return (
      <div className="app">
        <div className="bg-layer" />
        <TitleBar />
        <div className="loading">{t('starting')}</div>
      </div>
    );
  }

  const unread = groups.reduce((sum, g) => sum + (Number(g?.chat?.unread) || 0), 0);
  const chatScreen = (group, onBack, onOpenChat) => (
    <ChatScreen key={group.id} group={group} state={state} onBack={onBack} onMessage={showToast} onOpenChat={onOpenChat} />
  );

  const mainView = (
    <>
      <TopBar state={state} onSettings={openSettings} />
      <nav className="tabs">
        <TabButton active={tab === 'groups'} onClick={() => setTab('groups')} icon="groups" label={t('tabGroups')} badge={unread} />
        <TabButton active={tab === 'contacts'} onClick={() => setTab('contacts')} icon="contacts" label={t('tabContacts')} badge={0} />
        <TabButton active={tab === 'agents'} onClick={() => setTab('agents')} icon="agents" label={t('tabAgents')} badge={0} />
      </nav>
      <UpdateBanner onMessage={showToast} />
      <div className="content">
        {tab === 'groups' ? (
          <GroupsTab state={state} onOpen={wide ? chooseChat : openChatScreen} onMessage={showToast}
            activeId={wide ? openChat : null} onSettings={openSettings} />
        ) : tab === 'contacts' ? (
          <ContactsTab state={state} onOpenChat={openChatScreen} onMessage={showToast} onSettings={openSettings} />
        ) : (
          <AgentsTab state={state} onMessage={showToast} />
        )}
      </div>
    </>
  );

  let view;
  if (settingsOpen) {
    view = <SettingsScreen onBack={back} groups={groups} relay={state.relay} state={state} onMessage={showToast} />;
  } else if (openGroup && !wide) {
    view = chatScreen(openGroup, back, openChatScreen);
  } else if (wide) {
    view = (
      <div className="split">
        <div className="split-list">{mainView}</div>
        <div className="split-chat">
          {openGroup
            ? chatScreen(openGroup, () => setOpenChat(null), chooseChat)
            : <div className="split-empty muted">{t('pickChat')}</div>}
        </div>
      </div>
    );
  } else {
    view = mainView;
  }

  return (
    <div className="app">
      <div className="bg-layer" />
      <TitleBar />
      {view}
      <CallLayer onMessage={showToast} />
      <NickShareDialog state={state} onMessage={showToast} />
      <DeepLinkAddDialog state={state} onMessage={showToast} onSettings={openSettings} />
      <NearbyAskDialog state={state} onMessage={showToast} onOpen={openChatScreen} />
      {shared ? <ShareToDialog item={shared} groups={groups} onPick={pickShareTarget} onCancel={() => setShared(null)} /> : null}
      {toast ? <div className="toast" role="status" onClick={() => { clearTimeout(toastTimer.current); setToast(null); }}>{toast}</div> : null}
    </div>
  );
}
