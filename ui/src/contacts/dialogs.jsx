// A nick outside the contacts tab: the personal link to hand out, the dialog
// that offers a contact request when the program is opened with a nick link,
// and the dialog that takes a nick offered by another own device.
import { useEffect, useState } from 'react';
import { NativeBridge, deepLink, errorText } from '../bridge/index.js';
import { useI18n } from '../i18n/index.js';
import { firstNickLink, personalLink } from './nickLogic.js';

export function PersonalLink({ nick, onMessage }) {
  const { t } = useI18n();
  const link = personalLink(nick);
  const copy = () => {
    // The page's own clipboard: a link to hand out, not a copy shared with the groups.
    Promise.resolve()
      .then(() => navigator.clipboard.writeText(link))
      .then(() => onMessage(t('copied')), (e) => onMessage(errorText(e)));
  };
  return (
    <div className="my-link stack-sm">
      <div className="muted small">{t('myLinkHint')}</div>
      <div className="row">
        <code className="my-link-url grow">{link}</code>
        <button type="button" className="btn small primary" onClick={copy}>{t('myLinkCopy')}</button>
      </div>
    </div>
  );
}

/** Offers a contact request to the nick of the last nick link the program was opened with. */
export function DeepLinkAddDialog({ state, onMessage, onSettings }) {
  const { t } = useI18n();
  const [nick, setNick] = useState(null);
  const [busy, setBusy] = useState(false);
  const [wentToCreate, setWentToCreate] = useState(false);

  useEffect(() => {
    let live = true;
    const take = (addresses) => {
      const found = firstNickLink(addresses);
      if (live && found) setNick(found);
    };
    deepLink.current().then(take, () => {});
    const sub = deepLink.onOpen(take);
    return () => {
      live = false;
      sub.then((off) => { try { off(); } catch { /* already gone */ } }, () => {});
    };
  }, []);

  const account = state?.account ?? null;
  const own = nick !== null && account !== null && account.nick === nick;
  useEffect(() => {
    if (!own) return;
    onMessage(t('linkOwn'));
    setNick(null);
  }, [own, onMessage, t]);

  if (nick === null || own) return null;
  if (!account && wentToCreate) return null;

  const send = async () => {
    setBusy(true);
    try {
      const found = await NativeBridge.nickLookup(nick);
      if (!found || found.found !== true) throw t('nickNotFound');
      const devices = (Array.isArray(account.devices) ? account.devices : []).map((d) => d.id);
      await NativeBridge.contactRequest(found.nick, devices, '');
      onMessage(t('requestSent', { nick }));
      setNick(null);
    } catch (e) {
      onMessage(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const createNick = () => {
    setWentToCreate(true);
    onSettings();
  };

  return (
    <div className="dialog-backdrop">
      <div className="dialog" role="dialog">
        <div className="dialog-title">{'➕ ' + t('linkAddTitle')}</div>
        <div>{t(account ? 'linkAddText' : 'linkNeedNick', { nick })}</div>
        <div className="row dialog-actions">
          <button type="button" className="btn" disabled={busy} onClick={() => setNick(null)}>{t('cancel')}</button>
          {account ? (
            <button type="button" className="btn primary" disabled={busy} onClick={send}>
              {busy ? '…' : t('linkSend')}
            </button>
          ) : (
            <button type="button" className="btn primary" onClick={createNick}>{t('linkCreateNick')}</button>
          )}
        </div>
      </div>
    </div>
  );
}

/** Asks whether to take the nick another own device offers; shown while the offer waits. */
export function NickShareDialog({ state, onMessage }) {
  const { t } = useI18n();
  const [busy, setBusy] = useState(false);
  const share = state?.pending_share;
  if (!share) return null;
  const answer = async (accept) => {
    setBusy(true);
    try {
      await NativeBridge.nickAnswerShare(accept);
    } catch (e) {
      onMessage(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="dialog-backdrop">
      <div className="dialog" role="dialog">
        <div className="dialog-title">{t('shareTitle')}</div>
        <div>{t('shareText', { name: String(share.from_name ?? ''), nick: String(share.nick ?? '') })}</div>
        <div className="row dialog-actions">
          <button type="button" className="btn primary" disabled={busy} onClick={() => answer(true)}>
            {busy ? '…' : t('shareAccept')}
          </button>
          <button type="button" className="btn" disabled={busy} onClick={() => answer(false)}>{t('shareDecline')}</button>
        </div>
      </div>
    </div>
  );
}
