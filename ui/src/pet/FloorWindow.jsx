// The floor window ("index.html#floor"): the strip along the bottom of the
// screen where the care game's poops lie, with flies and stink as they age.
// The behaviour lives in floorEngine.js; this draws it.
import { createFloorEngine, kFloorHeight, poopLook } from './floorEngine.js';
import { useWindowEngine } from './PetWindow.jsx';

function Fly() {
  return (
    <span className="fly">
      <i className="wing wing-l" />
      <i className="wing wing-r" />
    </span>
  );
}

function Poop({ spot, width, age, onClean }) {
  const { flies, stink } = poopLook(age);
  return (
    <div className="floor-poop" data-at={spot.at} style={{ left: spot.x * width - 16 }} onClick={() => onClean(spot)}>
      {stink ? <div className="stink"><span /><span /><span /></div> : null}
      {flies > 0 ? <div className="flies">{Array.from({ length: flies }, (_, i) => <Fly key={i} />)}</div> : null}
      <span className="poop-emoji">💩</span>
    </div>
  );
}

/** The floor window's root; `deps` replaces parts of its surroundings in tests. */
export function FloorWindow({ deps } = {}) {
  const [engine, view] = useWindowEngine(createFloorEngine, deps);
  if (!engine || !view || !view.tama.on) return <div className="floor-empty" data-root="floor" />;
  return (
    <div className="floor" data-root="floor" style={{ width: view.width, height: kFloorHeight }}>
      {view.tama.poopList.map((spot) => (
        <Poop key={`${spot.at}-${spot.x}`} spot={spot} width={view.width} age={view.now - spot.at} onClean={engine.clean} />
      ))}
    </div>
  );
}
