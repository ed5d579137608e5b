// The message area of a chat: the feed with day separators and author runs,
// each item with its bubble, file or picture, labels, reactions and actions,
// the reaction picker and the full-window picture viewer of the mobile page.
// The feed never changes an item itself: it changes when the chat reloads.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { NativeBridge, PAGE_EVENTS, raise, isMobile, mobileHost } from '../bridge/index.js';
import { useI18n, formatBytes, formatClock, formatDay } from '../i18n/index.js';
import { Icon, TitleText, useEscapeKey, avatarColor } from '../widgets/index.js';
import {
  REACTION_EMOJIS, feedRows, isAgentItem, kQuickReaction, kStickToBottomPx, myReaction, pickerPosition, reactionToSend,
  reactorNames, showsNameRow, withoutControls,
} from './chatLogic.js';
import { FileName } from './FileName.jsx';

export const kReactionHoldMs = 450;
export const kViewerHoldMs = 550;

// The page shows pictures itself only on a mobile page without a host that opens files.
const fileViewerMode = () => isMobile() && typeof window.MarlicotAndroid === 'undefined';
const members = (group) => (Array.isArray(group?.members) ? group.members : []);

/** Calls `fn(x, y)` when a touch stays `ms`; lifting or moving the finger cancels. */
function useTouchHold(ms, fn) {
  const timer = useRef(0);
  const cancel = () => {
    clearTimeout(timer.current);
    timer.current = 0;
  };
  useEffect(() => cancel, []);
  return {
    onTouchStart(e) {
      const touch = e.touches[0];
      if (!touch) return;
      const { clientX: x, clientY: y } = touch;
      cancel();
      timer.current = setTimeout(() => {
        timer.current = 0;
        fn(x, y);
      }, ms);
    },
    onTouchEnd: cancel,
    onTouchMove: cancel,
    onTouchCancel: cancel,
  };
}

export function ReactionPicker({ at, current, onPick, onClose }) {
  useEscapeKey(onClose);
  const { left, top } = pickerPosition(at.x, at.y, window.innerWidth);
  return createPortal(
    <div className="menu-backdrop" onPointerDown={onClose}>
      <div className="reaction-picker" style={{ left, top }} onPointerDown={(e) => e.stopPropagation()}>
        {REACTION_EMOJIS.map((emoji) => (
          <button key={emoji} type="button" className={emoji === current ? 'selected' : undefined}
            onClick={() => { onClose(); onPick(emoji); }}>{emoji}</button>
        ))}
      </div>
    </div>,
    document.body,
  );
}

export function ImageViewer({ groupId, item, onClose, onShare }) {
  const { t } = useI18n();
  const [src, setSrc] = useState(item.thumb);
  const [zoomed, setZoomed] = useState(false);
  useEffect(() => {
    let live = true;
    NativeBridge.chatImage(groupId, item.id).then((url) => {
      if (live && typeof url === 'string' && url !== '') setSrc(url);
    }, () => {});
    return () => { live = false; };
  }, [groupId, item.id]);
  const hold = useTouchHold(kViewerHoldMs, () => {
    if (item.file_path) onShare();
  });
  return createPortal(
    <div className="viewer" onClick={onClose}>
      <div className={zoomed ? 'viewer-stage zoomed' : 'viewer-stage'} onClick={(e) => e.stopPropagation()}
        onDoubleClick={() => setZoomed((z) => !z)} onContextMenu={(e) => e.preventDefault()} {...hold}>
        <img src={src} alt={withoutControls(item.file_name)} draggable={false} />
      </div>
      <button type="button" className="viewer-close" title={t('close')} onClick={onClose}><Icon name="close" /></button>
    </div>,
    document.body,
  );
}

export function ChatMessage({ msg, mine, showName, group, me, onMessage, who, onMember }) {
  const { t } = useI18n();
  const [viewer, setViewer] = useState(false);
  const [picker, setPicker] = useState(null);
  const agent = isAgentItem(msg);
  const current = myReaction(msg.reactions);
  const hold = useTouchHold(kReactionHoldMs, (x, y) => setPicker({ x, y }));

  const toggle = (emoji) => {
    NativeBridge.reactChat(group.id, msg.id, reactionToSend(emoji, msg.reactions)).catch((e) => onMessage(e));
  };
  const copy = () => {
    NativeBridge.copyChatItem(group.id, msg.id).then(() => onMessage(t('copied')), (e) => onMessage(e));
  };
  const openFile = () => {
    if (msg.file_path && mobileHost.hasHostOp('openFile')) {
      let answer;
      try {
        answer = window.MarlicotAndroid.openFile(msg.file_path);
      } catch (e) {
        answer = String(e?.message ?? e);
      }
      if (answer === 'no-app') onMessage(t('openNoApp'));
      else if (typeof answer === 'string' && answer !== '') onMessage(`${t('openFailed')}: ${answer}`);
      return;
    }
    NativeBridge.openChatFile(group.id, msg.id, false).catch((e) => onMessage(e));
  };

  const nameRow = showsNameRow({ mine, showName, item: msg });
  const label = agent ? `${msg.author} · ${who}` : who;
  const to = typeof msg.to === 'string' && msg.to !== '' ? msg.to : null;
  const text = typeof msg.text === 'string' ? msg.text : '';
  const reactions = Array.isArray(msg.reactions) ? msg.reactions : [];
  const copyable = msg.kind === 'image' || text !== '' || (msg.kind === 'file' && !!msg.file_path && !isMobile());
  const classes = ['msg'];
  if (mine) classes.push('mine');
  if (showName || msg.ask) classes.push('first');
  if (agent) classes.push('agent');

  return (
    <div className={classes.join(' ')}>
      {nameRow ? (
        <div className={onMember ? 'msg-name clickable' : 'msg-name'}
          style={{ color: avatarColor(msg.device_id + (agent ? msg.author : '')) }}
          onClick={onMember ? (e) => onMember(msg.device_id, e) : undefined}>
          {label}
          {agent ? <span className="quill-badge" title={t('tabAgents')}>QUILL</span> : null}
        </div>
      ) : null}
      {/* A double-click reacts: the press that makes it one selects no word,
          while a drag from a single press still selects text. */}
      <div className={`bubble ${msg.kind}${msg.ask ? ' ask' : ''}`}
        onMouseDown={(e) => { if (e.detail > 1) e.preventDefault(); }}
        onDoubleClick={(e) => { e.preventDefault(); toggle(kQuickReaction); }}
        onContextMenu={(e) => { e.preventDefault(); setPicker({ x: e.clientX, y: e.clientY }); }}
        {...hold}>
        {msg.ask ? <div className="ask-label">{t('askLabel')}</div> : null}
        {!msg.ask && to !== null
          ? <div className="to-label">{'→ ' + (to.toLowerCase() === 'human' ? t('toYou') : `@${to}`)}</div>
          : null}
        {msg.kind === 'image' && msg.thumb ? (
          <img src={msg.thumb} alt={withoutControls(msg.file_name)} title={t('open')}
            onClick={() => (fileViewerMode() ? setViewer(true) : openFile())} />
        ) : null}
        {msg.kind === 'file' ? (
          <div className="file-chip" onClick={msg.file_path ? openFile : undefined}>
            <div className="file-icon"><Icon name="file" size={20} /></div>
            <div className="grow">
              <FileName name={msg.file_name} path={msg.file_path} titled />
              <div className="small file-meta">
                {formatBytes(Number(msg.file_size) || 0)}
                {msg.file_path ? null : ` · ${t('notDownloaded')}`}
              </div>
            </div>
          </div>
        ) : null}
        {text !== '' ? <div className="msg-text">{text}</div> : null}
        <div className="msg-foot">
          {msg.ask ? (
            <button type="button" className="reply-btn" onClick={() => raise(PAGE_EVENTS.focusComposer)}>{t('reply')}</button>
          ) : null}
          <span className="msg-actions">
            <button type="button" className="icon-btn tiny" title={t('reactAdd')}
              onClick={(e) => setPicker({ x: e.clientX, y: e.clientY })}>😊</button>
            {copyable ? (
              <button type="button" className="icon-btn tiny" title={t('copyToClipboard')} onClick={copy}>
                <Icon name="copy" size={14} />
              </button>
            ) : null}
          </span>
          <span className="msg-time">{formatClock(msg.created_at)}</span>
        </div>
      </div>
      {reactions.length > 0 ? (
        <div className="reactions">
          {reactions.map((r) => (
            <button key={r.emoji} type="button" className={r.mine ? 'reaction mine' : 'reaction'}
              title={reactorNames(r.who, members(group), me, t('reactYou')).join(', ')}
              onClick={() => toggle(r.emoji)}>
              {r.emoji}
              {r.count > 1 ? <span className="reaction-count">{r.count}</span> : null}
            </button>
          ))}
        </div>
      ) : null}
      {picker ? <ReactionPicker at={picker} current={current} onPick={toggle} onClose={() => setPicker(null)} /> : null}
      {viewer ? <ImageViewer groupId={group.id} item={msg} onClose={() => setViewer(false)} onShare={openFile} /> : null}
    </div>
  );
}

/**
 * Keeps a reader who is at the feed's end there: on every new list, even an
 * equal one, and whenever the feed or one of its items changes size (a
 * picture takes its size only once its data has arrived, after the list was
 * drawn). A reader scrolled up is left where they are. Returns the scroll
 * handler that tells the two apart.
 */
function useStickToEnd(feed, messages) {
  const stick = useRef(true);
  // Where the feed last put itself: the scroll event of that move comes a
  // frame later, when a picture that grew meanwhile already counts, and
  // must not read as the reader leaving the end.
  const placed = useRef(null);
  const toEnd = () => {
    const el = feed.current;
    if (!el || !stick.current) return;
    el.scrollTop = el.scrollHeight;
    placed.current = el.scrollTop;
  };
  useLayoutEffect(toEnd, [messages]);
  useEffect(() => {
    const el = feed.current;
    if (!el || typeof ResizeObserver === 'undefined') return undefined;
    const watch = new ResizeObserver(toEnd);
    watch.observe(el);
    for (const item of el.children) watch.observe(item);
    return () => watch.disconnect();
  // toEnd reads only refs; the items change with the list.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [messages]);
  return () => {
    const el = feed.current;
    if (placed.current !== null && Math.abs(el.scrollTop - placed.current) < 1) return;
    placed.current = null;
    stick.current = el.scrollHeight - el.scrollTop - el.clientHeight < kStickToBottomPx;
  };
}

export function ChatFeed({ group, messages, me, onMessage, onMember }) {
  const { t } = useI18n();
  const feed = useRef(null);
  const onScroll = useStickToEnd(feed, messages);
  const personal = group.direct === true;
  const names = new Map(group.contact == null ? members(group).map((m) => [m.id, m.name]) : []);

  if (!Array.isArray(messages) || messages.length === 0) {
    const name = personal ? (members(group)[0]?.name ?? group.name) : group.name;
    return (
      <div className="feed empty-feed">
        <div className="empty-art">💬</div>
        <div className="empty-title"><TitleText text={t('emptyChatTitle', { name })} /></div>
        <div className="muted small">{t(personal ? 'dmEmptyHelp' : 'emptyChatHelp')}</div>
      </div>
    );
  }

  return (
    <div className="feed" ref={feed} onScroll={onScroll}>
      {feedRows(messages, me, formatDay).map(({ item, day, newDay, showName, mine }) => (
        <FeedEntry key={item.id} newDay={newDay} day={day}>
          <ChatMessage msg={item} mine={mine} showName={showName} group={group} me={me} onMessage={onMessage}
            who={names.get(item.device_id) ?? item.device_name}
            onMember={!isAgentItem(item) && !personal && names.has(item.device_id) ? onMember : undefined} />
        </FeedEntry>
      ))}
    </div>
  );
}

function FeedEntry({ newDay, day, children }) {
  return (
    <>
      {newDay ? <div className="day-sep">{day}</div> : null}
      {children}
    </>
  );
}
