// The pet editor of the settings' pet page: a live preview, the name, the
// species, the body colours (presets, the theme's and a custom pair), the
// head, the eyes, the accessory, the size and the walking speed. It keeps no
// state of the settings (only how wide a kind's tile must be): every edit
// goes to `onChange` as a partial PetSettings record, a look always whole.
import { useLayoutEffect, useRef, useState } from 'react';
import { useI18n } from '../i18n/index.js';
import { PetFigure } from './PetFigure.jsx';
import { BODY_PAIRS, EYE_COLORS, PET_ACCESSORIES, PET_HEADS, PET_SPECIES, normalizePetLook } from './look.js';
import { PET_SIZES, PET_SPEEDS } from './petSettings.js';

export const kPetNameMax = 24;
export const DEFAULT_CUSTOM_BODY = Object.freeze(['#7c5cff', '#00c2a8']);

export const ACCESSORY_ICONS = Object.freeze({
  none: '∅', hat: '🎉', crown: '👑', bow: '🎀', glasses: '👓', headphones: '🎧', scarf: '🧣', hipster: '🧔',
});

const kHeadKeys = { light: 'headLight', dark: 'headDark', body: 'headBody' };
const kSpeedKeys = { slow: 'speedSlow', normal: 'petNormal', fast: 'speedFast' };

const samePair = (a, b) => Array.isArray(a) && Array.isArray(b) && String(a[0]) === String(b[0]) && String(a[1]) === String(b[1]);

/**
 * Which body swatch is chosen: "theme" for no body, a preset's id when both
 * colours equal it as text, "custom" otherwise; and the pair the custom
 * swatch shows (the body itself when custom, else the starting pair).
 */
export function bodyChoice(body) {
  if (!body) return { selected: 'theme', customPair: DEFAULT_CUSTOM_BODY };
  const preset = BODY_PAIRS.find((p) => p.colors && samePair(p.colors, body));
  if (preset) return { selected: preset.id, customPair: DEFAULT_CUSTOM_BODY };
  return { selected: 'custom', customPair: [body[0], body[1]] };
}

/** A name as typed, cut to the longest the pet takes. */
export const clipPetName = (text) => Array.from(String(text ?? '')).slice(0, kPetNameMax).join('');

const gradient = (pair) => `linear-gradient(135deg, ${pair[0]}, ${pair[1]})`;

/**
 * The narrowest kind tile that holds the widest word of every kind's name,
 * measured in the tiles' own font: a name may take two lines, breaking
 * between its words, but is never cut. 0 until measured.
 */
function useTileWidth(grid, names) {
  const [width, setWidth] = useState(0);
  const key = names.join('\n');
  useLayoutEffect(() => {
    const label = grid.current?.querySelector('.species > span');
    const measure = label ? document.createElement('canvas').getContext('2d') : null;
    if (!measure) return;
    const font = getComputedStyle(label);
    const tile = getComputedStyle(label.parentElement);
    measure.font = `${font.fontStyle} ${font.fontWeight} ${font.fontSize} ${font.fontFamily}`;
    let widest = 0;
    for (const word of key.split(/\s+/)) widest = Math.max(widest, measure.measureText(word).width);
    const frame = ['paddingLeft', 'paddingRight', 'borderLeftWidth', 'borderRightWidth'].reduce((sum, k) => sum + parseFloat(tile[k]), 0);
    // A pixel to spare: the page's layout and the canvas round apart.
    setWidth(Math.ceil(widest + frame) + 1);
  }, [grid, key]);
  return width;
}

function Field({ label, children }) {
  return (
    <div className="stack-sm pet-field">
      <div className="muted small">{label}</div>
      {children}
    </div>
  );
}

function Segmented({ options, value, onPick }) {
  return (
    <div className="segmented">
      {options.map((o) => (
        <button key={o.id} type="button" data-value={o.id} className={o.id === value ? 'active' : ''} onClick={() => onPick(o.id)}>
          {o.label}
        </button>
      ))}
    </div>
  );
}

/** `pet`: the current PetSettings; `onChange(partial)`: the settings screen's change operation. */
export function PetEditor({ pet, onChange }) {
  const { t } = useI18n();
  const look = normalizePetLook(pet?.look);
  const setLook = (changes) => onChange({ look: { ...look, ...changes } });
  const { selected, customPair } = bodyChoice(look.body);
  const grid = useRef(null);
  const tileWidth = useTileWidth(grid, PET_SPECIES.map((sp) => t('sp_' + sp)));

  return (
    <div className="pet-editor">
      <div className="pet-preview">
        <PetFigure pose="wave" prop="none" facing={1} look={look} />
        <div className="pet-preview-name">{pet?.name || t('petDefaultName')}</div>
      </div>

      <Field label={t('petName')}>
        <input
          className="input pet-name"
          maxLength={kPetNameMax}
          value={pet?.name ?? ''}
          placeholder={t('petDefaultName')}
          onChange={(e) => onChange({ name: clipPetName(e.target.value) })}
        />
      </Field>

      <Field label={t('petSpecies')}>
        <div className="species-grid" ref={grid} style={tileWidth > 0 ? { '--tile-min': `${tileWidth}px` } : undefined}>
          {PET_SPECIES.map((sp) => (
            <button
              key={sp}
              type="button"
              data-species={sp}
              className={sp === look.species ? 'species selected' : 'species'}
              title={t('sp_' + sp)}
              onClick={() => setLook({ species: sp })}
            >
              <div className="species-pic">
                <PetFigure pose="idle" prop="none" facing={1} look={{ ...look, species: sp, accessory: 'none' }} />
              </div>
              <span>{t('sp_' + sp)}</span>
            </button>
          ))}
        </div>
      </Field>

      <Field label={t('petBody')}>
        <div className="swatches">
          {BODY_PAIRS.map((p) => (
            <button
              key={p.id}
              type="button"
              data-body={p.id}
              className={['swatch', p.colors ? '' : 'theme', selected === p.id ? 'selected' : ''].filter(Boolean).join(' ')}
              title={p.colors ? p.id : t('accentTheme')}
              style={p.colors ? { background: gradient(p.colors) } : undefined}
              onClick={() => setLook({ body: p.colors ? [...p.colors] : null })}
            />
          ))}
          <button
            type="button"
            data-body="custom"
            className={selected === 'custom' ? 'swatch selected' : 'swatch'}
            title={t('custom')}
            style={{ background: gradient(customPair) }}
            onClick={() => setLook({ body: [...customPair] })}
          />
        </div>
        {selected === 'custom' ? (
          <div className="row custom-row">
            <input type="color" data-color="0" value={customPair[0]} onChange={(e) => setLook({ body: [e.target.value, customPair[1]] })} />
            <div className="custom-preview" style={{ background: gradient(customPair) }} />
            <input type="color" data-color="1" value={customPair[1]} onChange={(e) => setLook({ body: [customPair[0], e.target.value] })} />
          </div>
        ) : null}
      </Field>

      <Field label={t('petHead')}>
        <Segmented options={PET_HEADS.map((h) => ({ id: h, label: t(kHeadKeys[h]) }))} value={look.head} onPick={(head) => setLook({ head })} />
      </Field>

      <Field label={t('petEyeColor')}>
        <div className="swatches small">
          {EYE_COLORS.map((c) => (
            <button
              key={c}
              type="button"
              data-eyes={c}
              className={String(look.eyes) === c ? 'swatch small selected' : 'swatch small'}
              style={{ background: c }}
              onClick={() => setLook({ eyes: c })}
            />
          ))}
        </div>
      </Field>

      <Field label={t('petAccessory')}>
        <div className="lang-grid">
          {PET_ACCESSORIES.map((a) => (
            <button
              key={a}
              type="button"
              data-accessory={a}
              className={a === look.accessory ? 'choice selected' : 'choice'}
              onClick={() => setLook({ accessory: a })}
            >
              {`${ACCESSORY_ICONS[a]} ${t('acc_' + a)}`}
            </button>
          ))}
        </div>
      </Field>

      <Field label={t('petSize')}>
        <Segmented options={Object.keys(PET_SIZES).map((z) => ({ id: z, label: z.toUpperCase() }))} value={pet?.size} onPick={(size) => onChange({ size })} />
      </Field>

      <Field label={t('petSpeed')}>
        <Segmented options={Object.keys(PET_SPEEDS).map((v) => ({ id: v, label: t(kSpeedKeys[v]) }))} value={pet?.speed} onPick={(speed) => onChange({ speed })} />
      </Field>
    </div>
  );
}
