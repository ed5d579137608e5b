// The input at the bottom of a chat: a text box that grows to 120 px, the
// strip of attachments, the attach, clipboard and assistant buttons, paste,
// shared drafts, and the send sequence. A failed send puts back what it did
// not send, so the user never loses typed text or chosen files.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { NativeBridge, PAGE_EVENTS, isMobile, openDialog } from '../bridge/index.js';
import { useI18n } from '../i18n/index.js';
import { Icon } from '../widgets/index.js';
import {
  addPaths, addressAssistant, fileEntries, joinDraftText, kComposerMaxPx, restoreEntries, restoreText, sendSequence,
  spliceText,
} from './chatLogic.js';
import { takeDraft } from './draft.js';
import { FileName } from './FileName.jsx';

export const kDefaultAssistantName = 'ИИ';

export function Composer({ group, onMessage }) {
  const { t } = useI18n();
  const [text, setText] = useState('');
  const [assistantName, setAssistantName] = useState(kDefaultAssistantName);
  // Running actions; two sends may overlap, and the buttons wait for both.
  const [running, setRunning] = useState(0);
  const [entries, setEntries] = useState([]);
  const box = useRef(null);
  const picker = useRef(null);
  const bar = useRef(null);
  const strip = useRef(null);
  // What the latest render showed, for Enter pressed while a send runs.
  const latest = useRef({ text: '', entries: [] });
  latest.current = { text, entries };
  const busy = running > 0;
  const groupId = group.id;

  const focus = () => box.current?.focus();
  const attachPaths = useCallback((paths) => {
    setEntries((list) => addPaths(list, paths));
  }, []);

  const takeShared = useCallback(() => {
    const draft = takeDraft(groupId);
    if (!draft) return;
    if (draft.files.length > 0) attachPaths(draft.files);
    if (draft.text !== '') setText((old) => joinDraftText(old, draft.text));
    box.current?.focus();
  }, [groupId, attachPaths]);

  // A new group starts with an empty strip and takes a draft left for it.
  useEffect(() => {
    setEntries([]);
    takeShared();
  }, [takeShared]);

  useEffect(() => {
    const onAttach = (e) => {
      if (Array.isArray(e.detail)) attachPaths(e.detail);
      box.current?.focus();
    };
    const onFocus = () => box.current?.focus();
    window.addEventListener(PAGE_EVENTS.composerAttach, onAttach);
    window.addEventListener(PAGE_EVENTS.composerDraft, takeShared);
    window.addEventListener(PAGE_EVENTS.focusComposer, onFocus);
    return () => {
      window.removeEventListener(PAGE_EVENTS.composerAttach, onAttach);
      window.removeEventListener(PAGE_EVENTS.composerDraft, takeShared);
      window.removeEventListener(PAGE_EVENTS.focusComposer, onFocus);
    };
  }, [attachPaths, takeShared]);

  useEffect(() => {
    if (group.assistant !== true) return undefined;
    let live = true;
    NativeBridge.getAssistant().then((a) => {
      if (live && typeof a?.name === 'string' && a.name !== '') setAssistantName(a.name);
    }, () => {});
    return () => { live = false; };
  }, [group.assistant]);

  // Grows with the text up to 120 px, then scrolls inside.
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    el.style.height = 'auto';
    const full = el.scrollHeight;
    el.style.height = `${Math.min(full, kComposerMaxPx)}px`;
    el.style.overflowY = full > kComposerMaxPx ? 'auto' : 'hidden';
  }, [text]);

  // How high the composer and its strip reach from the window's bottom, for
  // the toast line to stand above them (it would cover the field).
  const hasStrip = entries.length > 0;
  useLayoutEffect(() => {
    const parts = [bar.current, strip.current].filter(Boolean);
    const root = document.documentElement;
    const publish = () => root.style.setProperty('--composer-h', `${parts.reduce((h, el) => h + el.offsetHeight, 0)}px`);
    publish();
    const watch = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(publish);
    for (const el of parts) watch?.observe(el);
    return () => {
      watch?.disconnect();
      root.style.removeProperty('--composer-h');
    };
  }, [hasStrip]);

  const run = async (action, success) => {
    setRunning((n) => n + 1);
    try {
      const outcome = await action();
      if (outcome?.ok === false) onMessage(outcome.error);
      else if (success) onMessage(success);
    } catch (e) {
      onMessage(e);
    } finally {
      setRunning((n) => n - 1);
    }
  };

  const send = () => {
    const { text: typed, entries: list } = latest.current;
    const trimmed = typed.trim();
    if (trimmed === '' && list.length === 0) return;
    setText('');
    setEntries([]);
    latest.current = { text: '', entries: [] };
    run(async () => {
      const outcome = await sendSequence(list, trimmed, {
        paths: (path, caption) => NativeBridge.sendChatPaths(groupId, [path], caption),
        file: (file, caption) => NativeBridge.sendChatFile(groupId, file, caption),
        text: (body) => NativeBridge.sendChatText(groupId, body),
      });
      if (!outcome.ok) {
        setEntries((current) => restoreEntries(current, outcome.unsent));
        if (!outcome.textSent) setText((current) => restoreText(current, trimmed));
      }
      return outcome;
    }, list.length >= 2 ? t('filesSent', { n: list.length }) : null);
  };

  const sendClipboard = () => run(() => NativeBridge.sendChatClipboard(groupId), null);

  const openPicker = () => picker.current?.click();
  const attach = async () => {
    if (isMobile()) {
      openPicker();
      return;
    }
    let chosen;
    try {
      chosen = await openDialog({ multiple: true, directory: false });
    } catch {
      openPicker();
      return;
    }
    const paths = typeof chosen === 'string' ? [chosen] : Array.isArray(chosen) ? chosen : [];
    if (paths.length === 0) return;
    attachPaths(paths);
    focus();
  };

  const pickFiles = (e) => {
    const files = Array.from(e.target.files ?? []);
    if (files.length === 0) return;
    setEntries((list) => list.concat(fileEntries(files)));
    e.target.value = '';
    focus();
  };

  const onKeyDown = (e) => {
    if (e.key !== 'Enter' || e.shiftKey || e.nativeEvent.isComposing || e.keyCode === 229) return;
    e.preventDefault();
    send();
  };

  const onPaste = (e) => {
    if (isMobile()) return;
    const pasted = e.clipboardData?.getData('text/plain') ?? '';
    const el = e.currentTarget;
    const start = el.selectionStart ?? 0;
    const end = el.selectionEnd ?? start;
    e.preventDefault();
    const pasteText = () => {
      if (pasted === '') return;
      const next = spliceText(latest.current.text, start, end, pasted);
      latest.current = { ...latest.current, text: next.text };
      setText(next.text);
      requestAnimationFrame(() => box.current?.setSelectionRange(next.caret, next.caret));
    };
    NativeBridge.pasteFiles(pasted === '').then((paths) => {
      if (Array.isArray(paths) && paths.length > 0) attachPaths(paths);
      else pasteText();
    }, pasteText);
  };

  const askAssistant = () => {
    setText((current) => addressAssistant(current, assistantName));
    focus();
  };

  return (
    <>
      {entries.length > 0 ? (
        <div className="attach-strip" ref={strip}>
          {entries.map((entry) => (
            <div key={entry.key} className="attach-chip" title={entry.path ?? entry.name}>
              <Icon name="file" size={14} />
              <FileName name={entry.name} />
              <button type="button" className="icon-btn tiny" title={t('remove')}
                onClick={() => setEntries((list) => list.filter((x) => x.key !== entry.key))}>×</button>
            </div>
          ))}
        </div>
      ) : null}
      <div className="composer" ref={bar}>
        <button type="button" className="icon-btn" title={t('attachFile')} disabled={busy} onClick={attach}>
          <Icon name="attach" />
        </button>
        <button type="button" className="icon-btn" title={t('sendClipboard')} disabled={busy} onClick={sendClipboard}>
          <Icon name="clipboard" />
        </button>
        {group.assistant === true ? (
          <button type="button" className="icon-btn" title={t('assistantAsk', { name: assistantName })} onClick={askAssistant}>🤖</button>
        ) : null}
        <input ref={picker} type="file" multiple style={{ display: 'none' }} onChange={pickFiles} />
        <textarea ref={box} rows={1} placeholder={t('messagePh')} value={text}
          onChange={(e) => setText(e.target.value)} onKeyDown={onKeyDown} onPaste={onPaste} />
        <button type="button" className="send-btn" title={t('sendEnter')}
          disabled={busy || (text.trim() === '' && entries.length === 0)} onClick={send}>
          <Icon name="send" size={18} />
        </button>
      </div>
    </>
  );
}
