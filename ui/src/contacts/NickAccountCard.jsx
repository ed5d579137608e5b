// The "My nick" card of the settings: without a nick, the ways in (create,
// restore with the recovery phrase, sign in from another own device); with
// one, the nick, its personal link, its devices, adding a device, the
// show-device switch, the phrase on demand, blocked nicks and leaving.
import { useEffect, useRef, useState } from 'react';
import { NativeBridge, errorText } from '../bridge/index.js';
import { useI18n, platformLabel } from '../i18n/index.js';
import { Icon, Switch, Avatar } from '../widgets/index.js';
import { PersonalLink } from './dialogs.jsx';
import { LinkScanCard, LinkShowCard } from './linking.jsx';
import { kNickMaxChars, nickLongEnough, phraseWords, selectionAsPhrase, shareCandidates } from './nickLogic.js';

const noTyping = { autoCapitalize: 'off', autoCorrect: 'off', spellCheck: false };

/**
 * The recovery phrase, numbered. A copy from the grid goes to this computer's
 * clipboard only (copy_local): the phrase must never be shared with the
 * groups nor kept in the clipboard history. The page keeps no copy of it.
 */
export function PhraseCard({ phrase, onDone, onMessage }) {
  const { t } = useI18n();
  const grid = useRef(null);
  const toast = useRef(onMessage);
  toast.current = onMessage;
  // Listens on the whole document: a selection that only ends in the grid
  // fires its copy at the element where it starts.
  useEffect(() => {
    const onCopy = (e) => {
      const selection = window.getSelection();
      if (!grid.current || !selection || selection.rangeCount === 0 || !selection.containsNode(grid.current, true)) return;
      e.preventDefault();
      const text = selectionAsPhrase(selection.toString());
      if (text === '') return;
      NativeBridge.copyLocal(text).catch((err) => toast.current?.(errorText(err)));
    };
    document.addEventListener('copy', onCopy, true);
    document.addEventListener('cut', onCopy, true);
    return () => {
      document.removeEventListener('copy', onCopy, true);
      document.removeEventListener('cut', onCopy, true);
    };
  }, []);
  return (
    <div className="card stack-sm phrase-card">
      <b>{'🔑 ' + t('nickPhraseTitle')}</b>
      <div ref={grid} className="phrase-grid">
        {phraseWords(phrase).map((word, i) => (
          // Words may repeat; their place is their identity.
          // eslint-disable-next-line react/no-array-index-key
          <div key={i} className="phrase-word"><span className="muted small phrase-n">{i + 1}</span> {word}</div>
        ))}
      </div>
      <div className="muted small">{t('nickPhraseHelp')}</div>
      <button type="button" className="btn primary" onClick={onDone}>{t('nickPhraseDone')}</button>
    </div>
  );
}

export function NickAccountCard({ state, onMessage }) {
  const { t } = useI18n();
  const [nickText, setNickText] = useState('');
  const [phraseText, setPhraseText] = useState('');
  const [mode, setMode] = useState('none');
  const [busy, setBusy] = useState(false);
  const [phrase, setPhrase] = useState(null);
  const [confirm, setConfirm] = useState(null);
  const [adding, setAdding] = useState(false);

  const account = state?.account ?? null;
  const showDevice = account?.show_device === true;
  const [showLocal, setShowLocal] = useState(showDevice);
  useEffect(() => setShowLocal(showDevice), [showDevice]);

  const busyRun = async (action) => {
    setBusy(true);
    try {
      await action();
    } catch (e) {
      onMessage(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  if (phrase !== null) return <PhraseCard phrase={phrase} onDone={() => setPhrase(null)} onMessage={onMessage} />;

  if (!account && mode === 'scan') {
    return (
      <div className="card stack-sm">
        <LinkScanCard onCancel={() => setMode('none')} onMessage={onMessage} />
      </div>
    );
  }

  if (!account) {
    const create = () => busyRun(async () => {
      const words = await NativeBridge.nickCreate(nickText);
      setPhrase(String(words ?? ''));
    });
    const restore = () => busyRun(async () => {
      await NativeBridge.nickRestore(nickText, phraseText);
      setPhraseText('');
    });
    return (
      <div className="card stack-sm">
        <div className="muted small">{t('nickIntro')}</div>
        <button type="button" className="btn multiline" onClick={() => setMode('scan')}>{'📷 ' + t('linkScanBtn')}</button>
        <div className="row nick-row">
          <span className="nick-at">@</span>
          <input className="input grow" placeholder={t('nickPh')} maxLength={kNickMaxChars} value={nickText}
            onChange={(e) => setNickText(e.target.value.toLowerCase())} {...noTyping} />
          {mode === 'none' ? (
            <button type="button" className="btn primary" disabled={busy || !nickLongEnough(nickText)} onClick={create}>
              {t(busy ? 'nickCreating' : 'nickCreate')}
            </button>
          ) : null}
        </div>
        <div className="muted small">{t('nickRules')}</div>
        {mode === 'restore' ? (
          <>
            <textarea className="input" rows={3} placeholder={t('nickPhrasePh')} value={phraseText}
              onChange={(e) => setPhraseText(e.target.value)} {...noTyping} />
            <div className="row">
              <button type="button" className="btn primary" disabled={busy || !nickLongEnough(nickText)} onClick={restore}>
                {busy ? '…' : t('nickRestoreBtn')}
              </button>
              <button type="button" className="btn" onClick={() => setMode('none')}>{t('cancel')}</button>
            </div>
          </>
        ) : (
          <button type="button" className="link left" onClick={() => setMode('restore')}>{t('nickRestore')}</button>
        )}
        <div className="muted small">{t('nickExpiry')}</div>
      </div>
    );
  }

  const devices = Array.isArray(account.devices) ? account.devices : [];
  const thisDevice = devices.find((d) => d?.this === true);
  const candidates = shareCandidates(state);
  const markedDevice = confirm !== null && confirm !== 'phrase' && confirm !== 'leave' ? confirm : null;
  const markedName = markedDevice ? (devices.find((d) => d.id === markedDevice && d.this !== true)?.name ?? '') : '';
  const example = showLocal ? `@${account.nick} · ${thisDevice?.name ?? ''}` : `@${account.nick}`;
  const removeDevice = (id) => busyRun(async () => {
    await NativeBridge.nickRemoveDevice(id);
    setConfirm(null);
  });
  const share = (candidate) => busyRun(async () => {
    await NativeBridge.nickShare(candidate.id);
    onMessage(t('nickShared', { name: candidate.name }));
    setAdding(false);
  });
  const showPhrase = () => {
    NativeBridge.nickPhrase().then((words) => {
      setPhrase(String(words ?? ''));
      setConfirm(null);
    }, (e) => onMessage(errorText(e)));
  };

  return (
    <div className="card stack-sm">
      <div className="row">
        <b className="nick-big">{'@' + account.nick}</b>
        <div className="grow" />
        {account.synced === false ? <span className="mini-chip warn">{t('nickNotSynced')}</span> : null}
      </div>
      <PersonalLink nick={account.nick} onMessage={onMessage} />
      <div className="muted small">{t('nickDevices')}</div>
      {devices.map((d) => (
        <div key={d.id} className="list-row nick-device">
          <Avatar id={d.id} label={d.name} size={30} online={d.online === true} />
          <div className="grow">
            {d.name}
            <span className="muted small">{' · ' + platformLabel(d.platform) + (d.this === true ? ' · ' + t('nickThis') : '')}</span>
          </div>
          {d.this === true ? null : confirm === d.id ? (
            <>
              <button type="button" className="btn small danger" disabled={busy} onClick={() => removeDevice(d.id)}>{t('nickYes')}</button>
              <button type="button" className="btn small" onClick={() => setConfirm(null)}>{t('no')}</button>
            </>
          ) : (
            <button type="button" className="link danger" onClick={() => setConfirm(d.id)}>{t('nickRemoveDev')}</button>
          )}
        </div>
      ))}
      {markedDevice ? <div className="muted small">{t('nickRemoveDevConfirm', { name: markedName })}</div> : null}
      {adding ? (
        <div className="stack-sm add-device">
          <LinkShowCard onClose={() => setAdding(false)} onMessage={onMessage} />
          {candidates.length > 0 ? (
            <>
              <div className="muted small">{t('nickAddDeviceHelp')}</div>
              {candidates.map((c) => (
                <button key={c.id} type="button" className="menu-row" disabled={busy} onClick={() => share(c)}>
                  <span className="grow">{c.name}</span><span>›</span>
                </button>
              ))}
            </>
          ) : null}
          <button type="button" className="btn small" onClick={() => setAdding(false)}>{t('cancel')}</button>
        </div>
      ) : (
        <button type="button" className="btn small" onClick={() => setAdding(true)}>
          <Icon name="plus" size={14} />{' ' + t('nickAddDevice')}
        </button>
      )}
      <div className="row setting">
        <div className="grow">
          <div>{t('nickShowDevice')}</div>
          <div className="muted small">{t('nickShowDeviceHelp', { example })}</div>
        </div>
        <Switch checked={showLocal} onChange={(on) => {
          setShowLocal(on);
          NativeBridge.nickShowDevice(on).catch(() => {});
        }} />
      </div>
      {confirm === 'phrase' ? (
        <div className="row phrase-confirm">
          <div className="muted small grow">{t('nickShowPhraseConfirm')}</div>
          <button type="button" className="btn small primary" onClick={showPhrase}>{t('show')}</button>
          <button type="button" className="btn small" onClick={() => setConfirm(null)}>{t('no')}</button>
        </div>
      ) : (
        <button type="button" className="btn small" onClick={() => setConfirm('phrase')}>{'🔑 ' + t('nickShowPhrase')}</button>
      )}
      {Array.isArray(state.blocked_nicks) && state.blocked_nicks.length > 0 ? (
        <div className="stack-sm blocked">
          <div className="muted small">{t('blockedTitle')}</div>
          {state.blocked_nicks.map((n) => (
            <div key={n} className="row">
              <span className="grow">{'@' + n}</span>
              <button type="button" className="link small" onClick={() => {
                NativeBridge.contactBlock(n, false).catch((e) => onMessage(errorText(e)));
              }}>{t('unblock')}</button>
            </div>
          ))}
        </div>
      ) : null}
      {confirm === 'leave' ? (
        <div className="stack-sm leave-confirm">
          <div className="muted small">{t(devices.some((d) => d?.this !== true) ? 'nickLeaveConfirm' : 'nickLeaveLast')}</div>
          <div className="row">
            <button type="button" className="btn small danger" disabled={busy}
              onClick={() => removeDevice(thisDevice?.id ?? state.me?.id)}>{t('nickYes')}</button>
            <button type="button" className="btn small" onClick={() => setConfirm(null)}>{t('no')}</button>
          </div>
        </div>
      ) : (
        <button type="button" className="link danger left" onClick={() => setConfirm('leave')}>{t('nickLeave')}</button>
      )}
      <div className="muted small">{t('nickExpiry')}</div>
    </div>
  );
}
