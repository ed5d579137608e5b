// The pet window ("index.html#pet"): the pet on the bottom of the screen,
// its speech bubble, and while the care game is on the care menu, the ball
// and the wash bubbles. The behaviour lives in petEngine.js; this draws it.
import { useEffect, useRef, useState } from 'react';
import { useI18n } from '../i18n/index.js';
import { PetEgg, PetFigure } from './PetFigure.jsx';
import { TamaCoins, TamaStatBars } from './TamaCarePanel.jsx';
import { TAMA_FOODS } from './tama.js';
import { RPS_SYMBOLS, createPetEngine } from './petEngine.js';
import { kAnimationFrameMs, kRestingFrameMs, startAnimationClock } from './animationClock.js';
import { windowDeps } from './windowDeps.js';

/**
 * A transparent window's engine for the life of the root (whose element
 * start-up has already given the class "pet-window": transparent, without
 * scroll bars, its animations held for the animation clock): makes the
 * engine with `create(deps, onChange)`
 * and starts it, and starts the animation clock, slower while the engine
 * says it is `resting()`; returns the engine and its latest view (both null
 * before the first render's effect).
 */
export function useWindowEngine(create, deps) {
  const engineRef = useRef(null);
  const [view, setView] = useState(null);
  useEffect(() => {
    const surroundings = windowDeps(deps);
    const engine = create(surroundings, setView);
    engineRef.current = engine;
    setView(engine.view());
    engine.start();
    const pace = () => (engine.resting?.() ? kRestingFrameMs : kAnimationFrameMs);
    const stopClock = startAnimationClock(document.body, surroundings.timers, () => performance.now(), pace);
    return () => {
      stopClock();
      engine.stop();
    };
    // The window's surroundings are fixed for its life.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return [engineRef.current, view];
}

function MainView({ engine, tama }) {
  const { t } = useI18n();
  const asleep = tama.asleep;
  return (
    <div className="tama-actions">
      <button type="button" title={t('tamaFeed')} disabled={asleep} onClick={() => engine.setMenu('food')}>🍎</button>
      <button type="button" title={t('tamaPlay')} disabled={asleep || tama.stats.energy < 10} onClick={() => engine.setMenu('games')}>🎾</button>
      <button type="button" title={t('tamaWash')} disabled={asleep} onClick={engine.wash}>🛁</button>
      <button type="button" title={t(asleep ? 'tamaWake' : 'tamaSleep')} onClick={engine.toggleSleep}>{asleep ? '☀️' : '💤'}</button>
      <button type="button" title={t('tamaHeal')} disabled={tama.stats.health > 85} onClick={engine.heal}>💊</button>
    </div>
  );
}

function FoodView({ engine, tama }) {
  const { t } = useI18n();
  return (
    <div className="tama-foods">
      {TAMA_FOODS.map((f) => (
        <button key={f.id} type="button" data-food={f.id} disabled={tama.coins < f.price} onClick={() => engine.feed(f.id)}>
          {`${f.icon} ${f.price === 0 ? t('tamaFree') : f.price + '🪙'}`}
        </button>
      ))}
    </div>
  );
}

function GamesView({ engine }) {
  const { t } = useI18n();
  return (
    <div className="tama-foods">
      <button type="button" data-game="ball" onClick={engine.startBall}>{'🎾 ' + t('gameBall')}</button>
      <button type="button" data-game="guess" onClick={engine.startGuess}>{'⬅️➡️ ' + t('gameGuess')}</button>
      <button type="button" data-game="rps" onClick={engine.startRps}>{'✊ ' + t('gameRps')}</button>
    </div>
  );
}

function GuessView({ engine, guess }) {
  const { t } = useI18n();
  return (
    <div className="stack-sm">
      <div className="small tama-note">{guess.note || t('guessAsk', { n: guess.turn })}</div>
      <div className="tama-actions">
        <button type="button" data-side="left" disabled={!!guess.note} onClick={() => engine.guess('left')}>⬅️</button>
        <button type="button" data-side="right" disabled={!!guess.note} onClick={() => engine.guess('right')}>➡️</button>
      </div>
    </div>
  );
}

function RpsView({ engine, rps }) {
  const { t } = useI18n();
  const over = rps.me >= 2 || rps.pet >= 2;
  return (
    <div className="stack-sm">
      <div className="small tama-note">{(rps.note || t('rpsAsk')) + ' · ' + t('rpsScore', { me: rps.me, pet: rps.pet })}</div>
      <div className="tama-actions">
        {RPS_SYMBOLS.map((sym, i) => (
          <button key={sym} type="button" data-rps={i} disabled={over} onClick={() => engine.rps(i)}>{sym}</button>
        ))}
      </div>
    </div>
  );
}

function CareMenu({ engine, view }) {
  const { t } = useI18n();
  const { tama, menu, insets, layout } = view;
  let body = null;
  if (menu === 'main') body = <MainView engine={engine} tama={tama} />;
  else if (menu === 'food') body = <FoodView engine={engine} tama={tama} />;
  else if (menu === 'games') body = <GamesView engine={engine} />;
  else if (menu === 'guess' && view.guess) body = <GuessView engine={engine} guess={view.guess} />;
  else if (menu === 'rps' && view.rps) body = <RpsView engine={engine} rps={view.rps} />;
  return (
    <div
      className="tama-menu"
      data-view={menu}
      style={{ left: 8 + insets.l, right: 8 + insets.r, bottom: layout.bubbleBottom * view.stageScale }}
    >
      <div className="row">
        <TamaCoins coins={tama.coins} />
        <span className="spacer" />
        <button type="button" className="icon-btn tiny" title={t('tamaClose')} onClick={() => engine.setMenu('none')}>✕</button>
      </div>
      {body}
      <TamaStatBars stats={tama.stats} />
    </div>
  );
}

/**
 * The pet window's root. `deps` replaces parts of the window's surroundings
 * (shell, timers, clock, random source) in tests.
 */
export function PetWindow({ deps } = {}) {
  const [engine, view] = useWindowEngine(createPetEngine, deps);
  // Nothing shows before the window stands in its place: the desktop may
  // first put it anywhere, over other windows.
  if (!engine || !view || !view.placed) return <div className="pet-stage" data-root="pet" />;
  const { layout, insets, bubble, menu, ball, settings } = view;
  const look = settings.look;

  const down = (e) => {
    if (engine.pointerDown({ button: e.button, screenX: e.screenX, screenY: e.screenY })) {
      try { e.currentTarget.setPointerCapture(e.pointerId); } catch { /* the pointer is gone already */ }
    }
  };
  const move = (e) => engine.pointerMove({ screenX: e.screenX, screenY: e.screenY });

  return (
    <div className="pet-stage" data-root="pet" style={{ width: layout.W, height: layout.H }}>
      {bubble && menu === 'none' ? (
        <div
          className={bubble.open ? 'pet-bubble clickable' : 'pet-bubble'}
          style={{ left: 8 + insets.l, right: 8 + insets.r, bottom: layout.bubbleBottom }}
          onClick={engine.bubbleClick}
        >
          {bubble.text}
        </div>
      ) : null}
      {menu !== 'none' ? <CareMenu engine={engine} view={view} /> : null}
      <div
        className="pet-body"
        title="Quillfern"
        style={{ left: (layout.W - 120) / 2, transform: `scale(${layout.k * view.stageScale})` }}
        onPointerDown={down}
        onPointerMove={move}
        onPointerUp={engine.pointerUp}
        onPointerCancel={engine.pointerUp}
        onClick={engine.click}
        onDoubleClick={engine.doubleClick}
      >
        {view.egg ? (
          <PetEgg cracking={view.cracking} look={look} />
        ) : (
          <PetFigure pose={view.pose} prop={view.prop} facing={view.facing} look={look} mood={view.mood} growth={view.growth} />
        )}
      </div>
      {ball ? (
        <div
          className="tama-ball"
          style={{ left: ball.x, top: ball.y }}
          title={`${ball.hits}/5`}
          onPointerDown={(e) => { e.stopPropagation(); engine.hitBall(); }}
        />
      ) : null}
      {view.wash.length > 0 ? (
        <div className="tama-bubbles">
          {view.wash.map((key, i) => (
            <span key={key} style={{ left: layout.W / 2 - 50 + 13 * i, animationDelay: `${0.12 * i}s` }}>🫧</span>
          ))}
        </div>
      ) : null}
    </div>
  );
}
