// A test-only page for the pet module, served by the page tests' server and
// never built into dist/. By fragment:
//   #gallery  every species × pose × mood at 120×184 and 46×70, the props,
//             accessories, colours, growth stages and the egg, for review
//             screenshots and layout checks;
//   #care     the care panel as the settings' pet page shows it;
//   #watch    what the pet window keeps of the care record: its copy,
//             replaced on every storage event, shown as bars and coins;
//   #editor   the pet editor as the settings' pet page hosts it: each edit
//             merged into the settings, shown and stored.
// window.QfPet exposes the module, window.QfLab the appearance.
import { StrictMode, useEffect, useState } from 'react';
import { createRoot } from 'react-dom/client';
import '../../src/styles/app.css';
import { I18nProvider } from '../../src/i18n/I18nProvider.jsx';
import { applyAppearance, loadAppearance, normalizeAppearance, watchSystemScheme } from '../../src/appearance/appearance.js';
import * as pet from '../../src/pet/index.js';

const {
  PET_SPECIES, PET_POSES, PET_MOODS, PET_ACCESSORIES, BODY_PAIRS, EYE_COLORS, PET_HEADS,
  PetFigure, PetEgg, TamaCarePanel, TamaStatBars, TamaCoins, loadTama, watchTama, petFamily,
  PetEditor, loadPetSettings, savePetSettings,
} = pet;

window.QfPet = pet;
window.QfLab = { applyAppearance: (record) => applyAppearance(normalizeAppearance(record)) };

const kFamilies = [
  { id: 'classic', title: 'Classic figure' },
  { id: 'blob', title: 'Blob species' },
  { id: 'real', title: 'Black cat and spitz' },
];

function Cell({ label, children }) {
  return (
    <figure className="lab-cell" data-label={label}>
      {children}
      <figcaption>{label}</figcaption>
    </figure>
  );
}

function PoseGrid({ family }) {
  const species = PET_SPECIES.filter((s) => petFamily(s) === family);
  return species.map((s) => PET_MOODS.map((mood) => (
    <div className="lab-row" key={`${s}-${mood}`} data-species={s} data-mood={mood}>
      <div className="lab-label">{s}<br />{mood}</div>
      {PET_POSES.map((pose) => (
        <Cell key={pose} label={pose}>
          <PetFigure pose={pose} look={{ ...pet.DEFAULT_LOOK, species: s }} mood={mood} facing={1} />
        </Cell>
      ))}
    </div>
  )));
}

function Section({ shot, title, className = '', children }) {
  return (
    <section className={`lab-section ${className}`} data-shot={shot}>
      <h2>{title}</h2>
      {children}
    </section>
  );
}

const kEmoji = ['🍎', '🫧', '❤️', '🪙', '💩', '🥚', '🐟', '🍰', '✊', '✌️', '✋', '⭐', '😤'];

function Gallery() {
  const look = (changes) => ({ ...pet.DEFAULT_LOOK, ...changes });
  return (
    <div className="lab">
      {kFamilies.map((f) => (
        <Section key={f.id} shot={`poses-${f.id}`} title={`${f.title}: moods × poses, 120×184`}>
          <PoseGrid family={f.id} />
        </Section>
      ))}
      <Section shot="props" title="Props, facing 1 and −1">
        {['cat', 'fluff', 'ghost', 'blackcat', 'spitz'].map((s) => (
          <div className="lab-row" key={s} data-species={s}>
            <div className="lab-label">{s}</div>
            {[1, -1].flatMap((facing) => ['envelope', 'box', 'camera'].map((prop) => (
              <Cell key={`${facing}-${prop}`} label={`${prop} ${facing}`}>
                <PetFigure pose="carry" prop={prop} facing={facing} look={look({ species: s })} />
              </Cell>
            )))}
            <Cell label="sleep −1"><PetFigure pose="sleep" facing={-1} look={look({ species: s })} /></Cell>
            <Cell label="ask −1"><PetFigure pose="ask" facing={-1} look={look({ species: s })} /></Cell>
          </div>
        ))}
      </Section>
      <Section shot="accessories" title="Accessories">
        {PET_SPECIES.map((s) => (
          <div className="lab-row" key={s} data-species={s}>
            <div className="lab-label">{s}</div>
            {PET_ACCESSORIES.map((a) => (
              <Cell key={a} label={a}><PetFigure look={look({ species: s, accessory: a })} /></Cell>
            ))}
          </div>
        ))}
      </Section>
      <Section shot="colours" title="Body colours × heads, eye colours">
        {['cat', 'bear', 'drop'].flatMap((s) => PET_HEADS.map((head) => (
          <div className="lab-row" key={`${s}-${head}`}>
            <div className="lab-label">{s}<br />{head}</div>
            {BODY_PAIRS.map((p) => (
              <Cell key={p.id} label={p.id}><PetFigure look={look({ species: s, head, body: p.colors })} /></Cell>
            ))}
          </div>
        )))}
        {['robot', 'fluff', 'blackcat', 'spitz'].map((s) => (
          <div className="lab-row" key={`eyes-${s}`}>
            <div className="lab-label">{s}<br />eyes</div>
            {EYE_COLORS.map((eyes) => (
              <Cell key={eyes} label={eyes}><PetFigure look={look({ species: s, eyes })} /></Cell>
            ))}
          </div>
        ))}
      </Section>
      <Section shot="growth" title="Growth stages and adult forms, the egg">
        {['cat', 'fluff', 'star', 'blackcat', 'spitz'].map((s) => (
          <div className="lab-row" key={s}>
            <div className="lab-label">{s}</div>
            {['stage-egg', 'stage-baby', 'stage-child', 'stage-teen', 'stage-adult form-normal', 'stage-adult form-star', 'stage-adult form-grumpy'].map((g) => (
              <Cell key={g} label={g.replace('stage-adult ', '')}><PetFigure look={look({ species: s })} growth={g} /></Cell>
            ))}
          </div>
        ))}
        <div className="lab-row">
          <div className="lab-label">egg</div>
          <Cell label="theme"><PetEgg /></Cell>
          <Cell label="cracking"><PetEgg cracking /></Cell>
          <Cell label="sunset"><PetEgg look={look({ body: ['#ff7a59', '#ff4f8b'] })} /></Cell>
          <Cell label="mint cracking"><PetEgg cracking look={look({ body: ['#06d6a0', '#118ab2'] })} /></Cell>
        </div>
      </Section>
      <Section shot="small" title="All at 46×70" className="lab-small">
        {PET_SPECIES.map((s) => (
          <div className="lab-row" key={s} data-species={s}>
            <div className="lab-label">{s}</div>
            {PET_MOODS.flatMap((mood) => PET_POSES.map((pose) => (
              <PetFigure key={`${mood}-${pose}`} pose={pose} mood={mood} look={look({ species: s })} />
            )))}
          </div>
        ))}
      </Section>
      <Section shot="stats" title="Care stats and emoji">
        <div className="card stack-sm" style={{ width: 320 }}>
          <div className="row"><b>Kid</b><span className="spacer" /><TamaCoins coins={42} /></div>
          <TamaStatBars stats={{ hunger: 80, happy: 45, energy: 12, clean: 100, health: 61 }} />
        </div>
        <div className="lab-emoji">
          {kEmoji.map((e) => <span key={e} data-emoji={e}>{e}</span>)}
        </div>
      </Section>
    </div>
  );
}

/** The care record as a pet window holds it: loaded once, replaced on each storage event. */
function Watch() {
  const [state, setState] = useState(() => loadTama());
  useEffect(() => watchTama((next) => {
    window.__seen = (window.__seen ?? 0) + 1;
    setState(next);
  }), []);
  return (
    <div className="card stack-sm watch" data-on={String(state.on)} style={{ width: 320, margin: 12 }}>
      <TamaCoins coins={state.coins} />
      <TamaStatBars stats={state.stats} />
    </div>
  );
}

/** The editor with the settings screen's change operation: merge, show, store. */
function Editor() {
  const [settings, setSettings] = useState(() => loadPetSettings());
  const change = (partial) => {
    const next = { ...settings, ...partial };
    setSettings(next);
    savePetSettings(next);
  };
  return <div className="card" style={{ width: 420, margin: 12 }}><PetEditor pet={settings} onChange={change} /></div>;
}

const kLabStyle = `
  html, body, #root { height: auto; overflow: visible; }
  .lab { padding: 12px; display: flex; flex-direction: column; align-items: flex-start; gap: 16px; width: max-content; }
  .lab-section h2 { font-size: 14px; margin: 0 0 6px; }
  .lab-row { display: flex; align-items: flex-end; gap: 2px; }
  .lab-label { width: 64px; font-size: 11px; color: var(--muted); flex-shrink: 0; }
  .lab-cell { margin: 0; display: flex; flex-direction: column; align-items: center; font-size: 9px; color: var(--muted); }
  .lab-small svg { width: 46px; height: 70px; }
  .lab-emoji { display: flex; gap: 8px; font-size: 28px; margin-top: 8px; }
`;

applyAppearance(loadAppearance());
watchSystemScheme(loadAppearance);
const style = document.createElement('style');
style.textContent = kLabStyle;
document.head.appendChild(style);

const view = window.location.hash;
const Root = view === '#care' ? () => <div className="card" style={{ width: 420, margin: 12 }}><TamaCarePanel /></div>
  : view === '#watch' ? Watch : view === '#editor' ? Editor : Gallery;
// Drawn after the load event: the navigation does not wait for the gallery,
// the tests wait for what they need.
window.addEventListener('load', () => {
  createRoot(document.getElementById('root')).render(
    <StrictMode>
      <I18nProvider>
        <Root />
      </I18nProvider>
    </StrictMode>,
  );
}, { once: true });
