// The appearance page: mode, chat-list style, themes, accent, background
// picture, the sync group and the reset. Every edit goes through the screen's
// change path (apply, store, sync 500 ms after the burst).
import { useEffect, useRef, useState } from 'react';
import { KEYS, readListStyle, writeText, PAGE_EVENTS, raise } from '../bridge/index.js';
import { ACCENTS, THEMES, themeById, downscaleImage, backgroundZoom, kBackgroundZoom } from '../appearance/index.js';
import { useI18n } from '../i18n/index.js';
import { Switch } from '../widgets/index.js';
import { dragPosition, frameHeight, kFrameWidth } from './settingsLogic.js';

const kClassicPreview = { bg: 'linear-gradient(90deg, #f3f4fb 50%, #0e0f1d 50%)', bar: '#c9cbe0', line: '#8b90b0' };

export const MODE_KEYS = Object.freeze({ system: 'modeSystem', light: 'modeLight', dark: 'modeDark' });

export function ThemeCard({ theme, selected, onPick }) {
  const look = theme.base
    ? { bg: theme.base.bg, bar: theme.base.surface, line: theme.base.muted }
    : kClassicPreview;
  return (
    <button type="button" className={`theme-card${selected ? ' selected' : ''}`} data-theme={theme.id} onClick={onPick}>
      <div className="theme-preview" style={{ background: look.bg }}>
        <div className="bar" style={{ background: look.bar }} />
        <div className="bub" style={{ background: `linear-gradient(135deg, ${theme.accent[0]}, ${theme.accent[1]})` }} />
        <div className="line" style={{ background: look.line }} />
      </div>
      <div className="theme-name">{theme.name}</div>
    </button>
  );
}

function useWindowSize() {
  const [size, setSize] = useState(() => [window.innerWidth, window.innerHeight]);
  useEffect(() => {
    const onResize = () => setSize([window.innerWidth, window.innerHeight]);
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);
  return size;
}

/** The picture cropped and placed as the background will be; dragging moves its focal point. */
export function BackgroundFrame({ bg, onMove }) {
  const { t } = useI18n();
  const [width, height] = useWindowSize();
  const frame = frameHeight(width, height);
  const drag = useRef(null);
  const zoom = backgroundZoom(bg.zoom);
  const z = zoom / 100;

  const down = (e) => {
    e.currentTarget.setPointerCapture?.(e.pointerId);
    drag.current = { x: e.clientX, y: e.clientY, posX: bg.posX, posY: bg.posY };
  };
  const move = (e) => {
    const d = drag.current;
    if (!d) return;
    onMove(dragPosition(d, e.clientX - d.x, e.clientY - d.y, zoom, frame));
  };
  const end = () => { drag.current = null; };

  return (
    <div className="bg-frame" style={{ width: kFrameWidth, height: frame, position: 'relative' }}
      onPointerDown={down} onPointerMove={move} onPointerUp={end} onPointerCancel={end}>
      <div className="bg-frame-img" style={{
        position: 'absolute', inset: 0, backgroundImage: `url("${bg.image}")`, backgroundSize: 'cover',
        backgroundRepeat: 'no-repeat', backgroundPosition: `${bg.posX}% ${bg.posY}%`,
        transform: `scale(${z})`, transformOrigin: `${bg.posX}% ${bg.posY}%`,
      }} />
      <div className="bg-frame-hint">{t('bgDragHint')}</div>
    </div>
  );
}

function Slider({ label, min, max, value, shown, onChange, field }) {
  return (
    <div className="slider-row small" data-field={field}>
      <span>{label}</span>
      <input type="range" min={min} max={max} value={value} onChange={(e) => onChange(Number(e.target.value))} />
      <span className="val muted">{shown}</span>
    </div>
  );
}

/**
 * `appearance`: the screen's record; `onChange(fields, bgFields)`: the change
 * path; `groups`, `syncGroup`, `onSyncGroup(id|null)`.
 */
export function AppearancePage({ appearance, onChange, onReset, groups, syncGroup, onSyncGroup }) {
  const { t } = useI18n();
  const [listStyle, setListStyle] = useState(readListStyle);
  const fileInput = useRef(null);
  const theme = themeById(appearance.theme);
  const fixed = theme.dark !== null && theme.dark !== undefined;
  const bg = appearance.bg;
  const list = Array.isArray(groups) ? groups : [];

  const pickList = (style) => {
    setListStyle(style);
    writeText(KEYS.listStyle, style);
    raise(PAGE_EVENTS.listStyle);
  };
  const picked = async (e) => {
    const file = e.target.files?.[0];
    const input = e.target;
    if (!file) return;
    try {
      const image = await downscaleImage(file);
      onChange({}, { image, posX: 50, posY: 50, zoom: 100 });
    } catch {
      // A file that is no picture leaves the background as it was.
    } finally {
      input.value = '';
    }
  };

  return (
    <div className="settings appearance-page">
      <div className={`segmented mode${fixed ? ' disabled' : ''}`}>
        {Object.entries(MODE_KEYS).map(([mode, key]) => (
          <button key={mode} type="button" className={appearance.mode === mode ? 'active' : ''} data-mode={mode} onClick={() => onChange({ mode })}>
            {t(key)}
          </button>
        ))}
      </div>
      {fixed ? <div className="muted small mode-fixed">{t('modeFixed')}</div> : null}

      <h3>{t('listStyle')}</h3>
      <div className="segmented list-style">
        <button type="button" className={listStyle === 'list' ? 'active' : ''} onClick={() => pickList('list')}>{'☰ ' + t('listRows')}</button>
        <button type="button" className={listStyle === 'tiles' ? 'active' : ''} onClick={() => pickList('tiles')}>{'▦ ' + t('listTiles')}</button>
      </div>

      <h3>{t('themes')}</h3>
      <div className="theme-grid">
        {THEMES.map((th) => <ThemeCard key={th.id} theme={th} selected={theme.id === th.id} onPick={() => onChange({ theme: th.id })} />)}
      </div>

      <h3>{t('accent')}</h3>
      <div className="swatches">
        <button type="button" className={`swatch theme${appearance.accent === 'theme' ? ' selected' : ''}`} title={t('accentTheme')} data-accent="theme" onClick={() => onChange({ accent: 'theme' })} />
        {ACCENTS.map((a) => (
          <button key={a.id} type="button" className={`swatch${appearance.accent === a.id ? ' selected' : ''}`} title={a.id} data-accent={a.id}
            style={{ background: `linear-gradient(135deg, ${a.colors[0]}, ${a.colors[1]})` }} onClick={() => onChange({ accent: a.id })} />
        ))}
        <button type="button" className={`swatch${appearance.accent === 'custom' ? ' selected' : ''}`} title={t('custom')} data-accent="custom"
          style={{ background: `linear-gradient(135deg, ${appearance.custom[0]}, ${appearance.custom[1]})` }} onClick={() => onChange({ accent: 'custom' })} />
      </div>
      {appearance.accent === 'custom' ? (
        <div className="card stack-sm custom-card">
          <div className="small">{t('customHelp')}</div>
          <div className="row custom-row">
            <input type="color" data-color="0" value={appearance.custom[0]} onChange={(e) => onChange({ custom: [e.target.value, appearance.custom[1]] })} />
            <div className="custom-preview" style={{ background: `linear-gradient(135deg, ${appearance.custom[0]}, ${appearance.custom[1]})` }} />
            <input type="color" data-color="1" value={appearance.custom[1]} onChange={(e) => onChange({ custom: [appearance.custom[0], e.target.value] })} />
          </div>
        </div>
      ) : null}

      <h3>{t('bgTitle')}</h3>
      <div className="card stack-sm bg-card">
        {bg.image ? <BackgroundFrame bg={bg} onMove={(pos) => onChange({}, pos)} /> : <div className="bg-preview muted">{t('bgNone')}</div>}
        <input ref={fileInput} type="file" accept="image/*" hidden onChange={picked} />
        <div className="row">
          <button type="button" className="btn primary small bg-pick" onClick={() => fileInput.current?.click()}>{t(bg.image ? 'bgChange' : 'bgPick')}</button>
          {bg.image ? <button type="button" className="btn small bg-remove" onClick={() => onChange({}, { image: null })}>{t('bgRemove')}</button> : null}
        </div>
        {bg.image ? (
          <>
            <Slider field="opacity" label={t('bgOpacity')} min={5} max={100} value={bg.opacity} shown={`${bg.opacity}%`} onChange={(opacity) => onChange({}, { opacity })} />
            <Slider field="zoom" label={t('bgZoom')} min={kBackgroundZoom.min} max={kBackgroundZoom.max} value={backgroundZoom(bg.zoom)} shown={`${(backgroundZoom(bg.zoom) / 100).toFixed(1)}×`} onChange={(zoom) => onChange({}, { zoom })} />
            <Slider field="blur" label={t('bgBlur')} min={0} max={20} value={bg.blur} shown={`${bg.blur}px`} onChange={(blur) => onChange({}, { blur })} />
            <div className="segmented bg-scope">
              <button type="button" className={bg.scope === 'chat' ? 'active' : ''} onClick={() => onChange({}, { scope: 'chat' })}>{t('bgScopeChat')}</button>
              <button type="button" className={bg.scope === 'app' ? 'active' : ''} onClick={() => onChange({}, { scope: 'app' })}>{t('bgScopeApp')}</button>
            </div>
          </>
        ) : null}
      </div>

      <h3>{t('syncLook')}</h3>
      <div className="card stack-sm sync-card">
        <div className="list-row">
          <div className="grow">
            <div>{t('syncLookSwitch')}</div>
            <div className="muted small">{t('syncLookHelp')}</div>
          </div>
          <Switch checked={!!syncGroup} onChange={(on) => onSyncGroup(on ? (list[0]?.id ?? null) : null)} />
        </div>
        {syncGroup && list.length > 1 ? (
          <div className="lang-grid sync-groups">
            {list.map((g) => (
              <button key={g.id} type="button" className={`choice ellipsis${g.id === syncGroup ? ' selected' : ''}`} data-group={g.id} onClick={() => onSyncGroup(g.id)}>
                {g.name}
              </button>
            ))}
          </div>
        ) : null}
        <div className="muted small sync-note">{t(list.length > 0 ? 'syncLookOthers' : 'syncLookNoGroups')}</div>
      </div>

      <div><button type="button" className="btn small reset" onClick={onReset}>{t('reset')}</button></div>
    </div>
  );
}
