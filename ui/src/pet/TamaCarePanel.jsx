// The care game's stat bars and coins (shared with the pet's care menu) and
// the care panel of the settings' pet page: the on/off switch, stage, age,
// next growth, the bars, and starting over.
import { useEffect, useState } from 'react';
import { useI18n } from '../i18n/index.js';
import { Switch } from '../widgets/index.js';
import {
  TAMA_STATS, hoursToNextStage, loadTama, newTama, saveTama, tamaAgeDays, tamaForm, tamaStage, watchTama,
} from './tama.js';

/** How often the panel re-reads the record, so the bars follow the pet window's steps. */
export const kCarePanelReloadMs = 15_000;

function statColor(n) {
  if (n > 60) return 'var(--ok)';
  if (n > 30) return 'var(--warn)';
  return 'var(--error)';
}

export function TamaStatBars({ stats }) {
  const { t } = useI18n();
  return (
    <div className="tama-bars">
      {TAMA_STATS.map(({ id, icon }) => {
        const n = Math.round(stats[id]);
        return (
          <div key={id} className="tama-bar" data-stat={id} title={`${t('stat_' + id)}: ${n}%`}>
            <span>{icon}</span>
            <div className="track">
              <div className="fill" style={{ width: `${n}%`, background: statColor(n) }} />
            </div>
          </div>
        );
      })}
    </div>
  );
}

export function TamaCoins({ coins }) {
  return <span className="tama-coins">{'🪙 ' + coins}</span>;
}

function CareCard({ state, onRestart }) {
  const { t } = useI18n();
  const [asking, setAsking] = useState(false);
  const now = Date.now();
  const stage = tamaStage(state, now);
  const form = tamaForm(state, now);
  const hours = hoursToNextStage(state, now);
  return (
    <div className="card tama-card stack-sm">
      <div className="row small tama-head">
        <b>{t('stage_' + stage)}</b>
        {form ? <span>{'· ' + t('form_' + form)}</span> : null}
        <span className="muted">{'· ' + t('tamaAge', { n: tamaAgeDays(state, now) })}</span>
        {hours !== null && stage !== 'egg' ? <span className="muted">{'· ' + t('tamaGrowsIn', { n: hours })}</span> : null}
        <span className="spacer" />
        <TamaCoins coins={state.coins} />
      </div>
      <TamaStatBars stats={state.stats} />
      {asking ? (
        <div className="row small tama-confirm">
          <span className="muted grow">{t('tamaRestartConfirm')}</span>
          <button type="button" className="btn small danger" onClick={() => { onRestart(); setAsking(false); }}>{t('tamaYes')}</button>
          <button type="button" className="btn small" onClick={() => setAsking(false)}>{t('no')}</button>
        </div>
      ) : (
        <button type="button" className="link small left tama-restart" onClick={() => setAsking(true)}>{t('tamaRestart')}</button>
      )}
    </div>
  );
}

/**
 * The care game's panel. It keeps its own copy of the record, replaced when
 * another window writes it and every 15 s; its own changes are stored at once.
 */
export function TamaCarePanel() {
  const { t } = useI18n();
  const [state, setState] = useState(() => loadTama());

  useEffect(() => {
    const stop = watchTama(setState);
    const timer = setInterval(() => setState(loadTama()), kCarePanelReloadMs);
    return () => { stop(); clearInterval(timer); };
  }, []);

  const store = (next) => {
    setState(next);
    saveTama(next);
  };
  // No time passes for the pet while the game is off; it keeps ageing, though.
  const toggle = (on) => store({ ...state, on, last: Date.now() });

  return (
    <div className="tama-panel stack-sm">
      <div className="row">
        <div className="grow">
          <div>{'🥚 ' + t('tamaSwitch')}</div>
          <div className="muted small">{t('tamaHelp')}</div>
        </div>
        <Switch checked={state.on} onChange={toggle} />
      </div>
      {state.on ? <CareCard state={state} onRestart={() => store(newTama(true))} /> : null}
    </div>
  );
}
