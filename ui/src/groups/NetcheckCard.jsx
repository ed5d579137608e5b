// The connection check: the firewall's verdict for the current networks, the
// connect-back probe and a one-click repair. It checks once per mount (and
// after a repair); where the native check is unsupported it draws nothing.
import { useEffect, useState } from 'react';
import { NativeBridge } from '../bridge/index.js';
import { useI18n } from '../i18n/index.js';
import { categoryKey, kEmptyProbe, netcheckShown, probeConclusive, verdictGood } from './netcheck.js';

const names = (v) => (Array.isArray(v) ? v.map(String).join(', ') : '');

export function NetcheckCard({ onMessage, problemsOnly = false }) {
  const { t } = useI18n();
  const [status, setStatus] = useState(null);
  const [probe, setProbe] = useState(null);
  const [fixing, setFixing] = useState(false);
  const [details, setDetails] = useState(false);

  useEffect(() => {
    let live = true;
    NativeBridge.netCheck().then((s) => { if (live && s && typeof s === 'object') setStatus(s); }, () => {});
    NativeBridge.netProbe().then(
      (p) => { if (live) setProbe(p && typeof p === 'object' ? p : kEmptyProbe); },
      () => { if (live) setProbe(kEmptyProbe); },
    );
    return () => {
      live = false;
    };
  }, []);

  if (!netcheckShown(status, probe, problemsOnly)) return null;

  const good = verdictGood(status, probe);
  const repair = async () => {
    setFixing(true);
    try {
      await NativeBridge.netFix();
      const [s, p] = await Promise.all([NativeBridge.netCheck(), NativeBridge.netProbe()]);
      setStatus(s);
      setProbe(p);
      onMessage(t(verdictGood(s, p) ? 'fwFixed' : 'fwStill'));
    } catch (e) {
      onMessage(e);
    } finally {
      setFixing(false);
    }
  };
  const networks = Array.isArray(status.networks) ? status.networks : [];
  const rules = Array.isArray(status.rules) ? status.rules : [];
  const reachable = names(probe?.reachable_from);
  const blocked = names(probe?.blocked_from);
  return (
    <div className={good ? 'netcheck ok stack-sm' : 'netcheck bad stack-sm'}>
      <b>{t('netCheck')}</b>
      {networks.map((n, i) => (
        <div key={i}>{'🌐 ' + t('netNetwork', { name: String(n?.name ?? ''), cat: t(categoryKey(n?.category)) })}</div>
      ))}
      {probe === null ? <div className="muted">{t('probeChecking')}</div> : null}
      {reachable !== '' ? <div>{'✅ ' + t('probeOk', { names: reachable })}</div> : null}
      {blocked !== '' ? <div>{'⛔ ' + t('probeBlocked', { names: blocked })}</div> : null}
      {probe !== null && !probeConclusive(probe) ? <div>{t(status.ok ? 'fwOk' : 'fwBlocked')}</div> : null}
      {good ? null : (
        <div className="stack-sm">
          <div><button type="button" className="btn primary small" disabled={fixing} onClick={repair}>{fixing ? '…' : t('fwFix')}</button></div>
          <div className="muted small">{t('fwFixHelp')}</div>
        </div>
      )}
      <div><button type="button" className="link small" onClick={() => setDetails((d) => !d)}>{t('details')}</button></div>
      {details ? (
        <div className="netcheck-details small">
          {rules.length > 0 ? rules.map((r, i) => <div key={i}>{String(r)}</div>) : <div>{t('noRules')}</div>}
          {status.error ? <div>{String(status.error)}</div> : null}
        </div>
      ) : null}
    </div>
  );
}
