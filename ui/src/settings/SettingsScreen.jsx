// The settings screen: a main page and the language, appearance, sounds and
// desktop-pet sub-pages. Every setting takes effect at once; native ones are
// sent as commands, the look and the pet's behaviour are stored in this
// device's local storage.
import { useCallback, useEffect, useRef, useState } from 'react';
import { NativeBridge, KEYS, removeKey, PAGE_EVENTS } from '../bridge/index.js';
import {
  applyAppearance, loadAppearance, normalizeAppearance, saveAppearance, DEFAULT_APPEARANCE, themeById,
} from '../appearance/index.js';
import { NickAccountCard } from '../contacts/index.js';
import { useI18n, LANGUAGES } from '../i18n/index.js';
import { Icon, PartsText, Switch } from '../widgets/index.js';
import { PetFigure, PetEditor, TamaCarePanel, loadPetSettings, savePetSettings } from '../pet/index.js';
import { AppearancePage, MODE_KEYS } from './AppearancePage.jsx';
import { AssistantCard } from './AssistantCard.jsx';
import { AboutCard, BackgroundModeCard, DeviceNameCard, RelayCard } from './cards.jsx';
import { SoundsCard } from './SoundsCard.jsx';
import { appearanceSync } from './settingsLogic.js';

const kTitles = Object.freeze({ main: 'settings', language: 'language', appearance: 'appearance', sounds: 'soundsTitle', pet: 'petTitle' });
const kChattiness = Object.freeze([['rare', 'petRare'], ['normal', 'petNormal'], ['often', 'petOften']]);

function MenuRow({ icon, label, value, onClick, className = '' }) {
  return (
    <button type="button" className={`menu-row ${className}`.trim()} onClick={onClick}>
      <span className="menu-row-icon">{icon}</span>
      <span className="grow">{label}</span>
      {value ? <span className="muted menu-value"><PartsText text={value} /></span> : null}
      <span className="muted">›</span>
    </button>
  );
}

function LanguagePage() {
  const { lang, setLang } = useI18n();
  return (
    <div className="settings">
      <div className="card settings-menu languages">
        {LANGUAGES.map((l) => (
          <button key={l.code} type="button" className={`menu-row${l.code === lang ? ' selected' : ''}`} data-lang={l.code} onClick={() => setLang(l.code)}>
            <span className="grow">{l.name}</span>
            {l.code === lang ? <span className="ok-text">✓</span> : null}
          </button>
        ))}
      </div>
    </div>
  );
}

function PetPage({ petOn, onPetOn, pet, onPet }) {
  const { t } = useI18n();
  return (
    <div className="settings">
      <div className="card stack-sm pet-card">
        <div className="list-row">
          <div className="pet-mini"><PetFigure pose={petOn ? 'wave' : 'sleep'} prop="none" facing={1} look={pet.look} /></div>
          <div className="grow">
            <div>{t('petShow')}</div>
            <div className="muted small">{t('petHelp')}</div>
          </div>
          <Switch checked={petOn} onChange={onPetOn} />
        </div>
        {petOn ? (
          <>
            <div className="muted">{t('petChatty')}</div>
            <div className="segmented chatty">
              {kChattiness.map(([id, key]) => (
                <button key={id} type="button" className={pet.chatty === id ? 'active' : ''} data-chatty={id} onClick={() => onPet({ chatty: id })}>{t(key)}</button>
              ))}
            </div>
            <div className="list-row">
              <div className="grow">{t('petEvents')}</div>
              <Switch checked={pet.events} onChange={(events) => onPet({ events })} />
            </div>
            <div className="list-row">
              <div className="grow">{t('petReminders')}</div>
              <Switch checked={pet.reminders} onChange={(reminders) => onPet({ reminders })} />
            </div>
            <TamaCarePanel />
            <PetEditor pet={pet} onChange={onPet} />
            <div className="muted">{t('petDrag')}</div>
            <div><button type="button" className="btn small pet-reset" onClick={() => removeKey(KEYS.petHome)}>{t('petReset')}</button></div>
          </>
        ) : null}
      </div>
    </div>
  );
}

export function SettingsScreen({ onBack, groups, relay, state, onMessage }) {
  const { t, lang } = useI18n();
  const [page, setPage] = useState('main');
  const [appearance, setAppearance] = useState(loadAppearance);
  const [syncGroup, setSyncGroup] = useState(null);
  const [petOn, setPetOn] = useState(false);
  const [pet, setPet] = useState(loadPetSettings);
  // The latest values, for edits that arrive faster than renders.
  const look = useRef(appearance);
  const group = useRef(null);
  const petRef = useRef(pet);

  useEffect(() => {
    let live = true;
    NativeBridge.getAppearanceSync().then((s) => {
      if (!live) return;
      const id = typeof s?.group === 'string' ? s.group : null;
      group.current = id;
      setSyncGroup(id);
    }, () => {});
    NativeBridge.getPetEnabled().then((on) => { if (live) setPetOn(on === true); }, () => {});
    const adopted = () => {
      const record = loadAppearance();
      look.current = record;
      setAppearance(record);
    };
    window.addEventListener(PAGE_EVENTS.appearanceAdopted, adopted);
    return () => {
      live = false;
      window.removeEventListener(PAGE_EVENTS.appearanceAdopted, adopted);
    };
  }, []);

  const takeLook = useCallback((next) => {
    look.current = next;
    setAppearance(next);
    applyAppearance(next);
    saveAppearance(next);
    const sharedWith = group.current;
    const text = JSON.stringify(next);
    appearanceSync.schedule(() => { NativeBridge.setAppearanceSync(sharedWith, text, true).catch(() => {}); });
  }, []);
  const changeLook = useCallback((fields, bgFields) => {
    const cur = look.current;
    takeLook({ ...cur, ...fields, bg: bgFields ? { ...cur.bg, ...bgFields } : cur.bg });
  }, [takeLook]);
  const resetLook = useCallback(() => takeLook(normalizeAppearance(DEFAULT_APPEARANCE)), [takeLook]);
  const chooseSyncGroup = useCallback((id) => {
    group.current = id;
    setSyncGroup(id);
    NativeBridge.setAppearanceSync(id, JSON.stringify(look.current), false).catch(() => {});
  }, []);

  const changePet = useCallback((fields) => {
    const next = { ...petRef.current, ...fields };
    petRef.current = next;
    setPet(next);
    savePetSettings(next);
  }, []);
  const switchPet = (on) => {
    setPetOn(on);
    NativeBridge.setPetEnabled(on).catch(() => {});
  };

  const back = () => (page === 'main' ? onBack() : setPage('main'));
  const language = LANGUAGES.find((l) => l.code === lang)?.name ?? '';
  const lookValue = `${t(MODE_KEYS[appearance.mode] ?? 'modeSystem')} · ${themeById(appearance.theme).name}`;

  let body;
  if (page === 'language') {
    body = <LanguagePage />;
  } else if (page === 'appearance') {
    body = (
      <AppearancePage appearance={appearance} onChange={changeLook} onReset={resetLook}
        groups={groups} syncGroup={syncGroup} onSyncGroup={chooseSyncGroup} />
    );
  } else if (page === 'sounds') {
    body = <div className="settings"><SoundsCard /></div>;
  } else if (page === 'pet') {
    body = <PetPage petOn={petOn} onPetOn={switchPet} pet={pet} onPet={changePet} />;
  } else {
    body = (
      <div className="settings settings-main">
        <h3>{t('nickTitle')}</h3>
        <NickAccountCard state={state} onMessage={onMessage} />
        <h3>{t('deviceName')}</h3>
        <DeviceNameCard onMessage={onMessage} />
        <div className="card settings-menu main-menu">
          <MenuRow icon="🌐" label={t('language')} value={language} onClick={() => setPage('language')} />
          <MenuRow icon="🎨" label={t('appearance')} value={lookValue} onClick={() => setPage('appearance')} />
          <MenuRow icon="🔔" label={t('soundsTitle')} onClick={() => setPage('sounds')} />
          <MenuRow icon="🐾" label={t('petTitle')} className="desktop-only"
            value={petOn ? (pet.name || t('petDefaultName')) : t('relayDisabled')} onClick={() => setPage('pet')} />
        </div>
        <BackgroundModeCard />
        <h3>{'🤖 ' + t('assistantTitle')}</h3>
        <AssistantCard />
        <h3>{t('relayTitle')}</h3>
        <RelayCard relay={relay} />
        <h3>{t('about')}</h3>
        <AboutCard />
      </div>
    );
  }

  return (
    <div className="screen settings-screen">
      <div className="chat-top">
        <button type="button" className="icon-btn" title={t('back')} onClick={back}><Icon name="back" /></button>
        <div className="grow chat-title">
          <div>{t(kTitles[page])}</div>
          <div className="muted small">{t('savedHere')}</div>
        </div>
      </div>
      {body}
    </div>
  );
}
