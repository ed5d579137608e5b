// The sounds page: message and file sounds with previews, the volume, the
// user's own sound (native open dialog, or the page's file chooser on mobile
// hosts) and the clipboard tick.
import { useEffect, useRef, useState } from 'react';
import { NativeBridge, readAsBase64, errorText, isMobile, openDialog } from '../bridge/index.js';
import { useI18n } from '../i18n/index.js';
import { Switch } from '../widgets/index.js';
import { BUILTIN_SOUNDS } from './settingsLogic.js';

export const AUDIO_FILTER = Object.freeze({ name: 'Audio', extensions: ['mp3', 'wav', 'ogg', 'flac'] });


function preview(name, volume) {
  NativeBridge.playSound(name, volume).catch(() => {});
}

// A grid of sound choices: the built-in ones and, once installed, the own
// sound ("custom"). In the file grid every choice is cut with an ellipsis.
function SoundChoices({ className = 'lang-grid', value, customName, onPick, allEllipsis = false, extra = null }) {
  const { t } = useI18n();
  const cls = (id, ellipsis) => `choice${ellipsis ? ' ellipsis' : ''}${value === id ? ' selected' : ''}`;
  return (
    <div className={className}>
      {BUILTIN_SOUNDS.map((id) => (
        <button key={id} type="button" className={cls(id, allEllipsis)} data-sound={id} onClick={() => onPick(id)}>
          {'🔊 ' + t('snd_' + id)}
        </button>
      ))}
      {customName ? (
        <button type="button" className={cls('custom', true)} data-sound="custom" title={customName} onClick={() => onPick('custom')}>
          {'🎵 ' + customName}
        </button>
      ) : null}
      {extra}
    </div>
  );
}

export function SoundsCard() {
  const { t } = useI18n();
  const [settings, setSettings] = useState(null);
  const [error, setError] = useState(null);
  const current = useRef(null);
  const fileInput = useRef(null);

  useEffect(() => {
    let live = true;
    NativeBridge.getSounds().then((s) => {
      if (live && s && typeof s === 'object') {
        current.current = s;
        setSettings(s);
      }
    }, () => {});
    return () => { live = false; };
  }, []);

  if (!settings) return null;

  const change = (fields) => {
    const next = { ...current.current, ...fields };
    current.current = next;
    setSettings(next);
    NativeBridge.setSounds(next).catch(() => {});
    return next;
  };
  const installed = (s) => {
    if (!s || typeof s !== 'object') return;
    current.current = s;
    setSettings(s);
    preview('custom', s?.volume);
  };

  const chooseOwn = async () => {
    if (isMobile()) {
      fileInput.current?.click();
      return;
    }
    try {
      const picked = await openDialog({ multiple: false, directory: false, filters: [AUDIO_FILTER] });
      const path = Array.isArray(picked) ? (picked.length === 1 ? picked[0] : null) : picked;
      if (typeof path !== 'string' || path === '') return;
      installed(await NativeBridge.setCustomSound(path));
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
  };
  const pickedFile = async (e) => {
    const file = e.target.files?.[0];
    e.target.value = '';
    if (!file) return;
    try {
      const data = await readAsBase64(file);
      installed(await NativeBridge.setCustomSoundData(file.name, data));
      setError(null);
    } catch (err) {
      setError(errorText(err));
    }
  };

  const volume = settings.volume;
  return (
    <div className="card stack-sm sounds-card">
      <div className="list-row">
        <div className="grow">{t('soundsOn')}</div>
        <Switch checked={settings.enabled} onChange={(enabled) => change({ enabled })} />
      </div>
      {settings.enabled ? (
        <>
          <div className="muted">{t('soundStyle')}</div>
          <SoundChoices
            value={settings.style}
            customName={settings.custom_name}
            onPick={(style) => { change({ style }); preview(style, volume); }}
            extra={(
              <button type="button" className="choice own-sound" onClick={chooseOwn}>{'📁 ' + t('sndCustom')}</button>
            )}
          />
          <input ref={fileInput} type="file" hidden accept="audio/*,.mp3,.wav,.ogg,.flac" onChange={pickedFile} />
          <div className="muted">{t('sndCustomHelp')}</div>
          <div className="muted">{t('soundFileStyle')}</div>
          <SoundChoices
            className="lang-grid file-sounds"
            value={settings.file_style}
            customName={settings.custom_name}
            allEllipsis
            onPick={(file_style) => { change({ file_style }); preview(file_style, volume); }}
          />
          <div className="slider-row small">
            <span>{t('soundVolume')}</span>
            <input type="range" min={10} max={100} value={volume}
              onChange={(e) => change({ volume: Number(e.target.value) })}
              onMouseUp={() => preview(current.current.style, current.current.volume)}
              onTouchEnd={() => preview(current.current.style, current.current.volume)} />
            <span className="val muted">{volume}%</span>
          </div>
          <div className="row">
            <button type="button" className="btn small" onClick={() => preview('ask', volume)}>{'🔊 ' + t('soundAsk')}</button>
            <button type="button" className="btn small" onClick={() => preview('ring', volume)}>{'🔊 ' + t('soundRing')}</button>
          </div>
          {error ? <div className="small err-text">{error}</div> : null}
          <div className="list-row">
            <div className="grow small">{t('soundClip')}</div>
            <Switch checked={settings.clipboard} onChange={(clipboard) => change({ clipboard })} />
          </div>
        </>
      ) : null}
    </div>
  );
}
