// The in-chat AI assistant's settings: a local AI tool or a provider's API
// with a key, the free Gemini set-up guide, the name, saving and a test. A
// stored key never reaches the page: the status carries only `has_key`.
import { useEffect, useRef, useState } from 'react';
import { NativeBridge, errorText, isMobile } from '../bridge/index.js';
import { useI18n } from '../i18n/index.js';
import { HyphenText } from '../widgets/index.js';
import {
  PROVIDERS, cliLabel, cliToSend, formFromStatus, howToName, kLocalModelAddress, providerInfo, selectedCli,
  showFreeCard, testAnswerText,
} from './settingsLogic.js';

export const kAssistantNameMax = 24;
const kFocusKeyDelayMs = 50;


export function AssistantCard() {
  const { t } = useI18n();
  const [status, setStatus] = useState(null);
  const [form, setForm] = useState(null);
  const [note, setNote] = useState(null);
  const [testing, setTesting] = useState(false);
  const [guideOpen, setGuideOpen] = useState(false);
  const keyField = useRef(null);

  const take = (s) => {
    if (!s || typeof s !== 'object') return s;
    setStatus(s);
    setForm(formFromStatus(s, isMobile()));
    return s;
  };

  useEffect(() => {
    let live = true;
    NativeBridge.getAssistant().then((s) => { if (live) take(s); }, () => {});
    return () => { live = false; };
  }, []);

  if (!status || !form) return null;

  const edit = (fields) => {
    setForm((f) => ({ ...f, ...fields }));
    setNote(null);
  };
  const saveForm = () => NativeBridge.setAssistant({ ...form, cli: cliToSend(form, status.clis) }).then(take);

  const save = async () => {
    try {
      await saveForm();
      setNote({ ok: true, text: t('assistantSaved') });
    } catch {
      // A failed save shows nothing; the form keeps what was typed.
    }
  };
  const runTest = async () => {
    setTesting(true);
    setNote(null);
    try {
      const saved = await saveForm();
      if (!saved?.ready) {
        setNote({ ok: false, text: t('assistantNotReady') });
      } else {
        const answer = await NativeBridge.testAssistant();
        setNote({ ok: true, text: testAnswerText(answer) });
      }
    } catch (e) {
      setNote({ ok: false, text: errorText(e) });
    } finally {
      setTesting(false);
    }
  };
  const forget = () => { NativeBridge.forgetAssistantKey().then(take, () => {}); };
  const openKeyPage = (provider) => { NativeBridge.openKeyPage(provider).catch(() => {}); };
  const startFree = () => {
    edit({ mode: 'api', provider: 'gemini', model: '' });
    setGuideOpen(true);
    setTimeout(() => keyField.current?.focus(), kFocusKeyDelayMs);
  };

  const clis = Array.isArray(status.clis) ? status.clis : [];
  const provider = providerInfo(form.provider);
  const gemini = providerInfo('gemini');
  const providerLabel = (p) => (p.id === 'openrouter' ? `${p.label} (${t(p.labelKey)})` : p.label ?? t(p.labelKey));
  const chosenCli = selectedCli(form, clis);
  // The mode tiles side by side: each title holds the other's, drawn hidden
  // in its place (tile-pair), so both take the taller one's height and the
  // descriptions below them start at one height.
  const accountTile = !isMobile();
  const tileTitle = (title, pair) => (
    <b className="tile-title">
      <span><HyphenText text={title} /></span>
      {pair ? <span className="tile-pair" aria-hidden="true"><HyphenText text={pair} /></span> : null}
    </b>
  );

  return (
    <div className="card stack-sm assistant-card">
      <div className="muted">{t('assistantHelp')}</div>
      {showFreeCard(status) ? (
        <div className="free-card stack-sm">
          <b>{'🆓 ' + t('aiFreeTitle')}</b>
          <div className="small">{t('aiFreeText')}</div>
          {guideOpen ? (
            <ol className="small free-steps">
              <li>
                {t('aiFreeStep1')}{' '}
                <button type="button" className="link" onClick={() => openKeyPage('gemini')}>{gemini.keyPage + ' ↗'}</button>
              </li>
              <li>{t('aiFreeStep2')}</li>
              <li>{t('aiFreeStep3')}</li>
            </ol>
          ) : (
            <div><button type="button" className="btn primary small free-start" onClick={startFree}>{t('aiFreeStart')}</button></div>
          )}
          <div className="muted">{'⚠️ ' + t('aiFreeWarn')}</div>
        </div>
      ) : null}
      <div className="choice-row">
        {accountTile ? (
          <button type="button" className={`choice-card${form.mode === 'account' ? ' selected' : ''}`} data-mode="account" onClick={() => edit({ mode: 'account' })}>
            {tileTitle(t('assistantAccount'), t('assistantApi'))}
            <div className="muted">{t('assistantAccountHelp')}</div>
          </button>
        ) : null}
        <button type="button" className={`choice-card${form.mode === 'api' ? ' selected' : ''}`} data-mode="api" onClick={() => edit({ mode: 'api' })}>
          {tileTitle(t('assistantApi'), accountTile ? t('assistantAccount') : '')}
          <div className="muted">{t('assistantApiHelp')}</div>
        </button>
      </div>
      {form.mode === 'account' ? (
        clis.length > 0 ? (
          <>
            <div className="small">{t('assistantFound')}</div>
            <div className="chips">
              {clis.map((id) => (
                <button key={id} type="button" className={`chip${chosenCli === id ? ' selected' : ''}`} data-cli={id} onClick={() => edit({ cli: id })}>
                  {cliLabel(id)}
                </button>
              ))}
            </div>
          </>
        ) : <div className="err-text no-cli">{t('assistantNoCli')}</div>
      ) : null}
      {form.mode === 'api' ? (
        <>
          <label className="small" htmlFor="assistant-provider">{t('assistantProvider')}</label>
          <select id="assistant-provider" className="input provider" value={form.provider}
            onChange={(e) => edit({ provider: e.target.value, model: '' })}>
            {PROVIDERS.map((p) => <option key={p.id} value={p.id}>{providerLabel(p)}</option>)}
          </select>
          {form.provider === 'custom' ? (
            <input className="input base-url" value={form.base_url ?? ''} placeholder={kLocalModelAddress}
              onChange={(e) => edit({ base_url: e.target.value })} />
          ) : null}
          <div className="row">
            <input ref={keyField} type="password" autoComplete="off"
              className={`input api-key${guideOpen && form.api_key === '' ? ' attention' : ''}`}
              value={form.api_key} placeholder={t(status.has_key ? 'assistantKeySaved' : 'assistantKeyPh')}
              onChange={(e) => edit({ api_key: e.target.value })} />
            {status.has_key ? <button type="button" className="btn small forget-key" onClick={forget}>{t('assistantForgetKey')}</button> : null}
          </div>
          {provider.keyPage ? (
            <button type="button" className="link small left key-page" onClick={() => openKeyPage(form.provider)}>
              {t('assistantKeyWhere', { url: provider.keyPage }) + ' ↗'}
            </button>
          ) : null}
          <input className="input model" value={form.model ?? ''}
            placeholder={provider.model ? t('assistantModelPh', { model: provider.model }) : t('assistantModel')}
            onChange={(e) => edit({ model: e.target.value })} />
          <div className="muted">{t('assistantKeyLocal')}</div>
        </>
      ) : null}
      <div className="row">
        <span className="small">{t('assistantName')}</span>
        <input className="input assistant-name" style={{ maxWidth: 160 }} maxLength={kAssistantNameMax} value={form.name ?? ''}
          onChange={(e) => edit({ name: e.target.value })} />
      </div>
      <div className="row">
        <button type="button" className="btn primary small save" disabled={testing} onClick={save}>{t('save')}</button>
        <button type="button" className="btn small test" disabled={testing} onClick={runTest}>
          {testing ? t('assistantTesting') : t('assistantTest')}
        </button>
      </div>
      {note ? <div className={`small note ${note.ok ? 'ok-text' : 'err-text'}`}>{note.text}</div> : null}
      <div className="muted">{t('assistantHowTo', { name: howToName(form.name) })}</div>
    </div>
  );
}
